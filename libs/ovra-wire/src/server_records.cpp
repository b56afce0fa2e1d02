#include "ovra/wire/server_records.h"

#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace ovra_client {

namespace {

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
  if (v.kind() != ovra_json::Value::Kind::Object)
    return std::unexpected(ovra_json::Error::invalid_type(v, "struct " + std::string(name)));
  return finish(r, v, std::forward<T>(out));
}

// Fails at the first key an object of the tree repeats, at any depth (the
// parser bounds the depth).
ovra_json::Result<void> refuse_repeated_keys(const ovra_json::Value& v) {
  if (v.kind() == ovra_json::Value::Kind::Array) {
    for (const auto& e : v.array())
      if (auto ok = refuse_repeated_keys(e); !ok) return ok;
  } else if (v.kind() == ovra_json::Value::Kind::Object) {
    std::set<std::string_view> seen;
    for (const auto& m : v.object()) {
      const std::string_view key(m.key.data(), m.key.size());
      if (!seen.insert(key).second) return std::unexpected(ovra_json::Error::duplicate_field(key, m.key_offset));
      if (auto ok = refuse_repeated_keys(m.value); !ok) return ok;
    }
  }
  return {};
}

// An answer handed on whole, whatever its shape, unless it repeats a key.
ovra_json::Result<ovra_json::Value> passed_on(const ovra_json::Value& v) {
  if (auto ok = refuse_repeated_keys(v); !ok) return std::unexpected(std::move(ok.error()));
  return v;
}

template <class T>
nlohmann::json optional_tree(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// A secret member's text in a value tree; the caller wipes the tree's copy.
std::string secret_text(const ovra_crypto::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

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

ovra_json::Result<DeviceBundle> DeviceBundle::deserialize(const ovra_json::Value& v) {
  DeviceBundle b;
  ovra_json::ObjectReader r("DeviceBundle");
  r.required("device_id", b.device_id).optional("prekey", b.prekey);
  return finish(r, v, std::move(b));
}

ovra_json::Result<IceAnswer> IceAnswer::deserialize(const ovra_json::Value& v) {
  auto whole = passed_on(v);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return IceAnswer{std::move(*whole)};
}

ovra_json::Result<StorageUsageAnswer> StorageUsageAnswer::deserialize(const ovra_json::Value& v) {
  auto whole = passed_on(v);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return StorageUsageAnswer{std::move(*whole)};
}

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

ovra_json::Result<RecoveryFetchAnswer> RecoveryFetchAnswer::deserialize(const ovra_json::Value& v) {
  RecoveryFetchAnswer a;
  ovra_json::ObjectReader r("RecoveryFetchAnswer");
  r.optional("kit", a.kit).optional("account_id", a.account_id).optional("recovery_token", a.recovery_token);
  return finish_object(r, v, std::move(a), "RecoveryFetchAnswer");
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, Count& out) {
  std::int64_t n = 0;
  out.value = ovra_json::read_value(v, n) ? n : 0;
  return {};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, SuiteCounts& out) {
  out = SuiteCounts{};
  if (v.kind() != ovra_json::Value::Kind::Object) return {};
  ovra_json::ObjectReader r("SuiteCounts");
  r.defaulted("one_time", out.one_time).defaulted("signed", out.signed_);
  return r.read(v);
}

ovra_json::Result<PrekeyCountAnswer> PrekeyCountAnswer::deserialize(const ovra_json::Value& v) {
  PrekeyCountAnswer a;
  if (v.kind() != ovra_json::Value::Kind::Object) return a;
  ovra_json::ObjectReader r("PrekeyCountAnswer");
  r.defaulted("one_time", a.top.one_time).defaulted("signed", a.top.signed_).optional("suites", a.suites);
  if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
  return a;
}

ovra_json::Result<To> To::deserialize(const ovra_json::Value& v) {
  To t;
  ovra_json::ObjectReader r("To");
  r.required("account_id", t.account_id).required("device_id", t.device_id);
  return finish_object(r, v, std::move(t), "To");
}

void To::serialize(ovra_json::Writer& w) const {
  ovra_json::ObjectWriter o(w);
  o.field("account_id", account_id).field("device_id", device_id);
  o.finish();
}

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

nlohmann::json to_tree(const std::vector<To>& targets) {
  nlohmann::json j = nlohmann::json::array();
  for (const To& t : targets) j.push_back(to_tree(t));
  return j;
}

nlohmann::json to_tree(const InboxItem& m) {
  nlohmann::json j = nlohmann::json::object();
  j["message_id"] = m.message_id;
  j["sender_account"] = m.sender_account;
  j["sender_device"] = m.sender_device;
  j["envelope"] = m.envelope;
  j["created_at"] = m.created_at;
  return j;
}

nlohmann::json to_tree(const VaultObject& o) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = o.id;
  j["blob_id"] = o.blob_id;
  j["enc_meta"] = o.enc_meta;
  j["size"] = o.size;
  j["created_at"] = o.created_at;
  j["updated_at"] = o.updated_at;
  return j;
}

nlohmann::json to_tree(const DeviceBundle& b) {
  nlohmann::json j = nlohmann::json::object();
  j["device_id"] = b.device_id;
  j["prekey"] = optional_tree(b.prekey);
  return j;
}

// ----- request bodies ----------------------------------------------------------

ovra_json::Result<ChallengeRequest> ChallengeRequest::deserialize(const ovra_json::Value& v) {
  ChallengeRequest q;
  ovra_json::ObjectReader r("ChallengeRequest");
  r.required("device_id", q.device_id);
  return finish_object(r, v, std::move(q), "ChallengeRequest");
}

nlohmann::json to_tree(const ChallengeRequest& r) { return {{"device_id", r.device_id}}; }

ovra_json::Result<SessionRequest> SessionRequest::deserialize(const ovra_json::Value& v) {
  SessionRequest q;
  ovra_json::ObjectReader r("SessionRequest");
  r.required("device_id", q.device_id).required("nonce", q.nonce).required("signature", q.signature);
  return finish_object(r, v, std::move(q), "SessionRequest");
}

nlohmann::json to_tree(const SessionRequest& r) {
  return {{"device_id", r.device_id}, {"nonce", r.nonce}, {"signature", r.signature}};
}

ovra_json::Result<CreateAccountRequest> CreateAccountRequest::deserialize(const ovra_json::Value& v) {
  CreateAccountRequest q;
  ovra_json::ObjectReader r("CreateAccountRequest");
  r.required("account_id", q.account_id)
      .required("username", q.username)
      .required("password", q.password)
      .required("entries", q.entries);
  return finish_object(r, v, std::move(q), "CreateAccountRequest");
}

nlohmann::json to_tree(const CreateAccountRequest& r) {
  return {{"account_id", r.account_id},
          {"username", r.username},
          {"password", secret_text(r.password)},
          {"entries", r.entries}};
}

ovra_json::Result<LogAppendRequest> LogAppendRequest::deserialize(const ovra_json::Value& v) {
  LogAppendRequest q;
  ovra_json::ObjectReader r("LogAppendRequest");
  r.required("entries", q.entries);
  return finish_object(r, v, std::move(q), "LogAppendRequest");
}

nlohmann::json to_tree(const LogAppendRequest& r) { return {{"entries", r.entries}}; }

ovra_json::Result<PrekeyUpload> PrekeyUpload::deserialize(const ovra_json::Value& v) {
  PrekeyUpload q;
  ovra_json::ObjectReader r("PrekeyUpload");
  r.required("prekeys", q.prekeys);
  return finish_object(r, v, std::move(q), "PrekeyUpload");
}

nlohmann::json to_tree(const PrekeyUpload& r) { return {{"prekeys", r.prekeys}}; }

ovra_json::Result<EnrollBeginRequest> EnrollBeginRequest::deserialize(const ovra_json::Value& v) {
  EnrollBeginRequest q;
  ovra_json::ObjectReader r("EnrollBeginRequest");
  r.required("username", q.username)
      .required("password", q.password)
      .required("device_id", q.device_id)
      .required("device_name", q.device_name)
      .required("kind", q.kind)
      .required("suite", q.suite)
      .required("sig_pk", q.sig_pk)
      .required("kem_pk", q.kem_pk)
      .optional("extra_keys", q.extra_keys)
      .required("commit", q.commit);
  return finish_object(r, v, std::move(q), "EnrollBeginRequest");
}

nlohmann::json to_tree(const EnrollBeginRequest& r) {
  return {{"username", r.username},
          {"password", secret_text(r.password)},
          {"device_id", r.device_id},
          {"device_name", r.device_name},
          {"kind", r.kind},
          {"suite", r.suite},
          {"sig_pk", r.sig_pk},
          {"kem_pk", r.kem_pk},
          {"extra_keys", optional_tree(r.extra_keys)},
          {"commit", r.commit}};
}

ovra_json::Result<RevealRequest> RevealRequest::deserialize(const ovra_json::Value& v) {
  RevealRequest q;
  ovra_json::ObjectReader r("RevealRequest");
  r.required("token", q.token).required("nonce", q.nonce);
  return finish_object(r, v, std::move(q), "RevealRequest");
}

nlohmann::json to_tree(const RevealRequest& r) { return {{"token", r.token}, {"nonce", r.nonce}}; }

ovra_json::Result<ManagerNonceRequest> ManagerNonceRequest::deserialize(const ovra_json::Value& v) {
  ManagerNonceRequest q;
  ovra_json::ObjectReader r("ManagerNonceRequest");
  r.required("nonce", q.nonce);
  return finish_object(r, v, std::move(q), "ManagerNonceRequest");
}

nlohmann::json to_tree(const ManagerNonceRequest& r) { return {{"nonce", r.nonce}}; }

ovra_json::Result<ApproveRequest> ApproveRequest::deserialize(const ovra_json::Value& v) {
  ApproveRequest q;
  ovra_json::ObjectReader r("ApproveRequest");
  r.required("provisioning", q.provisioning);
  return finish_object(r, v, std::move(q), "ApproveRequest");
}

nlohmann::json to_tree(const ApproveRequest& r) { return {{"provisioning", r.provisioning}}; }

ovra_json::Result<RecoveryKitRequest> RecoveryKitRequest::deserialize(const ovra_json::Value& v) {
  RecoveryKitRequest q;
  ovra_json::ObjectReader r("RecoveryKitRequest");
  r.required("kit", q.kit).required("auth", q.auth);
  return finish_object(r, v, std::move(q), "RecoveryKitRequest");
}

nlohmann::json to_tree(const RecoveryKitRequest& r) { return {{"kit", r.kit}, {"auth", secret_text(r.auth)}}; }

ovra_json::Result<RecoveryFetchRequest> RecoveryFetchRequest::deserialize(const ovra_json::Value& v) {
  RecoveryFetchRequest q;
  ovra_json::ObjectReader r("RecoveryFetchRequest");
  r.required("username", q.username).required("auth", q.auth);
  return finish_object(r, v, std::move(q), "RecoveryFetchRequest");
}

nlohmann::json to_tree(const RecoveryFetchRequest& r) {
  return {{"username", r.username}, {"auth", secret_text(r.auth)}};
}

ovra_json::Result<RecoveryLogRequest> RecoveryLogRequest::deserialize(const ovra_json::Value& v) {
  RecoveryLogRequest q;
  ovra_json::ObjectReader r("RecoveryLogRequest");
  r.required("recovery_token", q.recovery_token);
  return finish_object(r, v, std::move(q), "RecoveryLogRequest");
}

nlohmann::json to_tree(const RecoveryLogRequest& r) { return {{"recovery_token", r.recovery_token}}; }

ovra_json::Result<RecoveryCompleteRequest> RecoveryCompleteRequest::deserialize(const ovra_json::Value& v) {
  RecoveryCompleteRequest q;
  ovra_json::ObjectReader r("RecoveryCompleteRequest");
  r.required("recovery_token", q.recovery_token).required("entries", q.entries);
  return finish_object(r, v, std::move(q), "RecoveryCompleteRequest");
}

nlohmann::json to_tree(const RecoveryCompleteRequest& r) {
  return {{"recovery_token", r.recovery_token}, {"entries", r.entries}};
}

ovra_json::Result<PushRegisterRequest> PushRegisterRequest::deserialize(const ovra_json::Value& v) {
  PushRegisterRequest q;
  ovra_json::ObjectReader r("PushRegisterRequest");
  r.required("provider", q.provider)
      .required("token", q.token)
      .optional("voip_token", q.voip_token)
      .optional("sandbox", q.sandbox);
  return finish_object(r, v, std::move(q), "PushRegisterRequest");
}

nlohmann::json to_tree(const PushRegisterRequest& r) {
  return {{"provider", r.provider},
          {"token", r.token},
          {"voip_token", optional_tree(r.voip_token)},
          {"sandbox", optional_tree(r.sandbox)}};
}

ovra_json::Result<MessagePost> MessagePost::deserialize(const ovra_json::Value& v) {
  MessagePost q;
  ovra_json::ObjectReader r("MessagePost");
  r.required("to", q.to).required("envelope", q.envelope).required("wake", q.wake).optional("expires_at", q.expires_at);
  return finish_object(r, v, std::move(q), "MessagePost");
}

nlohmann::json to_tree(const MessagePost& r) {
  return {{"to", to_tree(r.to)},
          {"envelope", r.envelope},
          {"wake", r.wake},
          {"expires_at", optional_tree(r.expires_at)}};
}

ovra_json::Result<AckRequest> AckRequest::deserialize(const ovra_json::Value& v) {
  AckRequest q;
  ovra_json::ObjectReader r("AckRequest");
  r.required("ids", q.ids);
  return finish_object(r, v, std::move(q), "AckRequest");
}

nlohmann::json to_tree(const AckRequest& r) { return {{"ids", r.ids}}; }

ovra_json::Result<VaultEntryRequest> VaultEntryRequest::deserialize(const ovra_json::Value& v) {
  VaultEntryRequest q;
  ovra_json::ObjectReader r("VaultEntryRequest");
  r.required("blob_id", q.blob_id).required("enc_meta", q.enc_meta);
  return finish_object(r, v, std::move(q), "VaultEntryRequest");
}

nlohmann::json to_tree(const VaultEntryRequest& r) { return {{"blob_id", r.blob_id}, {"enc_meta", r.enc_meta}}; }

ovra_json::Result<BlobCreateRequest> BlobCreateRequest::deserialize(const ovra_json::Value& v) {
  BlobCreateRequest q;
  ovra_json::ObjectReader r("BlobCreateRequest");
  r.optional("expires_in", q.expires_in)
      .required("part_size", q.part_size)
      .required("purpose", q.purpose)
      .required("size", q.size);
  return finish_object(r, v, std::move(q), "BlobCreateRequest");
}

nlohmann::json to_tree(const BlobCreateRequest& r) {
  return {{"expires_in", optional_tree(r.expires_in)},
          {"part_size", r.part_size},
          {"purpose", r.purpose},
          {"size", r.size}};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, ListedPart& out) {
  using K = ovra_json::Value::Kind;
  out = ListedPart{};
  if (v.kind() != K::Object) return {};
  for (const auto& m : v.object()) {
    const std::string_view k(m.key.data(), m.key.size());
    if (k == "n") {
      out.n.reset();
      if (m.value.kind() == K::Unsigned) out.n = m.value.unsigned_integer();
    } else if (k == "sha384") {
      out.sha384.reset();
      if (m.value.kind() == K::String) out.sha384 = std::string(m.value.string());
    }
  }
  return {};
}

ovra_json::Result<BlobCompleteRequest> BlobCompleteRequest::deserialize(const ovra_json::Value& v) {
  BlobCompleteRequest q;
  ovra_json::ObjectReader r("BlobCompleteRequest");
  r.optional("parts", q.parts).required("parts_digest", q.parts_digest);
  return finish_object(r, v, std::move(q), "BlobCompleteRequest");
}

nlohmann::json to_tree(const BlobCompleteRequest& r) {
  nlohmann::json out = nlohmann::json::object();
  if (r.parts) {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& p : *r.parts) {
      nlohmann::json e = nlohmann::json::object();
      if (p.n) e["n"] = *p.n;
      if (p.sha384) e["sha384"] = *p.sha384;
      listed.push_back(std::move(e));
    }
    out["parts"] = std::move(listed);
  }
  out["parts_digest"] = r.parts_digest;
  return out;
}

ovra_json::Result<BlobGrantRequest> BlobGrantRequest::deserialize(const ovra_json::Value& v) {
  BlobGrantRequest q;
  ovra_json::ObjectReader r("BlobGrantRequest");
  r.required("account_ids", q.account_ids).optional("expires_at", q.expires_at);
  return finish_object(r, v, std::move(q), "BlobGrantRequest");
}

nlohmann::json to_tree(const BlobGrantRequest& r) {
  return {{"account_ids", r.account_ids}, {"expires_at", optional_tree(r.expires_at)}};
}

}  // namespace ovra_client
