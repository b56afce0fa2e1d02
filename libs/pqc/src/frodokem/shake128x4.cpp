// Four-way SHAKE128 for the rows of A. The permutation is Keccak-f[1600] of
// FIPS 202 (theta, rho, pi, chi, iota), applied to four states at once.
#include "shake128x4.h"

#include <bit>
#include <cstring>

#include "frodo_internal.h"
#include "pqc/keccak.h"

namespace pqc::frodo::detail {

template <std::size_t W>
void absorb_a_rows(const std::uint8_t* seed_a, std::size_t row, std::uint64_t st[25][W]) noexcept {
  // Absorb <i>_16 || seedA (18 bytes) with the SHAKE padding: domain bits
  // 0x1F after the input and 0x80 in the last byte of the 168-byte block.
  std::uint64_t s0 = 0, s1 = 0;
  std::memcpy(&s0, seed_a, 8);
  std::memcpy(&s1, seed_a + 8, 8);
  if constexpr (std::endian::native == std::endian::big) {
    s0 = std::byteswap(s0);
    s1 = std::byteswap(s1);
  }
  std::memset(st, 0, sizeof(std::uint64_t) * 25 * W);
  for (unsigned r = 0; r < W; ++r) {
    const std::uint64_t i = row + r;
    st[0][r] = (i & 0xFFFFu) | s0 << 16;
    st[1][r] = s0 >> 48 | s1 << 16;
    st[2][r] = s1 >> 48 | std::uint64_t{0x1F} << 16;
    st[kShake128Rate / 8 - 1][r] = std::uint64_t{0x80} << 56;
  }
}
template void absorb_a_rows<4>(const std::uint8_t*, std::size_t, std::uint64_t[25][4]) noexcept;
template void absorb_a_rows<8>(const std::uint8_t*, std::size_t, std::uint64_t[25][8]) noexcept;

namespace {

constexpr std::size_t kLanesPerBlock = kShake128Rate / 8;  // 21
constexpr std::size_t kRowBytes = 2 * kN;
constexpr std::size_t kBlocksPerRow = kRowBytes / kShake128Rate;  // 16
static_assert(kRowBytes % kShake128Rate == 0);

// W rows at once (W = 4 or 8) with a W-way permutation: the best one, or
// one chosen by a test.
template <std::size_t W, class Permute>
void gen_rows(Permute permute, const std::uint8_t* seed_a, std::size_t row, std::uint16_t* out) noexcept {
  std::uint64_t st[25][W];
  absorb_a_rows<W>(seed_a, row, st);
  for (std::size_t blk = 0; blk < kBlocksPerRow; ++blk) {
    permute(st);
    for (unsigned r = 0; r < W; ++r) {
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
  gen_rows<4>([](std::uint64_t s[25][4]) { pqc::detail::keccak_f1600_x4(s); }, seed_a, row, out);
}

void gen_a_rows_x8(const std::uint8_t* seed_a, std::size_t row, std::uint16_t* out) noexcept {
  if (pqc::detail::x8_available()) {
    gen_rows<8>([](std::uint64_t s[25][8]) { pqc::detail::keccak_f1600_x8(s); }, seed_a, row, out);
    return;
  }
  gen_a_rows_x4(seed_a, row, out);
  gen_a_rows_x4(seed_a, row + 4, out + 4 * kN);
}

bool gen_a_rows_x4_using(X4Impl impl, const std::uint8_t* seed_a, std::size_t row,
                         std::uint16_t* out) noexcept {
  if (!x4_impl_available(impl)) return false;
  switch (impl) {
    case X4Impl::Avx512:
      gen_rows<4>([](std::uint64_t s[25][4]) { (void)pqc::detail::keccak_f1600_x4_using(X4Impl::Avx512, s); }, seed_a,
               row, out);
      break;
    case X4Impl::Avx2:
      gen_rows<4>([](std::uint64_t s[25][4]) { (void)pqc::detail::keccak_f1600_x4_using(X4Impl::Avx2, s); }, seed_a, row,
               out);
      break;
    case X4Impl::Generic:
      gen_rows<4>([](std::uint64_t s[25][4]) { (void)pqc::detail::keccak_f1600_x4_using(X4Impl::Generic, s); }, seed_a,
               row, out);
      break;
  }
  return true;
}

}  // namespace pqc::frodo::detail
