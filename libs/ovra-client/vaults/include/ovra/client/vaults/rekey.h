// Re-keying the cloud vault after the account's devices changed: every
// entry this device can read is sealed again for the account's active
// devices and replaced on the server under the same id.
//
// An envelope's stanzas are outside its signature, so an entry signed by a
// device that is still current only gets new stanzas (blob and metadata);
// one signed by a device that is no longer current is decrypted on a worker
// thread into a bounded chunk channel and sealed again, signed by this
// device, so its plaintext never reaches the disk. An entry whose envelope
// carried a stanza for the recovery backup key keeps one for it, so a
// backup still opens with the recovery code after re-keying.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "ovra/client/client.h"
#include "ovra/client/devices.h"
#include "ovra/client/error.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/envelope/format.h"

namespace ovra_client {

// Re-keys every entry; returns the number replaced. The recipients of each
// level are the account's active devices holding keys of it, taken from the
// one own log the signer sets come from. Each entry is authenticated by
// the one rule of EntrySigners: the current devices, and a revoked device
// only on an entry the server last changed no later than its revocation.
// Entries not sealed to this device are skipped, and once every entry was
// gone through, one "vault_rewrap_skipped" event says how many ("{n} cloud
// vault entries could not be re-keyed: this device cannot open them.", or
// "1 cloud vault entry ... cannot open it."); one that fails its
// checks (metadata or blob damaged, forged, signed by a device not
// accepted, or not matching each other: an Envelope error other than an
// i/o one, or one of the cloud vault's refusals of an entry) or whose
// level no current device supports is skipped with a
// "vault_rewrap_skipped" event, told once for the entry as listed
// (tell_once). An entry deleted since the listing (its blob's download or
// its replacement answered 404) is skipped as deleted. Any other failure
// ends the call with its error: the sign-in, the own log, the listing, the
// download, a failure on this side while re-keying an entry (a working
// file that cannot be made, read or written, as on a full disk; the key
// store; the device keys; the re-encrypt worker), the upload, the
// replacement, the save. Entries replaced before it stay replaced; the
// entry it stopped at stays as it was, for the next attempt.
[[nodiscard]] Result<std::uint64_t> cloud_rewrap_with(Client& c);

// Finishes the re-keyings earlier revocations and approvals left
// unfinished (State.pending_rekeys, in rekey_order; see
// pending_revocation), but for the record `except` names, each on its own:
// the whole vault is re-keyed (cloud_rewrap_with) and the record ended
// (finish_rekey_record); the revocation or approval is then finished work
// its repeat answers with. An approval's record is finished so only once
// the server holds the approval; a record of a request still waiting stays
// (pending_revocation). Returns the number replaced, 0 when nothing was
// pending. A record's failure is noted in it (note_rekey_failure) and keeps
// it for the next attempt; the other records are still tried, and the
// first failure is returned once all were.
[[nodiscard]] Result<std::uint64_t> resume_rekey(Client& c, const std::optional<RekeyOf>& except = std::nullopt);

// Notes the failure `e` of the record `which` in its attempts
// (note_failure) and saves. A failure that refuses it for good ends its
// work: the record stays, never tried again automatically (so that nothing
// takes it up again unasked), and the person is told once, by a
// "vault_rewrap_skipped" event naming the device and what finishes it: "The
// cloud vault could not be re-keyed after device {id} was revoked: its
// entries may still open there. Revoking the device again finishes it.",
// or for an approval "The cloud vault could not be re-keyed for the
// approved device {id}: its entries may not open there. Approving or
// revoking a device finishes it."
void note_rekey_failure(Client& c, const RekeyOf& which, const ClientError& e);

// The automatic attempts at the unfinished re-keyings, which the cloud
// commands and every sync make: each record's, as resume_rekey makes it,
// only once its own next try is due (due: never for a record refused for
// good, and not before its wait is over). Their failures are not the
// caller's: each is noted in its record, which stays for the next try.
void resume_rekey_when_due(Client& c);

// A revocation is the account's work, finished by any of its manager
// devices: on a device holding the account key, each device the own log
// revokes that a listed entry is still sealed to (a stanza of its sealed
// metadata is for a key of the device's certificate), the entry opening
// here under its signers and not told as failing (State::told_entries),
// gets a record of its revocation's re-keying unless one is held
// (follow_revocation), saved. resume_rekey_when_due then finishes it.
void follow_revocations(Client& c, const ovra_identity::IdentityState& identity,
                        std::span<const VaultObject> listed, const EntrySigners& signers);

// What a sync leaves for the cloud vault: on a manager device whose own
// log revokes a device, the own log and the listing are looked through
// (follow_revocations); then resume_rekey_when_due. Nothing of it fails the
// sync: a failed look is made again at the next one.
void rekey_after_sync(Client& c);

// Re-keys one downloaded envelope into `output`: none when only the stanzas
// were rewritten (its signer is in `current`), else the new envelope's
// object id in lower-case hex. The envelope is checked whole before
// anything is written. Errors of an envelope that fails its checks:
// Envelope for the head; InvalidInput "vault content does not match its
// metadata" for another object id; find_key's Envelope "this device is not
// a recipient of the object"; Envelope for a check pass that fails (every
// chunk and the signature under `accepted`). Errors on this side, the
// envelope not at fault: Io for the files (a read or write that fails
// within the envelope streams too, ENOSPC on a full disk, say); find_key's
// others; the device keys'; Envelope of the rewriting; the worker's error
// (Io "{system text}: re-encrypt worker" when it could not be started, with
// the error of the start, or ended abnormally, with EIO).
[[nodiscard]] Result<std::optional<std::string>> rekey_object(Client& c, const std::filesystem::path& input,
                                                              const std::filesystem::path& output,
                                                              std::string_view expected_id,
                                                              const SignerMap& accepted, const SignerMap& current,
                                                              std::span<const ovra_envelope::Recipient> recipients);

}  // namespace ovra_client
