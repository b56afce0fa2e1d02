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
#include <string>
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

// The new device of a creation, a restore or an enrollment's beginning: its
// keys (whose secrets are what it keeps), its first state and, once kept,
// the key store made for it.
struct NewDevice {
  NewDeviceKeys keys;
  State state;
  std::optional<Keystore> kept;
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
// The device kept in the folder `name` of `dir` (kept_device) when it was
// kept for the same server, user name (as stored: trimmed, lower-cased) and
// kind word, with its keys rebuilt; nothing when none is, or when its keys
// do not rebuild. What else it must match is the caller's to check.
[[nodiscard]] Result<std::optional<NewDevice>> kept_device_for(const std::filesystem::path& dir, std::string_view name,
                                                               const Protector& protector, std::string_view server,
                                                               std::string_view username, std::string_view kind);
// Keeps `d` in the folder `name` of `dir` (keep_device), unless it is kept
// already, and holds on to the key store made for it.
[[nodiscard]] Result<void> keep_new_device(NewDevice& d, const std::filesystem::path& dir, std::string_view name,
                                           const Protector& protector);
// The key of a request that makes a new device (request_key of `command`):
// every value the person gave, in this order, the user name as stored and
// `choice` last when there is one. The secret (a password or a recovery
// code) is wiped from the key's working copy once hashed.
std::string new_device_key(std::string_view command, std::string_view server, std::string_view username,
                           std::string_view secret, std::string_view device_name, std::string_view kind,
                           std::optional<std::string_view> choice = std::nullopt);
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

// After the request that makes the device known failed, by what the
// failure means (note_failure, noted in `record`, the kept device's record
// of its request): refused, the server holds nothing of the device that it
// would still answer, so the device kept in the folder `name` goes (with the
// directory, when this attempt made it and nothing else is in it); maybe
// done (the answer was lost), it stays for the retry. Not done (the asking
// was refused for now, or nothing was sent), it stays only when an earlier
// attempt kept it (`resumed`): the server may hold that attempt's request.
// Returns `e`.
ClientError settle_failure(ClientError e, Attempts& record, bool resumed, const std::filesystem::path& dir,
                           std::string_view name, const HeldDir& held);

// The public and signing keys of a device, rebuilt from its stored seeds as
// new_device_secrets made them (errors as device_keys); `secrets` is a copy.
[[nodiscard]] Result<NewDeviceKeys> keys_of(const Secrets& secrets);

}  // namespace ovra_client::client
