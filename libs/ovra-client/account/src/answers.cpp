/*
 * Turns parsed JSON values into typed answers. Each deserialize registers the fields of a fresh
 * object under their JSON names, runs the reader over the value, and passes the outcome with the
 * object to read_result. The read_value overloads serve members whose type may vary: an unexpected
 * kind empties the optional instead of failing.
 */
#include "ovra/client/answers.h"

namespace ovra_client::answers {

// A number, null, array or object clears earlier text and still succeeds, so callers must handle
// the empty optional.
ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientText& out) {
  if (v.kind() == ovra_json::Value::Kind::String) out.text = std::string(v.string());
  else out.text.reset();
  return {};
}

// Nothing is coerced: 1 or the string "true" leaves the flag empty, which is distinct from false.
ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientFlag& out) {
  if (v.kind() == ovra_json::Value::Kind::Bool) out.flag = v.boolean();
  else out.flag.reset();
  return {};
}

ovra_json::Result<EnrollBegin> EnrollBegin::deserialize(const ovra_json::Value& v) {
  EnrollBegin a;
  ovra_json::ObjectReader r("EnrollBegin");
  r.defaulted("account_id", a.account_id)
      .defaulted("enrollment_id", a.enrollment_id)
      .defaulted("poll_token", a.poll_token)
      .defaulted("aik_fp", a.aik_fp);
  return ovra_json::read_result(r.read(v), std::move(a));
}

ovra_json::Result<EnrollStatus> EnrollStatus::deserialize(const ovra_json::Value& v) {
  EnrollStatus a;
  ovra_json::ObjectReader r("EnrollStatus");
  r.defaulted("status", a.status).defaulted("manager_nonce", a.manager_nonce).defaulted("provisioning", a.provisioning);
  return ovra_json::read_result(r.read(v), std::move(a));
}

ovra_json::Result<VaultCreated> VaultCreated::deserialize(const ovra_json::Value& v) {
  VaultCreated a;
  ovra_json::ObjectReader r("VaultCreated");
  r.defaulted("id", a.id);
  return ovra_json::read_result(r.read(v), std::move(a));
}

ovra_json::Result<PushRegistered> PushRegistered::deserialize(const ovra_json::Value& v) {
  PushRegistered a;
  ovra_json::ObjectReader r("PushRegistered");
  r.defaulted("push_enabled", a.push_enabled);
  return ovra_json::read_result(r.read(v), std::move(a));
}

}  // namespace ovra_client::answers
