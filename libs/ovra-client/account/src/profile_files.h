// The files every operation that makes a profile writes first (account
// creation, restore, enrollment): the key store, claimed exclusively, and
// the first state.
#pragma once

#include <filesystem>
#include <string_view>

#include "ovra/client/error.h"
#include "ovra/client/keystore.h"
#include "ovra/client/secrets.h"
#include "ovra/client/state.h"

namespace ovra_client::client {

inline constexpr std::string_view kProfileExists = "profile already exists";

// The first state of a new device's profile: the texts given (the user name
// trimmed and lower-cased), "next_prekey_id" 1, "default_suite" 0, every
// other member at its default.
State initial_state(std::string_view server, std::string_view account_id, std::string_view username,
                    std::string_view device_id, std::string_view device_name, std::string_view kind);

// Writes the key store of a new profile: the directory (with parents), then
// an exclusive claim on "keystore.json" (InvalidInput "profile already
// exists" when another creator was first), then the key store over the
// claim; the claim is released again when the key store cannot be written.
Result<Keystore> write_keystore(const std::filesystem::path& dir, const Protector& protector, Secrets secrets);

}  // namespace ovra_client::client
