// Key derivation: HKDF-SHA-384 (RFC 5869), the labelled 32-byte derivation
// used throughout the system, and Argon2id (RFC 9106) for passphrases.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ovra/crypto/error.h"
#include "ovra/crypto/secret.h"

namespace ovra_crypto::kdf {

// Longest HKDF-SHA-384 output: 255 blocks of 48 bytes.
inline constexpr std::size_t kHkdfMaxOutput = 255 * 48;

// Fills `out` with HKDF-SHA-384(salt, ikm, info). An empty output succeeds;
// one above 12,240 bytes is KdfFailure with nothing written.
[[nodiscard]] Result<void> hkdf_sha384(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                       std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept;

// HKDF-SHA-384 with salt = label and info = u16 label length || label ||
// context, 32 bytes out.
[[nodiscard]] Result<SecretKey32> derive_key(std::span<const std::uint8_t> ikm, std::string_view label,
                                             std::span<const std::uint8_t> context) noexcept;

struct Argon2Params {
  std::uint32_t m_kib;  // memory in KiB
  std::uint32_t t;      // passes
  std::uint32_t p;      // lanes
};

// Argon2id v0x13, no secret, no associated data, 32 bytes out. Refuses
// (KdfFailure) t = 0, m < 8, p outside 1..16,777,215, m < 8p, and any failure
// of Argon2id itself.
[[nodiscard]] Result<SecretKey32> password_key(std::span<const std::uint8_t> password,
                                               std::span<const std::uint8_t, 16> salt, Argon2Params params) noexcept;

}  // namespace ovra_crypto::kdf
