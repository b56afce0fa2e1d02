// Server answers read leniently where a member of another type counts as
// absent: a text member that is not a string, or a flag that is not a
// boolean, reads as none. A member given twice still fails the whole
// answer, and every answer is an object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ovra/json/read.h"
#include "ovra/json/value.h"

namespace ovra_client::answers {

struct LenientText {
  std::optional<std::string> text;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientText& out);

struct LenientFlag {
  std::optional<bool> flag;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientFlag& out);

// A list of texts of which only the strings count: an array keeps its
// string elements in order and skips the others; any other value reads as
// no list.
struct LenientTexts {
  std::optional<std::vector<std::string>> texts;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientTexts& out);

// A list of part numbers: an array keeps its integers from 0 to the largest
// signed 64-bit value in order and skips the others; any other value reads
// as no numbers.
struct LenientNumbers {
  std::vector<std::uint64_t> numbers;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientNumbers& out);

// A size in bytes: a non-negative integer, anything else reads as 0.
struct LenientSize {
  std::uint64_t value = 0;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientSize& out);

// A list of storage addresses: an array whose elements must all be
// strings (`bad` when one is not, so the caller refuses it); any other
// value reads as an empty list.
struct AddressList {
  std::vector<std::string> addresses;
  bool bad = false;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, AddressList& out);

// POST "/enrollments".
struct EnrollBegin {
  LenientText account_id, enrollment_id, poll_token, aik_fp;
  [[nodiscard]] static ovra_json::Result<EnrollBegin> deserialize(const ovra_json::Value& v);
};

// GET "/enrollments/{}?token={}".
struct EnrollStatus {
  LenientText status, manager_nonce, provisioning;
  [[nodiscard]] static ovra_json::Result<EnrollStatus> deserialize(const ovra_json::Value& v);
};

// POST "/vault": the new entry's id.
struct VaultCreated {
  LenientText id;
  [[nodiscard]] static ovra_json::Result<VaultCreated> deserialize(const ovra_json::Value& v);
};

// POST "/push/register".
struct PushRegistered {
  LenientFlag push_enabled;
  [[nodiscard]] static ovra_json::Result<PushRegistered> deserialize(const ovra_json::Value& v);
};

// POST "/messages": the first batch's answer; only the message id is used.
struct MessagePosted {
  LenientText message_id;
  [[nodiscard]] static ovra_json::Result<MessagePosted> deserialize(const ovra_json::Value& v);
};

// POST "/blobs": the new blob, and where its parts go when the server hands
// out storage addresses (`direct` true and a list of addresses).
struct BlobCreated {
  LenientText blob_id;
  LenientFlag direct;
  LenientTexts upload_urls;
  [[nodiscard]] static ovra_json::Result<BlobCreated> deserialize(const ovra_json::Value& v);
};

// GET "/blobs/{}": the parts of an unfinished upload already on the server.
struct BlobStatus {
  LenientNumbers parts_received;
  [[nodiscard]] static ovra_json::Result<BlobStatus> deserialize(const ovra_json::Value& v);
};

// GET "/blobs/{}/urls": the blob's announced size and, when `direct`, the
// storage addresses to read it from in order; otherwise it is read through
// the server.
struct BlobUrls {
  LenientSize size;
  LenientFlag direct;
  AddressList urls;
  [[nodiscard]] static ovra_json::Result<BlobUrls> deserialize(const ovra_json::Value& v);
};

}  // namespace ovra_client::answers
