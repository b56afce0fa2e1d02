// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, with incremental absorbing and squeezing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pqc {

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;

// The permutation, FIPS 202 Algorithm 7 with 24 rounds, on 25 lanes
// (lane x + 5y at index x + 5y, little-endian byte order within lanes).
void keccak_f1600(std::uint64_t state[25]) noexcept;

// A Keccak sponge with a given rate and domain-separation suffix
// (0x06 for SHA-3, 0x1F for SHAKE). absorb() may be called any number of
// times; the first squeeze() pads and switches to squeezing, after which
// absorb() must not be called. The state is wiped on destruction.
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate, std::uint8_t suffix) noexcept;
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(std::span<const std::uint8_t> in) noexcept;
  void squeeze(std::span<std::uint8_t> out) noexcept;
  // Squeezes whole blocks of `rate` bytes; out.size() must be a multiple
  // of the rate and no partial block may be pending. Faster for samplers.
  void squeeze_blocks(std::span<std::uint8_t> out) noexcept;
  void reset() noexcept;
  std::size_t rate() const noexcept { return rate_; }

 private:
  void finish() noexcept;
  std::uint64_t s_[25];
  std::size_t rate_;
  std::size_t pos_;  // bytes absorbed into, or squeezed from, the current block
  std::uint8_t suffix_;
  bool squeezing_;
};

struct Shake128 : KeccakSponge {
  Shake128() noexcept : KeccakSponge(kShake128Rate, 0x1F) {}
};
struct Shake256 : KeccakSponge {
  Shake256() noexcept : KeccakSponge(kShake256Rate, 0x1F) {}
};
struct Sha3_256 : KeccakSponge {
  Sha3_256() noexcept : KeccakSponge(kSha3_256Rate, 0x06) {}
};
struct Sha3_512 : KeccakSponge {
  Sha3_512() noexcept : KeccakSponge(kSha3_512Rate, 0x06) {}
};

// One-shot forms.
void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept;
void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept;
void shake128(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;
void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

}  // namespace pqc
