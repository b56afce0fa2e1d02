/*
 * Turns the server's JSON answers into typed records, and writes device and target records back
 * out as JSON. A deserialize binds each field of a fresh record to its key in an ObjectReader;
 * nothing is filled until the reader's read runs, usually inside finish or finish_object, and a
 * failure there is returned in place of the record. The read_value overloads handle nested values
 * and accept shapes that a record would refuse. DeviceInfo and To are written both through a
 * Writer and as a nlohmann tree under the same key names, so a renamed key has to change in each
 * place.
 */
#include "ovra/client/server_records.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace ovra_client {

namespace {

// The reader holds references to the fields of the very record that `out` refers to. std::move at
// the call is only a cast, so read fills the record first and the return then moves it out; moving
// it earlier would return the fields unfilled. Callers pass an rvalue so that T is the plain
// record type and not a reference.
template <class T>
ovra_json::Result<T> finish(const ovra_json::ObjectReader& r, const ovra_json::Value& v, T&& out) {
  if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
  return std::forward<T>(out);
}

// The answers of single endpoints are objects only (the array form the
// reader also knows is for records no server writes as arrays).
template <class T>
ovra_json::Result<T> finish_object(const ovra_json::ObjectReader& r, const ovra_json::Value& v, T&& out,
                                   std::string_view name) {
  // Without this check the reader would also take the array form, so a ChallengeAnswer sent as
  // ["n"] could pass. Here it fails as an invalid type, with "struct ChallengeAnswer" as what was
  // expected.
  if (v.kind() != ovra_json::Value::Kind::Object)
    return std::unexpected(ovra_json::Error::invalid_type(v, "struct " + std::string(name)));
  return finish(r, v, std::forward<T>(out));
}

// An empty optional becomes an explicit JSON null, so the key stays in the tree instead of being
// left out.
template <class T>
nlohmann::json optional_tree(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

// Goes through finish rather than finish_object, so the array form the reader knows is still
// accepted for this record. The same holds for VaultObject, DeviceInfo, Pending and DeviceBundle.
ovra_json::Result<InboxItem> InboxItem::deserialize(const ovra_json::Value& v) {
  InboxItem m;
  ovra_json::ObjectReader r("InboxItem");
  r.required("message_id", m.message_id)
      .required("sender_account", m.sender_account)
      .required("sender_device", m.sender_device)
      .required("envelope", m.envelope)
      .required("created_at", m.created_at);
  return finish(r, v, std::move(m));
}

ovra_json::Result<VaultObject> VaultObject::deserialize(const ovra_json::Value& v) {
  VaultObject o;
  ovra_json::ObjectReader r("VaultObject");
  r.required("id", o.id)
      .required("blob_id", o.blob_id)
      .required("enc_meta", o.enc_meta)
      .required("size", o.size)
      .required("created_at", o.created_at)
      .required("updated_at", o.updated_at);
  return finish(r, v, std::move(o));
}

// Only last_seen and revoked_at may be absent. The keys must match those of serialize below, or a
// DeviceInfo written out could not be read back.
ovra_json::Result<DeviceInfo> DeviceInfo::deserialize(const ovra_json::Value& v) {
  DeviceInfo d;
  ovra_json::ObjectReader r("DeviceInfo");
  r.required("id", d.id)
      .required("name", d.name)
      .required("kind", d.kind)
      .required("status", d.status)
      .required("serial", d.serial)
      .required("suite", d.suite)
      .required("sig_fp", d.sig_fp)
      .required("enrolled_at", d.enrolled_at)
      .required("not_after", d.not_after)
      .optional("last_seen", d.last_seen)
      .optional("revoked_at", d.revoked_at)
      .required("current", d.current);
  return finish(r, v, std::move(d));
}

// Writes the same twelve keys, in the same order, that deserialize binds.
void DeviceInfo::serialize(ovra_json::Writer& w) const {
  ovra_json::ObjectWriter o(w);
  o.field("id", id)
      .field("name", name)
      .field("kind", kind)
      .field("status", status)
      .field("serial", serial)
      .field("suite", suite)
      .field("sig_fp", sig_fp)
      .field("enrolled_at", enrolled_at)
      .field("not_after", not_after)
      .field("last_seen", last_seen)
      .field("revoked_at", revoked_at)
      .field("current", current);
  o.finish();
}

// device_nonce and extra_keys are the two fields that may be missing; code using a Pending has to
// check them first.
ovra_json::Result<Pending> Pending::deserialize(const ovra_json::Value& v) {
  Pending p;
  ovra_json::ObjectReader r("Pending");
  r.required("id", p.id)
      .required("device_id", p.device_id)
      .required("device_name", p.device_name)
      .required("kind", p.kind)
      .required("suite", p.suite)
      .required("sig_pk", p.sig_pk)
      .required("kem_pk", p.kem_pk)
      .required("commit", p.commit)
      .optional("device_nonce", p.device_nonce)
      .required("manager_nonce_set", p.manager_nonce_set)
      .optional("extra_keys", p.extra_keys)
      .required("created_at", p.created_at);
  return finish(r, v, std::move(p));
}

// A device without a prekey still reads as a valid bundle with an empty `prekey`, so Api::bundle
// can return such devices among the others.
ovra_json::Result<DeviceBundle> DeviceBundle::deserialize(const ovra_json::Value& v) {
  DeviceBundle b;
  ovra_json::ObjectReader r("DeviceBundle");
  r.required("device_id", b.device_id).optional("prekey", b.prekey);
  return finish(r, v, std::move(b));
}

// "error" is optional, so an object without it still decodes. error_message in api.cpp gives
// "unknown" both for that case and for a body that does not decode at all.
ovra_json::Result<ErrorAnswer> ErrorAnswer::deserialize(const ovra_json::Value& v) {
  ErrorAnswer a;
  ovra_json::ObjectReader r("ErrorAnswer");
  r.optional("error", a.error);
  return finish_object(r, v, std::move(a), "ErrorAnswer");
}

ovra_json::Result<ChallengeAnswer> ChallengeAnswer::deserialize(const ovra_json::Value& v) {
  ChallengeAnswer a;
  ovra_json::ObjectReader r("ChallengeAnswer");
  r.required("nonce", a.nonce);
  return finish_object(r, v, std::move(a), "ChallengeAnswer");
}

ovra_json::Result<SessionAnswer> SessionAnswer::deserialize(const ovra_json::Value& v) {
  SessionAnswer a;
  ovra_json::ObjectReader r("SessionAnswer");
  r.required("token", a.token);
  return finish_object(r, v, std::move(a), "SessionAnswer");
}

ovra_json::Result<DirectoryAnswer> DirectoryAnswer::deserialize(const ovra_json::Value& v) {
  DirectoryAnswer a;
  ovra_json::ObjectReader r("DirectoryAnswer");
  r.required("account_id", a.account_id);
  return finish_object(r, v, std::move(a), "DirectoryAnswer");
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, LogText& out) {
  out.text.reset();
  if (v.kind() == ovra_json::Value::Kind::String) out.text = std::string(v.string());
  return {};
}

ovra_json::Result<LogAnswer> LogAnswer::deserialize(const ovra_json::Value& v) {
  LogAnswer a;
  ovra_json::ObjectReader r("LogAnswer");
  r.required("entries", a.entries);
  return finish_object(r, v, std::move(a), "LogAnswer");
}

// All three fields are optional, so even an empty object reads as a success. The caller has to
// test each field before using it.
ovra_json::Result<RecoveryFetchAnswer> RecoveryFetchAnswer::deserialize(const ovra_json::Value& v) {
  RecoveryFetchAnswer a;
  ovra_json::ObjectReader r("RecoveryFetchAnswer");
  r.optional("kit", a.kit).optional("account_id", a.account_id).optional("recovery_token", a.recovery_token);
  return finish_object(r, v, std::move(a), "RecoveryFetchAnswer");
}

// Never fails: a value that does not read as a 64-bit integer counts as 0, so 3 gives 3 and "x"
// gives 0. One malformed count therefore cannot fail the record around it.
ovra_json::Result<void> read_value(const ovra_json::Value& v, Count& out) {
  std::int64_t n = 0;
  out.value = ovra_json::read_value(v, n) ? n : 0;
  return {};
}

// The reset comes first so that counts already in `out` do not survive when the value is not an
// object or lacks a key. A value that is not an object is a success with the defaults.
ovra_json::Result<void> read_value(const ovra_json::Value& v, SuiteCounts& out) {
  out = SuiteCounts{};
  if (v.kind() != ovra_json::Value::Kind::Object) return {};
  ovra_json::ObjectReader r("SuiteCounts");
  r.defaulted("one_time", out.one_time).defaulted("signed", out.signed_);
  return r.read(v);
}

// Unlike the other answers, one that is not an object is no error here and gives a default record,
// which is why finish_object is not used. The top-level counts are read into `top`, and `suites`
// stays empty when the key is missing.
ovra_json::Result<PrekeyCountAnswer> PrekeyCountAnswer::deserialize(const ovra_json::Value& v) {
  PrekeyCountAnswer a;
  if (v.kind() != ovra_json::Value::Kind::Object) return a;
  ovra_json::ObjectReader r("PrekeyCountAnswer");
  r.defaulted("one_time", a.top.one_time).defaulted("signed", a.top.signed_).optional("suites", a.suites);
  if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
  return a;
}

void To::serialize(ovra_json::Writer& w) const {
  ovra_json::ObjectWriter o(w);
  o.field("account_id", account_id).field("device_id", device_id);
  o.finish();
}

// Carries the same keys as DeviceInfo::serialize. The default nlohmann object sorts its keys, so
// the order of these assignments does not show in the output.
nlohmann::json to_tree(const DeviceInfo& d) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["kind"] = d.kind;
  j["status"] = d.status;
  j["serial"] = d.serial;
  j["suite"] = d.suite;
  j["sig_fp"] = d.sig_fp;
  j["enrolled_at"] = d.enrolled_at;
  j["not_after"] = d.not_after;
  j["last_seen"] = optional_tree(d.last_seen);
  j["revoked_at"] = optional_tree(d.revoked_at);
  j["current"] = d.current;
  return j;
}

// Starting from array() makes an empty list come out as [] and not as null, which a
// default-constructed json would give.
nlohmann::json to_tree(const std::vector<DeviceInfo>& devices) {
  nlohmann::json j = nlohmann::json::array();
  for (const DeviceInfo& d : devices) j.push_back(to_tree(d));
  return j;
}

nlohmann::json to_tree(const To& t) {
  nlohmann::json j = nlohmann::json::object();
  j["account_id"] = t.account_id;
  j["device_id"] = t.device_id;
  return j;
}

// As with the device list, no targets gives [], and the order of `targets` is kept.
nlohmann::json to_tree(const std::vector<To>& targets) {
  nlohmann::json j = nlohmann::json::array();
  for (const To& t : targets) j.push_back(to_tree(t));
  return j;
}

}  // namespace ovra_client
