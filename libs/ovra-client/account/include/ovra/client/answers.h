// Server answers of the device operations, read leniently where a member of
// another type counts as absent: a text member that is not a string, or a
// flag that is not a boolean, reads as none. A member given twice still
// fails the whole answer.
#pragma once

#include <optional>
#include <string>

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

}  // namespace ovra_client::answers
