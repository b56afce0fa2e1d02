// The check every identity fuzz entry makes: whatever decodes must encode
// back to exactly the bytes it was read from (the formats have one encoding
// per value) and decode again to an equal value; whatever fails must fail
// with an error that has a text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ovra_identity_fuzz {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void round_trip(std::span<const std::uint8_t> in) {
  auto v = T::decode(in);
  if (!v) {
    check(!v.error().to_string().empty());
    return;
  }
  const auto again = v->encode();
  check(again.size() == in.size() && std::equal(again.begin(), again.end(), in.begin()));
  auto twice = T::decode(again);
  check(twice.has_value() && *twice == *v);
}

}  // namespace ovra_identity_fuzz
