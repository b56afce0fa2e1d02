// Shared helpers of the identity record codecs (private to the library).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ovra/crypto/canon.h"
#include "ovra/crypto/error.h"
#include "ovra/crypto/suite.h"
#include "ovra/identity/error.h"

namespace ovra_identity::detail {

// The to-be-signed bytes and the signature of an encoded record:
// bytes tbs, bytes signature, nothing after.
struct Signed {
  std::span<const std::uint8_t> tbs;
  std::span<const std::uint8_t> signature;
};

inline Result<Signed> split_signed(std::span<const std::uint8_t> bytes) {
  ovra_crypto::Reader r(bytes);
  auto tbs = r.bytes();
  if (!tbs) return crypto_failure(tbs.error());
  auto sig = r.bytes();
  if (!sig) return crypto_failure(sig.error());
  if (auto f = r.finish(); !f) return crypto_failure(f.error());
  return Signed{*tbs, *sig};
}

inline std::vector<std::uint8_t> join_signed(std::span<const std::uint8_t> tbs,
                                             std::span<const std::uint8_t> signature) {
  ovra_crypto::Writer w;
  w.reserve(8 + tbs.size() + signature.size());
  w.bytes(tbs).bytes(signature);
  return w.into_bytes();
}

inline bool valid_suite(std::uint16_t s) noexcept { return ovra_crypto::SuiteId(s).valid(); }

}  // namespace ovra_identity::detail
