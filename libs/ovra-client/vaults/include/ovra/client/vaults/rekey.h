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
#include "ovra/envelope/format.h"

namespace ovra_client {

// Re-keys every entry; returns the number replaced. The recipients of each
// level are the account's active devices holding keys of it, taken from the
// one own log the signer sets come from. Entries in `trusted`
// are authenticated against every device the log ever certified (revoked
// and expired ones included), all others against the current devices.
// Entries not sealed to this device are skipped, and once every entry was
// gone through, one "vault_rewrap_skipped" event says how many ("{n} cloud
// vault entries could not be re-keyed: this device cannot open them.", or
// "1 cloud vault entry ... cannot open it."); one that fails its
// checks (metadata or blob damaged, forged, signed by a device not
// accepted, or not matching each other: an Envelope error other than an
// i/o one, or one of the cloud vault's refusals of an entry) or whose
// level no current device supports is skipped with a
// "vault_rewrap_skipped" event. Any other failure ends the call with its
// error: the sign-in, the own log, the listing, the download, a failure on
// this side while re-keying an entry (a working file that cannot be made,
// read or written, as on a full disk; the key store; the device keys; the
// re-encrypt worker), the upload, the replacement, the save. Entries
// replaced before it stay replaced; the entry it stopped at stays as it
// was, for the next attempt.
[[nodiscard]] Result<std::uint64_t> cloud_rewrap_with(Client& c, const std::optional<std::set<std::string>>& trusted);

// Finishes the re-keyings earlier revocations and approvals left
// unfinished (State.pending_rekeys, in rekey_order; see
// pending_revocation), but for the record `except` names: for a
// revocation, the entries still listed as they were before it are re-keyed
// with the revoked device's signature accepted, every other entry against
// the current devices, and the record is then dropped and saved; the
// revocation is then finished work its repeat answers with
// (finish_rekey_record). An approval's record (approval_rekey) is finished
// the same way, every entry against the current devices, once the server
// holds the approval, and becomes finished work likewise; a record of a
// request still waiting stays (pending_revocation). Returns the number
// replaced, 0 when nothing was pending. The first failure ends the call
// and keeps its record, so the next attempt starts again; the automatic
// attempts are resume_rekey_when_due's. A failure on this side (a full
// disk, say) is such a failure: only an entry that fails its checks is
// given up before the record goes. A failure is noted in its record's
// attempts (note_failure) and saved; a record refused for good is tried
// again only by the person's own repeat of the approval or revocation, or
// by the next one of other work.
[[nodiscard]] Result<std::uint64_t> resume_rekey(Client& c, const std::optional<RekeyOf>& except = std::nullopt);

// The automatic attempts at the unfinished re-keyings, which the cloud
// commands and every sync make: each record's, as resume_rekey makes it,
// only once its own next try is due (due: never for a record refused for
// good, and not before its wait is over). Their failures are not the
// caller's: each is noted in its record, which stays for the next try.
void resume_rekey_when_due(Client& c);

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
