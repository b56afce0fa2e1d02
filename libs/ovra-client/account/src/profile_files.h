// The files every operation that makes a profile writes first (account
// creation, restore, enrollment): the first state and the key store, under
// the profile's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "ovra/client/api.h"
#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/client/keystore.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/secrets.h"
#include "ovra/client/state.h"

namespace ovra_client::client {

inline constexpr std::string_view kProfileExists = ovra_client::kProfileExists;

// The start of every operation that makes a profile: takes the creation
// lock (profile_claim.h), which the caller holds to its end, so that a
// second creation in this process waits and then finds the first one's key
// store, and refuses a directory that holds a profile already
// (InvalidInput "profile already exists") before anything is sent.
Result<std::unique_lock<std::mutex>> begin_creation(const std::filesystem::path& dir);

// The same, then the device kind read from its text (kind_parse, account.h),
// for account creation and enrollment, which read it next; a restore reads
// it only once the recovery kit has opened, with the begin_creation above.
struct CreationStart {
  std::unique_lock<std::mutex> lock;
  std::uint8_t kind = 0;
};
Result<CreationStart> begin_creation(const std::filesystem::path& dir, std::string_view kind_text);

// The first state of a new device's profile: the texts given (the user name
// trimmed and lower-cased), "next_prekey_id" 1, "default_suite" 0, every
// other member at its default.
State initial_state(std::string_view server, std::string_view account_id, std::string_view username,
                    std::string_view device_id, std::string_view device_name, std::string_view kind);

// Writes the files of a new profile and returns its client, which keeps
// the profile's lock: the directory (with parents), then the lock
// (ProfileHold; InvalidInput "profile in use by another process" while
// another process has the profile), then a check that no profile exists
// (InvalidInput "profile already exists"), then the state file and, last,
// the key store, each replaced atomically. Until the key store is in place
// there is no profile, so a creation stopped at any point before leaves
// nothing that counts as one, and the next creation replaces what it left;
// once it is in place the profile opens. When the key store cannot be
// written, the state file written for it is removed again.
Result<Client> write_profile(const std::filesystem::path& dir, const Protector& protector, Secrets secrets,
                             State state, Api api);
// The same with a key store already made (a kept device's, see
// kept_device.h), which is written to the profile's key store file under
// its master key: no passphrase key is derived again.
Result<Client> write_profile(const std::filesystem::path& dir, Keystore keys, State state, Api api);

}  // namespace ovra_client::client
