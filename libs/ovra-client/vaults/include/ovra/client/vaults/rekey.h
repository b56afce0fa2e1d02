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
#include "ovra/client/error.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/envelope/format.h"

namespace ovra_client {

// Re-keys every entry; returns the number replaced. Entries in `trusted`
// are authenticated against every device the log ever certified (revoked
// and expired ones included), all others against the current devices. An
// entry not sealed to this device is skipped silently; one whose metadata
// fails, whose level no current device supports, or whose blob fails to
// re-key is skipped with a "vault_rewrap_skipped" event. Any other failure
// (sign-in, own log, listing, download, upload, replacement, save) ends the
// call with its error; entries replaced before it stay replaced.
[[nodiscard]] Result<std::uint64_t> cloud_rewrap_with(Client& c, const std::optional<std::set<std::string>>& trusted);

// Finishes the re-keying an earlier revocation left unfinished
// (State.pending_rekey; see pending_revocation): the entries still listed
// as they were before the revocation are re-keyed with the revoked
// device's signature accepted, every other entry against the current
// devices, and the record is then dropped and saved. Returns the number
// replaced, 0 when nothing was pending. A failure keeps the record, so the
// next attempt starts again; the cloud commands and the first sync of a
// loaded client make that attempt.
[[nodiscard]] Result<std::uint64_t> resume_rekey(Client& c);

// Re-keys one downloaded envelope into `output`: none when only the stanzas
// were rewritten (its signer is in `current`), else the new envelope's
// object id in lower-case hex. Errors: Io; Envelope for the head;
// InvalidInput "vault content does not match its metadata" for another
// object id; find_key's; Envelope for a check pass that fails (every chunk
// and the signature under `accepted`); the device keys'; Envelope or Io of
// the rewriting; the worker's error (InvalidInput "re-encrypt worker" when
// it could not run or ended abnormally).
[[nodiscard]] Result<std::optional<std::string>> rekey_object(Client& c, const std::filesystem::path& input,
                                                              const std::filesystem::path& output,
                                                              std::string_view expected_id,
                                                              const SignerMap& accepted, const SignerMap& current,
                                                              std::span<const ovra_envelope::Recipient> recipients);

}  // namespace ovra_client
