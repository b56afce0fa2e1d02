// ML-DSA (FIPS 204, August 2024): the module-lattice signature scheme, in its
// parameter sets ML-DSA-65 and ML-DSA-87.
//
// Keys and signatures are the byte strings of FIPS 204 §7.2 (pkEncode,
// skEncode, sigEncode). Signing here is the standard's "pure" ML-DSA with a
// context string, in its deterministic variant (rnd = 32 zero bytes); the
// *_internal functions expose Algorithms 6 to 8 for known-answer tests.
//
// Every function checks the sizes of the spans it is given. Nothing is left
// half-written: keygen_internal writes nothing on failure, and a failed
// signing zeroes a signature span of the right size. Secret inputs are
// handled in constant time; secret intermediates are wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "pqc/common.h"

namespace pqc::mldsa {

enum class Params { MlDsa65, MlDsa87 };

// Encoded public key, secret key and signature sizes (FIPS 204 Table 2).
constexpr std::size_t pk_bytes(Params p) { return p == Params::MlDsa65 ? 1952 : 2592; }
constexpr std::size_t sk_bytes(Params p) { return p == Params::MlDsa65 ? 4032 : 4896; }
constexpr std::size_t sig_bytes(Params p) { return p == Params::MlDsa65 ? 3309 : 4627; }

inline constexpr std::size_t kSeedBytes = 32;        // xi of KeyGen_internal
inline constexpr std::size_t kRndBytes = 32;         // rnd of Sign_internal
inline constexpr std::size_t kMaxContextBytes = 255;

// keygen_internal: ML-DSA.KeyGen_internal(xi), FIPS 204 Algorithm 6. Writes
// the public key to pk (pk_bytes) and the secret key to sk (sk_bytes).
// Error::BadLength when either span has another size (nothing is written).
[[nodiscard]] std::expected<void, Error> keygen_internal(Params, std::span<const std::uint8_t, 32> xi,
                                                         std::span<std::uint8_t> pk,
                                                         std::span<std::uint8_t> sk) noexcept;

// sign: ML-DSA.Sign, FIPS 204 Algorithm 2, deterministic (rnd = 32 zero
// bytes), on M' = 0 || |ctx| || ctx || msg. Writes sig_bytes to sig.
// Error::BadLength for a secret key or signature span of the wrong size,
// Error::ContextTooLong for a context of 256 bytes or more, Error::BadKey
// for a secret key whose s1 or s2 has a coefficient outside [-eta, eta]
// (checked in constant time; only the verdict is revealed), and
// Error::SigningFailed if the rejection loop gives up (its 16-bit mask
// counter would wrap; with a real key this does not happen). On failure a
// sig span of the right size is zeroed.
[[nodiscard]] std::expected<void, Error> sign(Params, std::span<const std::uint8_t> sk,
                                              std::span<const std::uint8_t> msg,
                                              std::span<const std::uint8_t> ctx,
                                              std::span<std::uint8_t> sig) noexcept;

// sign_internal: ML-DSA.Sign_internal, FIPS 204 Algorithm 7, on an already
// formatted M' and an explicit rnd. Errors as for sign() (no context check).
[[nodiscard]] std::expected<void, Error> sign_internal(Params, std::span<const std::uint8_t> sk,
                                                       std::span<const std::uint8_t> mprime,
                                                       std::span<const std::uint8_t, 32> rnd,
                                                       std::span<std::uint8_t> sig) noexcept;

// verify: ML-DSA.Verify, FIPS 204 Algorithm 3, on M' = 0 || |ctx| || ctx || msg.
// Success means the signature verifies. Error::BadLength for a public key of
// the wrong size, Error::ContextTooLong for a context of 256 bytes or more;
// any other failure, a signature of the wrong size or a malformed encoding
// included, is Error::BadSignature.
[[nodiscard]] std::expected<void, Error> verify(Params, std::span<const std::uint8_t> pk,
                                                std::span<const std::uint8_t> msg,
                                                std::span<const std::uint8_t> ctx,
                                                std::span<const std::uint8_t> sig) noexcept;

// verify_internal: ML-DSA.Verify_internal, FIPS 204 Algorithm 8, on an
// already formatted M'. Errors as for verify() (no context check).
[[nodiscard]] std::expected<void, Error> verify_internal(Params, std::span<const std::uint8_t> pk,
                                                         std::span<const std::uint8_t> mprime,
                                                         std::span<const std::uint8_t> sig) noexcept;

}  // namespace pqc::mldsa
