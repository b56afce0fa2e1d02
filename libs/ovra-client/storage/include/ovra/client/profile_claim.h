// The guard that keeps two profile creations from running into each other
// in one process (between processes, the profile's lock of the account
// layer keeps them apart), and the claim of a profile directory's key store
// file by an empty placeholder.
#pragma once

#include <filesystem>
#include <mutex>

#include "ovra/client/error.h"

namespace ovra_client::client {

// Held for the whole of every operation that makes a profile (account
// creation, restore, enrollment), so that two of them cannot interleave
// their files in one process.
std::mutex& profile_creation_mutex();

// Claims dir/"keystore.json" by creating it exclusively (empty, 0600), so
// that of two creators only one goes on; InvalidInput "profile already
// exists" when it is there. The key store written afterwards replaces the
// empty file atomically; `release_claim` removes it again when the key store
// could not be written.
[[nodiscard]] Result<void> claim_profile(const std::filesystem::path& dir);
void release_claim(const std::filesystem::path& dir) noexcept;

}  // namespace ovra_client::client
