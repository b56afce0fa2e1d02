// The account's devices as the server lists them, with their status taken
// from the verified own identity log, and the revocation of a device in that
// log. Re-keying the cloud vault after a revocation needs the file
// operations and is done by revoke_device (ovra/client/vaults/devices.h).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/crypto/sig.h"
#include "ovra/identity/log.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

namespace client {
// "lost" 1, "compromised" 2, "retired" 3, "superseded" 4, compared exactly;
// any other text 0 (unspecified).
std::uint8_t revocation_reason(std::string_view word) noexcept;
}  // namespace client

// GET "/devices" after sign-in and the own log: a device the log revoked
// shows "revoked", one it never certified "unverified", any other keeps the
// server's word. In the server's order.
[[nodiscard]] Result<std::vector<DeviceInfo>> devices(Client& c);

// The own log and its state for a change this device signs with the
// account key `aik` (own_verified_log): the log's account key must be that
// key's, else ContactChanged "account key does not match identity".
[[nodiscard]] Result<std::pair<ovra_identity::IdentityLog, ovra_identity::IdentityState>> own_log_of_key(
    Client& c, const ovra_crypto::SigningKey& aik);

// Appends `event`, signed with `aik` after `log` at now(), to the own log
// on the server, and pins the own log again (own_identity). Errors: Identity
// for the entry; those of the append and of own_identity.
[[nodiscard]] Result<void> publish_own(Client& c, const ovra_identity::IdentityLog& log,
                                       const ovra_crypto::SigningKey& aik, ovra_identity::LogEvent event);

// The refusal of a revocation of this device by itself, given before any
// request.
inline constexpr std::string_view kCannotRevokeSelf = "cannot revoke the current device from itself";

// What the log step of a revocation leaves for re-keying: the cloud vault
// entries it listed before the revocation was published and that are
// still listed as then. The re-keying itself trusts the revoked device by
// the cloud vault's one rule (EntrySigners), not by this set.
struct LogRevocation {
  std::set<std::string> trusted_ids;
};

// Revokes a device in the identity log. In order: sign-in; this device's
// own id (InvalidInput "cannot revoke the current device from itself");
// the account key (NotManager); the own log and its account key
// (ContactChanged "account key does not match identity"); the device's
// certificate (NotFound with the id); GET "/vault" for the entry ids. The
// repeat of a revocation (revocation_request) whose unfinished re-keying is
// recorded (its record in State.pending_rekeys) and whose entry the log holds, made within
// kRepeatWithinSecs and the device showing nothing newer since (its
// device_mark is the one the revocation gave it; owed.h), is not revoked
// again: the entries the record kept and that are still listed as then are
// trusted, and its security entry is written if missing. Anything else is
// a new revocation, also of a device the log revoked before, as any
// deliberate repeat is: the entries that may be trusted (all listed; of a
// device revoked before, those its record kept, or else those the server
// last changed no later than that revocation) are recorded as
// the device's revocation record, stamped with the request and the mark the
// revocation gives the device, and saved, before anything is published
// (in place of an earlier record of that device's revocation only);
// the revocation, timed now(), but later than the server's last change of
// every entry listed (so that every entry listed before it is older by the
// server's own times, as the cloud vault's trust rule reads them:
// EntrySigners): when one changed within this second it waits, at most
// two seconds, for the clock to pass it; its log entry, appended; the own log pinned again;
// the "device_revoked" entry; saved. The record stays until the re-keying
// finishes (finish_rekey_record, drop_rekey_record).
[[nodiscard]] Result<LogRevocation> revoke_in_log(Client& c, std::string_view device_id, std::string_view reason);

// The kind of finished work an approval leaves for the person's repeat.
inline constexpr std::string_view kApprovalWork = "approve_enrollment";

// What makes two approvals the same request (request_key): the enrollment
// id and the manager flag.
[[nodiscard]] std::string approval_request(std::string_view enrollment_id, bool manager);

// The kind of finished work a revocation leaves for the person's repeat.
inline constexpr std::string_view kRevocationWork = "revoke_device";

// What makes two revocations the same request (request_key): the device id
// and the reason word as given.
[[nodiscard]] std::string revocation_request(std::string_view device_id, std::string_view reason);

// One record of State.pending_rekeys: its kind and its subject, the
// revoked device or the approved enrollment (PendingRekey::device_id).
// Records of different subjects never displace each other; a record
// replaces only the one of its own kind and subject.
struct RekeyOf {
  std::string kind;
  std::string id;

  static RekeyOf revocation(std::string_view device_id) { return {std::string(PendingRekey::kRevocation), std::string(device_id)}; }
  static RekeyOf approval(std::string_view enrollment_id) { return {std::string(PendingRekey::kApproval), std::string(enrollment_id)}; }
  static RekeyOf of(const PendingRekey& p) { return {p.kind, p.device_id}; }
  // A new record of this kind and subject, with nothing else in it: the one
  // place a record gets its kind and subject.
  [[nodiscard]] PendingRekey record() const;
  friend bool operator==(const RekeyOf&, const RekeyOf&) = default;
};

// The record `which` names in `s`, or none.
[[nodiscard]] PendingRekey* rekey_record(State& s, const RekeyOf& which) noexcept;
[[nodiscard]] const PendingRekey* rekey_record(const State& s, const RekeyOf& which) noexcept;

// Keeps `record` in place of the record of its kind and subject, or as the
// newest. Changes memory only; the caller saves.
void keep_rekey_record(State& s, PendingRekey record);

// Ends the record `which`: the one place a record leaves the state, however
// its work ended. Whether one was held. Changes memory only; the caller
// saves.
bool end_rekey_record(State& s, const RekeyOf& which);

// A manager device that finds cloud vault entries still sealed to a device
// the own log revokes takes up that revocation's re-keying, whichever
// device began it: a record of it with no request (so no repeat answers
// with it) is kept unless one is held already, unfinished or ended by a
// final failure. Whether one was added. Changes memory only; the caller
// saves.
bool follow_revocation(State& s, std::string_view device_id);

// The records of State.pending_rekeys in the order they are finished:
// revocations first (an approval's re-keying trusts only the current
// devices, so the entries a revoked device signed are re-keyed under its
// revocation's record first), each kind oldest first.
[[nodiscard]] std::vector<RekeyOf> rekey_order(const State& s);

// The record of an approval's re-keying: State.pending_rekeys of the
// approval kind, with the enrollment id in place of a device id, the id of
// the device the approval certifies, no entries, and its attempts stamped
// (stamp) with the approval's request key and `mark`, the device_mark its
// certificate gives the device. It is saved before the certificate is
// published, so that whatever stops the approval leaves it for the next
// attempt, and the repeat finds the certificate by it.
[[nodiscard]] PendingRekey approval_rekey(std::string_view enrollment_id, std::string_view new_device,
                                         std::string request, std::string mark);
// Whether `pending` is the record of an approval's re-keying (of the
// approval of `enrollment_id`).
[[nodiscard]] bool is_approval(const PendingRekey& pending) noexcept;
[[nodiscard]] bool is_approval_of(const PendingRekey& pending, std::string_view enrollment_id) noexcept;

// What the unfinished re-keying `which` left in State.pending_rekeys still
// asks for: none when it holds no such record, or when the log does not revoke the
// recorded device (the revocation never got published: the record is
// dropped and saved). An approval's record asks what became of the
// approval (approval_outcome): approved, it asks for a re-keying with no
// entry trusted beyond the current devices; declined, none (the record is
// dropped); still waiting (the approval was never posted), none, and the
// record stays for the person's repeat, which posts it, and for a later
// automatic try: the wait is noted in its attempts (note_failure, InvalidInput
// "enrollment not approved yet") and saved.
// Otherwise the revocation's security entry is written if missing, the
// state saved, and the trusted entries are those recorded and still listed
// as then (GET "/vault"). Errors of sign-in, the own log, the listing and
// the save pass through and leave the record.
[[nodiscard]] Result<std::optional<LogRevocation>> pending_revocation(Client& c, const RekeyOf& which);

// The entries of `listed` that `pending` recorded and that are still
// listed exactly as then.
[[nodiscard]] std::set<std::string> unchanged_entries(const PendingRekey& pending,
                                                      std::span<const VaultObject> listed);

// Drops the record `which` once an automatic try finished its re-keying
// (`rekeyed` entries re-keyed), and saves. The record's command had failed,
// so its work is remembered as finished work of its request with the mark
// it was stamped with (remember_finished): an approval's as kApprovalWork,
// its result the new device's id, and the request's manager nonce is
// forgotten, as the approval would have; a revocation's as kRevocationWork,
// its result the count. The person's repeat answers with it once, while it
// is still that repeat (take_finished).
[[nodiscard]] Result<void> finish_rekey_record(Client& c, const RekeyOf& which, std::uint64_t rekeyed);

// Drops the record `which` and saves, remembering nothing: the person's
// own command finished the work and answers for it, or the work was never
// published.
[[nodiscard]] Result<void> drop_rekey_record(Client& c, const RekeyOf& which);

}  // namespace ovra_client
