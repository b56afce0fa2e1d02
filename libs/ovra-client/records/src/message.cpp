/*
 * Supplies what the member descriptions of the message records leave open: the kind word, the
 * group digest, the tag lookup and the comparisons of records that hold key material. Reading and
 * writing themselves are handed to the JSON layer, which works from those descriptions.
 * MessageBody's defaulted comparison reaches the handwritten ones here through its attachments and
 * its control.
 */
#include "ovra/client/message.h"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "ovra/crypto/ct.h"
#include "ovra/crypto/hash.h"

namespace ovra_client {

// The digest covers the written bytes, so a change to the keys, their order or their form changes
// it for every group, and stored "base" and "merged" values no longer match.
std::string group_digest(const GroupMeta& group) {
  ovra_json::Writer w;
  ovra_json::write_value(w, group);
  const auto written = w.bytes();
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts("ovra/v1/group-digest", {written}));
}

using ovra_json::Result;
using ovra_json::Value;
using ovra_json::Writer;

namespace {

// Compares key material in constant time.
bool same_secret(const ovra_crypto::SecretBytes& a, const ovra_crypto::SecretBytes& b) {
  return ovra_crypto::ct::equal(a.bytes(), b.bytes());
}

// The places carry meaning: to_text and read_value both take place 1 for Channel. Swapped words
// would still round-trip, but existing records would read as the other kind.
constexpr std::array<std::string_view, 2> kKindWords = {"group", "channel"};

}  // namespace

// ----- GroupKind -----------------------------------------------------------------

std::string_view to_text(GroupKind kind) noexcept {
  return kind == GroupKind::Channel ? kKindWords[1] : kKindWords[0];
}

void write_value(Writer& w, GroupKind kind) { w.string(to_text(kind)); }

Result<void> read_value(const Value& v, GroupKind& out) {
  auto i = ovra_json::read_word(v, kKindWords);
  if (!i) return std::unexpected(std::move(i.error()));
  out = *i == 1 ? GroupKind::Channel : GroupKind::Group;
  return {};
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

std::string_view Control::type() const noexcept {
  // The tag comes from the held type's static description, the same one that names it in JSON, so
  // there is no second list of tags to keep in step.
  return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::json_members().tag; }, value);
}

// ----- Attachment --------------------------------------------------------------

bool Attachment::operator==(const Attachment& o) const {
  // Compared member by member, so a new member has to be added here too, or two attachments that
  // differ only in it would count as equal.
  return blob_id == o.blob_id && same_secret(key, o.key) && name == o.name && size == o.size &&
         mime == o.mime && suite == o.suite;
}

// ----- MessageBody -------------------------------------------------------------

ovra_crypto::SecretBytes MessageBody::to_bytes() const { return ovra_json::to_bytes(*this); }

Result<MessageBody> MessageBody::from_bytes(std::span<const std::uint8_t> text) {
  return ovra_json::from_bytes<MessageBody>(text);
}

}  // namespace ovra_client
