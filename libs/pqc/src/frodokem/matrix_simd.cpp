// The two products with A (B = A S + E and B' = S' A + E') on AVX2 or
// AVX-512, with the rows of A generated W at a time (W = 4 or 8) and used
// straight from the lane-interleaved Keccak states: A is never stored
// whole, and its entries never pass through the scalar units.
//
// After each permutation, lane l of the W states is the vector
// (A[i+r][c0 + 4l + c]) for r < W, c < 4, with c0 = 84 blk: one 64-bit
// element per row, four entries in each (little-endian 16-bit words).
// Arithmetic is mod 2^16: 16-bit multiplies and adds that wrap.
#include <cstring>

#include "frodo_internal.h"
#include "pqc/common.h"
#include "pqc/keccak.h"
#include "shake128x4.h"

namespace pqc::frodo::detail {
namespace {

constexpr std::size_t kLanes = kShake128Rate / 8;                // 21 lanes a block
constexpr std::size_t kBlocks = 2 * kN / kShake128Rate;           // 16 blocks a row
constexpr std::size_t kLaneVecs = kLanes * kBlocks;               // n / 4
static_assert(4 * kLaneVecs == kN);

// Vectors of W 64-bit elements (one a row), or of the same bits as 4W
// 16-bit entries (four a row).
template <std::size_t W>
struct Vec;
template <>
struct Vec<4> {
  using Q = std::uint64_t __attribute__((vector_size(32)));
  using H = std::uint16_t __attribute__((vector_size(32)));
};
template <>
struct Vec<8> {
  using Q = std::uint64_t __attribute__((vector_size(64)));
  using H = std::uint16_t __attribute__((vector_size(64)));
};
template <std::size_t W>
using Q = typename Vec<W>::Q;
template <std::size_t W>
using H = typename Vec<W>::H;

// x[m] (element r: row r, lane-vector m) becomes y[r] (element m: lane-
// vector m of row r), i.e. 4W consecutive entries of row r.
template <std::size_t W>
[[gnu::always_inline]] inline void transpose(Q<W> (&x)[W]) noexcept {
  using V = Q<W>;
  if constexpr (W == 4) {
    const V t0 = __builtin_shuffle(x[0], x[1], V{0, 4, 2, 6});
    const V t1 = __builtin_shuffle(x[0], x[1], V{1, 5, 3, 7});
    const V t2 = __builtin_shuffle(x[2], x[3], V{0, 4, 2, 6});
    const V t3 = __builtin_shuffle(x[2], x[3], V{1, 5, 3, 7});
    x[0] = __builtin_shuffle(t0, t2, V{0, 1, 4, 5});
    x[2] = __builtin_shuffle(t0, t2, V{2, 3, 6, 7});
    x[1] = __builtin_shuffle(t1, t3, V{0, 1, 4, 5});
    x[3] = __builtin_shuffle(t1, t3, V{2, 3, 6, 7});
  } else {
    static_assert(W == 8);
    V t[8], u[8];
    for (std::size_t p = 0; p < 8; p += 2) {
      t[p] = __builtin_shuffle(x[p], x[p + 1], V{0, 8, 2, 10, 4, 12, 6, 14});
      t[p + 1] = __builtin_shuffle(x[p], x[p + 1], V{1, 9, 3, 11, 5, 13, 7, 15});
    }
    for (const std::size_t p : {0u, 1u, 4u, 5u}) {
      u[p] = __builtin_shuffle(t[p], t[p + 2], V{0, 1, 8, 9, 4, 5, 12, 13});
      u[p + 2] = __builtin_shuffle(t[p], t[p + 2], V{2, 3, 10, 11, 6, 7, 14, 15});
    }
    for (std::size_t p = 0; p < 4; ++p) {
      x[p] = __builtin_shuffle(u[p], u[p + 4], V{0, 1, 2, 3, 8, 9, 10, 11});
      x[p + 4] = __builtin_shuffle(u[p], u[p + 4], V{4, 5, 6, 7, 12, 13, 14, 15});
    }
  }
}

// B = A S + E. acc[k] gathers, per row r of the group and per position c,
// the sum over the columns j = c mod 4 of A[i+r][j] S^T[k][j]; the four
// partial sums of a row are folded at the end of the group.
template <std::size_t W, class Permute>
[[gnu::always_inline]] inline void as_plus_e(Permute permute, const std::uint8_t* seed_a,
                                             const std::uint16_t* st, const std::uint16_t* e,
                                             std::uint16_t* b) noexcept {
  using VQ = Q<W>;
  using VH = H<W>;
  for (std::size_t i = 0; i < kN; i += W) {
    VH acc[kNbar] = {};
    alignas(64) std::uint64_t s[25][W];
    absorb_a_rows<W>(seed_a, i, s);
    for (std::size_t blk = 0; blk < kBlocks; ++blk) {
      permute(s);
      const std::uint16_t* sj = st + blk * (kShake128Rate / 2);
      for (std::size_t l = 0; l < kLanes; ++l, sj += 4) {
        VH a;
        std::memcpy(&a, s[l], sizeof a);
        for (std::size_t k = 0; k < kNbar; ++k) {
          std::uint64_t w;
          std::memcpy(&w, sj + k * kN, sizeof w);
          acc[k] += a * reinterpret_cast<VH>(VQ{} + w);
        }
      }
    }
    for (std::size_t k = 0; k < kNbar; ++k) {
      VH x = acc[k];
      x += reinterpret_cast<VH>(reinterpret_cast<VQ>(x) >> 16);
      x += reinterpret_cast<VH>(reinterpret_cast<VQ>(x) >> 32);
      const VQ sums = reinterpret_cast<VQ>(x);
      for (std::size_t r = 0; r < W; ++r) {
        const std::size_t at = (i + r) * kNbar + k;
        b[at] = static_cast<std::uint16_t>(e[at] + static_cast<std::uint16_t>(sums[r]));
      }
    }
    wipe(acc, sizeof acc);
  }
}

// B' = S' A + E'. The W rows of a group are kept lane-interleaved, then
// turned row-major W lane-vectors at a time, and each row k of B' gains
// sum_r S'[k][i+r] A[i+r][.] over 4W columns.
template <std::size_t W, class Permute>
[[gnu::always_inline]] inline void sa_plus_e(Permute permute, const std::uint8_t* seed_a,
                                             const std::uint16_t* sp, const std::uint16_t* e,
                                             std::uint16_t* bp) noexcept {
  using VQ = Q<W>;
  using VH = H<W>;
  std::memcpy(bp, e, 2 * kNNbar);
  VQ lanes[kLaneVecs];
  VH coef[kNbar][W];
  for (std::size_t i = 0; i < kN; i += W) {
    alignas(64) std::uint64_t s[25][W];
    absorb_a_rows<W>(seed_a, i, s);
    for (std::size_t blk = 0; blk < kBlocks; ++blk) {
      permute(s);
      for (std::size_t l = 0; l < kLanes; ++l) std::memcpy(&lanes[blk * kLanes + l], s[l], sizeof(VQ));
    }
    for (std::size_t k = 0; k < kNbar; ++k) {
      for (std::size_t r = 0; r < W; ++r) coef[k][r] = VH{} + sp[k * kN + i + r];
    }
    for (std::size_t g = 0; g < kLaneVecs; g += W) {
      VQ rows[W];
      for (std::size_t m = 0; m < W; ++m) rows[m] = lanes[g + m];
      transpose<W>(rows);
      for (std::size_t k = 0; k < kNbar; ++k) {
        std::uint16_t* out = bp + k * kN + 4 * g;
        VH acc;
        std::memcpy(&acc, out, sizeof acc);
        for (std::size_t r = 0; r < W; ++r) acc += reinterpret_cast<VH>(rows[r]) * coef[k][r];
        std::memcpy(out, &acc, sizeof acc);
      }
    }
  }
  wipe(coef, sizeof coef);
}

void permute_x4(std::uint64_t s[25][4]) noexcept { pqc::detail::keccak_f1600_x4(s); }
void permute_x8(std::uint64_t s[25][8]) noexcept { pqc::detail::keccak_f1600_x8(s); }

}  // namespace

[[gnu::target("avx2")]] void mul_add_as_plus_e_avx2(const std::uint8_t* seed_a, const std::uint16_t* st,
                                                    const std::uint16_t* e, std::uint16_t* b) noexcept {
  as_plus_e<4>(permute_x4, seed_a, st, e, b);
}

[[gnu::target("avx2")]] void mul_add_sa_plus_e_avx2(const std::uint8_t* seed_a, const std::uint16_t* s,
                                                    const std::uint16_t* e, std::uint16_t* bp) noexcept {
  sa_plus_e<4>(permute_x4, seed_a, s, e, bp);
}

[[gnu::target("avx512f,avx512bw")]] void mul_add_as_plus_e_avx512(const std::uint8_t* seed_a,
                                                                  const std::uint16_t* st,
                                                                  const std::uint16_t* e,
                                                                  std::uint16_t* b) noexcept {
  as_plus_e<8>(permute_x8, seed_a, st, e, b);
}

[[gnu::target("avx512f,avx512bw")]] void mul_add_sa_plus_e_avx512(const std::uint8_t* seed_a,
                                                                  const std::uint16_t* s,
                                                                  const std::uint16_t* e,
                                                                  std::uint16_t* bp) noexcept {
  sa_plus_e<8>(permute_x8, seed_a, s, e, bp);
}

}  // namespace pqc::frodo::detail
