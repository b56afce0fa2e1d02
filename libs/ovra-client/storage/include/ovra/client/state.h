// State: everything the client remembers about one profile apart from its
// secret keys, and the sealed state file "state.bin" that holds it.
//
// The file is a 12-byte nonce, then the AES-256-GCM sealing of the compact
// JSON of State (ciphertext and 16-byte tag), under
//   key = derive_key(dmk, "ovra/v1/state-key"), associated data "ovra/v1/state".
// It has no magic, version or length field; its length is the JSON length
// plus 28. Reading relies on the record's defaults and on skipping unknown
// keys; there is no migration.
//
// The record is one JSON object of 25 keys, all written, in declaration
// order below; the reader accepts them in any order and gives every absent
// key its default. null is accepted only for the five optional keys and for
// "pending_rekey", which is written last and only while a re-keying is
// unfinished, so a profile without one keeps exactly the 25 keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/keystore.h"
#include "ovra/client/message.h"
#include "ovra/client/records.h"
#include "ovra/crypto/secret.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_client {

// This device's open enrollment request, written as the two-element array
// [enrollment id, poll token].
struct EnrollmentRequest {
  std::string id;
  std::string token;

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<EnrollmentRequest> deserialize(const ovra_json::Value& v);
  friend bool operator==(const EnrollmentRequest&, const EnrollmentRequest&) = default;
};

// A plaintext view of a protected attachment, written as [path, deadline].
struct ProtectedView {
  std::string path;
  std::int64_t deadline = 0;  // Unix seconds

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<ProtectedView> deserialize(const ovra_json::Value& v);
  friend bool operator==(const ProtectedView&, const ProtectedView&) = default;
};

// A cloud vault re-keying that a revocation began and that has not yet
// finished, written as {"device_id": text, "entries": {entry id: digest}}.
// It is saved before the revocation is published, so that a failure or an
// ended process leaves it for the next attempt. `entries` holds the entries
// listed before the revocation, each with the lower-case hex of
// listing_digest over its blob id and sealed metadata as then listed: only
// an entry still listed exactly so may yet be authenticated against the
// revoked device's key.
struct PendingRekey {
  std::string device_id;
  std::map<std::string, std::string> entries;

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<PendingRekey> deserialize(const ovra_json::Value& v);
  friend bool operator==(const PendingRekey&, const PendingRekey&) = default;
};

// The digest a PendingRekey keeps for one listed cloud vault entry.
[[nodiscard]] std::string listing_digest(std::string_view blob_id, std::string_view enc_meta);

struct State {
  // At most this many security events are kept by security_event.
  static constexpr std::size_t kMaxSecurityEvents = 500;
  // The file name of the state file inside the profile directory.
  static constexpr std::string_view kFileName = "state.bin";

  std::string server;                                      //  1 "server"
  std::string account_id;                                  //  2 "account_id"
  std::string username;                                    //  3 "username"
  std::string device_id;                                   //  4 "device_id"
  std::string device_name;                                 //  5 "device_name"
  std::string device_kind;                                 //  6 "device_kind"
  std::optional<Pin> own_pin;                              //  7 "own_pin" (optional)
  std::map<std::string, Contact> contacts;                 //  8 "contacts", by account id
  std::map<std::string, Conversation> conversations;       //  9 "conversations", by id
  std::map<std::string, VaultItem> vault;                  // 10 "vault", by item id
  std::uint64_t next_prekey_id = 0;                        // 11 "next_prekey_id"
  std::int64_t spk_created = 0;                            // 12 "spk_created"
  std::vector<SecurityEvent> security_events;              // 13 "security_events", oldest first
  std::optional<EnrollmentRequest> pending_enrollment;     // 14 "pending_enrollment" (optional)
  bool recovery_acknowledged = false;                      // 15 "recovery_acknowledged"
  std::optional<std::string> recovery_backup_pk;           // 16 "recovery_backup_pk" (optional)
  // The secret enrollment nonce (base64url text of 32 bytes), kept in a
  // wiping buffer.
  std::optional<ovra_crypto::SecretBytes> enroll_nonce;    // 17 "enroll_nonce" (optional)
  bool enroll_revealed = false;                            // 18 "enroll_revealed"
  std::optional<std::string> enroll_aik_fp;                // 19 "enroll_aik_fp" (optional)
  std::map<std::string, std::string> manager_nonces;       // 20 "manager_nonces", by enrollment id
  std::map<std::string, std::string> pending_uploads;      // 21 "pending_uploads": path -> blob id
  std::uint16_t default_suite = 1;                         // 22 "default_suite"
  std::map<std::uint16_t, std::int64_t> spk_created_by_suite;  // 23 "spk_created_by_suite", keys as decimal text
  GroupMap groups;                                         // 24 "groups", by group id
  std::vector<ProtectedView> protected_views;              // 25 "protected_views"
  std::optional<PendingRekey> pending_rekey;               // "pending_rekey" (optional, written only when set)

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<State> deserialize(const ovra_json::Value& v);
  friend bool operator==(const State& a, const State& b);

  // Reads and opens the state file with the key store's master key. The
  // first failing step decides the error: reading the file (Io), the key
  // derivation (Crypto), opening (KeystoreLocked: short, altered, or sealed
  // under another key), the JSON (InvalidInput "state: <reader's text>").
  // Never changes the file.
  [[nodiscard]] static Result<State> load(const std::filesystem::path& path, const Keystore& keystore);
  // Seals the whole state again with a fresh nonce and replaces the file
  // atomically; after a failure the previous file is untouched.
  [[nodiscard]] Result<void> save(const std::filesystem::path& path, const Keystore& keystore) const;

  // Appends {now(), kind, detail} to the security log and, when the log then
  // holds more than kMaxSecurityEvents entries, removes the oldest one (one
  // per call). Changes memory only; the caller saves.
  void security_event(std::string_view kind, std::string detail);
  // The same at a given time.
  void security_event_at(std::int64_t at, std::string_view kind, std::string detail);

  // Which of `server_ids` a stored message was received as (its
  // "server_id"), read in one pass over every conversation; an empty list
  // reads nothing and gives an empty set.
  std::set<std::string> held_server_ids(std::span<const std::string> server_ids) const;
};

}  // namespace ovra_client
