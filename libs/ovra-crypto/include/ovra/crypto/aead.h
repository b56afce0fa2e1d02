// AES-256-GCM (NIST SP 800-38D): 12-byte nonce, 16-byte tag after the
// ciphertext. Opening never releases plaintext whose tag did not verify.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ovra/crypto/error.h"
#include "ovra/crypto/secret.h"

namespace ovra_crypto::aead {

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// ciphertext || tag. AuthenticationFailed above the GCM limits
// (plaintext over 2^36 - 32 bytes).
[[nodiscard]] Result<std::vector<std::uint8_t>> seal(const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> plaintext) noexcept;

// Plaintext of ciphertext || tag, or AuthenticationFailed (short input, over
// the limits, or a tag mismatch). On failure nothing of the plaintext leaves.
[[nodiscard]] Result<SecretBytes> open(const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data) noexcept;

// nonce || ciphertext || tag with a fresh random nonce (RngFailure when none
// can be drawn).
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_random_nonce(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> plaintext) noexcept;

// Opens nonce || ciphertext || tag; under 28 bytes is AuthenticationFailed.
[[nodiscard]] Result<SecretBytes> open_random_nonce(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                                    std::span<const std::uint8_t> data) noexcept;

}  // namespace ovra_crypto::aead
