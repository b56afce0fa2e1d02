/*
 * Turns system clock readings into whole Unix seconds, giving 0 for readings before 1970; now()
 * adds an atomic offset that advance_clock accumulates, while unix_seconds ignores it.
 */
#include "ovra/client/clock.h"

#include <atomic>

namespace ovra_client {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  // Truncation drops the fraction of a non-negative reading.
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace {

std::atomic<std::int64_t> moved{0};

}  // namespace

std::int64_t now() noexcept { return unix_seconds(std::chrono::system_clock::now()) + moved.load(); }

// Steps add up, and a negative one moves the clock back.
void advance_clock(std::int64_t seconds) noexcept { moved += seconds; }

}  // namespace ovra_client
