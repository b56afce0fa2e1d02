// The guard that keeps two profile creations from running into each other
// in one process (between processes, the profile's lock of the account
// layer keeps them apart).
#pragma once

#include <mutex>

namespace ovra_client::client {

// Held for the whole of every operation that makes a profile (account
// creation, restore, enrollment), so that two of them cannot interleave
// their files in one process.
std::mutex& profile_creation_mutex();

}  // namespace ovra_client::client
