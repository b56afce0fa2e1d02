#include "ovra/wire/answers.h"

#include <cstdint>
#include <utility>

namespace ovra_client::answers {

namespace {

using Kind = ovra_json::Value::Kind;

}  // namespace

ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientText& out) {
  if (v.kind() == ovra_json::Value::Kind::String) out.text = std::string(v.string());
  else out.text.reset();
  return {};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientFlag& out) {
  if (v.kind() == ovra_json::Value::Kind::Bool) out.flag = v.boolean();
  else out.flag.reset();
  return {};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientTexts& out) {
  out.texts.reset();
  if (v.kind() != Kind::Array) return {};
  out.texts.emplace();
  for (const auto& e : v.array())
    if (e.kind() == Kind::String) out.texts->emplace_back(e.string());
  return {};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientNumbers& out) {
  out.numbers.clear();
  if (v.kind() != Kind::Array) return {};
  for (const auto& e : v.array())
    if (e.kind() == Kind::Unsigned && e.unsigned_integer() <= static_cast<std::uint64_t>(INT64_MAX))
      out.numbers.push_back(e.unsigned_integer());
  return {};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientSize& out) {
  out.value = v.kind() == Kind::Unsigned ? v.unsigned_integer() : 0;
  return {};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, AddressList& out) {
  out.addresses.clear();
  out.bad = false;
  if (v.kind() != Kind::Array) return {};
  for (const auto& e : v.array()) {
    if (e.kind() != Kind::String) {
      out.bad = true;
      out.addresses.clear();
      return {};
    }
    out.addresses.emplace_back(e.string());
  }
  return {};
}

// Answers of single endpoints are read from objects only (read_object): the
// array form the reader also knows is for records no server writes as arrays.

ovra_json::Result<EnrollBegin> EnrollBegin::deserialize(const ovra_json::Value& v) {
  EnrollBegin a;
  ovra_json::ObjectReader r("EnrollBegin");
  r.defaulted("account_id", a.account_id)
      .defaulted("enrollment_id", a.enrollment_id)
      .defaulted("poll_token", a.poll_token)
      .defaulted("aik_fp", a.aik_fp);
  return ovra_json::read_result(r.read_object(v), std::move(a));
}

ovra_json::Result<EnrollStatus> EnrollStatus::deserialize(const ovra_json::Value& v) {
  EnrollStatus a;
  ovra_json::ObjectReader r("EnrollStatus");
  r.defaulted("status", a.status).defaulted("manager_nonce", a.manager_nonce).defaulted("provisioning", a.provisioning);
  return ovra_json::read_result(r.read_object(v), std::move(a));
}

ovra_json::Result<VaultCreated> VaultCreated::deserialize(const ovra_json::Value& v) {
  VaultCreated a;
  ovra_json::ObjectReader r("VaultCreated");
  r.defaulted("id", a.id);
  return ovra_json::read_result(r.read_object(v), std::move(a));
}

ovra_json::Result<PushRegistered> PushRegistered::deserialize(const ovra_json::Value& v) {
  PushRegistered a;
  ovra_json::ObjectReader r("PushRegistered");
  r.defaulted("push_enabled", a.push_enabled);
  return ovra_json::read_result(r.read_object(v), std::move(a));
}

ovra_json::Result<MessagePosted> MessagePosted::deserialize(const ovra_json::Value& v) {
  MessagePosted a;
  ovra_json::ObjectReader r("MessagePosted");
  r.defaulted("message_id", a.message_id);
  return ovra_json::read_result(r.read_object(v), std::move(a));
}

ovra_json::Result<BlobCreated> BlobCreated::deserialize(const ovra_json::Value& v) {
  BlobCreated a;
  ovra_json::ObjectReader r("BlobCreated");
  r.defaulted("blob_id", a.blob_id).defaulted("direct", a.direct).defaulted("upload_urls", a.upload_urls);
  return ovra_json::read_result(r.read_object(v), std::move(a));
}

ovra_json::Result<BlobStatus> BlobStatus::deserialize(const ovra_json::Value& v) {
  BlobStatus a;
  ovra_json::ObjectReader r("BlobStatus");
  r.defaulted("parts_received", a.parts_received);
  return ovra_json::read_result(r.read_object(v), std::move(a));
}

ovra_json::Result<BlobUrls> BlobUrls::deserialize(const ovra_json::Value& v) {
  BlobUrls a;
  ovra_json::ObjectReader r("BlobUrls");
  r.defaulted("size", a.size).defaulted("direct", a.direct).defaulted("urls", a.urls);
  return ovra_json::read_result(r.read_object(v), std::move(a));
}

}  // namespace ovra_client::answers
