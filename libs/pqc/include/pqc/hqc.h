// HQC-5 (HQC-256), the Hamming Quasi-Cyclic KEM as defined by the HQC
// specification dated 2025-08-22 (reference code version 5.0.0):
// n = 57,637, n1 = 90 (Reed-Solomon over GF(256), delta = 29),
// n2 = 640 (duplicated Reed-Muller RM(1,7), multiplicity 5), w = 131,
// w_r = w_e = 149, the salted FO transform with implicit rejection.
//
// Conventions shared by every function here:
// - Byte strings are the encodings of the 2025-08-22 document:
//   pk = seed_ek (32) || s (7,205),
//   sk = pk || seed_dk (32) || sigma (32) || seed_kem (32),
//   ct = u (7,205) || v (7,200) || salt (16).
// - Spans of fixed extent have their size checked by the compiler; the
//   dynamic-extent inputs (pk, sk, ct) must have exactly the size below, or
//   the call returns Error::BadLength before anything is computed.
// - On any failure every output span is zeroed.
// - Secret inputs (seed, m, sk) and secret intermediates are handled without
//   secret-dependent branches or memory indices. The one exception is the
//   rejection sampling of x and y (key generation, and y again in
//   decapsulation), whose running time reveals how many 24-bit draws were
//   rejected (out of range, or a position already taken), as in the 5.0.0
//   reference code; it is the same on every call with the same key.
//   Intermediates are wiped before return. Outputs must not overlap inputs.
// - The functions use up to about 140 KiB of stack (ring products of
//   57,637-bit vectors); run them on threads with a normal-sized stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "pqc/common.h"

namespace pqc::hqc {  // HQC-5 (2025-08-22)

inline constexpr std::size_t kPublicKeyBytes = 7237;
inline constexpr std::size_t kSecretKeyBytes = 7333;
inline constexpr std::size_t kCiphertextBytes = 14421;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kMessageBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;

// Deterministic key generation from a 32-byte seed (seed_kem of the HQC
// specification 2025-08-22): HQC-KEM.KeyGen with its randomness supplied by
// the caller.
void keygen(std::span<const std::uint8_t, kSeedBytes> seed,
            std::span<std::uint8_t, kPublicKeyBytes> pk,
            std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept;

// Encapsulation drawing m (32) then salt (16) from rng, in two requests.
// Errors: BadLength (pk not kPublicKeyBytes), RngFailure; ct and ss zeroed.
[[nodiscard]] std::expected<void, Error> encaps(std::span<const std::uint8_t> pk, RandomSource& rng,
                                                std::span<std::uint8_t, kCiphertextBytes> ct,
                                                std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

// The deterministic part of encapsulation, from m and salt.
// Errors: BadLength (pk not kPublicKeyBytes); ct and ss zeroed.
[[nodiscard]] std::expected<void, Error> encaps_internal(std::span<const std::uint8_t> pk,
                                                         std::span<const std::uint8_t, 32> m,
                                                         std::span<const std::uint8_t, 16> salt,
                                                         std::span<std::uint8_t, kCiphertextBytes> ct,
                                                         std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

// Decapsulation with implicit rejection (constant-time compare and select):
// a ciphertext that does not re-encrypt to itself yields
// J(H(ek) || sigma || ct) instead of an error.
// Errors: BadLength (sk not kSecretKeyBytes or ct not kCiphertextBytes);
// ss zeroed.
[[nodiscard]] std::expected<void, Error> decaps(std::span<const std::uint8_t> sk,
                                                std::span<const std::uint8_t> ct,
                                                std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

}  // namespace pqc::hqc
