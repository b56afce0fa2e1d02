// The records the state keeps: contacts, conversations with their stored
// messages, local vault items and security-log entries.
//
// Each record but Conversation (see there) describes its members once
// (`json_members()`, see ovra/json/members.h), and its reader and writer both
// come from that description: compact JSON, every key in the order described, a missing
// optional value as null; keys read in any order, unknown keys skipped, a
// known key twice fails, required keys must be there, optional keys read
// absent or null as missing, defaulted keys read absent as the field's
// initial value, null only for optional keys (the rules of
// ovra/json/read.h). Whole texts go through ovra_json::to_bytes and
// from_bytes.
//   T clone() const;   a deep copy sharing nothing with its source
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ovra/client/message.h"
#include "ovra/identity/trust.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_client {

using ovra_identity::trust::Pin;
using ovra_identity::trust::TimedEvent;
using ovra_identity::trust::TrustEvent;
using ovra_identity::trust::TrustState;

// A known account. All keys required but "display_name" and "pin".
struct Contact {
  std::string account_id;
  std::string username;                    // "unknown-..." is a placeholder
  std::optional<std::string> display_name;
  std::optional<Pin> pin;
  TrustState state = TrustState::Unverified;
  std::vector<TimedEvent> events;          // [[time, event], ...], oldest first
  std::int64_t added_at = 0;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Contact>(
        "Contact",
        required("account_id", &Contact::account_id),
        required("username", &Contact::username),
        optional("display_name", &Contact::display_name),
        optional("pin", &Contact::pin),
        required("state", &Contact::state),
        required("events", &Contact::events),
        required("added_at", &Contact::added_at));
  }
  Contact clone() const { return *this; }
  friend bool operator==(const Contact&, const Contact&) = default;
};

// One message as this device keeps it.
struct StoredMessage {
  MessageBody body;
  std::string from_account;
  std::string from_device;                 // empty for a call notice
  bool outgoing = false;
  std::optional<std::string> server_id;
  TrustState sender_state = TrustState::Unverified;
  std::int64_t at = 0;                     // when this device stored it
  std::optional<std::int64_t> read_at;
  bool expired = false;
  std::uint64_t plenked_total = 0;
  std::uint64_t plenked_revealed = 0;
  std::uint16_t suite = 1;
  std::optional<std::string> notice;
  // On the sender's own copy, from before its first post until a post of it
  // was answered: the hex digest of the send request that made it (empty
  // for an Ultra-Plenked message, whose request only its owed post keeps,
  // State::owed_posts). Stays set when the post was refused for good or
  // its content was erased first: the message was not sent. Written only
  // when set, and only in the object form.
  std::optional<std::string> unsent;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<StoredMessage>(
        "StoredMessage",
        required("body", &StoredMessage::body),
        required("from_account", &StoredMessage::from_account),
        required("from_device", &StoredMessage::from_device),
        required("outgoing", &StoredMessage::outgoing),
        optional("server_id", &StoredMessage::server_id),
        required("sender_state", &StoredMessage::sender_state),
        required("at", &StoredMessage::at),
        optional("read_at", &StoredMessage::read_at),
        defaulted("expired", &StoredMessage::expired),
        defaulted("plenked_total", &StoredMessage::plenked_total),
        defaulted("plenked_revealed", &StoredMessage::plenked_revealed),
        defaulted("suite", &StoredMessage::suite),
        optional("notice", &StoredMessage::notice),
        defaulted_left_out("unsent", &StoredMessage::unsent));
  }
  StoredMessage clone() const;
  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// A direct conversation, group or channel. All keys required.
struct Conversation {
  std::string id;
  std::vector<std::string> members;
  std::vector<StoredMessage> messages;     // oldest first

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Conversation>("Conversation", required("id", &Conversation::id),
                                           required("members", &Conversation::members),
                                           required("messages", &Conversation::messages));
  }
  Conversation clone() const;
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

// One entry of the local vault index. All keys required but "mime".
struct VaultItem {
  std::string id;
  std::string name;
  std::string folder;                      // no leading or trailing "/"
  std::vector<std::string> tags;
  bool favorite = false;
  std::uint64_t size = 0;                  // plaintext bytes
  std::optional<std::string> mime;
  std::int64_t added = 0;
  std::int64_t accessed = 0;
  std::string file;                        // id + ".morvex" in the vault directory

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<VaultItem>(
        "VaultItem",
        required("id", &VaultItem::id),
        required("name", &VaultItem::name),
        required("folder", &VaultItem::folder),
        required("tags", &VaultItem::tags),
        required("favorite", &VaultItem::favorite),
        required("size", &VaultItem::size),
        optional("mime", &VaultItem::mime),
        required("added", &VaultItem::added),
        required("accessed", &VaultItem::accessed),
        required("file", &VaultItem::file));
  }
  VaultItem clone() const { return *this; }
  friend bool operator==(const VaultItem&, const VaultItem&) = default;
};

// One entry of the security log. All keys required.
struct SecurityEvent {
  std::int64_t at = 0;
  std::string kind;
  std::string detail;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<SecurityEvent>(
        "SecurityEvent",
        required("at", &SecurityEvent::at),
        required("kind", &SecurityEvent::kind),
        required("detail", &SecurityEvent::detail));
  }
  friend bool operator==(const SecurityEvent&, const SecurityEvent&) = default;
};

// The kinds of security event the system records; nothing else is written
// as a kind.
namespace security_kind {
inline constexpr std::string_view kCredentialChanged = "credential_changed";
inline constexpr std::string_view kIdentityWarning = "identity_warning";
inline constexpr std::string_view kDeviceRevoked = "device_revoked";
inline constexpr std::string_view kOwnIdentityWarning = "own_identity_warning";
inline constexpr std::string_view kVerificationMismatch = "verification_mismatch";
inline constexpr std::string_view kEnrollmentIdentityMismatch = "enrollment_identity_mismatch";
inline constexpr std::string_view kMessageRejected = "message_rejected";
inline constexpr std::string_view kPrekeyMissing = "prekey_missing";
inline constexpr std::string_view kVaultMetaRejected = "vault_meta_rejected";
inline constexpr std::string_view kVaultRewrapSkipped = "vault_rewrap_skipped";
}  // namespace security_kind

}  // namespace ovra_client
