// The records the state keeps: contacts, conversations with their stored
// messages, local vault items and security-log entries.
//
// Each is a plain value with
//   void serialize(ovra_json::Writer&) const;   compact JSON, every key in
//       declaration order, a missing optional value as null
//   static ovra_json::Result<T> deserialize(const ovra_json::Value&);
//       keys in any order; unknown keys skipped; a known key twice fails;
//       required keys must be there; optional keys read absent or null as
//       missing; defaultable keys read absent as their default; null only
//       for optional keys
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
  std::string account_id;                  // "account_id"
  std::string username;                    // "username"; "unknown-..." is a placeholder
  std::optional<std::string> display_name; // "display_name"
  std::optional<Pin> pin;                  // "pin"
  TrustState state = TrustState::Unverified;  // "state"
  std::vector<TimedEvent> events;          // "events": [[time, event], ...], oldest first
  std::int64_t added_at = 0;               // "added_at"

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<Contact> deserialize(const ovra_json::Value& v);
  Contact clone() const { return *this; }
  friend bool operator==(const Contact&, const Contact&) = default;
};

// One message as this device keeps it.
struct StoredMessage {
  MessageBody body;                        // "body", required
  std::string from_account;                // "from_account", required
  std::string from_device;                 // "from_device", required; empty for a call notice
  bool outgoing = false;                   // "outgoing", required
  std::optional<std::string> server_id;    // "server_id"
  TrustState sender_state = TrustState::Unverified;  // "sender_state", required
  std::int64_t at = 0;                     // "at", required: when this device stored it
  std::optional<std::int64_t> read_at;     // "read_at"
  bool expired = false;                    // "expired", default false
  std::uint64_t plenked_total = 0;         // "plenked_total", default 0
  std::uint64_t plenked_revealed = 0;      // "plenked_revealed", default 0
  std::uint16_t suite = 1;                 // "suite", default 1
  std::optional<std::string> notice;       // "notice"

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<StoredMessage> deserialize(const ovra_json::Value& v);
  StoredMessage clone() const;
  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// A direct conversation, group or channel. All keys required.
struct Conversation {
  std::string id;                          // "id"
  std::vector<std::string> members;        // "members"
  std::vector<StoredMessage> messages;     // "messages", oldest first

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<Conversation> deserialize(const ovra_json::Value& v);
  Conversation clone() const;
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

// One entry of the local vault index. All keys required but "mime".
struct VaultItem {
  std::string id;                          // "id"
  std::string name;                        // "name"
  std::string folder;                      // "folder", no leading or trailing "/"
  std::vector<std::string> tags;           // "tags"
  bool favorite = false;                   // "favorite"
  std::uint64_t size = 0;                  // "size", plaintext bytes
  std::optional<std::string> mime;         // "mime"
  std::int64_t added = 0;                  // "added"
  std::int64_t accessed = 0;               // "accessed"
  std::string file;                        // "file": id + ".morvex" in the vault directory

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<VaultItem> deserialize(const ovra_json::Value& v);
  VaultItem clone() const { return *this; }
  friend bool operator==(const VaultItem&, const VaultItem&) = default;
};

// One entry of the security log. All keys required.
struct SecurityEvent {
  std::int64_t at = 0;                     // "at"
  std::string kind;                        // "kind"
  std::string detail;                      // "detail"

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<SecurityEvent> deserialize(const ovra_json::Value& v);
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
