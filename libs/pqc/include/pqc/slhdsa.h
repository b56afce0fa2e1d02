// SLH-DSA-SHAKE-256f, the stateless hash-based signature of FIPS 205
// (August 2024), parameter set with n = 32, h = 68, d = 17, h' = 4, a = 9,
// k = 35, lg_w = 4, m = 49. Pure signing only (no pre-hash), with the
// deterministic signing variant (opt_rand = PK.seed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "pqc/common.h"

namespace pqc::slhdsa {

inline constexpr std::size_t kN = 32;
inline constexpr std::size_t kPublicKeyBytes = 64;    // PK.seed || PK.root
inline constexpr std::size_t kSecretKeyBytes = 128;   // SK.seed || SK.prf || PK.seed || PK.root
inline constexpr std::size_t kSignatureBytes = 49856;  // R || SIG_FORS || SIG_HT
inline constexpr std::size_t kMaxContextBytes = 255;

// slh_keygen_internal(SK.seed, SK.prf, PK.seed) (FIPS 205, Algorithm 18).
// The three seeds must come from an approved random source.
void keygen_internal(std::span<const std::uint8_t, 32> sk_seed,
                     std::span<const std::uint8_t, 32> sk_prf,
                     std::span<const std::uint8_t, 32> pk_seed,
                     std::span<std::uint8_t, kSecretKeyBytes> sk,
                     std::span<std::uint8_t, kPublicKeyBytes> pk) noexcept;

// slh_sign (FIPS 205, Algorithm 22), pure form with
// M' = 0 || |ctx| || ctx || M, deterministic variant (opt_rand = PK.seed).
// A context of 256 bytes or more gives Error::ContextTooLong and leaves
// `sig` zeroed. The signature is written in place; no allocation.
std::expected<void, Error> sign(std::span<const std::uint8_t, kSecretKeyBytes> sk,
                                std::span<const std::uint8_t> msg,
                                std::span<const std::uint8_t> ctx,
                                std::span<std::uint8_t, kSignatureBytes> sig) noexcept;

// slh_sign_internal(M', SK, addrnd) (FIPS 205, Algorithm 19); for
// known-answer tests and for callers that build M' themselves.
void sign_internal(std::span<const std::uint8_t, kSecretKeyBytes> sk,
                   std::span<const std::uint8_t> mprime,
                   std::span<const std::uint8_t, 32> addrnd,
                   std::span<std::uint8_t, kSignatureBytes> sig) noexcept;

// slh_verify (FIPS 205, Algorithm 24), pure form. A public key or signature
// of the wrong size, or a signature that does not verify, gives
// Error::BadSignature; a context of 256 bytes or more Error::ContextTooLong.
std::expected<void, Error> verify(std::span<const std::uint8_t> pk,
                                  std::span<const std::uint8_t> msg,
                                  std::span<const std::uint8_t> ctx,
                                  std::span<const std::uint8_t> sig) noexcept;

}  // namespace pqc::slhdsa
