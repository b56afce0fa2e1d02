// The records in which the account server answers, and the bodies of the
// requests the client sends.
//
// Read from the JSON bodies that Api receives, under the common reading
// rules: the record is a JSON object; unknown members are ignored; a member
// given twice fails; a required member that is absent fails; an optional
// member that is absent or null reads as absent. Texts are JSON strings,
// integers JSON integers within the field's range (a fraction or a string
// fails), booleans true or false. In a list the first element that fails
// fails the whole answer.
//
// Opaque byte members (envelopes, keys, commitments, prekeys, sealed
// metadata) are URL-safe unpadded base64 and stay text here; the callers
// decode them. Times are Unix seconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ovra/crypto/secret.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"
#include "ovra/wire/request_body.h"

namespace ovra_client {

// One message queued for this device (GET "/messages?limit=200").
struct InboxItem {
  std::string message_id;      // "message_id"
  std::string sender_account;  // "sender_account"
  std::string sender_device;   // "sender_device"
  std::string envelope;        // "envelope": base64 of the envelope bytes
  std::int64_t created_at = 0; // "created_at": when the server queued it

  [[nodiscard]] static ovra_json::Result<InboxItem> deserialize(const ovra_json::Value& v);
  friend bool operator==(const InboxItem&, const InboxItem&) = default;
};

// One cloud vault entry as the server keeps it (GET "/vault", "/vault/{}").
struct VaultObject {
  std::string id;              // "id"
  std::string blob_id;         // "blob_id"
  std::string enc_meta;        // "enc_meta": base64 of the sealed metadata
  std::int64_t size = 0;       // "size"
  std::int64_t created_at = 0; // "created_at"
  std::int64_t updated_at = 0; // "updated_at"

  [[nodiscard]] static ovra_json::Result<VaultObject> deserialize(const ovra_json::Value& v);
  friend bool operator==(const VaultObject&, const VaultObject&) = default;
};

// One device of the account as the server lists it (GET "/devices"); also
// handed on to the front end.
struct DeviceInfo {
  std::string id;                         // "id"
  std::string name;                       // "name"
  std::string kind;                       // "kind"
  std::string status;                     // "status"
  std::int64_t serial = 0;                // "serial"
  std::int32_t suite = 0;                 // "suite"
  std::string sig_fp;                     // "sig_fp": hex
  std::int64_t enrolled_at = 0;           // "enrolled_at"
  std::int64_t not_after = 0;             // "not_after"
  std::optional<std::int64_t> last_seen;  // "last_seen" (optional)
  std::optional<std::int64_t> revoked_at; // "revoked_at" (optional)
  bool current = false;                   // "current": the asking device

  [[nodiscard]] static ovra_json::Result<DeviceInfo> deserialize(const ovra_json::Value& v);
  // Compact JSON, keys in the order above, absent values as null.
  void serialize(ovra_json::Writer& w) const;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One enrollment request as a manager device sees it (GET "/enrollments").
struct Pending {
  std::string id;                          // "id"
  std::string device_id;                   // "device_id"
  std::string device_name;                 // "device_name"
  std::string kind;                        // "kind"
  std::int32_t suite = 0;                  // "suite"
  std::string sig_pk;                      // "sig_pk": base64
  std::string kem_pk;                      // "kem_pk": base64
  std::string commit;                      // "commit": base64
  std::optional<std::string> device_nonce; // "device_nonce" (optional): base64, once revealed
  bool manager_nonce_set = false;          // "manager_nonce_set"
  std::optional<std::string> extra_keys;   // "extra_keys" (optional): base64
  std::int64_t created_at = 0;             // "created_at"

  [[nodiscard]] static ovra_json::Result<Pending> deserialize(const ovra_json::Value& v);
  friend bool operator==(const Pending&, const Pending&) = default;
};

// One device's current prekey (GET "/accounts/{}/bundle?suite={}").
struct DeviceBundle {
  std::string device_id;             // "device_id"
  std::optional<std::string> prekey; // "prekey" (optional): base64 of the signed prekey

  [[nodiscard]] static ovra_json::Result<DeviceBundle> deserialize(const ovra_json::Value& v);
  friend bool operator==(const DeviceBundle&, const DeviceBundle&) = default;
};

// One routing target of an envelope post: an element of its "to" array.
// Read as an object only.
struct To {
  std::string account_id;  // "account_id"
  std::string device_id;   // "device_id"

  [[nodiscard]] static ovra_json::Result<To> deserialize(const ovra_json::Value& v);
  void serialize(ovra_json::Writer& w) const;
  friend bool operator==(const To&, const To&) = default;
};

// ----- answers of single endpoints ---------------------------------------------
//
// Each endpoint's answer is one of these records, read under the same rules
// (a repeated member fails the whole answer). Where an endpoint keeps a
// lenient rule for a member's type, the member's own reader carries it.

// An error answer {"error": text}: the text, absent when the member is
// absent or null. A member of another type, a repeated member or a body
// that is not an object fails reading.
struct ErrorAnswer {
  std::optional<std::string> error;  // "error" (optional)

  [[nodiscard]] static ovra_json::Result<ErrorAnswer> deserialize(const ovra_json::Value& v);
};

// POST "/auth/challenge".
struct ChallengeAnswer {
  std::string nonce;  // "nonce": base64 text, passed back unchanged

  [[nodiscard]] static ovra_json::Result<ChallengeAnswer> deserialize(const ovra_json::Value& v);
};

// POST "/auth/session".
struct SessionAnswer {
  std::string token;  // "token"

  [[nodiscard]] static ovra_json::Result<SessionAnswer> deserialize(const ovra_json::Value& v);
};

// GET "/directory/{}".
struct DirectoryAnswer {
  std::string account_id;  // "account_id", in any accepted UUID form

  [[nodiscard]] static ovra_json::Result<DirectoryAnswer> deserialize(const ovra_json::Value& v);
};

// One element of a log answer's "entries": its text, or nothing when the
// element is not a string (told apart from a bad list by the caller).
struct LogText {
  std::optional<std::string> text;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, LogText& out);

// GET "/accounts/{}/identity-log" and POST "/recovery/log".
struct LogAnswer {
  std::vector<LogText> entries;  // "entries": URL-safe unpadded base64 of each entry

  [[nodiscard]] static ovra_json::Result<LogAnswer> deserialize(const ovra_json::Value& v);
};

// POST "/recovery/fetch". Absent members read as empty texts.
struct RecoveryFetchAnswer {
  std::optional<std::string> kit;             // "kit": base64 of the sealed kit
  std::optional<std::string> account_id;      // "account_id"
  std::optional<std::string> recovery_token;  // "recovery_token"

  [[nodiscard]] static ovra_json::Result<RecoveryFetchAnswer> deserialize(const ovra_json::Value& v);
};

// A prekey count as the server reports it: an integer within the signed
// 64-bit range; any other value (absent, null, a fraction, a text, too
// large) counts as 0. Reading it never fails.
struct Count {
  std::int64_t value = 0;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, Count& out);

// The counts of one suite. A value that is not an object reads as zero
// counts; an object is read under the common rules.
struct SuiteCounts {
  Count one_time;  // "one_time"
  Count signed_;   // "signed"
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, SuiteCounts& out);

// GET "/prekeys/count": the counts of suite 1 at the top level and, per
// suite number, in "suites" (a null entry stands for none). A top level
// that is not an object reads as zero counts without suites.
struct PrekeyCountAnswer {
  SuiteCounts top;                                                           // "one_time", "signed"
  std::optional<std::map<std::string, std::optional<SuiteCounts>>> suites;  // "suites" (optional)

  [[nodiscard]] static ovra_json::Result<PrekeyCountAnswer> deserialize(const ovra_json::Value& v);
};

// Answers whose content the server defines and the front end reads, handed
// on as they came, whatever their shape (the server defines it); a key
// given twice anywhere in one fails reading, since whoever reads it next
// might take the other one.

// GET "/calls/ice": the settings of a call's connection ("ice_servers").
struct IceAnswer {
  ovra_json::Value settings;  // the whole answer

  [[nodiscard]] static ovra_json::Result<IceAnswer> deserialize(const ovra_json::Value& v);
};

// GET "/storage/usage": the account's use of its storage and its quota.
struct StorageUsageAnswer {
  ovra_json::Value usage;  // the whole answer

  [[nodiscard]] static ovra_json::Result<StorageUsageAnswer> deserialize(const ovra_json::Value& v);
};

// ----- request bodies ----------------------------------------------------------
//
// What the client sends, and what the account server reads, under the same
// rules as the answers (an object only; a repeated member fails). Secret
// members (passwords, the recovery authenticator) are read into wiping
// buffers; the client wipes its written body once it has been sent.

// POST "/auth/challenge".
struct ChallengeRequest {
  std::string device_id;  // "device_id"

  [[nodiscard]] static ovra_json::Result<ChallengeRequest> deserialize(const ovra_json::Value& v);
};

// POST "/auth/session".
struct SessionRequest {
  std::string device_id;  // "device_id"
  std::string nonce;      // "nonce": the challenge's text, unchanged
  std::string signature;  // "signature": base64

  [[nodiscard]] static ovra_json::Result<SessionRequest> deserialize(const ovra_json::Value& v);
};

// POST "/accounts".
struct CreateAccountRequest {
  std::string account_id;              // "account_id"
  std::string username;                // "username": as typed
  ovra_crypto::SecretBytes password;   // "password"
  std::vector<std::string> entries;    // "entries": base64 of each log entry, in order

  [[nodiscard]] static ovra_json::Result<CreateAccountRequest> deserialize(const ovra_json::Value& v);
};

// POST "/identity-log".
struct LogAppendRequest {
  std::vector<std::string> entries;  // "entries": base64 of each new entry, in order

  [[nodiscard]] static ovra_json::Result<LogAppendRequest> deserialize(const ovra_json::Value& v);
};

// POST "/prekeys".
struct PrekeyUpload {
  std::vector<std::string> prekeys;  // "prekeys": base64 of each signed prekey

  [[nodiscard]] static ovra_json::Result<PrekeyUpload> deserialize(const ovra_json::Value& v);
};

// POST "/enrollments": a new device asks to join an account.
struct EnrollBeginRequest {
  std::string username;                   // "username": as typed
  ovra_crypto::SecretBytes password;      // "password"
  std::string device_id;                  // "device_id"
  std::string device_name;                // "device_name"
  std::string kind;                       // "kind"
  std::int64_t suite = 0;                 // "suite"
  std::string sig_pk;                     // "sig_pk": base64
  std::string kem_pk;                     // "kem_pk": base64
  std::optional<std::string> extra_keys;  // "extra_keys" (optional): base64
  std::string commit;                     // "commit": base64

  [[nodiscard]] static ovra_json::Result<EnrollBeginRequest> deserialize(const ovra_json::Value& v);
};

// POST "/enrollments/{}/reveal".
struct RevealRequest {
  std::string token;  // "token": the poll token
  std::string nonce;  // "nonce": base64 of the device's nonce

  [[nodiscard]] static ovra_json::Result<RevealRequest> deserialize(const ovra_json::Value& v);
};

// POST "/enrollments/{}/manager-nonce".
struct ManagerNonceRequest {
  std::string nonce;  // "nonce": base64 of the manager's nonce

  [[nodiscard]] static ovra_json::Result<ManagerNonceRequest> deserialize(const ovra_json::Value& v);
};

// POST "/enrollments/{}/approve".
struct ApproveRequest {
  std::string provisioning;  // "provisioning": base64 of the sealed provisioning record

  [[nodiscard]] static ovra_json::Result<ApproveRequest> deserialize(const ovra_json::Value& v);
};

// PUT "/recovery/kit".
struct RecoveryKitRequest {
  std::string kit;                // "kit": base64 of the sealed kit
  ovra_crypto::SecretBytes auth;  // "auth": base64 of the recovery authenticator

  [[nodiscard]] static ovra_json::Result<RecoveryKitRequest> deserialize(const ovra_json::Value& v);
};

// POST "/recovery/fetch".
struct RecoveryFetchRequest {
  std::string username;           // "username": as typed
  ovra_crypto::SecretBytes auth;  // "auth": base64 of the recovery authenticator

  [[nodiscard]] static ovra_json::Result<RecoveryFetchRequest> deserialize(const ovra_json::Value& v);
};

// POST "/recovery/log".
struct RecoveryLogRequest {
  std::string recovery_token;  // "recovery_token"

  [[nodiscard]] static ovra_json::Result<RecoveryLogRequest> deserialize(const ovra_json::Value& v);
};

// POST "/recovery/complete".
struct RecoveryCompleteRequest {
  std::string recovery_token;        // "recovery_token"
  std::vector<std::string> entries;  // "entries": base64 of each new entry, in order

  [[nodiscard]] static ovra_json::Result<RecoveryCompleteRequest> deserialize(const ovra_json::Value& v);
};

// POST "/push/register".
struct PushRegisterRequest {
  std::string provider;                   // "provider"
  std::string token;                      // "token"
  std::optional<std::string> voip_token;  // "voip_token" (optional)
  std::optional<bool> sandbox;            // "sandbox" (optional): absent reads as false

  [[nodiscard]] static ovra_json::Result<PushRegisterRequest> deserialize(const ovra_json::Value& v);
};

// POST "/messages": one sealed envelope for its targets.
struct MessagePost {
  std::vector<To> to;                     // "to"
  std::string envelope;                   // "envelope": base64
  std::string wake;                       // "wake"
  std::optional<std::int64_t> expires_at; // "expires_at" (optional)

  [[nodiscard]] static ovra_json::Result<MessagePost> deserialize(const ovra_json::Value& v);
};

// POST "/messages/ack".
struct AckRequest {
  std::vector<std::string> ids;  // "ids": message ids

  [[nodiscard]] static ovra_json::Result<AckRequest> deserialize(const ovra_json::Value& v);
};

// POST "/vault" and PUT "/vault/{}": a completed blob and its sealed
// metadata.
struct VaultEntryRequest {
  std::string blob_id;   // "blob_id"
  std::string enc_meta;  // "enc_meta": base64 of the sealed metadata

  [[nodiscard]] static ovra_json::Result<VaultEntryRequest> deserialize(const ovra_json::Value& v);
};

// POST "/blobs".
struct BlobCreateRequest {
  std::optional<std::int64_t> expires_in;  // "expires_in" (optional): seconds
  std::int64_t part_size = 0;              // "part_size"
  std::string purpose;                     // "purpose"
  std::int64_t size = 0;                   // "size": bytes

  [[nodiscard]] static ovra_json::Result<BlobCreateRequest> deserialize(const ovra_json::Value& v);
};

// One listed part of a completion: {"n": n, "sha384": hex}. Read leniently:
// a member of another type, or an element that is not an object, reads as
// absent (the server then finds the part not matching). Never fails.
struct ListedPart {
  std::optional<std::uint64_t> n;     // "n"
  std::optional<std::string> sha384;  // "sha384": hex
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, ListedPart& out);

// POST "/blobs/{}/complete". The parts are listed for uploads that went to
// storage addresses only; absent otherwise (not written at all).
struct BlobCompleteRequest {
  std::optional<std::vector<ListedPart>> parts;  // "parts" (optional)
  std::string parts_digest;                      // "parts_digest": hex

  [[nodiscard]] static ovra_json::Result<BlobCompleteRequest> deserialize(const ovra_json::Value& v);
};

// POST "/blobs/{}/grants".
struct BlobGrantRequest {
  std::vector<std::string> account_ids;    // "account_ids"
  std::optional<std::int64_t> expires_at;  // "expires_at" (optional)

  [[nodiscard]] static ovra_json::Result<BlobGrantRequest> deserialize(const ovra_json::Value& v);
};

// Value trees, for request and answer bodies and for the front end. Objects
// of a value tree order their members by key; absent optional members are
// null. They cannot fail.
// The compact JSON text of a value tree as a request body; a tree holding a
// text that is not UTF-8 gives RequestBody::unwritable().
RequestBody to_body(const nlohmann::json& tree);
nlohmann::json to_tree(const DeviceInfo& d);
nlohmann::json to_tree(const std::vector<DeviceInfo>& devices);
nlohmann::json to_tree(const To& t);
nlohmann::json to_tree(const std::vector<To>& targets);
nlohmann::json to_tree(const InboxItem& m);
nlohmann::json to_tree(const VaultObject& o);
nlohmann::json to_tree(const DeviceBundle& b);
nlohmann::json to_tree(const ChallengeRequest& r);
nlohmann::json to_tree(const SessionRequest& r);
nlohmann::json to_tree(const CreateAccountRequest& r);
nlohmann::json to_tree(const LogAppendRequest& r);
nlohmann::json to_tree(const PrekeyUpload& r);
nlohmann::json to_tree(const EnrollBeginRequest& r);
nlohmann::json to_tree(const RevealRequest& r);
nlohmann::json to_tree(const ManagerNonceRequest& r);
nlohmann::json to_tree(const ApproveRequest& r);
nlohmann::json to_tree(const RecoveryKitRequest& r);
nlohmann::json to_tree(const RecoveryFetchRequest& r);
nlohmann::json to_tree(const RecoveryLogRequest& r);
nlohmann::json to_tree(const RecoveryCompleteRequest& r);
nlohmann::json to_tree(const PushRegisterRequest& r);
nlohmann::json to_tree(const MessagePost& r);
nlohmann::json to_tree(const AckRequest& r);
nlohmann::json to_tree(const VaultEntryRequest& r);
nlohmann::json to_tree(const BlobCreateRequest& r);
nlohmann::json to_tree(const BlobCompleteRequest& r);
nlohmann::json to_tree(const BlobGrantRequest& r);

}  // namespace ovra_client
