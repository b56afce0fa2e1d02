// The NTT of FIPS 204 §7.5 with Montgomery multiplication (R = 2^32): a
// portable version, and on x86-64 one with AVX2 chosen at run time when the
// processor has it. Both compute exactly the same values.
#include <cstdint>

#include "../keccak_x4.h"
#include "internal.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PQC_MLDSA_AVX2 1
#endif

namespace pqc::mldsa::detail {
namespace {

constexpr std::uint64_t pow_mod(std::uint64_t b, std::uint64_t e) {
  std::uint64_t r = 1;
  b %= kQ;
  while (e != 0) {
    if ((e & 1) != 0) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

constexpr std::int32_t centered(std::uint64_t v) {
  const auto x = static_cast<std::int32_t>(v % kQ);
  return x > kQ / 2 ? x - kQ : x;
}

constexpr std::uint64_t kMont = (std::uint64_t{1} << 32) % kQ;

// zetas[m] = zeta^BitRev8(m) 2^32 mod q with zeta = 1753, the 512th root of
// unity of FIPS 204 Appendix B, centred; the factor 2^32 makes one Montgomery
// reduction yield the plain product.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  for (unsigned m = 0; m < kN; ++m) {
    unsigned br = 0;
    for (unsigned b = 0; b < 8; ++b) br |= ((m >> b) & 1u) << (7 - b);
    z[m] = centered(pow_mod(1753, br) * kMont);
  }
  return z;
}
constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(pow_mod(1753, 256) == kQ - 1, "1753 is a primitive 512th root of unity");

// zeta q^-1 mod 2^32 for each zeta: with it the Montgomery factor of a zeta
// comes straight from a, in parallel with the product a zeta.
constexpr std::array<std::uint32_t, kN> make_twisted(const std::array<std::int32_t, kN>& z) {
  std::array<std::uint32_t, kN> t{};
  for (unsigned m = 0; m < kN; ++m) t[m] = static_cast<std::uint32_t>(z[m]) * kQinv;
  return t;
}
constexpr std::array<std::uint32_t, kN> kZetasTwisted = make_twisted(kZetas);

// a zeta 2^-32 mod q, |result| <= q, for |a zeta| <= 2^31 q; zq = zeta q^-1 mod 2^32.
inline std::int32_t mul_twisted(std::int32_t a, std::int32_t zeta, std::uint32_t zq) noexcept {
  const std::int64_t p = static_cast<std::int64_t>(a) * zeta;
  const auto m = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * zq);
  return static_cast<std::int32_t>((p - static_cast<std::int64_t>(m) * kQ) >> 32);
}

constexpr std::uint64_t kRInv = pow_mod(kMont, kQ - 2);  // 2^-32 mod q

// 256^-1 2^64 mod q: the inverse transform's scaling, which also lifts its
// input out of the Montgomery domain (one reduction takes 2^32 off).
constexpr std::int32_t kInvNMont = centered(pow_mod(256, kQ - 2) * kMont % kQ * kMont);
// The last layer's zeta (-zetas[1]) times that scaling, in Montgomery form,
// so that one reduction applies both.
constexpr std::int32_t kInvNZetaMont =
    centered(static_cast<std::uint64_t>(kInvNMont + kQ) * static_cast<std::uint64_t>(kQ - kZetas[1]) % kQ * kRInv);

}  // namespace

void ntt_portable(Poly& p) noexcept {
  std::int32_t* a = p.c;
  unsigned m = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      ++m;
      const std::int32_t zeta = kZetas[m];
      const std::uint32_t zq = kZetasTwisted[m];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = mul_twisted(a[j + len], zeta, zq);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_portable(Poly& p) noexcept {
  std::int32_t* a = p.c;
  unsigned m = kN;
  for (unsigned len = 1; len < kN / 2; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      --m;
      const std::int32_t zeta = -kZetas[m];
      const std::uint32_t zq = 0u - kZetasTwisted[m];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = mul_twisted(t - a[j + len], zeta, zq);
      }
    }
  }
  // Last layer (m = 1) with the scaling by 256^-1 folded in.
  constexpr std::uint32_t kFq = static_cast<std::uint32_t>(kInvNMont) * kQinv;
  constexpr std::uint32_t kFzq = static_cast<std::uint32_t>(kInvNZetaMont) * kQinv;
  for (unsigned j = 0; j < kN / 2; ++j) {
    const std::int32_t t = a[j];
    const std::int32_t u = a[j + kN / 2];
    a[j] = mul_twisted(t + u, kInvNMont, kFq);
    a[j + kN / 2] = mul_twisted(t - u, kInvNZetaMont, kFzq);
  }
}

#if defined(PQC_MLDSA_AVX2)
namespace {

// The last three layers (len 4, 2, 1) work on 16 coefficients held in two
// registers. For each group g of 16 coefficients these tables hold, per
// layer, the eight zetas and their twisted factors in the lane order that the
// shuffles below produce: len 4 pairs lanes of the two 128-bit halves, len 2
// pairs 64-bit units, len 1 pairs even and odd elements.
struct TailZetas {
  std::int32_t v[16][6][8];  // [group][layer * 2 + (0: zeta, 1: twisted)][lane]
};

constexpr int kLen2Order[8] = {0, 0, 2, 2, 1, 1, 3, 3};
constexpr int kLen1Order[8] = {0, 1, 4, 5, 2, 3, 6, 7};

constexpr TailZetas make_tail(bool inverse) {
  TailZetas t{};
  for (int g = 0; g < 16; ++g) {
    for (int lane = 0; lane < 8; ++lane) {
      const int blocks[3] = {2 * g + lane / 4, 4 * g + kLen2Order[lane], 8 * g + kLen1Order[lane]};
      const int first[3] = {32, 64, 128};  // the first zeta index of layers len 4, 2, 1
      for (int layer = 0; layer < 3; ++layer) {
        // Algorithm 41 takes zetas upwards; Algorithm 42 downwards, negated.
        const int m = inverse ? 2 * first[layer] - 1 - blocks[layer] : first[layer] + blocks[layer];
        const std::int32_t z = inverse ? -kZetas[static_cast<unsigned>(m)] : kZetas[static_cast<unsigned>(m)];
        t.v[g][2 * layer][lane] = z;
        t.v[g][2 * layer + 1][lane] = static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * kQinv);
      }
    }
  }
  return t;
}
constexpr TailZetas kTailForward = make_tail(false);
constexpr TailZetas kTailInverse = make_tail(true);

#define PQC_TARGET_AVX2 __attribute__((target("avx2")))

PQC_TARGET_AVX2 inline __m256i load8(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
PQC_TARGET_AVX2 inline void store8(std::int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// mul_twisted on eight lanes: 64-bit products of the even lanes and of the
// odd lanes (moved down), whose high halves are the results.
PQC_TARGET_AVX2 inline __m256i mul8(__m256i a, __m256i z, __m256i zq) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i m = _mm256_mullo_epi32(a, zq);
  const __m256i pe = _mm256_mul_epi32(a, z);
  const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(z, 32));
  const __m256i me = _mm256_mul_epi32(m, q);
  const __m256i mo = _mm256_mul_epi32(_mm256_srli_epi64(m, 32), q);
  const __m256i re = _mm256_srli_epi64(_mm256_sub_epi64(pe, me), 32);
  const __m256i ro = _mm256_sub_epi64(po, mo);
  return _mm256_blend_epi32(re, ro, 0xAA);
}

// The pairings of the last three layers: split two registers into the
// operands of the butterflies, and join them back.
struct Halves {
  __m256i lo, hi;
};
PQC_TARGET_AVX2 inline Halves split(int layer, __m256i v0, __m256i v1) {
  switch (layer) {
    case 0:  // len 4
      return {_mm256_permute2x128_si256(v0, v1, 0x20), _mm256_permute2x128_si256(v0, v1, 0x31)};
    case 1:  // len 2
      return {_mm256_unpacklo_epi64(v0, v1), _mm256_unpackhi_epi64(v0, v1)};
    default:  // len 1
      return {_mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(v0), _mm256_castsi256_ps(v1), 0x88)),
              _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(v0), _mm256_castsi256_ps(v1), 0xDD))};
  }
}
PQC_TARGET_AVX2 inline Halves join(int layer, __m256i lo, __m256i hi) {
  switch (layer) {
    case 0:
      return {_mm256_permute2x128_si256(lo, hi, 0x20), _mm256_permute2x128_si256(lo, hi, 0x31)};
    case 1:
      return {_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi)};
    default:
      return {_mm256_unpacklo_epi32(lo, hi), _mm256_unpackhi_epi32(lo, hi)};
  }
}

}  // namespace

PQC_TARGET_AVX2 void ntt_avx2(Poly& p) noexcept {
  std::int32_t* a = p.c;
  unsigned m = 0;
  for (unsigned len = 128; len >= 8; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      ++m;
      const __m256i z = _mm256_set1_epi32(kZetas[m]);
      const __m256i zq = _mm256_set1_epi32(static_cast<std::int32_t>(kZetasTwisted[m]));
      for (unsigned j = start; j < start + len; j += 8) {
        const __m256i x = load8(a + j);
        const __m256i t = mul8(load8(a + j + len), z, zq);
        store8(a + j + len, _mm256_sub_epi32(x, t));
        store8(a + j, _mm256_add_epi32(x, t));
      }
    }
  }
  for (int g = 0; g < 16; ++g) {
    __m256i v0 = load8(a + 16 * g), v1 = load8(a + 16 * g + 8);
    for (int layer = 0; layer < 3; ++layer) {
      const Halves h = split(layer, v0, v1);
      const __m256i t = mul8(h.hi, load8(kTailForward.v[g][2 * layer]), load8(kTailForward.v[g][2 * layer + 1]));
      const Halves r = join(layer, _mm256_add_epi32(h.lo, t), _mm256_sub_epi32(h.lo, t));
      v0 = r.lo;
      v1 = r.hi;
    }
    store8(a + 16 * g, v0);
    store8(a + 16 * g + 8, v1);
  }
}

PQC_TARGET_AVX2 void invntt_avx2(Poly& p) noexcept {
  std::int32_t* a = p.c;
  for (int g = 0; g < 16; ++g) {
    __m256i v0 = load8(a + 16 * g), v1 = load8(a + 16 * g + 8);
    for (int layer = 2; layer >= 0; --layer) {
      const Halves h = split(layer, v0, v1);
      const __m256i d = _mm256_sub_epi32(h.lo, h.hi);
      const Halves r = join(layer, _mm256_add_epi32(h.lo, h.hi),
                            mul8(d, load8(kTailInverse.v[g][2 * layer]), load8(kTailInverse.v[g][2 * layer + 1])));
      v0 = r.lo;
      v1 = r.hi;
    }
    store8(a + 16 * g, v0);
    store8(a + 16 * g + 8, v1);
  }
  unsigned m = kN / 8;
  for (unsigned len = 8; len < kN / 2; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      --m;
      const __m256i z = _mm256_set1_epi32(-kZetas[m]);
      const __m256i zq = _mm256_set1_epi32(static_cast<std::int32_t>(0u - kZetasTwisted[m]));
      for (unsigned j = start; j < start + len; j += 8) {
        const __m256i x = load8(a + j);
        const __m256i y = load8(a + j + len);
        store8(a + j, _mm256_add_epi32(x, y));
        store8(a + j + len, mul8(_mm256_sub_epi32(x, y), z, zq));
      }
    }
  }
  const __m256i f = _mm256_set1_epi32(kInvNMont);
  const __m256i fq = _mm256_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(kInvNMont) * kQinv));
  const __m256i fz = _mm256_set1_epi32(kInvNZetaMont);
  const __m256i fzq = _mm256_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(kInvNZetaMont) * kQinv));
  for (unsigned j = 0; j < kN / 2; j += 8) {
    const __m256i x = load8(a + j);
    const __m256i y = load8(a + j + kN / 2);
    store8(a + j, mul8(_mm256_add_epi32(x, y), f, fq));
    store8(a + j + kN / 2, mul8(_mm256_sub_epi32(x, y), fz, fzq));
  }
}

PQC_TARGET_AVX2 void pointwise_avx2(Poly& out, const Poly& a, const Poly& b) noexcept {
  const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(kQinv));
  for (int i = 0; i < kN; i += 8) {
    const __m256i x = load8(a.c + i);
    const __m256i y = load8(b.c + i);
    store8(out.c + i, mul8(x, y, _mm256_mullo_epi32(y, qinv)));
  }
}

// Montgomery reduction of the 64-bit sums in the even and odd lanes.
PQC_TARGET_AVX2 inline __m256i reduce64x8(__m256i even, __m256i odd) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(kQinv));
  const __m256i me = _mm256_mul_epu32(even, qinv);  // low 32 bits: the factor m
  const __m256i mo = _mm256_mul_epu32(odd, qinv);
  const __m256i re = _mm256_srli_epi64(_mm256_sub_epi64(even, _mm256_mul_epi32(me, q)), 32);
  const __m256i ro = _mm256_sub_epi64(odd, _mm256_mul_epi32(mo, q));
  return _mm256_blend_epi32(re, ro, 0xAA);  // the high halves
}

PQC_TARGET_AVX2 void dot_avx2(Poly& out, const Poly* a, const Poly* b, std::size_t l) noexcept {
  for (int i = 0; i < kN; i += 8) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (std::size_t k = 0; k < l; ++k) {
      const __m256i x = load8(a[k].c + i);
      const __m256i y = load8(b[k].c + i);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    store8(out.c + i, reduce64x8(even, odd));
  }
}

// The same transforms and products with AVX-512 on sixteen lanes. The four
// layers len 16 and up take a broadcast zeta; the last four (len 8, 4, 2,
// 1) work on 32 coefficients in two registers, whose butterfly operands are
// gathered by one two-register permutation each way.
// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused
// merge source of their masked forms, which the uninitialized-use warnings
// report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace {

#define PQC_TARGET_AVX512 __attribute__((target("avx512f")))

// For each of the last four layers: which positions of 32 hold the lower
// operand (in order), the gathers of both operands and the scatters back.
struct Tail512 {
  std::int32_t lo[4][16], hi[4][16], join0[4][16], join1[4][16];
  // [group][layer][0: zeta, 1: twisted][lane], forward and inverse.
  std::int32_t fwd[8][4][2][16], inv[8][4][2][16];
};

constexpr Tail512 make_tail512() {
  Tail512 t{};
  for (int layer = 0; layer < 4; ++layer) {
    const int len = 8 >> layer;
    int n = 0;
    for (int p = 0; p < 32; ++p) {
      if ((p & len) == 0) {
        t.lo[layer][n] = p;
        t.hi[layer][n] = p + len;
        ++n;
      }
    }
    for (int i = 0; i < 16; ++i) {
      for (int p = 0; p < 32; ++p) {
        const int src = (p & len) == 0 ? i : 16 + i;  // lane i of the lower or of the upper operands
        if (t.lo[layer][i] == p || t.hi[layer][i] == p) (p < 16 ? t.join0[layer][p] : t.join1[layer][p - 16]) = src;
      }
    }
    const int first = 128 / len;  // the first zeta index of the layer
    for (int g = 0; g < 8; ++g) {
      for (int i = 0; i < 16; ++i) {
        const int block = (32 * g + t.lo[layer][i]) / (2 * len);
        const std::int32_t zf = kZetas[static_cast<unsigned>(first + block)];
        const std::int32_t zi = -kZetas[static_cast<unsigned>(2 * first - 1 - block)];
        t.fwd[g][layer][0][i] = zf;
        t.fwd[g][layer][1][i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(zf) * kQinv);
        t.inv[g][layer][0][i] = zi;
        t.inv[g][layer][1][i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(zi) * kQinv);
      }
    }
  }
  return t;
}
constexpr Tail512 kTail512 = make_tail512();

PQC_TARGET_AVX512 inline __m512i load16(const std::int32_t* p) { return _mm512_loadu_si512(p); }
PQC_TARGET_AVX512 inline void store16(std::int32_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// mul8 on sixteen lanes.
PQC_TARGET_AVX512 inline __m512i mul16(__m512i a, __m512i z, __m512i zq) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i m = _mm512_mullo_epi32(a, zq);
  const __m512i pe = _mm512_mul_epi32(a, z);
  const __m512i po = _mm512_mul_epi32(_mm512_srli_epi64(a, 32), _mm512_srli_epi64(z, 32));
  const __m512i me = _mm512_mul_epi32(m, q);
  const __m512i mo = _mm512_mul_epi32(_mm512_srli_epi64(m, 32), q);
  const __m512i re = _mm512_srli_epi64(_mm512_sub_epi64(pe, me), 32);
  const __m512i ro = _mm512_sub_epi64(po, mo);
  return _mm512_mask_blend_epi32(0xAAAA, re, ro);
}

PQC_TARGET_AVX512 inline __m512i mul16_by(__m512i a, std::int32_t zeta, std::uint32_t zq) {
  return mul16(a, _mm512_set1_epi32(zeta), _mm512_set1_epi32(static_cast<std::int32_t>(zq)));
}

}  // namespace

// The whole polynomial stays in sixteen registers through all eight layers.
PQC_TARGET_AVX512 void ntt_avx512(Poly& p) noexcept {
  std::int32_t* a = p.c;
  __m512i r[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) r[i] = load16(a + 16 * i);
  unsigned m = 0;
#pragma GCC unroll 4
  for (int span = 8; span >= 1; span >>= 1) {  // len / 16
#pragma GCC unroll 8
    for (int start = 0; start < 16; start += 2 * span) {
      ++m;
#pragma GCC unroll 8
      for (int i = start; i < start + span; ++i) {
        const __m512i t = mul16_by(r[i + span], kZetas[m], kZetasTwisted[m]);
        r[i + span] = _mm512_sub_epi32(r[i], t);
        r[i] = _mm512_add_epi32(r[i], t);
      }
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < 8; ++g) {
    __m512i v0 = r[2 * g], v1 = r[2 * g + 1];
#pragma GCC unroll 4
    for (int layer = 0; layer < 4; ++layer) {
      const __m512i lo = _mm512_permutex2var_epi32(v0, load16(kTail512.lo[layer]), v1);
      const __m512i hi = _mm512_permutex2var_epi32(v0, load16(kTail512.hi[layer]), v1);
      const __m512i t = mul16(hi, load16(kTail512.fwd[g][layer][0]), load16(kTail512.fwd[g][layer][1]));
      const __m512i nlo = _mm512_add_epi32(lo, t), nhi = _mm512_sub_epi32(lo, t);
      v0 = _mm512_permutex2var_epi32(nlo, load16(kTail512.join0[layer]), nhi);
      v1 = _mm512_permutex2var_epi32(nlo, load16(kTail512.join1[layer]), nhi);
    }
    store16(a + 32 * g, v0);
    store16(a + 32 * g + 16, v1);
  }
}

PQC_TARGET_AVX512 void invntt_avx512(Poly& p) noexcept {
  std::int32_t* a = p.c;
  __m512i r[16];
#pragma GCC unroll 8
  for (int g = 0; g < 8; ++g) {
    __m512i v0 = load16(a + 32 * g), v1 = load16(a + 32 * g + 16);
#pragma GCC unroll 4
    for (int layer = 3; layer >= 0; --layer) {
      const __m512i lo = _mm512_permutex2var_epi32(v0, load16(kTail512.lo[layer]), v1);
      const __m512i hi = _mm512_permutex2var_epi32(v0, load16(kTail512.hi[layer]), v1);
      const __m512i nlo = _mm512_add_epi32(lo, hi);
      const __m512i nhi =
          mul16(_mm512_sub_epi32(lo, hi), load16(kTail512.inv[g][layer][0]), load16(kTail512.inv[g][layer][1]));
      v0 = _mm512_permutex2var_epi32(nlo, load16(kTail512.join0[layer]), nhi);
      v1 = _mm512_permutex2var_epi32(nlo, load16(kTail512.join1[layer]), nhi);
    }
    r[2 * g] = v0;
    r[2 * g + 1] = v1;
  }
  unsigned m = kN / 16;
#pragma GCC unroll 3
  for (int span = 1; span < 8; span <<= 1) {  // len / 16, up to len 64
#pragma GCC unroll 8
    for (int start = 0; start < 16; start += 2 * span) {
      --m;
#pragma GCC unroll 4
      for (int i = start; i < start + span; ++i) {
        const __m512i x = r[i], y = r[i + span];
        r[i] = _mm512_add_epi32(x, y);
        r[i + span] = mul16_by(_mm512_sub_epi32(x, y), -kZetas[m], 0u - kZetasTwisted[m]);
      }
    }
  }
  constexpr std::uint32_t kFq = static_cast<std::uint32_t>(kInvNMont) * kQinv;
  constexpr std::uint32_t kFzq = static_cast<std::uint32_t>(kInvNZetaMont) * kQinv;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    store16(a + 16 * i, mul16_by(_mm512_add_epi32(r[i], r[i + 8]), kInvNMont, kFq));
    store16(a + 16 * i + kN / 2, mul16_by(_mm512_sub_epi32(r[i], r[i + 8]), kInvNZetaMont, kFzq));
  }
}

PQC_TARGET_AVX512 void pointwise_avx512(Poly& out, const Poly& a, const Poly& b) noexcept {
  const __m512i qinv = _mm512_set1_epi32(static_cast<std::int32_t>(kQinv));
  for (int i = 0; i < kN; i += 16) {
    const __m512i x = load16(a.c + i);
    const __m512i y = load16(b.c + i);
    store16(out.c + i, mul16(x, y, _mm512_mullo_epi32(y, qinv)));
  }
}

PQC_TARGET_AVX512 void dot_avx512(Poly& out, const Poly* a, const Poly* b, std::size_t l) noexcept {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i qinv = _mm512_set1_epi32(static_cast<std::int32_t>(kQinv));
  for (int i = 0; i < kN; i += 16) {
    __m512i even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
    for (std::size_t k = 0; k < l; ++k) {
      const __m512i x = load16(a[k].c + i);
      const __m512i y = load16(b[k].c + i);
      even = _mm512_add_epi64(even, _mm512_mul_epi32(x, y));
      odd = _mm512_add_epi64(odd, _mm512_mul_epi32(_mm512_srli_epi64(x, 32), _mm512_srli_epi64(y, 32)));
    }
    // Montgomery reduction of the 64-bit sums, as reduce64x8.
    const __m512i me = _mm512_mul_epu32(even, qinv);
    const __m512i mo = _mm512_mul_epu32(odd, qinv);
    const __m512i re = _mm512_srli_epi64(_mm512_sub_epi64(even, _mm512_mul_epi32(me, q)), 32);
    const __m512i ro = _mm512_sub_epi64(odd, _mm512_mul_epi32(mo, q));
    store16(out.c + i, _mm512_mask_blend_epi32(0xAAAA, re, ro));
  }
}

#pragma GCC diagnostic pop

namespace {
bool have_avx512() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && pqc::detail::avx512_allowed();
  }();
  return yes;
}
}  // namespace

namespace {
bool have_avx2() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();  // in case the first call comes from a static constructor
    return __builtin_cpu_supports("avx2") != 0 && pqc::detail::simd_allowed();
  }();
  return yes;
}
}  // namespace
#endif

void ntt(Poly& p) noexcept {
#if defined(PQC_MLDSA_AVX2)
  if (have_avx512()) return ntt_avx512(p);
  if (have_avx2()) return ntt_avx2(p);
#endif
  ntt_portable(p);
}

void invntt_tomont(Poly& p) noexcept {
#if defined(PQC_MLDSA_AVX2)
  if (have_avx512()) return invntt_avx512(p);
  if (have_avx2()) return invntt_avx2(p);
#endif
  invntt_portable(p);
}

void pointwise_portable(Poly& out, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) out.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void dot_portable(Poly& out, const Poly* a, const Poly* b, std::size_t l) noexcept {
  std::int64_t acc[kN];
  for (int i = 0; i < kN; ++i) acc[i] = static_cast<std::int64_t>(a[0].c[i]) * b[0].c[i];
  for (std::size_t k = 1; k < l; ++k) {
    for (int i = 0; i < kN; ++i) acc[i] += static_cast<std::int64_t>(a[k].c[i]) * b[k].c[i];
  }
  for (int i = 0; i < kN; ++i) out.c[i] = montgomery_reduce(acc[i]);
}

void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b) noexcept {
#if defined(PQC_MLDSA_AVX2)
  if (have_avx512()) return pointwise_avx512(out, a, b);
  if (have_avx2()) return pointwise_avx2(out, a, b);
#endif
  pointwise_portable(out, a, b);
}

void dot_montgomery(Poly& out, const Poly* a, const Poly* b, std::size_t l) noexcept {
#if defined(PQC_MLDSA_AVX2)
  if (have_avx512()) return dot_avx512(out, a, b, l);
  if (have_avx2()) return dot_avx2(out, a, b, l);
#endif
  dot_portable(out, a, b, l);
}

}  // namespace pqc::mldsa::detail
