// ML-KEM (FIPS 203), the module-lattice key-encapsulation mechanism, in its
// ML-KEM-768 and ML-KEM-1024 parameter sets.
//
// Conventions shared by every function here:
// - Byte strings are the encodings of FIPS 203: ek (encapsulation key),
//   dk (decapsulation key, dk_PKE ‖ ek ‖ H(ek) ‖ z), c (ciphertext) and the
//   32-byte shared secret.
// - Every input and output span must have exactly the size the parameter set
//   fixes (the *_bytes functions below); any other size gives
//   Error::BadLength before anything is computed.
// - On any failure every output span is zeroed: nothing is ever half
//   written. Outputs must not overlap inputs.
// - Secret inputs (d, z, m, dk) and secret outputs (dk, the shared secret)
//   are handled without secret-dependent branches or memory indices;
//   intermediates are wiped before return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "pqc/common.h"

namespace pqc::mlkem {

enum class Params { MlKem768, MlKem1024 };

// Sizes of FIPS 203 Table 3 (k = 3 or 4): ek 384k + 32, dk 768k + 96,
// ciphertext 32(d_u k + d_v).
constexpr std::size_t ek_bytes(Params p) { return p == Params::MlKem768 ? 1184 : 1568; }
constexpr std::size_t dk_bytes(Params p) { return p == Params::MlKem768 ? 2400 : 3168; }
constexpr std::size_t ct_bytes(Params p) { return p == Params::MlKem768 ? 1088 : 1568; }
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;  // each of d, z and m

// keygen_internal: ML-KEM.KeyGen_internal(d, z), FIPS 203 Algorithm 16.
// Deterministic; writes ek (ek_bytes) and dk (dk_bytes). A key pair made
// from a 64-byte seed uses d = its first and z = its last 32 bytes.
// Errors: BadLength (ek or dk of the wrong size).
[[nodiscard]] std::expected<void, Error> keygen_internal(Params p, std::span<const std::uint8_t, 32> d,
                                                         std::span<const std::uint8_t, 32> z,
                                                         std::span<std::uint8_t> ek,
                                                         std::span<std::uint8_t> dk) noexcept;

// GeneratedDecapsKey: a decapsulation key made by keygen_internal below in
// this process, and nothing else: it cannot be filled from outside bytes.
// Its H(ek) is therefore known to match its ek, and decapsulating with it
// skips the check of FIPS 203 §7.3 (a re-hash of the whole ek), which only guards keys
// of unknown origin; decaps_generated() below takes it. Not copyable; wiped
// on destruction. A default-made one is empty and is refused.
class GeneratedDecapsKey {
 public:
  GeneratedDecapsKey() noexcept = default;
  ~GeneratedDecapsKey();
  GeneratedDecapsKey(const GeneratedDecapsKey&) = delete;
  GeneratedDecapsKey& operator=(const GeneratedDecapsKey&) = delete;

  // The dk bytes (dk_bytes of its parameter set; empty when none was made).
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept;

 private:
  friend std::expected<void, Error> keygen_internal(Params, std::span<const std::uint8_t, 32>,
                                                    std::span<const std::uint8_t, 32>, std::span<std::uint8_t>,
                                                    GeneratedDecapsKey&) noexcept;
  friend std::expected<void, Error> decaps_generated(Params, const GeneratedDecapsKey&, std::span<const std::uint8_t>,
                                           std::span<std::uint8_t, 32>) noexcept;
  std::uint8_t dk_[3168] = {};
  std::size_t size_ = 0;
  Params params_ = Params::MlKem768;
};

// keygen_internal into a GeneratedDecapsKey: as above, with dk kept in it.
// Errors: BadLength (ek of the wrong size; ek is zeroed and dk left empty).
[[nodiscard]] std::expected<void, Error> keygen_internal(Params p, std::span<const std::uint8_t, 32> d,
                                                         std::span<const std::uint8_t, 32> z,
                                                         std::span<std::uint8_t> ek,
                                                         GeneratedDecapsKey& dk) noexcept;

// check_encaps_key: the encapsulation-key check of FIPS 203 §7.2: ek has
// the right length and every 12-bit coefficient of its encoded vector is
// below q = 3329 (so re-encoding the decoded key gives the same bytes).
// ek is public; the check is not constant time.
[[nodiscard]] bool check_encaps_key(Params p, std::span<const std::uint8_t> ek) noexcept;

// check_decaps_key: the decapsulation-key check of FIPS 203 §7.3: dk has
// the right length and the H(ek) stored in it is the SHA3-256 of the ek
// stored in it. Only the public parts of dk (ek and H(ek)) are examined.
[[nodiscard]] bool check_decaps_key(Params p, std::span<const std::uint8_t> dk) noexcept;

// encaps_internal: ML-KEM.Encaps_internal(ek, m), FIPS 203 Algorithm 17.
// Deterministic in m (32 secret random bytes); writes the ciphertext
// (ct_bytes) and the shared secret.
// Errors: BadLength (ek or ct of the wrong size); BadKey (ek fails
// check_encaps_key, as FIPS 203 §7.2 requires before encapsulating).
[[nodiscard]] std::expected<void, Error> encaps_internal(Params p, std::span<const std::uint8_t> ek,
                                                         std::span<const std::uint8_t, 32> m,
                                                         std::span<std::uint8_t> ct,
                                                         std::span<std::uint8_t, 32> ss) noexcept;

// encaps: ML-KEM.Encaps, FIPS 203 Algorithm 20: draws m (32 bytes) from
// rng, then as encaps_internal.
// Errors: BadLength, BadKey (as encaps_internal, checked before drawing);
// RngFailure (rng.fill refused; ct and ss are zeroed).
[[nodiscard]] std::expected<void, Error> encaps(Params p, std::span<const std::uint8_t> ek,
                                                RandomSource& rng, std::span<std::uint8_t> ct,
                                                std::span<std::uint8_t, 32> ss) noexcept;

// decaps: ML-KEM.Decaps, FIPS 203 Algorithms 18 and 21, with implicit
// rejection: a well-formed ciphertext that does not re-encrypt to itself
// yields J(z ‖ c) instead of an error, chosen by a constant-time compare and
// select, so a caller cannot tell the two apart.
// The input checks of FIPS 203 §7.3 are always made, since a dk handed in
// here may come from anywhere: the ciphertext and dk lengths (BadLength) and
// the hash check of check_decaps_key (BadKey). Both depend only on public
// data. On error ss is zeroed.
[[nodiscard]] std::expected<void, Error> decaps(Params p, std::span<const std::uint8_t> dk,
                                                std::span<const std::uint8_t> ct,
                                                std::span<std::uint8_t, 32> ss) noexcept;

// decaps_generated: decaps with a key made by keygen_internal here; the
// same result, without the hash check (see GeneratedDecapsKey).
// Errors: BadLength (ct of the wrong size), BadKey (an empty key, or one of
// the other parameter set). On error ss is zeroed.
[[nodiscard]] std::expected<void, Error> decaps_generated(Params p, const GeneratedDecapsKey& dk,
                                                std::span<const std::uint8_t> ct,
                                                std::span<std::uint8_t, 32> ss) noexcept;

}  // namespace pqc::mlkem
