#include "ovra/client/message.h"

#include <array>
#include <utility>

#include "ovra/crypto/ct.h"

namespace ovra_client {

using ovra_json::ObjectReader;
using ovra_json::ObjectWriter;
using ovra_json::Result;
using ovra_json::Value;
using ovra_json::Writer;

namespace {

// Compares key material in constant time.
bool same_secret(const ovra_crypto::SecretBytes& a, const ovra_crypto::SecretBytes& b) {
  return ovra_crypto::ct::equal(a.bytes(), b.bytes());
}

// The record once its reader has filled it (the reader holds references to
// its fields, so the record is moved out only after reading).

constexpr std::array<std::string_view, 2> kKindWords = {"group", "channel"};
constexpr std::array<std::string_view, 5> kControlTags = {
    "channel_key", "group_update", "call_offer", "call_answer", "call_end"};

}  // namespace

// ----- MessagePolicy ---------------------------------------------------------

void MessagePolicy::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("read_once", read_once)
      .field("expires_at", expires_at)
      .field("expire_after_read_secs", expire_after_read_secs)
      .field("no_forward", no_forward)
      .field("no_copy", no_copy)
      .field("screen_protect", screen_protect);
  o.finish();
}

Result<MessagePolicy> MessagePolicy::deserialize(const Value& v) {
  MessagePolicy p;
  ObjectReader r("MessagePolicy");
  r.defaulted("read_once", p.read_once)
      .defaulted("expires_at", p.expires_at)
      .defaulted("expire_after_read_secs", p.expire_after_read_secs)
      .defaulted("no_forward", p.no_forward)
      .defaulted("no_copy", p.no_copy)
      .defaulted("screen_protect", p.screen_protect);
  return ovra_json::read_result(r.read(v), std::move(p));
}

// ----- GroupKind and GroupMeta -----------------------------------------------

std::string_view to_text(GroupKind kind) noexcept {
  return kind == GroupKind::Channel ? kKindWords[1] : kKindWords[0];
}

Result<GroupKind> read_group_kind(const Value& v) {
  auto i = ovra_json::read_word(v, kKindWords);
  if (!i) return std::unexpected(i.error());
  return *i == 1 ? GroupKind::Channel : GroupKind::Group;
}

void GroupMeta::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("id", id)
      .field("creator", creator)
      .field("nonce", nonce)
      .field("name", name)
      .field("kind", to_text(kind))
      .field("owners", owners)
      .field("members", members)
      .field("version", version)
      .field("epoch", epoch)
      .field("names", names);
  o.finish();
}

Result<GroupMeta> GroupMeta::deserialize(const Value& v) {
  GroupMeta g;
  ObjectReader r("GroupMeta");
  r.required("id", g.id)
      .required("creator", g.creator)
      .required("nonce", g.nonce)
      .required("name", g.name)
      .required_with("kind",
                     [&g](const Value& k) -> Result<void> {
                       auto kind = read_group_kind(k);
                       if (!kind) return std::unexpected(kind.error());
                       g.kind = *kind;
                       return {};
                     })
      .required("owners", g.owners)
      .required("members", g.members)
      .required("version", g.version)
      .defaulted("epoch", g.epoch)
      .defaulted("names", g.names);
  return ovra_json::read_result(r.read(v), std::move(g));
}

// ----- Control -----------------------------------------------------------------

bool control::ChannelKey::operator==(const ChannelKey& o) const {
  return group == o.group && epoch == o.epoch && suite == o.suite && same_secret(seed, o.seed);
}

bool control::CallOffer::operator==(const CallOffer& o) const {
  return call_id == o.call_id && sdp == o.sdp && video == o.video && same_secret(secret, o.secret);
}

bool control::CallAnswer::operator==(const CallAnswer& o) const {
  return call_id == o.call_id && sdp == o.sdp && same_secret(secret, o.secret);
}

std::string_view Control::type() const noexcept { return kControlTags[value.index()]; }

void Control::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("type", type());
  if (const auto* k = std::get_if<ChannelKey>(&value)) {
    o.field("group", k->group).field("epoch", k->epoch).field("suite", k->suite).field("seed", k->seed);
  } else if (const auto* u = std::get_if<GroupUpdate>(&value)) {
    o.field("summary", u->summary);
  } else if (const auto* f = std::get_if<CallOffer>(&value)) {
    o.field("call_id", f->call_id).field("sdp", f->sdp).field("video", f->video).field("secret", f->secret);
  } else if (const auto* a = std::get_if<CallAnswer>(&value)) {
    o.field("call_id", a->call_id).field("sdp", a->sdp).field("secret", a->secret);
  } else if (const auto* e = std::get_if<CallEnd>(&value)) {
    o.field("call_id", e->call_id).field("reason", e->reason);
  }
  o.finish();
}

Result<Control> Control::deserialize(const Value& v) {
  // The tag is found first, wherever it stands; the variant's fields are
  // read afterwards, so a missing tag or a bad field is reported only once
  // the whole object is known.
  auto tag = ovra_json::read_tag(v, "Control", kControlTags);
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0: {
      ChannelKey k;
      auto r = ObjectReader::variant("Control::ChannelKey");
      r.required("group", k.group).required("epoch", k.epoch).required("suite", k.suite).required("seed", k.seed);
      if (auto ok = r.read_variant(v); !ok) return std::unexpected(ok.error());
      return Control{std::move(k)};
    }
    case 1: {
      GroupUpdate u;
      auto r = ObjectReader::variant("Control::GroupUpdate");
      r.required("summary", u.summary);
      if (auto ok = r.read_variant(v); !ok) return std::unexpected(ok.error());
      return Control{std::move(u)};
    }
    case 2: {
      CallOffer f;
      auto r = ObjectReader::variant("Control::CallOffer");
      r.required("call_id", f.call_id).required("sdp", f.sdp).required("video", f.video).required("secret", f.secret);
      if (auto ok = r.read_variant(v); !ok) return std::unexpected(ok.error());
      return Control{std::move(f)};
    }
    case 3: {
      CallAnswer a;
      auto r = ObjectReader::variant("Control::CallAnswer");
      r.required("call_id", a.call_id).required("sdp", a.sdp).required("secret", a.secret);
      if (auto ok = r.read_variant(v); !ok) return std::unexpected(ok.error());
      return Control{std::move(a)};
    }
    default: {
      CallEnd e;
      auto r = ObjectReader::variant("Control::CallEnd");
      r.required("call_id", e.call_id).required("reason", e.reason);
      if (auto ok = r.read_variant(v); !ok) return std::unexpected(ok.error());
      return Control{std::move(e)};
    }
  }
}

// ----- Attachment --------------------------------------------------------------

bool Attachment::operator==(const Attachment& o) const {
  return blob_id == o.blob_id && same_secret(key, o.key) && name == o.name && size == o.size &&
         mime == o.mime && suite == o.suite;
}

void Attachment::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("blob_id", blob_id)
      .field("key", key)
      .field("name", name)
      .field("size", size)
      .field("mime", mime)
      .field("suite", suite);
  o.finish();
}

Result<Attachment> Attachment::deserialize(const Value& v) {
  Attachment a;
  ObjectReader r("Attachment");
  r.required("blob_id", a.blob_id)
      .required("key", a.key)
      .required("name", a.name)
      .required("size", a.size)
      .optional("mime", a.mime)
      .defaulted("suite", a.suite);
  return ovra_json::read_result(r.read(v), std::move(a));
}

// ----- MessageBody -------------------------------------------------------------

void MessageBody::serialize(Writer& w) const {
  ObjectWriter o(w);
  o.field("v", v)
      .field("id", id)
      .field("conv", conv)
      .field("members", members)
      .field("text", text)
      .field("attachments", attachments)
      .field("sent_at", sent_at)
      .field("policy", policy)
      .field("plenked", plenked)
      .field("group", group)
      .field("control", control);
  o.finish();
}

Result<MessageBody> MessageBody::deserialize(const Value& value) {
  MessageBody b;
  ObjectReader r("MessageBody");
  r.required("v", b.v)
      .required("id", b.id)
      .required("conv", b.conv)
      .required("members", b.members)
      .optional("text", b.text)
      .required("attachments", b.attachments)
      .required("sent_at", b.sent_at)
      .defaulted("policy", b.policy)
      .defaulted("plenked", b.plenked)
      .defaulted("group", b.group)
      .defaulted("control", b.control);
  return ovra_json::read_result(r.read(value), std::move(b));
}

ovra_crypto::SecretBytes MessageBody::to_bytes() const { return ovra_json::to_bytes(*this); }

Result<MessageBody> MessageBody::from_bytes(std::span<const std::uint8_t> text) {
  return ovra_json::from_bytes<MessageBody>(text);
}

}  // namespace ovra_client
