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
// The record is one JSON object of 25 keys, all written, in the order of
// its description (State::json_members()); the reader accepts them in any order
// and gives every absent key its default. null is accepted only for the five
// optional keys and for "pending_rekey", which only a profile written while
// one unfinished re-keying was kept at a time holds (load moves it among
// "pending_rekeys", so it is not written again); "owed_controls" follows, written
// only while a group change owes its members something, and
// "finished_work", only while it remembers any, "owed_posts", only while
// a sent message's post is owed, "owed_vault", only while cloud vault
// work is owed, "owed_call_ends", only while the end of a call is owed
// to its peer, "group_seen", only while it remembers a group change
// received and left aside, and "own_group_changes", only while it keeps a
// group change of this device that it has not yet seen in effect (a
// record of the previous version, which kept the last change only, reads
// as that change), "group_history", only while it owns a group, and
// "pending_rekeys", only while a revocation's or an
// approval's re-keying is unfinished, so a profile without any of them
// keeps exactly the 25 keys
// ("kept_for", last, is only ever written for a kept new device). The
// records' readers and writers come from their descriptions but for the
// forms no description has, each kept as a short reader and writer of its
// own below: the two-element arrays of EnrollmentRequest and ProtectedView, and the suite
// numbers that key "spk_created_by_suite".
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
// [enrollment id, poll token]. Read only from such an array (errors expect
// "a tuple of size 2"): a described record is an object.
struct EnrollmentRequest {
  std::string id;
  std::string token;

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<EnrollmentRequest> deserialize(const ovra_json::Value& v);
  friend bool operator==(const EnrollmentRequest&, const EnrollmentRequest&) = default;
};

// A plaintext view of a protected attachment, written as [path, deadline],
// read as EnrollmentRequest is.
struct ProtectedView {
  std::string path;
  std::int64_t deadline = 0;  // Unix seconds

  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<ProtectedView> deserialize(const ovra_json::Value& v);
  friend bool operator==(const ProtectedView&, const ProtectedView&) = default;
};

// How a piece of owed work has fared so far; every record of owed work
// holds one, and retries follow it (ovra/client/owed.h). Written as
// {"request", "attempts", "next_try", "last_error", "refused", "at",
// "mark", "bytes"}, the last three only when set: when the request was made
// and what its subject showed then, which decide whether the work can still
// answer a repeat of that request (owed.h), and the tag of the bytes of
// the request's files as the work read them, which a repeat's files must
// still hold. A record without "at" and "mark" answers none, and one
// without "bytes" answers no request with files.
struct Attempts {
  std::string request;                    // the request key of the person's request it came from; empty when no request made it
  std::uint32_t attempts = 0;             // failed attempts so far
  std::int64_t next_try = 0;              // Unix seconds; no automatic try before
  std::optional<std::string> last_error;  // the fixed text of the last failure
  bool refused = false;                   // refused for good: never tried again automatically
  std::int64_t at = 0;                    // Unix seconds: when the request was made or its subject last marked
  std::string mark;                       // what the subject showed then
  std::string bytes;                      // the tag of the request's files as this work read them (file_bytes.h); empty without files

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Attempts>(
        "Attempts",
        defaulted("request", &Attempts::request),
        defaulted("attempts", &Attempts::attempts),
        defaulted("next_try", &Attempts::next_try),
        optional("last_error", &Attempts::last_error),
        defaulted("refused", &Attempts::refused),
        defaulted_left_out("at", &Attempts::at),
        defaulted_left_out("mark", &Attempts::mark),
        defaulted_left_out("bytes", &Attempts::bytes));
  }
  friend bool operator==(const Attempts&, const Attempts&) = default;
};

// One device an owed envelope is posted to, as the server routes it.
struct PostTarget {
  std::string account_id;
  std::string device_id;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<PostTarget>(
        "PostTarget",
        required("account_id", &PostTarget::account_id),
        required("device_id", &PostTarget::device_id));
  }
  friend bool operator==(const PostTarget&, const PostTarget&) = default;
};

// An envelope sealed for owed work and not yet accepted by the server,
// with the devices it goes to and the sender's own id for its posts: a
// retry posts these same bytes under the same id, so that it fetches no
// prekey and spends none of the recipients' one-time prekeys, and a server
// that took the post before answers it as it did then and queues nothing
// again. A record written before posts had ids has none; it is sealed
// again after a failure that may have reached the server.
// Written as {"targets", "envelope", "post_id"}, the envelope as unpadded
// URL-safe base64, "post_id" only when set.
struct SealedPost {
  std::vector<PostTarget> targets;
  std::string envelope;
  std::optional<std::string> post_id;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<SealedPost>(
        "SealedPost",
        required("targets", &SealedPost::targets),
        required("envelope", &SealedPost::envelope),
        optional_left_out("post_id", &SealedPost::post_id));
  }
  friend bool operator==(const SealedPost&, const SealedPost&) = default;
};

// What a change to a group this account owns still owes the group's
// accounts, kept until it is delivered: the "group_update" of the change
// (its summary and the accounts it goes to besides this account's other
// devices) and, for a channel, the key of the change's epoch, which goes
// to the current members only. It is saved with the change, before anything
// is sent, so that a cut delivery is made again with the same key and the
// same summary. `created` marks a group whose creation is still owed: a
// repeated creation of it finishes this one instead of making another.
// `attempts` holds the request key of the command that made the change
// ("create_group" when `created`, else "update_group") and how its
// deliveries have fared; `sealed` the envelopes of the first control still
// owed (the update, else the key), sealed once and posted again as they
// are. `passed` holds the descriptions this device held and replaced
// before any of its account's other devices was sent them (a change made
// while the one before was still owed, the steps of a merge of several):
// they go to those devices first, oldest first, so that each can walk the
// bases of what it receives. While no envelope carries the held description
// yet and it merges descriptions of the account's devices, `heads` holds
// what it merges (sorted by digest) and `folded` the merges of the first
// of them it was made on, oldest first: a description that arrives before
// it goes out is merged with those heads again, so that the merge does not
// hang on the order things arrived in. Written as {"suite", "created",
// "update", "update_to", "key_epoch", "attempts", "sealed", "passed",
// "heads", "folded"}, the last five only when not empty, so that a record
// without them reads and writes as before.
struct OwedControls {
  std::uint16_t suite = 1;                 // the level the controls are sealed at
  bool created = false;
  std::optional<std::string> update;       // the summary still to deliver
  std::vector<std::string> update_to;      // sorted, without this account
  std::optional<std::uint64_t> key_epoch;  // the epoch whose key is still to deliver
  Attempts attempts;
  std::vector<SealedPost> sealed;          // in posting order; those accepted are taken off
  std::vector<GroupMeta> passed;           // oldest first; for this account's other devices
  std::vector<GroupMeta> heads;            // what the held merge merges, by digest
  std::vector<GroupMeta> folded;           // the merges the held merge is made on, oldest first

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<OwedControls>(
        "OwedControls",
        required("suite", &OwedControls::suite),
        defaulted("created", &OwedControls::created),
        optional("update", &OwedControls::update),
        defaulted("update_to", &OwedControls::update_to),
        optional("key_epoch", &OwedControls::key_epoch),
        defaulted_left_out("attempts", &OwedControls::attempts),
        defaulted_left_out("sealed", &OwedControls::sealed),
        defaulted_left_out("passed", &OwedControls::passed),
        defaulted_left_out("heads", &OwedControls::heads),
        defaulted_left_out("folded", &OwedControls::folded));
  }
  // Whether anything is still owed.
  bool owes() const noexcept { return update.has_value() || key_epoch.has_value() || !passed.empty(); }
  friend bool operator==(const OwedControls&, const OwedControls&) = default;
};

// The member changes this device made to a group its account owns, as one
// change: the accounts it adds and those it removes, a later change of the
// person merged in (an account added after it was removed is added, and
// the other way round). Kept only for the case the group's history
// (SeenGroup) cannot settle: until a later version than the one it made
// last (`version`, `digest`) shows it in effect, or a held description was
// made after seeing it. Written as {"version", "digest", "add", "remove"};
// the keys a record of an earlier version wrote besides ("redo", "told",
// "redone") are read and dropped.
struct OwnGroupChange {
  std::uint64_t version = 0;        // the version the change made last
  std::string digest;               // group_digest of the description it made last
  std::vector<std::string> add;     // the accounts it adds, sorted
  std::vector<std::string> remove;  // the accounts it removes, sorted

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<OwnGroupChange>(
        "OwnGroupChange",
        required("version", &OwnGroupChange::version),
        required("digest", &OwnGroupChange::digest),
        defaulted("add", &OwnGroupChange::add),
        defaulted("remove", &OwnGroupChange::remove));
  }
  friend bool operator==(const OwnGroupChange&, const OwnGroupChange&) = default;
};

// One description of a group its account owns, as a device of that account
// saw it: its digest, the digests it names as made on ("base", and for a
// merge of two "merged"), its version, its members (sorted), and whether
// this device's person made it, and for one of them whether its person was
// told that its change lost in a merge ("told", so never twice). Written
// as {"digest", "base", "merged", "version", "members", "own", "told"},
// the parents, "own" and "told" only when set.
struct SeenGroup {
  std::string digest;
  std::string base;
  std::string merged;
  std::uint64_t version = 0;
  std::vector<std::string> members;
  bool own = false;
  bool told = false;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<SeenGroup>(
        "SeenGroup",
        required("digest", &SeenGroup::digest),
        defaulted_left_out("base", &SeenGroup::base),
        defaulted_left_out("merged", &SeenGroup::merged),
        required("version", &SeenGroup::version),
        defaulted("members", &SeenGroup::members),
        defaulted_left_out("own", &SeenGroup::own),
        defaulted_left_out("told", &SeenGroup::told));
  }
  friend bool operator==(const SeenGroup&, const SeenGroup&) = default;
};

// The owed controls by group id; a map that holds none tests false.
class OwedControlMap : public std::map<std::string, OwedControls> {
 public:
  using Base = std::map<std::string, OwedControls>;
  using Base::Base;
  explicit operator bool() const noexcept { return !empty(); }
};

// Work that a person's request asked for and that finished after the
// command had answered with a failure: a sync, or a later run of the
// program, finished it. Kept by the request's key, so that the person's
// repeat answers with this work, once, rather than doing it again, while
// the repeat can still be one: soon after, and while its subject (the
// conversation, the group, ...) still shows `mark`, and while the
// request's files hold the bytes it read (`bytes`). Written as {"kind",
// "request", "result", "at", "mark", "bytes"}, "bytes" only when set; a
// record without a mark answers nothing, and one without "bytes" answers no
// request with files.
struct FinishedWork {
  std::string kind;     // the command: "send", "create_group", ...
  std::string request;  // its request key
  std::string result;   // what the command answers with: a message, group or entry id
  std::int64_t at = 0;  // Unix seconds
  std::string mark;     // what its subject showed when it finished
  std::string bytes;    // the tag of the request's files as the work read them (file_bytes.h); empty without files

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<FinishedWork>(
        "FinishedWork",
        required("kind", &FinishedWork::kind),
        required("request", &FinishedWork::request),
        required("result", &FinishedWork::result),
        defaulted("at", &FinishedWork::at),
        defaulted("mark", &FinishedWork::mark),
        defaulted_left_out("bytes", &FinishedWork::bytes));
  }
  friend bool operator==(const FinishedWork&, const FinishedWork&) = default;
};

// A message this device sent whose post has not been answered yet: the
// posts exactly as they were first made, so that every further attempt
// sends the same bytes (the same envelope, sealed once, and the same post
// id, which the server answers again without queueing a second copy).
// Sealing anew would take each recipient device's one-time prekey again.
// Kept by the message's id from before its first post until one of them
// was answered; a refused one stays, refused and without its posts, as the
// mark of a message that was not sent, until the message is purged.
// Written as {"attempts", "conv", "posts", "expires_at"}.
struct OwedPost {
  Attempts attempts;                      // its request key: the send request that made the message
  std::string conv;                       // the conversation the sender's copy is in
  std::vector<std::string> posts;         // each the compact JSON body of one POST "/messages"
  std::optional<std::int64_t> expires_at; // the message's deletion time: past it, nothing is posted

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<OwedPost>(
        "OwedPost",
        required("attempts", &OwedPost::attempts),
        required("conv", &OwedPost::conv),
        required("posts", &OwedPost::posts),
        optional("expires_at", &OwedPost::expires_at));
  }
  friend bool operator==(const OwedPost&, const OwedPost&) = default;
};

// The end of a call that this side still owes the peer: a hang-up or a
// decline whose post failed, or the end of an offer whose post failed
// after it may have reached the server (the offer may ring there). Kept by
// the call id until posted or refused for good, so that neither a lock nor
// a restart leaves the peer's call ringing or active for good. `posts` are
// the bodies of its POST "/messages", sealed once and posted again as they
// are while the server still takes them (until `expires_at`, the deletion
// time they carry), so that a retry spends none of the peer's one-time
// prekeys again; an end whose posts are past that time is sealed anew
// under the same post ids. Written as {"peer", "reason", "suite",
// "attempts", "posts", "expires_at"}.
struct OwedCallEnd {
  std::string peer;
  std::string reason;                      // "declined" or "ended"
  std::uint16_t suite = 1;                 // the call's level, at which the end is sealed
  Attempts attempts;                       // retries follow ovra/client/owed.h
  std::vector<std::string> posts;          // empty until first sealed
  std::int64_t expires_at = 0;             // Unix seconds: the deletion time the posts carry

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<OwedCallEnd>(
        "OwedCallEnd",
        required("peer", &OwedCallEnd::peer),
        required("reason", &OwedCallEnd::reason),
        required("suite", &OwedCallEnd::suite),
        defaulted("attempts", &OwedCallEnd::attempts),
        defaulted("posts", &OwedCallEnd::posts),
        defaulted("expires_at", &OwedCallEnd::expires_at));
  }
  friend bool operator==(const OwedCallEnd&, const OwedCallEnd&) = default;
};

// A cloud vault re-keying that a revocation or an approval began and that
// has not yet finished, one record for each revoked device and each
// approved enrollment (its kind and `device_id` name it), written as {"device_id": text, "entries": {entry
// id: digest}, "kind": text, "new_device": text, "attempts": Attempts},
// "kind" and "new_device" only for an approval and "attempts" only once an
// attempt failed. It is saved before
// the revocation is published (the approval posted), so that a failure or
// an ended process leaves it for the next attempt. For a revocation,
// `device_id` is the revoked device and `entries` holds the entries listed
// before the revocation, each with the lower-case hex of listing_digest over
// its blob id and sealed metadata as then listed (which entries the revoked
// device's key may still authenticate is decided from the own log and the
// listing alone, the same on every device). A revocation's record with
// neither entries nor a request is one this manager device took up from
// the log, finding entries still sealed to the revoked device. For an
// approval, `device_id` is the enrollment id, `new_device` the
// id of the device it certified (empty in records written before it was
// kept), and there are no entries. Records written before the kind had a member of its own marked
// an approval by "approval:" before the enrollment id; they read as the
// approval they are.
struct PendingRekey {
  static constexpr std::string_view kRevocation = "revocation";
  static constexpr std::string_view kApproval = "approval";
  // How an approval's record was marked before "kind" was written.
  static constexpr std::string_view kOldApprovalPrefix = "approval:";

  std::string device_id;
  std::map<std::string, std::string> entries;
  std::string kind = std::string(kRevocation);
  std::string new_device;
  Attempts attempts;  // the automatic attempts to finish it

  bool is_approval() const noexcept { return kind == kApproval; }
  void serialize(ovra_json::Writer& w) const;
  [[nodiscard]] static ovra_json::Result<PendingRekey> deserialize(const ovra_json::Value& v);
  friend bool operator==(const PendingRekey&, const PendingRekey&) = default;
};

// Cloud vault work that a person's request began and the server still
// owes an answer for: an entry to create for an uploaded blob (kind
// "cloud_upload" or "backup_create"; `subject` is the work file's path text,
// whose "pending_uploads" record holds the blob id once it exists), or an
// entry to delete (kind "cloud_delete"; `subject` is the entry id). It is
// saved before the request that does the work and dropped once the work is
// known done, so that the person's repeat of the same request (the
// attempts' request key) finds it, on this run of the program or a later
// one. Written as {"kind", "subject", "attempts"}.
struct OwedVaultWork {
  std::string kind;
  std::string subject;
  Attempts attempts;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<OwedVaultWork>(
        "OwedVaultWork",
        required("kind", &OwedVaultWork::kind),
        required("subject", &OwedVaultWork::subject),
        defaulted("attempts", &OwedVaultWork::attempts));
  }
  friend bool operator==(const OwedVaultWork&, const OwedVaultWork&) = default;
};

// The digest a PendingRekey keeps for one listed cloud vault entry.
[[nodiscard]] std::string listing_digest(std::string_view blob_id, std::string_view enc_meta);

// Times by suite number, as "spk_created_by_suite" keeps them: a JSON object
// whose keys are the suite numbers' decimal texts, written in ascending
// order of the numbers. A key that is not 0 to 65535 in plain decimal digits
// (leading zeros allowed) fails with "invalid value: map key, expected a
// suite number from 0 to 65535"; a repeated number keeps the later time.
// The JSON layer's maps are keyed by text, hence this reader and writer.
class SuiteTimes : public std::map<std::uint16_t, std::int64_t> {
 public:
  using Base = std::map<std::uint16_t, std::int64_t>;
  using Base::Base;
};
void write_value(ovra_json::Writer& w, const SuiteTimes& times);
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, SuiteTimes& out);

struct State : ovra_json::WrittenFromDescription<State> {
  // At most this many security events are kept by security_event.
  static constexpr std::size_t kMaxSecurityEvents = 500;
  // The file name of the state file inside the profile directory.
  static constexpr std::string_view kFileName = "state.bin";

  std::string server;
  std::string account_id;
  std::string username;
  std::string device_id;
  std::string device_name;
  std::string device_kind;
  std::optional<Pin> own_pin;
  std::map<std::string, Contact> contacts;                 // by account id
  std::map<std::string, Conversation> conversations;       // by id
  std::map<std::string, VaultItem> vault;                  // by item id
  std::uint64_t next_prekey_id = 0;
  std::int64_t spk_created = 0;
  std::vector<SecurityEvent> security_events;              // oldest first
  std::optional<EnrollmentRequest> pending_enrollment;
  bool recovery_acknowledged = false;
  std::optional<std::string> recovery_backup_pk;
  // The secret enrollment nonce (base64url text of 32 bytes), kept in a
  // wiping buffer.
  std::optional<ovra_crypto::SecretBytes> enroll_nonce;
  bool enroll_revealed = false;
  std::optional<std::string> enroll_aik_fp;
  std::map<std::string, std::string> manager_nonces;       // by enrollment id
  std::map<std::string, std::string> pending_uploads;      // path -> blob id
  std::uint16_t default_suite = 1;
  SuiteTimes spk_created_by_suite;
  GroupMap groups;                                         // by group id
  std::vector<ProtectedView> protected_views;
  // The one unfinished re-keying a profile written while only one was
  // kept at a time may hold: load moves it into pending_rekeys, so it is
  // never written again.
  std::optional<PendingRekey> pending_rekey;
  OwedControlMap owed_controls;                            // by group id; written only when not empty
  std::vector<FinishedWork> finished_work;                 // oldest first; written only when not empty
  std::map<std::string, OwedPost> owed_posts;              // by message id; written only when not empty
  std::vector<OwedVaultWork> owed_vault;                   // oldest first; written only when not empty
  std::map<std::string, OwedCallEnd> owed_call_ends;      // by call id; written only when not empty
  // By group id: a digest of the last change of the group that this
  // device received from another owner device and that left the stored
  // description as it was (a change at the version it holds); it moves the
  // group's mark (owed.h). Written only when not empty.
  std::map<std::string, std::string> group_seen;
  // By group id: the member changes this device made to it and has not
  // yet seen in effect (OwnGroupChange); written only when not empty.
  std::map<std::string, OwnGroupChange> own_group_changes;
  // By group id, for the groups this account owns: the descriptions this
  // device saw, oldest version first, at most kGroupHistoryLength each
  // (SeenGroup); written only when not empty.
  std::map<std::string, std::vector<SeenGroup>> group_history;
  // The unfinished re-keyings, each until its own work is done, oldest
  // first; at most one for each kind and subject (PendingRekey). Written
  // only when not empty.
  std::vector<PendingRekey> pending_rekeys;
  // The cloud vault entries this device has told the person failed their
  // checks, by listing_digest, so that each is told once and not on every
  // listing or re-keying; only entries still listed are kept. Written only
  // when not empty.
  std::vector<std::string> told_entries;
  // Only in the state of a new device kept for a creation or a restore
  // (never in a profile's): the request it was kept for; written only when
  // it names one.
  Attempts kept_for;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<State>(
        "State",
        defaulted("server", &State::server),
        defaulted("account_id", &State::account_id),
        defaulted("username", &State::username),
        defaulted("device_id", &State::device_id),
        defaulted("device_name", &State::device_name),
        defaulted("device_kind", &State::device_kind),
        optional("own_pin", &State::own_pin),
        defaulted("contacts", &State::contacts),
        defaulted("conversations", &State::conversations),
        defaulted("vault", &State::vault),
        defaulted("next_prekey_id", &State::next_prekey_id),
        defaulted("spk_created", &State::spk_created),
        defaulted("security_events", &State::security_events),
        optional("pending_enrollment", &State::pending_enrollment),
        defaulted("recovery_acknowledged", &State::recovery_acknowledged),
        optional("recovery_backup_pk", &State::recovery_backup_pk),
        optional("enroll_nonce", &State::enroll_nonce),
        defaulted("enroll_revealed", &State::enroll_revealed),
        optional("enroll_aik_fp", &State::enroll_aik_fp),
        defaulted("manager_nonces", &State::manager_nonces),
        defaulted("pending_uploads", &State::pending_uploads),
        defaulted("default_suite", &State::default_suite),
        defaulted("spk_created_by_suite", &State::spk_created_by_suite),
        defaulted("groups", &State::groups),
        defaulted("protected_views", &State::protected_views),
        optional_left_out("pending_rekey", &State::pending_rekey),
        defaulted_left_out("owed_controls", &State::owed_controls),
        defaulted_left_out("finished_work", &State::finished_work),
        defaulted_left_out("owed_posts", &State::owed_posts),
        defaulted_left_out("owed_vault", &State::owed_vault),
        defaulted_left_out("owed_call_ends", &State::owed_call_ends),
        defaulted_left_out("group_seen", &State::group_seen),
        defaulted_left_out("own_group_changes", &State::own_group_changes),
        defaulted_left_out("group_history", &State::group_history),
        defaulted_left_out("pending_rekeys", &State::pending_rekeys),
        defaulted_left_out("told_entries", &State::told_entries),
        defaulted_left_out("kept_for", &State::kept_for));
  }
  // serialize(w), from WrittenFromDescription: the compact JSON into a
  // writer of the caller's, as the description writes it (the state file
  // writes into a buffer sized beforehand).
  // Member by member, every member the file holds.
  friend bool operator==(const State& a, const State& b);
  // Makes this state equal to `now`, copying only the members, the
  // conversations and the list elements that differ: far less work than a
  // whole copy when little changed.
  void update_to(const State& now);

  // Reads and opens the state file with the key store's master key; the
  // one re-keying record of an older profile ("pending_rekey") is moved
  // into pending_rekeys, unless one of its kind and subject is there. The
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
