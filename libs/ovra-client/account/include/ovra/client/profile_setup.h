// The operations that make a profile from nothing: account creation and
// account restore. Both refuse a directory that already holds a key store.
// Each keeps its new device in the profile directory, sealed under the
// passphrase, just before the request that makes the server know it; then
// writes the first state file and the key store under the profile's lock,
// lets go of the kept device, and signs in. A failure that leaves open
// whether the server did the work (a lost answer) keeps the device, with
// the key of the request it was kept for (and so does one that an earlier
// attempt kept, when the retry's request was not done: the server may hold
// that attempt's), and a retry goes on with it: a
// creation whose account the server made signs in with it instead of being
// told the name is taken, and a restore whose device the log already
// certifies writes its profile without completing a second time. A retry
// answers for its own input: one under another passphrase is refused and
// leaves the kept device as it is; a creation of the same account with
// another password or device name is refused while the server knows the
// kept device (else a new device answers for it); a restore whose device
// the log certifies and that now asks for the other devices to be revoked
// revokes those still active. A refusal lets the kept device go, and
// writing any profile in the directory lets every kept device go. The new
// client keeps `stock` prekeys (its first ones included).
#pragma once

#include <filesystem>
#include <string_view>

#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/error.h"

namespace ovra_client {

// The detail of the InvalidInput error of a creation, restore or enrollment
// in a directory that already holds a profile.
inline constexpr std::string_view kProfileExists = "profile already exists";
// The details of the InvalidInput errors of a retry whose input changed
// while the server may already rely on what an earlier attempt made: a new
// device kept here under another passphrase (creation, restore and
// enrollment), the same account made by the earlier attempt with another
// password, or with the same password and another device name.
inline constexpr std::string_view kKeptUnderOtherPassphrase =
    "an earlier attempt kept its new device here under another passphrase; retry with that passphrase";
inline constexpr std::string_view kMadeWithEarlierPassword =
    "an earlier attempt already made this account with another password; retry with that password";
inline constexpr std::string_view kMadeWithEarlierDeviceName =
    "an earlier attempt already made this account with another device name; retry with that name";

// What account creation hands back: the ready client and the recovery code
// (with a failed save of the recovery set-up, if any; see RecoverySetup).
struct NewAccount {
  Client client;
  RecoverySetup recovery;
};

[[nodiscard]] Result<NewAccount> create_account(const std::filesystem::path& dir, const Protector& protector,
                                                std::string_view server, std::string_view username,
                                                std::string_view password,
                                                std::string_view device_name, std::string_view device_kind,
                                                PrekeyStock stock = PrekeyStock::Full);
[[nodiscard]] Result<Client> recover(const std::filesystem::path& dir, const Protector& protector,
                                     std::string_view server,
                                     std::string_view username, std::string_view code, std::string_view device_name,
                                     bool revoke_others, std::string_view kind,
                                     PrekeyStock stock = PrekeyStock::Full);

}  // namespace ovra_client
