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
//
// Each record describes its members once (`json_members()`, see
// ovra/json/members.h): its key, its field and whether it must be there.
// Its reader and its writer both come from that description; the client
// sends a request record as to_body (request_body.h) writes it, and the local
// account server writes each answer from its record. Members of an answer the
// client does not use are `unread`: written, and skipped when read as an
// unknown key is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ovra/crypto/secret.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"
#include "ovra/wire/answer_limits.h"
#include "ovra/wire/request_body.h"

namespace ovra_client {

// One message queued for this device (GET "/messages?limit={kInboxFetchCount}").
struct InboxItem {
  std::string message_id;
  std::string sender_account;
  std::string sender_device;
  std::string envelope;  // base64 of the envelope bytes
  std::int64_t created_at = 0;  // when the server queued it

  // A fetch of queued messages, unless it asks for another count.
  static constexpr answer_limits::AnswerLimit kListAnswerLimit =
      answer_limits::inbox_limit(kInboxFetchCount);
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<InboxItem>(
        "InboxItem",
        required("message_id", &InboxItem::message_id),
        required("sender_account", &InboxItem::sender_account),
        required("sender_device", &InboxItem::sender_device),
        required("envelope", &InboxItem::envelope),
        required("created_at", &InboxItem::created_at));
  }
  friend bool operator==(const InboxItem&, const InboxItem&) = default;
};

// One cloud vault entry as the server keeps it (GET "/vault", "/vault/{}").
struct VaultObject {
  std::string id;
  std::string blob_id;
  std::string enc_meta;  // base64 of the sealed metadata
  std::int64_t size = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static constexpr answer_limits::AnswerLimit kListAnswerLimit = answer_limits::kVaultListAnswer;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<VaultObject>(
        "VaultObject",
        required("id", &VaultObject::id),
        required("blob_id", &VaultObject::blob_id),
        required("enc_meta", &VaultObject::enc_meta),
        required("size", &VaultObject::size),
        required("created_at", &VaultObject::created_at),
        required("updated_at", &VaultObject::updated_at));
  }
  friend bool operator==(const VaultObject&, const VaultObject&) = default;
};

// One device of the account as the server lists it (GET "/devices"); also
// handed on to the front end.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::string kind;
  std::string status;
  std::int64_t serial = 0;
  std::int32_t suite = 0;
  std::string sig_fp;  // hex
  std::int64_t enrolled_at = 0;
  std::int64_t not_after = 0;
  std::optional<std::int64_t> last_seen;
  std::optional<std::int64_t> revoked_at;
  bool current = false;  // the asking device

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<DeviceInfo>(
        "DeviceInfo",
        required("id", &DeviceInfo::id),
        required("name", &DeviceInfo::name),
        required("kind", &DeviceInfo::kind),
        required("status", &DeviceInfo::status),
        required("serial", &DeviceInfo::serial),
        required("suite", &DeviceInfo::suite),
        required("sig_fp", &DeviceInfo::sig_fp),
        required("enrolled_at", &DeviceInfo::enrolled_at),
        required("not_after", &DeviceInfo::not_after),
        optional("last_seen", &DeviceInfo::last_seen),
        optional("revoked_at", &DeviceInfo::revoked_at),
        required("current", &DeviceInfo::current));
  }
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One enrollment request as a manager device sees it (GET "/enrollments").
struct Pending {
  std::string id;
  std::string device_id;
  std::string device_name;
  std::string kind;
  std::int32_t suite = 0;
  std::string sig_pk;  // base64
  std::string kem_pk;  // base64
  std::string commit;  // base64
  std::optional<std::string> device_nonce;  // base64, once revealed
  bool manager_nonce_set = false;
  std::optional<std::string> extra_keys;  // base64
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;  // when the request lapses; unread

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Pending>(
        "Pending",
        required("id", &Pending::id),
        required("device_id", &Pending::device_id),
        required("device_name", &Pending::device_name),
        required("kind", &Pending::kind),
        required("suite", &Pending::suite),
        required("sig_pk", &Pending::sig_pk),
        required("kem_pk", &Pending::kem_pk),
        required("commit", &Pending::commit),
        optional("device_nonce", &Pending::device_nonce),
        required("manager_nonce_set", &Pending::manager_nonce_set),
        optional("extra_keys", &Pending::extra_keys),
        required("created_at", &Pending::created_at),
        unread("expires_at", &Pending::expires_at));
  }
  friend bool operator==(const Pending&, const Pending&) = default;
};

// One device's current prekey (GET "/accounts/{}/bundle?suite={}").
struct DeviceBundle {
  std::string device_id;
  std::optional<std::string> prekey;  // base64 of the signed prekey

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<DeviceBundle>(
        "DeviceBundle",
        required("device_id", &DeviceBundle::device_id),
        optional("prekey", &DeviceBundle::prekey));
  }
  friend bool operator==(const DeviceBundle&, const DeviceBundle&) = default;
};

// One routing target of an envelope post: an element of its "to" array.
// Read as an object only.
struct To {
  std::string account_id;
  std::string device_id;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<To>(
        "To",
        required("account_id", &To::account_id),
        required("device_id", &To::device_id));
  }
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
  std::optional<std::string> error;

  static constexpr answer_limits::AnswerLimit kAnswerLimit = answer_limits::kErrorAnswer;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<ErrorAnswer>("ErrorAnswer", optional("error", &ErrorAnswer::error));
  }
};

// POST "/auth/challenge".
struct ChallengeAnswer {
  std::string nonce;  // base64 text, passed back unchanged
  std::int64_t expires_at = 0;  // unread

  static constexpr answer_limits::AnswerLimit kAnswerLimit = answer_limits::kSmallAnswer;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<ChallengeAnswer>(
        "ChallengeAnswer",
        required("nonce", &ChallengeAnswer::nonce),
        unread("expires_at", &ChallengeAnswer::expires_at));
  }
};

// POST "/auth/session".
struct SessionAnswer {
  std::string token;
  // Unread: the session's end and whose session it is.
  std::int64_t expires_at = 0;
  std::string account_id;
  std::string device_id;

  static constexpr answer_limits::AnswerLimit kAnswerLimit = answer_limits::kSmallAnswer;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<SessionAnswer>(
        "SessionAnswer",
        required("token", &SessionAnswer::token),
        unread("expires_at", &SessionAnswer::expires_at),
        unread("account_id", &SessionAnswer::account_id),
        unread("device_id", &SessionAnswer::device_id));
  }
};

// GET "/directory/{}".
struct DirectoryAnswer {
  std::string account_id;  // in any accepted UUID form
  std::string username;    // the name as the server keeps it; unread

  static constexpr answer_limits::AnswerLimit kAnswerLimit = answer_limits::kSmallAnswer;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<DirectoryAnswer>(
        "DirectoryAnswer",
        required("account_id", &DirectoryAnswer::account_id),
        unread("username", &DirectoryAnswer::username));
  }
};

// One element of a log answer's "entries": its text, or nothing when the
// element is not a string (told apart from a bad list by the caller).
using LogText = ovra_json::Lenient<std::string>;

// GET "/accounts/{}/identity-log" and POST "/recovery/log".
struct LogAnswer {
  std::vector<LogText> entries;  // URL-safe unpadded base64 of each entry
  std::string account_id;        // the log's account; unread

  static constexpr answer_limits::AnswerLimit kAnswerLimit = answer_limits::kLogAnswer;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<LogAnswer>(
        "LogAnswer",
        required("entries", &LogAnswer::entries),
        unread("account_id", &LogAnswer::account_id));
  }
};

// POST "/recovery/fetch". Absent members read as empty texts.
struct RecoveryFetchAnswer {
  std::optional<std::string> kit;  // base64 of the sealed kit
  std::optional<std::string> account_id;
  std::optional<std::string> recovery_token;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<RecoveryFetchAnswer>(
        "RecoveryFetchAnswer",
        optional("kit", &RecoveryFetchAnswer::kit),
        optional("account_id", &RecoveryFetchAnswer::account_id),
        optional("recovery_token", &RecoveryFetchAnswer::recovery_token));
  }
};

// A prekey count as the server reports it: an integer within the signed
// 64-bit range; any other value (absent, null, a fraction, a text, too
// large) reads as none, which counts as 0.
using Count = ovra_json::Lenient<std::int64_t>;

// The counts of one suite. A value that is not an object reads as zero
// counts; an object is read under the common rules.
//
// These counts and PrekeyCountAnswer keep short readers of their own: a
// described record reads an array by position and refuses every other value
// but an object, where these read any value but an object as zero counts;
// and the answer's top-level counts are the members of a nested SuiteCounts.
struct SuiteCounts {
  Count one_time;
  Count signed_;

  // Written with the counts it holds only.
  void serialize(ovra_json::Writer& w) const;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, SuiteCounts& out);

// GET "/prekeys/count": the counts of suite 1 at the top level and, per
// suite number, in "suites" (a null entry stands for none). A top level
// that is not an object reads as zero counts without suites.
struct PrekeyCountAnswer {
  SuiteCounts top;  // "one_time" and "signed" at the top level
  std::optional<std::map<std::string, std::optional<SuiteCounts>>> suites;

  static constexpr answer_limits::AnswerLimit kAnswerLimit = answer_limits::kSmallAnswer;
  [[nodiscard]] static ovra_json::Result<PrekeyCountAnswer> deserialize(const ovra_json::Value& v);
  // Written with the members it holds only (the top-level counts and
  // "suites" each when there).
  void serialize(ovra_json::Writer& w) const;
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
  std::string device_id;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<ChallengeRequest>(
        "ChallengeRequest",
        required("device_id", &ChallengeRequest::device_id));
  }
};

// POST "/auth/session".
struct SessionRequest {
  std::string device_id;
  std::string nonce;  // the challenge's text, unchanged
  std::string signature;  // base64

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<SessionRequest>(
        "SessionRequest",
        required("device_id", &SessionRequest::device_id),
        required("nonce", &SessionRequest::nonce),
        required("signature", &SessionRequest::signature));
  }
};

// POST "/accounts".
struct CreateAccountRequest {
  std::string account_id;
  std::string username;  // as typed
  ovra_crypto::SecretBytes password;
  std::vector<std::string> entries;  // base64 of each log entry, in order

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<CreateAccountRequest>(
        "CreateAccountRequest",
        required("account_id", &CreateAccountRequest::account_id),
        required("username", &CreateAccountRequest::username),
        required("password", &CreateAccountRequest::password),
        required("entries", &CreateAccountRequest::entries));
  }
};

// POST "/identity-log".
struct LogAppendRequest {
  std::vector<std::string> entries;  // base64 of each new entry, in order

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<LogAppendRequest>(
        "LogAppendRequest",
        required("entries", &LogAppendRequest::entries));
  }
};

// POST "/prekeys".
struct PrekeyUpload {
  std::vector<std::string> prekeys;  // base64 of each signed prekey

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<PrekeyUpload>(
        "PrekeyUpload",
        required("prekeys", &PrekeyUpload::prekeys));
  }
};

// POST "/enrollments": a new device asks to join an account.
struct EnrollBeginRequest {
  std::string username;  // as typed
  ovra_crypto::SecretBytes password;
  std::string device_id;
  std::string device_name;
  std::string kind;
  std::int64_t suite = 0;
  std::string sig_pk;  // base64
  std::string kem_pk;  // base64
  std::optional<std::string> extra_keys;  // base64
  std::string commit;  // base64

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<EnrollBeginRequest>(
        "EnrollBeginRequest",
        required("username", &EnrollBeginRequest::username),
        required("password", &EnrollBeginRequest::password),
        required("device_id", &EnrollBeginRequest::device_id),
        required("device_name", &EnrollBeginRequest::device_name),
        required("kind", &EnrollBeginRequest::kind),
        required("suite", &EnrollBeginRequest::suite),
        required("sig_pk", &EnrollBeginRequest::sig_pk),
        required("kem_pk", &EnrollBeginRequest::kem_pk),
        optional("extra_keys", &EnrollBeginRequest::extra_keys),
        required("commit", &EnrollBeginRequest::commit));
  }
};

// POST "/enrollments/{}/reveal".
struct RevealRequest {
  std::string token;  // the poll token
  std::string nonce;  // base64 of the device's nonce

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<RevealRequest>(
        "RevealRequest",
        required("token", &RevealRequest::token),
        required("nonce", &RevealRequest::nonce));
  }
};

// POST "/enrollments/{}/manager-nonce".
struct ManagerNonceRequest {
  std::string nonce;  // base64 of the manager's nonce

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<ManagerNonceRequest>(
        "ManagerNonceRequest",
        required("nonce", &ManagerNonceRequest::nonce));
  }
};

// POST "/enrollments/{}/approve".
struct ApproveRequest {
  std::string provisioning;  // base64 of the sealed provisioning record

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<ApproveRequest>(
        "ApproveRequest",
        required("provisioning", &ApproveRequest::provisioning));
  }
};

// PUT "/recovery/kit".
struct RecoveryKitRequest {
  std::string kit;  // base64 of the sealed kit
  ovra_crypto::SecretBytes auth;  // base64 of the recovery authenticator

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<RecoveryKitRequest>(
        "RecoveryKitRequest",
        required("kit", &RecoveryKitRequest::kit),
        required("auth", &RecoveryKitRequest::auth));
  }
};

// POST "/recovery/fetch".
struct RecoveryFetchRequest {
  std::string username;  // as typed
  ovra_crypto::SecretBytes auth;  // base64 of the recovery authenticator

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<RecoveryFetchRequest>(
        "RecoveryFetchRequest",
        required("username", &RecoveryFetchRequest::username),
        required("auth", &RecoveryFetchRequest::auth));
  }
};

// POST "/recovery/log".
struct RecoveryLogRequest {
  std::string recovery_token;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<RecoveryLogRequest>(
        "RecoveryLogRequest",
        required("recovery_token", &RecoveryLogRequest::recovery_token));
  }
};

// POST "/recovery/complete".
struct RecoveryCompleteRequest {
  std::string recovery_token;
  std::vector<std::string> entries;  // base64 of each new entry, in order

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<RecoveryCompleteRequest>(
        "RecoveryCompleteRequest",
        required("recovery_token", &RecoveryCompleteRequest::recovery_token),
        required("entries", &RecoveryCompleteRequest::entries));
  }
};

// POST "/push/register".
struct PushRegisterRequest {
  std::string provider;
  std::string token;
  std::optional<std::string> voip_token;
  std::optional<bool> sandbox;  // absent reads as false

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<PushRegisterRequest>(
        "PushRegisterRequest",
        required("provider", &PushRegisterRequest::provider),
        required("token", &PushRegisterRequest::token),
        optional("voip_token", &PushRegisterRequest::voip_token),
        optional("sandbox", &PushRegisterRequest::sandbox));
  }
};

// POST "/messages": one sealed envelope for its targets.
struct MessagePost {
  std::vector<To> to;
  std::string envelope;  // base64
  std::string wake;
  std::optional<std::int64_t> expires_at;
  // The sender's own id for this post, written only when set: a post that
  // repeats an earlier one of the same device with the same id is answered
  // as that one was, and queues nothing again.
  std::optional<std::string> id;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<MessagePost>(
        "MessagePost",
        required("to", &MessagePost::to),
        required("envelope", &MessagePost::envelope),
        required("wake", &MessagePost::wake),
        optional("expires_at", &MessagePost::expires_at),
        optional_left_out("id", &MessagePost::id));
  }
};

// POST "/messages/ack".
struct AckRequest {
  std::vector<std::string> ids;  // message ids

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<AckRequest>("AckRequest", required("ids", &AckRequest::ids));
  }
};

// POST "/vault" and PUT "/vault/{}": a completed blob and its sealed
// metadata.
struct VaultEntryRequest {
  std::string blob_id;
  std::string enc_meta;  // base64 of the sealed metadata

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<VaultEntryRequest>(
        "VaultEntryRequest",
        required("blob_id", &VaultEntryRequest::blob_id),
        required("enc_meta", &VaultEntryRequest::enc_meta));
  }
};

// POST "/blobs".
struct BlobCreateRequest {
  std::optional<std::int64_t> expires_in;  // seconds
  std::int64_t part_size = 0;
  std::string purpose;
  std::int64_t size = 0;  // bytes

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<BlobCreateRequest>(
        "BlobCreateRequest",
        optional("expires_in", &BlobCreateRequest::expires_in),
        required("part_size", &BlobCreateRequest::part_size),
        required("purpose", &BlobCreateRequest::purpose),
        required("size", &BlobCreateRequest::size));
  }
};

// One listed part of a completion: {"n": n, "sha384": hex}. Read leniently:
// a member of another type, or an element that is not an object, reads as
// absent (the server then finds the part not matching). Never fails.
// Unlike every other member here, a number counts only as written without a
// sign ("-0" reads as absent), and a key given twice takes its later value:
// rules no description has (a lenient member reads "-0", and a repeated key
// fails), so the part keeps a short reader of its own, and its writer beside
// it (a description would give it a second, strict reader). Written with
// the members it holds only.
struct ListedPart {
  std::optional<std::uint64_t> n;
  std::optional<std::string> sha384;  // hex

  void serialize(ovra_json::Writer& w) const;
};
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, ListedPart& out);

// POST "/blobs/{}/complete". The parts are listed for uploads that went to
// storage addresses only; absent otherwise (not written at all).
struct BlobCompleteRequest {
  std::optional<std::vector<ListedPart>> parts;
  std::string parts_digest;  // hex

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<BlobCompleteRequest>(
        "BlobCompleteRequest",
        optional_left_out("parts", &BlobCompleteRequest::parts),
        required("parts_digest", &BlobCompleteRequest::parts_digest));
  }
};

// POST "/blobs/{}/grants".
struct BlobGrantRequest {
  std::vector<std::string> account_ids;
  std::optional<std::int64_t> expires_at;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<BlobGrantRequest>(
        "BlobGrantRequest",
        required("account_ids", &BlobGrantRequest::account_ids),
        optional("expires_at", &BlobGrantRequest::expires_at));
  }
};

}  // namespace ovra_client
