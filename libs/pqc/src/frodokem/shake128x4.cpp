// Four-way SHAKE128 for the rows of A. The permutation is Keccak-f[1600] of
// FIPS 202 (theta, rho, pi, chi, iota), applied to four states at once.
#include "shake128x4.h"

#include <bit>
#include <cstring>

#include "frodo_internal.h"
#include "pqc/keccak.h"

namespace pqc::frodo::detail {
namespace {

// Lane i of each of the four states.
using Lanes = std::uint64_t __attribute__((vector_size(32)));

constexpr std::uint64_t kRc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// rho offsets r[x + 5y] (FIPS 202 Table 2) and the pi destination of lane
// x + 5y, which is y + 5 ((2x + 3y) mod 5).
constexpr unsigned kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                               25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
constexpr unsigned pi_dest(unsigned i) { return i / 5 + 5 * ((2 * (i % 5) + 3 * (i / 5)) % 5); }

constexpr std::size_t kLanesPerBlock = kShake128Rate / 8;  // 21
constexpr std::size_t kRowBytes = 2 * kN;
constexpr std::size_t kBlocksPerRow = kRowBytes / kShake128Rate;  // 16
static_assert(kRowBytes % kShake128Rate == 0);

// Keccak-f[1600] on four interleaved states. The body is inlined into one
// wrapper per instruction set below and the processor's best one is
// picked at run time.
[[gnu::always_inline]] inline void keccak_f1600_x4_body(Lanes* st) noexcept {
  Lanes a[25];
  for (unsigned i = 0; i < 25; ++i) a[i] = st[i];
  for (unsigned round = 0; round < 24; ++round) {
    // theta
    Lanes c[5];
#pragma GCC unroll 5
    for (unsigned x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (unsigned x = 0; x < 5; ++x) {
      const Lanes& n1 = c[(x + 1) % 5];
      const Lanes d = c[(x + 4) % 5] ^ ((n1 << 1) | (n1 >> 63));
#pragma GCC unroll 5
      for (unsigned y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // rho and pi
    Lanes b[25];
    b[0] = a[0];
#pragma GCC unroll 24
    for (unsigned i = 1; i < 25; ++i) {
      b[pi_dest(i)] = (a[i] << kRho[i]) | (a[i] >> (64 - kRho[i]));
    }
    // chi
#pragma GCC unroll 5
    for (unsigned y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (unsigned x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    // iota
    a[0] ^= kRc[round];
  }
  for (unsigned i = 0; i < 25; ++i) st[i] = a[i];
}

__attribute__((target("avx512f,avx512vl"))) void keccak_f1600_x4_avx512(Lanes* st) noexcept {
  keccak_f1600_x4_body(st);  // vprolq and vpternlogq for the rotations and chi
}

__attribute__((target("avx2"))) void keccak_f1600_x4_avx2(Lanes* st) noexcept { keccak_f1600_x4_body(st); }

void keccak_f1600_x4_generic(Lanes* st) noexcept { keccak_f1600_x4_body(st); }

using PermuteFn = void (*)(Lanes*) noexcept;

bool available(X4Impl impl) noexcept {
  __builtin_cpu_init();
  switch (impl) {
    case X4Impl::Generic:
      return true;
    case X4Impl::Avx2:
      return __builtin_cpu_supports("avx2");
    case X4Impl::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }
  return false;
}

PermuteFn permutation(X4Impl impl) noexcept {
  switch (impl) {
    case X4Impl::Avx512:
      return keccak_f1600_x4_avx512;
    case X4Impl::Avx2:
      return keccak_f1600_x4_avx2;
    case X4Impl::Generic:
      break;
  }
  return keccak_f1600_x4_generic;
}

PermuteFn best_permutation() noexcept {
  for (const X4Impl impl : {X4Impl::Avx512, X4Impl::Avx2}) {
    if (available(impl)) return permutation(impl);
  }
  return keccak_f1600_x4_generic;
}

void gen_rows(PermuteFn keccak_f1600_x4, const std::uint8_t* seed_a, std::size_t row,
              std::uint16_t* out) noexcept {
  // Absorb <i>_16 || seedA (18 bytes) with the SHAKE padding: domain bits
  // 0x1F after the input and 0x80 in the last byte of the 168-byte block.
  std::uint64_t s0 = 0, s1 = 0;
  std::memcpy(&s0, seed_a, 8);
  std::memcpy(&s1, seed_a + 8, 8);
  if constexpr (std::endian::native == std::endian::big) {
    s0 = std::byteswap(s0);
    s1 = std::byteswap(s1);
  }
  Lanes st[25] = {};
  for (unsigned r = 0; r < 4; ++r) {
    const std::uint64_t i = row + r;
    st[0][r] = (i & 0xFFFFu) | s0 << 16;
    st[1][r] = s0 >> 48 | s1 << 16;
    st[2][r] = s1 >> 48 | std::uint64_t{0x1F} << 16;
    st[kLanesPerBlock - 1][r] = std::uint64_t{0x80} << 56;
  }
  for (std::size_t blk = 0; blk < kBlocksPerRow; ++blk) {
    keccak_f1600_x4(st);
    for (unsigned r = 0; r < 4; ++r) {
      std::uint16_t* dst = out + r * kN + blk * (kShake128Rate / 2);
      for (std::size_t l = 0; l < kLanesPerBlock; ++l) {
        const std::uint64_t w = st[l][r];
        dst[4 * l] = static_cast<std::uint16_t>(w);
        dst[4 * l + 1] = static_cast<std::uint16_t>(w >> 16);
        dst[4 * l + 2] = static_cast<std::uint16_t>(w >> 32);
        dst[4 * l + 3] = static_cast<std::uint16_t>(w >> 48);
      }
    }
  }
}

}  // namespace

void gen_a_rows_x4(const std::uint8_t* seed_a, std::size_t row, std::uint16_t* out) noexcept {
  static const PermuteFn best = best_permutation();
  gen_rows(best, seed_a, row, out);
}

bool x4_impl_available(X4Impl impl) noexcept { return available(impl); }

bool gen_a_rows_x4_using(X4Impl impl, const std::uint8_t* seed_a, std::size_t row,
                         std::uint16_t* out) noexcept {
  if (!available(impl)) return false;
  gen_rows(permutation(impl), seed_a, row, out);
  return true;
}

}  // namespace pqc::frodo::detail
