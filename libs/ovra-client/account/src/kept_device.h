// The new device of an account creation, a restore or an enrollment's
// beginning, kept in the profile directory from just before the request
// that makes the server know it until its profile is written: its key
// store and first state (an enrollment's with its secret nonce), under
// their usual names in a folder of their own, sealed under the passphrase
// the person gave as a profile's files are. A retry with the same
// passphrase finds it and goes on with the same device, so that an answer
// lost on the way back neither strands what the server already did nor
// makes a second device. The folder never counts as a profile
// (Client::exists).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/client/keystore.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/secrets.h"
#include "ovra/client/state.h"

namespace ovra_client::client {

// The folders, inside the profile directory, of a creation, of a restore
// and of an enrollment's beginning.
inline constexpr std::string_view kCreatingDir = "creating";
inline constexpr std::string_view kRestoringDir = "restoring";
inline constexpr std::string_view kEnrollingDir = "enrolling";

struct KeptDevice {
  Keystore keys;
  State state;
};

// Writes `secrets` and `state` into the folder `name` of `dir` (the
// directory with its parents, then the state file and, last, the key store,
// each replaced atomically) and returns the key store made for them, so
// that the profile can later be written without deriving the passphrase
// key again. The caller holds the profile (ProfileHold).
[[nodiscard]] Result<KeptDevice> keep_device(const std::filesystem::path& dir, std::string_view name,
                                             const Protector& protector, Secrets secrets, State state);
// The device kept in the folder `name` of `dir`; nothing when there is
// none or when its files are incomplete or damaged. A device kept under
// another passphrase is refused (InvalidInput kKeptUnderOtherPassphrase)
// and left as it is: the server may already rely on its keys, so no new
// device takes its place.
[[nodiscard]] Result<std::optional<KeptDevice>> kept_device(const std::filesystem::path& dir, std::string_view name,
                                                            const Protector& protector);
// Removes the folder `name` of `dir`; failures are ignored.
void forget_device(const std::filesystem::path& dir, std::string_view name);
// Removes every kept device of `dir` (creation, restore and enrollment),
// once a profile is written there; failures are ignored.
void forget_kept_devices(const std::filesystem::path& dir);

// The profile directory, made when missing, held for the kept device and
// the profile; `made` tells whether this call made it.
struct HeldDir {
  ProfileHold hold;
  bool made = false;
};
[[nodiscard]] Result<HeldDir> hold_dir(const std::filesystem::path& dir);

// After the request that makes the device known failed: a refusal means
// the server holds nothing of it, so the device kept in the folder `name`
// goes (with the directory, when this attempt made it and nothing else is
// in it); after a lost answer it stays for the retry. Returns `e`.
ClientError settle_failure(ClientError e, const std::filesystem::path& dir, std::string_view name,
                           const HeldDir& held);

// The public and signing keys of a device, rebuilt from its stored seeds as
// new_device_secrets made them (errors as device_keys); `secrets` is a copy.
[[nodiscard]] Result<NewDeviceKeys> keys_of(const Secrets& secrets);

}  // namespace ovra_client::client
