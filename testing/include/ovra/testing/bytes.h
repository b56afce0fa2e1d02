// Text as bytes and back, and secrets made of fixed texts, for tests that
// build records from fixed values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ovra/crypto/secret.h"

namespace ovra_testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::string text_of(const ovra_crypto::SecretBytes& b) { return text_of(b.bytes()); }

// A secret holding exactly the bytes of `s` (a seed text, a key in base64url).
inline ovra_crypto::SecretBytes secret(std::string_view s) { return ovra_crypto::SecretBytes(bytes_of(s)); }

}  // namespace ovra_testing
