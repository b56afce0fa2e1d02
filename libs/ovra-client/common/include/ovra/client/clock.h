// The client's one clock: every time stamp the client writes into its
// records, certificates, prekeys and security events comes from here.
#pragma once

#include <chrono>
#include <cstdint>

namespace ovra_client {

// Whole seconds since 1970-01-01 00:00:00 UTC of a wall-clock reading, the
// fraction dropped; 0 for any reading before that instant.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept;

// unix_seconds of the current wall-clock time. Never fails, keeps no state.
std::int64_t now() noexcept;

}  // namespace ovra_client
