// FrodoKEM-1344-SHAKE, the salted FrodoKEM of the FrodoKEM ISO proposal
// ("FrodoKEM: Learning With Errors Key Encapsulation, Preliminary
// Standardization Proposal", 2023/2025), parameter set FrodoKEM-1344:
// n = 1344, nbar = mbar = 8, q = 2^16, B = 4, len_sec = 256, with SHAKE128
// for the matrix A and SHAKE256 everywhere else. This is the salted
// (non-ephemeral) form with a 64-byte salt: ciphertexts are 21,696 bytes.
//
// Conventions shared by every function here:
// - Byte strings are the encodings of the proposal: pk = seedA || b,
//   sk = s || pk || S^T (16-bit little-endian entries) || pkh,
//   ct = c1 || c2 || salt.
// - Spans of fixed extent have their size checked by the compiler; the
//   dynamic-extent inputs (pk, sk, ct) must have exactly the size below, or
//   the call returns Error::BadLength before anything is computed.
// - On any failure every output span is zeroed.
// - Secret inputs (the key-generation and encapsulation randomness, sk) and
//   secret outputs (sk, the shared secret) are handled without
//   secret-dependent branches or memory indices; intermediates are wiped
//   before return. Outputs must not overlap inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "pqc/common.h"

namespace pqc::frodo {  // FrodoKEM-1344-SHAKE (salted)

inline constexpr std::size_t kPublicKeyBytes = 21520;
inline constexpr std::size_t kSecretKeyBytes = 43088;
inline constexpr std::size_t kCiphertextBytes = 21696;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kKeygenRandomBytes = 112;  // s (32) || seedSE (64) || z (16)
inline constexpr std::size_t kEncapsRandomBytes = 96;   // u (32) || salt (64)

// keygen: FrodoKEM.KeyGen. Draws exactly 112 bytes from rng in a single
// request, read as s || seedSE || z, then runs keygen_internal.
// Errors: RngFailure (pk and sk zeroed).
[[nodiscard]] std::expected<void, Error> keygen(RandomSource& rng,
                                                std::span<std::uint8_t, kPublicKeyBytes> pk,
                                                std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept;

// keygen_internal: the deterministic part of FrodoKEM.KeyGen, from
// randomness = s (32) || seedSE (64) || z (16).
void keygen_internal(std::span<const std::uint8_t, kKeygenRandomBytes> randomness,
                     std::span<std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept;

// encaps: FrodoKEM.Encaps. Draws u (32) || salt (64) from rng in a single
// request, then runs encaps_internal.
// Errors: BadLength (pk not kPublicKeyBytes), RngFailure; ct and ss zeroed.
[[nodiscard]] std::expected<void, Error> encaps(std::span<const std::uint8_t> pk, RandomSource& rng,
                                                std::span<std::uint8_t, kCiphertextBytes> ct,
                                                std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

// encaps_internal: the deterministic part of FrodoKEM.Encaps, from
// u_salt = u (32) || salt (64).
// Errors: BadLength (pk not kPublicKeyBytes); ct and ss zeroed.
[[nodiscard]] std::expected<void, Error> encaps_internal(
    std::span<const std::uint8_t> pk, std::span<const std::uint8_t, kEncapsRandomBytes> u_salt,
    std::span<std::uint8_t, kCiphertextBytes> ct, std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

// decaps: FrodoKEM.Decaps with implicit rejection. The re-encrypted
// B''/C' are compared with the received c1/c2 in constant time and the
// shared secret is derived from k' or from s through a constant-time
// selection; a malformed ciphertext of the right size is never reported,
// it yields the pseudorandom rejection secret.
// Errors: BadLength (sk or ct of the wrong size); ss zeroed.
[[nodiscard]] std::expected<void, Error> decaps(std::span<const std::uint8_t> sk,
                                                std::span<const std::uint8_t> ct,
                                                std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept;

}  // namespace pqc::frodo
