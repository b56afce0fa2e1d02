// Saturating arithmetic on Unix times. Times from peers (a read time plus a
// delay, now minus a sent time, call durations) are hostile input: a sum or
// difference that leaves the signed 64-bit range is held at its end instead
// of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace ovra_client::sat {

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

constexpr std::int64_t add(std::int64_t a, std::uint64_t b) noexcept {
  if (b <= static_cast<std::uint64_t>(kMax)) return add(a, static_cast<std::int64_t>(b));
  if (a >= 0) return kMax;
  // a < 0 and b > kMax: the true sum lies in [0, 2^64 - 2], so the unsigned
  // sum (taken modulo 2^64) is exact.
  const std::uint64_t r = static_cast<std::uint64_t>(a) + b;
  return r > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(r);
}

constexpr std::int64_t sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

}  // namespace ovra_client::sat
