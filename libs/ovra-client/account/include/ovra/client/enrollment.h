// Enrollment of a new device with a six-digit comparison code, both sides.
//
// The new device (begin_enrollment, enrollment_code, and the checks of the
// completion) commits to its public keys and a secret 32-byte nonce, waits
// for a manager device's nonce, reveals its own and shows the code. The
// manager device (pending_enrollments, sas_for, certify_enrollment,
// reject_enrollment) fixes its nonce, checks the revealed nonce against the
// commitment, shows the same code and, once a person confirmed both codes,
// certifies the device in the identity log. The sealed provisioning record
// that completes an approval, and its opening on the new device, need the
// envelope operations and live with the device operations above this
// module (ovra/client/vaults/devices.h).
//
// Enrollment ids and poll tokens come from the server and are
// percent-encoded (api::escape) wherever they go into a request path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/client/records.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/secret.h"
#include "ovra/identity/log.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

inline constexpr std::size_t kEnrollNonceBytes = 32;

// What an approving manager device hands the new device, as compact JSON
// sealed in an envelope of metadata kind 5. Keys in this order:
// "v" (the writer puts 1; not checked on reading), "aik" (base64 of the
// account identity key seed, or null), "aik_suite" (default 0), "contacts"
// (required), "recovery_backup_pk" (optional). Unknown keys are ignored.
struct Provisioning {
  std::uint8_t v = 1;
  std::optional<ovra_crypto::SecretBytes> aik;
  std::uint16_t aik_suite = 0;
  std::map<std::string, Contact> contacts;
  std::optional<std::string> recovery_backup_pk;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Provisioning>(
        "Provisioning", required("v", &Provisioning::v), optional("aik", &Provisioning::aik),
        defaulted("aik_suite", &Provisioning::aik_suite), required("contacts", &Provisioning::contacts),
        optional("recovery_backup_pk", &Provisioning::recovery_backup_pk));
  }
};

namespace client {

// sha384_parts("ovra/v1/enroll-commit-v2", [sig_pk, kem_pk, extra_keys,
// nonce]): the new device's commitment to its keys and nonce.
ovra_crypto::Digest enroll_commit(std::span<const std::uint8_t> sig_pk, std::span<const std::uint8_t> kem_pk,
                                  std::span<const std::uint8_t> extra_keys, std::span<const std::uint8_t> nonce);

// The comparison code: the first four bytes of sha384_parts(
// "ovra/v1/enroll-sas-v2", [aik_fp, enrollment id, sig_pk, kem_pk,
// extra_keys, device nonce, manager nonce]) as a big-endian number modulo
// 1,000,000, written "ddd ddd".
std::string enroll_sas(std::span<const std::uint8_t> aik_fp, std::string_view enrollment_id,
                       std::span<const std::uint8_t> sig_pk, std::span<const std::uint8_t> kem_pk,
                       std::span<const std::uint8_t> extra_keys, std::span<const std::uint8_t> device_nonce,
                       std::span<const std::uint8_t> manager_nonce);

// The code of a digest (its first four bytes, as above).
std::string sas_digits(const ovra_crypto::Digest& digest);

}  // namespace client

// ----- the new device ------------------------------------------------------------

// Makes a profile by asking to join an account. Under the profile-creation
// lock, in order: a profile in `dir` fails InvalidInput "profile already
// exists" (nothing sent); the kind word (InvalidInput "device kind {}");
// the device keys and id; the nonce (Crypto); the device kept in the
// directory for a retry (its keys, id, name and nonce, sealed under the
// passphrase); POST "/enrollments" without a token; then, under the
// profile's lock, the first state with the pending request, the nonce and
// the account key fingerprint the server named, then the key store, and
// the kept device goes. The client holds no session.
//
// A failed request writes no profile. What becomes of the kept device
// follows what the failure means (api::failure_of): it stays when the
// request may have been done (the answer was lost), and a device kept
// before also when it was not done (the asking refused for now: 401, 408,
// 429; or nothing sent), since the server may hold that earlier request; a
// refusal forgets it (and the directory, when this call made it). A retry
// with the same passphrase, server, user name, kind and device name sends
// the kept device's id, keys and commitment again with the password given
// now, and the server answers it with the request it already holds rather
// than making a second one; when the server refuses the kept device as
// used (409: that request was rejected, expired or otherwise decided
// meanwhile), the device is forgotten and a new one asks once more. A
// retry under another device name is another request: the kept device is
// forgotten and a new one asks, so that no request is ever answered for a
// name other than the one asked for; the earlier request, for which no
// device can show a code any more, expires unused at the server. The
// password is checked by the server at every asking and is no part of
// what it holds.
[[nodiscard]] Result<Client> begin_enrollment(const std::filesystem::path& dir, const Protector& protector,
                                              std::string_view server,
                                              std::string_view username, std::string_view password,
                                              std::string_view device_name,
                                              std::string_view kind);

// The comparison code, or none while the server shows no manager nonce.
// Reveals the device nonce once (saved as "enroll_revealed"). Errors, in
// order: InvalidInput "no pending enrollment"; InvalidInput "enrollment
// rejected" or "enrollment expired" for a dead request (below), before any
// reveal; the status request's; InvalidInput "enrollment nonce"; the
// reveal's; InvalidInput "account fingerprint"; the device keys'.
[[nodiscard]] Result<std::optional<std::string>> enrollment_code(Client& c);

// Whether this device's request can never complete: the server reports it
// "rejected" or "expired", or no longer knows it (404; the server forgets
// requests some time after their deadline, so this reads as "expired"). The
// word, or none while the request may still complete, when there is no
// pending request, or when the status cannot be read.
std::optional<std::string> dead_request_word(Client& c);

// Makes way for a new profile in place of one that holds nothing but a dead
// request (a pending request, no account key, dead_request_word): removes the
// key store first (from then on no profile exists), then the state, the
// working directory with its views, the local vault and every temporary
// file of an interrupted save, so nothing of the device is left behind. True
// when removed; false, touching nothing, for any other profile. Fails only
// when the key store cannot be removed, with nothing else touched. The
// client must not be used afterwards.
[[nodiscard]] Result<bool> discard_dead_enrollment(Client& c);

// The new device's view of an approved request, once every check before
// the provisioning record passed.
struct ApprovedEnrollment {
  ovra_identity::IdentityState identity;          // the own log, verified and pinned
  std::optional<std::string> provisioning;        // base64 of the sealed record, when the server has one
};

// The checks of a completion up to the provisioning record: none while the
// request is "pending". In order: InvalidInput "no pending enrollment";
// the status request's (a request the server no longer knows, 404, fails
// InvalidInput "enrollment expired"); InvalidInput "approved without code comparison"
// (approved before the reveal) or "enrollment {status}" ("failed" when
// there is no status text); sign-in; the own log (pinned, saved); the
// account key, compared as decoded bytes in constant time with the
// fingerprint the code was computed for (a mismatch or an unreadable one
// removes the own pin, records "enrollment_identity_mismatch", saves and
// fails ContactChanged "account identity does not match the confirmed
// code"); this device's certificate (InvalidInput "device not in identity
// log", "certificate does not match this device's keys").
[[nodiscard]] Result<std::optional<ApprovedEnrollment>> check_enrollment(Client& c);

// Ends a completion: installs an opened provisioning record, when there is
// one (its account key must decode, InvalidInput "aik", and be the log's,
// InvalidInput "provisioned AIK does not match identity"; then it is
// stored and the key store saved; contacts and the recovery backup key
// replace this device's), publishes the prekeys, then clears the pending
// request and the nonce and saves. A failure before that last save leaves
// the request pending, so that the next completion repeats every step.
[[nodiscard]] Result<void> finish_enrollment(Client& c, const ovra_identity::IdentityState& identity,
                                             std::optional<Provisioning> record);

// ----- the manager device --------------------------------------------------------

struct PendingCode {
  Pending request;
  std::optional<std::string> code;  // none until both nonces are known here
};

// Lists the open requests, posting (and saving) a fresh manager nonce for
// each one that has none, and computes each request's code. Errors: the
// sign-in's; the own pin's (own_aik_fp); the requests'; Crypto for the
// randomness; sas_for's, which fail the whole listing.
[[nodiscard]] Result<std::vector<PendingCode>> pending_enrollments(Client& c);

// The code of one request, or none when its device nonce or this device's
// manager nonce is not known. Errors: InvalidInput "sig_pk", "kem_pk",
// "extra_keys", "commit" for text that is not base64; ContactChanged
// "enrollment request failed its integrity check — do not approve" when the
// commitment is not 48 bytes or does not match (compared in constant time).
[[nodiscard]] Result<std::optional<std::string>> sas_for(const Client& c, const Pending& request,
                                                         const ovra_crypto::Digest& aik_fp);

// What certify_enrollment leaves for the approval: the request, the key
// the provisioning record is sealed to (the KEM key of the request's extra
// set of the highest suite, else its own KEM key), and whether the device's
// certificate makes it a manager.
struct CertifiedEnrollment {
  Pending request;
  ovra_crypto::KemPublicKey recipient;
  bool manager = false;
};

// The words of an approval refused for its device id: the log certified
// or revoked the device already, other than as this approval's repeat.
inline constexpr std::string_view kDeviceIdUsed = "device id already used in this account";

// The approval up to the identity log: the account key (NotManager); the
// listing; the request (NotFound with the id) with its code (InvalidInput
// "the new device has not shown its code yet"); its suite (Crypto) and keys
// (InvalidInput "sig_pk", "kem_pk", "extra_keys"; Crypto; Identity); the
// own log and its account key (ContactChanged "account key does not match
// identity"); then the device id. When the log already certifies the
// device and does not revoke it, with a certificate of this account that
// has the request's name, kind and keys and `manager` as asked now, the
// log shows this approval half done: an earlier attempt published the
// certificate and stopped before the server took the approval, which it
// still waits for (only the device that fixed a request's manager nonce
// shows its code, so no other device certified these keys). The approval
// then goes on with that certificate, nothing appended, whatever happened
// since and however late: its record (approval_rekey, the request
// `approval`, marked with what the log shows of the device) is saved again
// in place of any earlier one of the same enrollment. Any other use of the
// id fails InvalidInput kDeviceIdUsed, a repeat with the other manager
// choice included. Otherwise the certificate is issued, the approval's
// record (approval_rekey, marked with what the certificate makes of the
// device) saved beside those of other work, its log entry appended and the
// own log pinned again.
[[nodiscard]] Result<CertifiedEnrollment> certify_enrollment(Client& c, std::string_view id, bool manager,
                                                             std::string_view approval);

// The provisioning record of an approval: this device's account key when
// the new device becomes a manager, its contacts and recovery backup key.
Provisioning provisioning_for(const Client& c, bool manager);

// POST "/enrollments/{}/approve" with the sealed record, then the request's
// manager nonce is forgotten and the state saved.
[[nodiscard]] Result<void> post_approval(Client& c, std::string_view id, std::span<const std::uint8_t> sealed);

// What became of the approval of `id`, whose record (approval_rekey) is
// among State.pending_rekeys, as the server's enrollment list
// and device list show it now. After signing in, GET "/enrollments": a
// request still listed is Waiting (the approval never reached the server,
// or the server has not taken it yet). A request no longer listed is
// Approved when its device is listed as "active" by devices (GET "/devices"
// with the status the own log gives it), or when the record does not name
// its device; otherwise it was Declined (rejected or expired): the record
// is dropped and the state saved. Errors of the sign-in, the listings, the
// own log and the save pass through and leave the record.
enum class ApprovalOutcome : std::uint8_t { Waiting, Approved, Declined };
[[nodiscard]] Result<ApprovalOutcome> approval_outcome(Client& c, std::string_view id);

// An approval that finished its work: the request's manager nonce is
// forgotten, the approval's re-keying record of `id`, if any, dropped, and
// the state saved.
[[nodiscard]] Result<void> close_approval(Client& c, std::string_view id);

// An approval of `id` that its request no longer lists, repeated as the
// request `approval`: nothing when this device recorded it (its record
// among State.pending_rekeys), its outcome is Approved (a repeat then
// finishes its re-keying) and the record is of this request and the new
// device shows in the own log the mark its certificate gave it (neither
// revoked nor certified again since). However late: the record stays
// until its work is done, and the approval of a request no longer listed
// can be no new work. A record of the other manager choice fails
// InvalidInput kDeviceIdUsed: that approval went out. Otherwise NotFound
// with the id, as for any request not listed; a Declined record is
// dropped on the way. Errors of approval_outcome and of the own log pass
// through and leave the record.
[[nodiscard]] Result<void> earlier_approval(Client& c, std::string_view id, std::string_view approval);

// POST "/enrollments/{}/reject" {} with the session as it stands; nothing
// local changes.
[[nodiscard]] Result<void> reject_enrollment(Client& c, std::string_view id);

}  // namespace ovra_client
