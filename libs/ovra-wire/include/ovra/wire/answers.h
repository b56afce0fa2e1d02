// Server answers read leniently where a member of another type counts as
// absent (ovra_json::Lenient): a text member that is not a string, a flag
// that is not a boolean or a size that is not a non-negative integer reads
// as none. A member given twice still fails the whole answer, and every
// answer is an object. The lists below keep their own rule for elements.
//
// The local account server writes each answer from its record: the members
// the client does not use are described as `unread` (written, skipped when
// read), so that reading stays as lenient as described here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_client::answers {

// A list of texts of which only the strings count: an array keeps its
// string elements in order and skips the others; any other value reads as
// no list.
struct LenientTexts {
  std::optional<std::vector<std::string>> texts;

  // The list of texts; null when none.
  void serialize(ovra_json::Writer& w) const;
  bool operator==(const LenientTexts&) const = default;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientTexts& out);

// A list of part numbers: an array keeps its integers from 0 to the largest
// signed 64-bit value in order and skips the others; any other value reads
// as no numbers.
struct LenientNumbers {
  std::vector<std::uint64_t> numbers;

  void serialize(ovra_json::Writer& w) const;  // the list of numbers
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientNumbers& out);

// A list of storage addresses: an array whose elements must all be
// strings (`bad` when one is not, so the caller refuses it); any other
// value reads as an empty list.
struct AddressList {
  std::vector<std::string> addresses;
  bool bad = false;

  void serialize(ovra_json::Writer& w) const;  // the list of addresses
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, AddressList& out);

// POST "/enrollments".
struct EnrollBegin {
  ovra_json::Lenient<std::string> account_id;
  ovra_json::Lenient<std::string> enrollment_id;
  ovra_json::Lenient<std::string> poll_token;
  ovra_json::Lenient<std::string> aik_fp;
  std::int64_t expires_at = 0;  // when the request lapses; unread

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<EnrollBegin>(
        "EnrollBegin",
        defaulted("account_id", &EnrollBegin::account_id),
        defaulted("enrollment_id", &EnrollBegin::enrollment_id),
        defaulted("poll_token", &EnrollBegin::poll_token),
        defaulted("aik_fp", &EnrollBegin::aik_fp),
        unread("expires_at", &EnrollBegin::expires_at));
  }
};

// GET "/enrollments/{}?token={}".
struct EnrollStatus {
  ovra_json::Lenient<std::string> status;
  ovra_json::Lenient<std::string> manager_nonce;
  ovra_json::Lenient<std::string> provisioning;
  std::int64_t expires_at = 0;  // when the request lapses; unread

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<EnrollStatus>(
        "EnrollStatus",
        defaulted("status", &EnrollStatus::status),
        defaulted("manager_nonce", &EnrollStatus::manager_nonce),
        defaulted("provisioning", &EnrollStatus::provisioning),
        unread("expires_at", &EnrollStatus::expires_at));
  }
};

// POST "/vault": the new entry's id.
struct VaultCreated {
  ovra_json::Lenient<std::string> id;
  std::int64_t size = 0;        // the blob's bytes; unread
  std::int64_t created_at = 0;  // unread

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<VaultCreated>(
        "VaultCreated",
        defaulted("id", &VaultCreated::id),
        unread("size", &VaultCreated::size),
        unread("created_at", &VaultCreated::created_at));
  }
};

// POST "/push/register" and DELETE "/push/register".
struct PushRegistered {
  ovra_json::Lenient<bool> push_enabled;
  std::optional<std::string> provider;  // the registered one; unread, absent after DELETE

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<PushRegistered>(
        "PushRegistered",
        defaulted("push_enabled", &PushRegistered::push_enabled),
        unread_left_out("provider", &PushRegistered::provider));
  }
};

// POST "/messages": the first batch's answer; only the message id is used.
struct MessagePosted {
  ovra_json::Lenient<std::string> message_id;
  std::int64_t queued = 0;  // the devices it was queued for; unread

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<MessagePosted>(
        "MessagePosted",
        defaulted("message_id", &MessagePosted::message_id),
        unread("queued", &MessagePosted::queued));
  }
};

// POST "/blobs": the new blob, and where its parts go when the server hands
// out storage addresses (`direct` true and a list of addresses, else no
// list at all).
struct BlobCreated {
  ovra_json::Lenient<std::string> blob_id;
  ovra_json::Lenient<bool> direct;
  LenientTexts upload_urls;
  std::int64_t part_count = 0;  // unread

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<BlobCreated>(
        "BlobCreated",
        defaulted("blob_id", &BlobCreated::blob_id),
        defaulted("direct", &BlobCreated::direct),
        defaulted_left_out("upload_urls", &BlobCreated::upload_urls),
        unread("part_count", &BlobCreated::part_count));
  }
};

// GET "/blobs/{}": the parts of an unfinished upload already on the server.
struct BlobStatus {
  LenientNumbers parts_received;
  // Unread: the blob, its size, its parts and whether it is complete.
  std::string blob_id;
  std::int64_t size = 0;
  std::int64_t part_count = 0;
  bool complete = false;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<BlobStatus>(
        "BlobStatus",
        defaulted("parts_received", &BlobStatus::parts_received),
        unread("blob_id", &BlobStatus::blob_id),
        unread("size", &BlobStatus::size),
        unread("part_count", &BlobStatus::part_count),
        unread("complete", &BlobStatus::complete));
  }
};

// GET "/blobs/{}/urls": the blob's announced size and, when `direct`, the
// storage addresses to read it from in order; otherwise it is read through
// the server.
struct BlobUrls {
  ovra_json::Lenient<std::uint64_t> size;
  ovra_json::Lenient<bool> direct;
  AddressList urls;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<BlobUrls>(
        "BlobUrls",
        defaulted("size", &BlobUrls::size),
        defaulted("direct", &BlobUrls::direct),
        defaulted("urls", &BlobUrls::urls));
  }
};

}  // namespace ovra_client::answers
