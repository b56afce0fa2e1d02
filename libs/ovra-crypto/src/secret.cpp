/*
 * Backs the 32-byte secret key type: wiping that the compiler cannot optimise away, copying from
 * fixed-size input, and random creation that passes on a generator failure instead of returning a
 * key.
 */
#include "ovra/crypto/secret.h"

#include <sodium.h>

#include "ovra/crypto/rand.h"

namespace ovra_crypto {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

SecretKey32::SecretKey32(std::span<const std::uint8_t, kSize> bytes) noexcept {
  for (std::size_t i = 0; i < kSize; ++i) b_[i] = bytes[i];
}

Result<SecretKey32> SecretKey32::random() noexcept {
  SecretKey32 k;
  if (auto r = rand::fill(k.b_); !r) return std::unexpected(r.error());
  return k;
}

}  // namespace ovra_crypto
