// The message payload records: the JSON plaintext inside every message
// envelope, also kept in the state file and in backups.
//
// Each record describes its members once, next to its fields
// (`json_members()`, see ovra/json/members.h): its reader follows the strict rules of
// ovra/json/read.h, its writer writes compact JSON with the keys in
// declaration order and absent optional values as null. The control union
// is read and written from its alternatives' descriptions (read_tagged,
// write_tagged); the group kind is a word (read_value, write_value below).
// Every record also has `T clone() const`, a deep copy (the records own
// everything they hold, so a copy shares nothing with its source).
// A whole text is written with ovra_json::to_bytes(record) and read with
// ovra_json::from_bytes<T>(text); MessageBody names both for its callers.
//
// Reading checks the JSON shape and number ranges only. Whether ids are
// UUIDs, keys decode, suites exist or group descriptions are valid is
// decided by the messaging code that uses these records.
//
// Key material (an attachment's key, a channel key's seed, a call secret)
// is held in ovra_crypto::SecretBytes as the base64 text it travels as: it
// goes from the JSON text into a wiping buffer and back without passing
// through any buffer that is not wiped, and it is wiped when the record is
// released. Those fields are compared in constant time by operator==.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ovra/crypto/secret.h"
#include "ovra/json/members.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_client {

// The rules the sender attaches to one message. Every field is defaultable:
// an empty object (or array) is the default policy, which imposes nothing.
struct MessagePolicy {
  bool read_once = false;                               // "read_once"
  std::optional<std::int64_t> expires_at;               // "expires_at", Unix seconds
  std::optional<std::uint64_t> expire_after_read_secs;  // "expire_after_read_secs"
  bool no_forward = false;                              // "no_forward"
  bool no_copy = false;                                 // "no_copy"
  bool screen_protect = false;                          // "screen_protect"

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<MessagePolicy>(
        "MessagePolicy",
        defaulted("read_once", &MessagePolicy::read_once),
        defaulted("expires_at", &MessagePolicy::expires_at),
        defaulted("expire_after_read_secs", &MessagePolicy::expire_after_read_secs),
        defaulted("no_forward", &MessagePolicy::no_forward),
        defaulted("no_copy", &MessagePolicy::no_copy),
        defaulted("screen_protect", &MessagePolicy::screen_protect));
  }
  MessagePolicy clone() const { return *this; }
  bool operator==(const MessagePolicy&) const = default;
};

// A group, where every member posts, or a channel, where only owners post.
// Written as "group" or "channel".
enum class GroupKind : std::uint8_t { Group, Channel };

std::string_view to_text(GroupKind kind) noexcept;
// Writes the word. Reads "group" or "channel", or the one-key object
// {"channel":null} (ovra_json::read_word's rules and errors); on failure
// `out` is left as it was.
void write_value(ovra_json::Writer& w, GroupKind kind);
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, GroupKind& out);

// The description of one group or channel. Fields 1 to 8 are required;
// "epoch" defaults to 0 and "names" to the empty map. "base", written only
// when set and read from the object form only (the array form keeps its
// ten places), is the group_digest of the description a member change was
// made on top of: an owner device whose own change a newer description
// does not show tells by it whether that description was made after its
// change was seen (and undoes it on purpose) or without it. A description
// without it (a creation, or one written before it was kept) was made
// without any. "merged", written only when set and likewise read from the
// object form only, marks a description that merges two made beside each
// other: "base" is then the smaller group_digest of the two and "merged"
// the greater, so that every owner device that merges the same two makes
// the same bytes.
struct GroupMeta {
  std::string id;                            // "id"
  std::string creator;                       // "creator"
  std::string nonce;                         // "nonce"
  std::string name;                          // "name"
  GroupKind kind = GroupKind::Group;         // "kind"
  std::vector<std::string> owners;           // "owners"
  std::vector<std::string> members;          // "members"
  std::uint64_t version = 0;                 // "version"
  std::uint64_t epoch = 0;                   // "epoch"
  std::map<std::string, std::string> names;  // "names", member id -> display name
  std::string base;                          // "base", empty when not set
  std::string merged;                        // "merged", empty when not set

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<GroupMeta>(
        "GroupMeta",
        required("id", &GroupMeta::id),
        required("creator", &GroupMeta::creator),
        required("nonce", &GroupMeta::nonce),
        required("name", &GroupMeta::name),
        required("kind", &GroupMeta::kind),
        required("owners", &GroupMeta::owners),
        required("members", &GroupMeta::members),
        required("version", &GroupMeta::version),
        defaulted("epoch", &GroupMeta::epoch),
        defaulted("names", &GroupMeta::names),
        defaulted_left_out("base", &GroupMeta::base),
        defaulted_left_out("merged", &GroupMeta::merged));
  }
  GroupMeta clone() const { return *this; }
  bool operator==(const GroupMeta&) const = default;
};

// The state's map of group descriptions by group id. The layer's map forms
// read and write it: written in byte-wise key order; when read, a repeated
// group id keeps the later description.
using GroupMap = std::map<std::string, GroupMeta>;

// The digest of a description as written (sha384_parts over its JSON,
// label "ovra/v1/group-digest", as 96 hex digits): the same on every
// device that holds the same description.
std::string group_digest(const GroupMeta& group);

// The variants of a control message (named through Control below; kept
// outside it so that they are complete types before the union is declared).
// Each is described with its tag; every field of every variant is required.
namespace control {
struct ChannelKey {
  std::string group;              // "group"
  std::uint64_t epoch = 0;        // "epoch"
  std::uint16_t suite = 0;        // "suite"
  ovra_crypto::SecretBytes seed;  // "seed", base64 text of the KEM seed

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::variant_record<ChannelKey>(
        "Control::ChannelKey", "channel_key", required("group", &ChannelKey::group),
        required("epoch", &ChannelKey::epoch), required("suite", &ChannelKey::suite),
        required("seed", &ChannelKey::seed));
  }
  bool operator==(const ChannelKey& o) const;
};
struct GroupUpdate {
  std::string summary;  // "summary"

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::variant_record<GroupUpdate>("Control::GroupUpdate", "group_update",
                                                  required("summary", &GroupUpdate::summary));
  }
  bool operator==(const GroupUpdate&) const = default;
};
struct CallOffer {
  std::string call_id;              // "call_id"
  std::string sdp;                  // "sdp"
  bool video = false;               // "video"
  ovra_crypto::SecretBytes secret;  // "secret", base64 text of 32 bytes

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::variant_record<CallOffer>(
        "Control::CallOffer", "call_offer", required("call_id", &CallOffer::call_id),
        required("sdp", &CallOffer::sdp), required("video", &CallOffer::video),
        required("secret", &CallOffer::secret));
  }
  bool operator==(const CallOffer& o) const;
};
struct CallAnswer {
  std::string call_id;              // "call_id"
  std::string sdp;                  // "sdp"
  ovra_crypto::SecretBytes secret;  // "secret"

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::variant_record<CallAnswer>(
        "Control::CallAnswer", "call_answer", required("call_id", &CallAnswer::call_id),
        required("sdp", &CallAnswer::sdp), required("secret", &CallAnswer::secret));
  }
  bool operator==(const CallAnswer& o) const;
};
struct CallEnd {
  std::string call_id;  // "call_id"
  std::string reason;   // "reason": "declined" or "ended"

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::variant_record<CallEnd>("Control::CallEnd", "call_end",
                                              required("call_id", &CallEnd::call_id),
                                              required("reason", &CallEnd::reason));
  }
  bool operator==(const CallEnd&) const = default;
};
}  // namespace control

// A control message: a tagged union whose tag is written first under
// "type" (ovra_json::read_tagged's rules; errors name it "Control").
struct Control {
  using ChannelKey = control::ChannelKey;
  using GroupUpdate = control::GroupUpdate;
  using CallOffer = control::CallOffer;
  using CallAnswer = control::CallAnswer;
  using CallEnd = control::CallEnd;
  using Variant = std::variant<ChannelKey, GroupUpdate, CallOffer, CallAnswer, CallEnd>;

  Variant value;

  // The tag text of the held variant ("channel_key", ...).
  std::string_view type() const noexcept;

  // The held variant's object, "type" first; read from its tag and the
  // variant's members beside it.
  void serialize(ovra_json::Writer& w) const { ovra_json::write_tagged(w, value); }
  [[nodiscard]] static ovra_json::Result<Control> deserialize(const ovra_json::Value& v) {
    Control c;
    return ovra_json::read_result(ovra_json::read_tagged(v, "Control", c.value), std::move(c));
  }
  Control clone() const { return *this; }
  bool operator==(const Control&) const = default;
};

// One file sent with a message. "mime" is optional; "suite" defaults to 1.
struct Attachment {
  std::string blob_id;               // "blob_id"
  ovra_crypto::SecretBytes key;      // "key", base64 text of the file key's seed
  std::string name;                  // "name"
  std::uint64_t size = 0;            // "size"
  std::optional<std::string> mime;   // "mime"
  std::uint16_t suite = 1;           // "suite"

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Attachment>(
        "Attachment",
        required("blob_id", &Attachment::blob_id),
        required("key", &Attachment::key),
        required("name", &Attachment::name),
        required("size", &Attachment::size),
        optional("mime", &Attachment::mime),
        defaulted("suite", &Attachment::suite));
  }
  Attachment clone() const { return *this; }
  bool operator==(const Attachment& o) const;
};

// The plaintext of a message envelope. Required: "v", "id", "conv",
// "members", "attachments", "sent_at"; "text" is optional; "policy"
// defaults to the default policy; "plenked", "group" and "control" are
// optional and may also be left off the end of the array form.
struct MessageBody {
  std::uint8_t v = 1;                                // "v", format version
  std::string id;                                    // "id"
  std::string conv;                                  // "conv"
  std::vector<std::string> members;                  // "members"
  std::optional<std::string> text;                   // "text"
  std::vector<Attachment> attachments;               // "attachments"
  std::int64_t sent_at = 0;                          // "sent_at", Unix seconds
  MessagePolicy policy;                              // "policy"
  std::optional<std::vector<std::string>> plenked;   // "plenked"
  std::optional<GroupMeta> group;                    // "group"
  std::optional<Control> control;                    // "control"

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<MessageBody>(
        "MessageBody",
        required("v", &MessageBody::v),
        required("id", &MessageBody::id),
        required("conv", &MessageBody::conv),
        required("members", &MessageBody::members),
        optional("text", &MessageBody::text),
        required("attachments", &MessageBody::attachments),
        required("sent_at", &MessageBody::sent_at),
        defaulted("policy", &MessageBody::policy),
        defaulted("plenked", &MessageBody::plenked),
        defaulted("group", &MessageBody::group),
        defaulted("control", &MessageBody::control));
  }
  MessageBody clone() const { return *this; }
  bool operator==(const MessageBody&) const = default;

  // The envelope plaintext: the compact JSON in a wiping buffer.
  ovra_crypto::SecretBytes to_bytes() const;
  // Reads a whole plaintext: one body and nothing after it but white space.
  [[nodiscard]] static ovra_json::Result<MessageBody> from_bytes(std::span<const std::uint8_t> text);
};

}  // namespace ovra_client
