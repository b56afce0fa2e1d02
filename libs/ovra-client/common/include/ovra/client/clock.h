// The client's one clock: every time stamp the client writes into its
// records, certificates, prekeys and security events comes from here.
#pragma once

#include <chrono>
#include <cstdint>

namespace ovra_client {

// Whole seconds since 1970-01-01 00:00:00 UTC of a wall-clock reading, the
// fraction dropped; 0 for any reading before that instant.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept;

// unix_seconds of the current wall-clock time, plus what advance_clock
// added. Never fails.
std::int64_t now() noexcept;

// Moves the client clock of this process `seconds` ahead (back, when
// negative) for every later reading of now(). For tests of what time
// changes (limits, deletion times, ringing calls): the program never calls
// it.
void advance_clock(std::int64_t seconds) noexcept;

}  // namespace ovra_client
