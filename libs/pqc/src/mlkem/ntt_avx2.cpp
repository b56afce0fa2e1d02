// The ML-KEM NTT, its inverse and the products in the NTT domain (FIPS 203
// Algorithms 9 to 12) with AVX2:
// sixteen 16-bit coefficients a vector, the same butterflies, reductions and
// coefficient order as the portable code in poly.cpp, so the results are
// identical bit for bit. The layers whose pairs lie 16 or more coefficients
// apart pair whole vectors; in the three lower ones (pairs 8, 4 and 2 apart)
// two vectors are first regrouped so that one holds every first element of a
// pair and the other every second, and then put back.
#include "poly.h"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace pqc::mlkem::detail {
namespace {

using V = __m256i;

// The block of 2 len coefficients that position p (0..15) of the regrouped
// first-element vector of a 32-coefficient chunk belongs to, counted within
// the chunk (see the regrouping in lower_layer below).
constexpr int block_in_chunk(int len, int p) {
  const int lane = p / 8;
  if (len == 8) return lane;
  if (len == 4) return lane + 2 * ((p % 8) / 4);
  const int q = (p % 8) / 2;  // len == 2: which 32-bit word of the lane
  return q % 2 + 2 * lane + 4 * (q / 2);
}

// The zeta of every position of the regrouped vectors, chunk after chunk
// (16 a chunk), for one lower layer. The forward transform takes zetas
// 128/len + block in order, the inverse 256/len - 1 - block (poly.cpp).
constexpr std::array<std::int16_t, 128> lane_zetas(int len, bool inverse) {
  std::array<std::int16_t, 128> z{};
  const int per_chunk = 16 / len;
  for (int c = 0; c < 8; ++c) {
    for (int p = 0; p < 16; ++p) {
      const int block = c * per_chunk + block_in_chunk(len, p);
      const int k = inverse ? 256 / len - 1 - block : 128 / len + block;
      z[static_cast<std::size_t>(16 * c + p)] = make_zetas()[static_cast<std::size_t>(k)];
    }
  }
  return z;
}

[[gnu::target("avx2"), gnu::always_inline]] inline V fqmul_v(V a, V b) noexcept {
  const V t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kQInv));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline V barrett_v(V a) noexcept {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  V t = _mm256_mulhi_epi16(_mm256_set1_epi16(v), a);
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// One butterfly on whole vectors: Cooley-Tukey forward, Gentleman-Sande inverse.
template <bool Inverse>
[[gnu::target("avx2"), gnu::always_inline]] inline void butterfly(V& a, V& b, V zeta) noexcept {
  if constexpr (Inverse) {
    const V t = a;
    a = barrett_v(_mm256_add_epi16(t, b));
    b = fqmul_v(_mm256_sub_epi16(b, t), zeta);
  } else {
    const V t = fqmul_v(b, zeta);
    b = _mm256_sub_epi16(a, t);
    a = _mm256_add_epi16(a, t);
  }
}

// A layer with pairs len >= 16 apart: vectors i and i + len/16.
// A layer with pairs Len >= 16 apart within the half h (0 or 1) of the
// polynomial held in r[0..7]: vectors i and i + Len/16, Len <= 64. Len is a
// constant and the loops are unrolled, so that r stays in registers.
template <bool Inverse, int Len>
[[gnu::target("avx2"), gnu::always_inline]] inline void upper_layer(V* r, int h) noexcept {
  constexpr int d = Len / 16, blocks = 4 / d;
#pragma GCC unroll 8
  for (int b = 0; b < blocks; ++b) {
    const int blk = h * blocks + b;
    const int k = Inverse ? 256 / Len - 1 - blk : 128 / Len + blk;
    const V zeta = _mm256_set1_epi16(kZetas[static_cast<std::size_t>(k)]);
#pragma GCC unroll 8
    for (int i = 0; i < d; ++i) butterfly<Inverse>(r[b * 2 * d + i], r[b * 2 * d + i + d], zeta);
  }
}

// A layer with pairs 8, 4 or 2 apart, on the 32 coefficients in x and y.
template <bool Inverse, int Len>
[[gnu::target("avx2"), gnu::always_inline]] inline void lower_layer(V& x, V& y, const std::int16_t* zetas) noexcept {
  const V zeta = _mm256_loadu_si256(reinterpret_cast<const V*>(zetas));
  V a, b;
  if constexpr (Len == 8) {  // halves of each 128-bit lane's block
    a = _mm256_permute2x128_si256(x, y, 0x20);
    b = _mm256_permute2x128_si256(x, y, 0x31);
  } else if constexpr (Len == 4) {  // 64-bit halves
    a = _mm256_unpacklo_epi64(x, y);
    b = _mm256_unpackhi_epi64(x, y);
  } else {  // 32-bit pairs: order each lane's words 0, 2, 1, 3 first
    const V xs = _mm256_shuffle_epi32(x, 0xD8), ys = _mm256_shuffle_epi32(y, 0xD8);
    a = _mm256_unpacklo_epi64(xs, ys);
    b = _mm256_unpackhi_epi64(xs, ys);
  }
  butterfly<Inverse>(a, b, zeta);
  if constexpr (Len == 8) {
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
  } else if constexpr (Len == 4) {
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else {
    x = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(a, b), 0xD8);
    y = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(a, b), 0xD8);
  }
}

constexpr auto kZetas8 = lane_zetas(8, false), kZetas4 = lane_zetas(4, false), kZetas2 = lane_zetas(2, false);
constexpr auto kInvZetas8 = lane_zetas(8, true), kInvZetas4 = lane_zetas(4, true),
               kInvZetas2 = lane_zetas(2, true);

// The zeta of each 16-bit position of the regrouped vectors of basemul
// below, chunk after chunk: position 2k holds pair k of the chunk's first
// 16 coefficients, position 2k + 1 pair k of its second 16; pair P takes
// zeta[64 + P/2], negated for odd P (poly.cpp).
constexpr std::array<std::int16_t, 128> basemul_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int c = 0; c < 8; ++c) {
    for (int k = 0; k < 8; ++k) {
      for (int half = 0; half < 2; ++half) {
        const int pair = 16 * c + 8 * half + k;
        const std::int16_t zeta = make_zetas()[static_cast<std::size_t>(64 + pair / 2)];
        z[static_cast<std::size_t>(16 * c + 2 * k + half)] = static_cast<std::int16_t>(pair % 2 ? -zeta : zeta);
      }
    }
  }
  return z;
}
constexpr auto kBasemulZetas = basemul_zetas();

// Algorithm 12 on the 32 coefficients from r, a, b: the first elements of
// the pairs are gathered in one vector and the second in another, the
// products formed as in poly.cpp (same order, so the same wrap-around
// sums), and the result put back in place.
template <bool Acc>
[[gnu::target("avx2"), gnu::always_inline]] inline void basemul_chunk(std::int16_t* r, const std::int16_t* a,
                                                                      const std::int16_t* b,
                                                                      const std::int16_t* zetas) noexcept {
  const V a0 = _mm256_loadu_si256(reinterpret_cast<const V*>(a));
  const V a1 = _mm256_loadu_si256(reinterpret_cast<const V*>(a + 16));
  const V b0 = _mm256_loadu_si256(reinterpret_cast<const V*>(b));
  const V b1 = _mm256_loadu_si256(reinterpret_cast<const V*>(b + 16));
  const V ae = _mm256_blend_epi16(a0, _mm256_slli_epi32(a1, 16), 0xAA);
  const V ao = _mm256_blend_epi16(_mm256_srli_epi32(a0, 16), a1, 0xAA);
  const V be = _mm256_blend_epi16(b0, _mm256_slli_epi32(b1, 16), 0xAA);
  const V bo = _mm256_blend_epi16(_mm256_srli_epi32(b0, 16), b1, 0xAA);
  const V zeta = _mm256_loadu_si256(reinterpret_cast<const V*>(zetas));
  const V re = _mm256_add_epi16(fqmul_v(fqmul_v(ao, bo), zeta), fqmul_v(ae, be));
  const V ro = _mm256_add_epi16(fqmul_v(ae, bo), fqmul_v(ao, be));
  V r0 = _mm256_blend_epi16(re, _mm256_slli_epi32(ro, 16), 0xAA);
  V r1 = _mm256_blend_epi16(_mm256_srli_epi32(re, 16), ro, 0xAA);
  if constexpr (Acc) {
    r0 = _mm256_add_epi16(r0, _mm256_loadu_si256(reinterpret_cast<const V*>(r)));
    r1 = _mm256_add_epi16(r1, _mm256_loadu_si256(reinterpret_cast<const V*>(r + 16)));
  }
  _mm256_storeu_si256(reinterpret_cast<V*>(r), r0);
  _mm256_storeu_si256(reinterpret_cast<V*>(r + 16), r1);
}

}  // namespace

[[gnu::target("avx2")]] void basemul_avx2(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (std::size_t c = 0; c < 8; ++c) {
    basemul_chunk<false>(r.c.data() + 32 * c, a.c.data() + 32 * c, b.c.data() + 32 * c, kBasemulZetas.data() + 16 * c);
  }
}

[[gnu::target("avx2")]] void basemul_acc_avx2(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (std::size_t c = 0; c < 8; ++c) {
    basemul_chunk<true>(r.c.data() + 32 * c, a.c.data() + 32 * c, b.c.data() + 32 * c, kBasemulZetas.data() + 16 * c);
  }
}

// The outermost layer (pairs 128 apart) goes through memory; then each half
// of the polynomial takes the other six layers in eight registers.
[[gnu::target("avx2")]] void ntt_avx2(Poly& p) noexcept {
  auto* v = reinterpret_cast<V*>(p.c.data());
  const V zeta = _mm256_set1_epi16(kZetas[1]);
  for (int i = 0; i < 8; ++i) {
    V a = _mm256_loadu_si256(v + i), b = _mm256_loadu_si256(v + i + 8);
    butterfly<false>(a, b, zeta);
    _mm256_storeu_si256(v + i, a);
    _mm256_storeu_si256(v + i + 8, b);
  }
  for (int h = 0; h < 2; ++h) {
    V r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(v + 8 * h + i);
    upper_layer<false, 64>(r, h);
    upper_layer<false, 32>(r, h);
    upper_layer<false, 16>(r, h);
    for (int c = 0; c < 4; ++c) {
      const int chunk = 4 * h + c;
      lower_layer<false, 8>(r[2 * c], r[2 * c + 1], kZetas8.data() + 16 * chunk);
      lower_layer<false, 4>(r[2 * c], r[2 * c + 1], kZetas4.data() + 16 * chunk);
      lower_layer<false, 2>(r[2 * c], r[2 * c + 1], kZetas2.data() + 16 * chunk);
    }
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(v + 8 * h + i, barrett_v(r[i]));
  }
}

// The mirror image: each half through the six inner layers in registers,
// then the outermost layer with the final scaling, through memory.
[[gnu::target("avx2")]] void invntt_avx2(Poly& p) noexcept {
  auto* v = reinterpret_cast<V*>(p.c.data());
  for (int h = 0; h < 2; ++h) {
    V r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(v + 8 * h + i);
    for (int c = 0; c < 4; ++c) {
      const int chunk = 4 * h + c;
      lower_layer<true, 2>(r[2 * c], r[2 * c + 1], kInvZetas2.data() + 16 * chunk);
      lower_layer<true, 4>(r[2 * c], r[2 * c + 1], kInvZetas4.data() + 16 * chunk);
      lower_layer<true, 8>(r[2 * c], r[2 * c + 1], kInvZetas8.data() + 16 * chunk);
    }
    upper_layer<true, 16>(r, h);
    upper_layer<true, 32>(r, h);
    upper_layer<true, 64>(r, h);
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(v + 8 * h + i, r[i]);
  }
  const V zeta = _mm256_set1_epi16(kZetas[1]);
  const V scale = _mm256_set1_epi16(kInvNttScale);
  for (int i = 0; i < 8; ++i) {
    V a = _mm256_loadu_si256(v + i), b = _mm256_loadu_si256(v + i + 8);
    butterfly<true>(a, b, zeta);
    _mm256_storeu_si256(v + i, fqmul_v(a, scale));
    _mm256_storeu_si256(v + i + 8, fqmul_v(b, scale));
  }
}

}  // namespace pqc::mlkem::detail

#endif
