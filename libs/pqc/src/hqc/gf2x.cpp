// Multiplication in F2[X]/(X^n - 1) for HQC-5: a Karatsuba recursion over
// 64-bit words whose leaves use a 64x64 carry-less product, either the
// PCLMULQDQ instruction (chosen at run time) or a portable constant-time
// integer-multiplication form. No branch or memory index depends on the
// operands; the recursion shape depends on the (public) length only.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hqc_internal.h"
#include "../keccak_x4.h"
#include "pqc/common.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OVRA_HQC_HAVE_X86 1
#endif

namespace pqc::hqc::detail {
namespace {

__extension__ typedef unsigned __int128 u128;

// 64x64 -> 128 carry-less product with integer multiplications. The operands
// are split into five interleaved parts (one bit in five), so that every
// column of an integer product of two parts sums at most 13 bits and its
// carries never reach the next bit of the same residue class; the wanted
// parity bits are then picked out with masks (the "holes" technique of
// Pornin's BearSSL, widened to five classes for 64-bit words).
constexpr std::uint64_t kM0 = 0x1084210842108421ULL;
constexpr std::uint64_t kM1 = kM0 << 1;
constexpr std::uint64_t kM2 = kM0 << 2;
constexpr std::uint64_t kM3 = kM0 << 3;
constexpr std::uint64_t kM4 = kM0 << 4;
static_assert((kM0 | kM1 | kM2 | kM3 | kM4) == ~std::uint64_t{0});
static_assert((kM0 & kM1) == 0 && (kM1 & kM2) == 0 && (kM2 & kM3) == 0 && (kM3 & kM4) == 0 &&
              (kM4 & kM0) == 0);

inline void clmul64_portable(std::uint64_t a, std::uint64_t b, std::uint64_t& lo,
                             std::uint64_t& hi) noexcept {
  const std::uint64_t m[5] = {kM0, kM1, kM2, kM3, kM4};
  std::uint64_t x[5], y[5];
  for (int i = 0; i < 5; ++i) {
    x[i] = a & m[i];
    y[i] = b & m[i];
  }
  u128 z[5];
  for (int r = 0; r < 5; ++r) {
    u128 acc = 0;
    for (int i = 0; i < 5; ++i) {
      const int j = (r - i + 5) % 5;
      acc ^= static_cast<u128>(x[i]) * y[j];
    }
    z[r] = acc;
  }
  std::uint64_t l = 0, h = 0;
  for (int r = 0; r < 5; ++r) {
    // Bit p of the 128-bit product belongs to class p mod 5; for the high
    // word p = 64 + q, so its class is (q + 4) mod 5.
    l |= static_cast<std::uint64_t>(z[r]) & m[r];
    h |= static_cast<std::uint64_t>(z[r] >> 64) & m[(r + 1) % 5];
  }
  lo = l;
  hi = h;
}

// 2x2 and 4x4 word products by Karatsuba over clmul64_portable (three and
// nine 64x64 products).
inline void mul2x2_portable(std::uint64_t r[4], std::uint64_t a0, std::uint64_t a1, std::uint64_t b0,
                            std::uint64_t b1) noexcept {
  std::uint64_t l0, l1, h0, h1, m0, m1;
  clmul64_portable(a0, b0, l0, l1);
  clmul64_portable(a1, b1, h0, h1);
  clmul64_portable(a0 ^ a1, b0 ^ b1, m0, m1);
  m0 ^= l0 ^ h0;
  m1 ^= l1 ^ h1;
  r[0] = l0;
  r[1] = l1 ^ m0;
  r[2] = h0 ^ m1;
  r[3] = h1;
}

inline void mul4x4_portable(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) noexcept {
  std::uint64_t lo[4], hi[4], mid[4];
  mul2x2_portable(lo, a[0], a[1], b[0], b[1]);
  mul2x2_portable(hi, a[2], a[3], b[2], b[3]);
  mul2x2_portable(mid, a[0] ^ a[2], a[1] ^ a[3], b[0] ^ b[2], b[1] ^ b[3]);
  for (std::size_t i = 0; i < 4; ++i) mid[i] ^= lo[i] ^ hi[i];
  r[0] = lo[0];
  r[1] = lo[1];
  r[2] = lo[2] ^ mid[0];
  r[3] = lo[3] ^ mid[1];
  r[4] = hi[0] ^ mid[2];
  r[5] = hi[1] ^ mid[3];
  r[6] = hi[2];
  r[7] = hi[3];
}

// r[0 .. 2n) = a * b for n <= 4 (shorter operands are zero-padded).
void base_portable(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b, std::size_t n) noexcept {
  if (n == 4) {
    mul4x4_portable(r, a, b);
    return;
  }
  std::uint64_t pa[4] = {}, pb[4] = {}, pr[8];
  for (std::size_t i = 0; i < n; ++i) {
    pa[i] = a[i];
    pb[i] = b[i];
  }
  mul4x4_portable(pr, pa, pb);
  for (std::size_t i = 0; i < 2 * n; ++i) r[i] = pr[i];
}

#if defined(OVRA_HQC_HAVE_X86)
#define OVRA_HQC_CLMUL __attribute__((target("pclmul,sse4.1")))

// 2x2-word product by Karatsuba (three PCLMULQDQ); result words 0-1 in lo,
// 2-3 in hi.
OVRA_HQC_CLMUL inline void mul2x2_clmul(__m128i a, __m128i b, __m128i& lo, __m128i& hi) noexcept {
  const __m128i p0 = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i p2 = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i as = _mm_xor_si128(a, _mm_srli_si128(a, 8));
  const __m128i bs = _mm_xor_si128(b, _mm_srli_si128(b, 8));
  const __m128i p1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(as, bs, 0x00), p0), p2);
  lo = _mm_xor_si128(p0, _mm_slli_si128(p1, 8));
  hi = _mm_xor_si128(p2, _mm_srli_si128(p1, 8));
}

// 4x4-word product: Karatsuba over three 2x2 products, all in registers.
OVRA_HQC_CLMUL inline void mul4x4_clmul(std::uint64_t* r, const std::uint64_t* a,
                                        const std::uint64_t* b) noexcept {
  const __m128i a01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i a23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2));
  const __m128i b01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i b23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2));
  __m128i l0, l1, h0, h1, m0, m1;
  mul2x2_clmul(a01, b01, l0, l1);
  mul2x2_clmul(a23, b23, h0, h1);
  mul2x2_clmul(_mm_xor_si128(a01, a23), _mm_xor_si128(b01, b23), m0, m1);
  m0 = _mm_xor_si128(m0, _mm_xor_si128(l0, h0));
  m1 = _mm_xor_si128(m1, _mm_xor_si128(l1, h1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r), l0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 2), _mm_xor_si128(l1, m0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 4), _mm_xor_si128(h0, m1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 6), h1);
}

// 8x8-word product: one Karatsuba step over three 4x4 products.
OVRA_HQC_CLMUL inline void mul8x8_clmul(std::uint64_t* r, const std::uint64_t* a,
                                        const std::uint64_t* b) noexcept {
  std::uint64_t lo[8], hi[8], mid[8], as[4], bs[4];
  for (std::size_t i = 0; i < 4; ++i) {
    as[i] = a[i] ^ a[4 + i];
    bs[i] = b[i] ^ b[4 + i];
  }
  mul4x4_clmul(lo, a, b);
  mul4x4_clmul(hi, a + 4, b + 4);
  mul4x4_clmul(mid, as, bs);
  for (std::size_t i = 0; i < 8; ++i) mid[i] ^= lo[i] ^ hi[i];
  for (std::size_t i = 0; i < 4; ++i) {
    r[i] = lo[i];
    r[4 + i] = lo[4 + i] ^ mid[i];
    r[8 + i] = hi[i] ^ mid[4 + i];
    r[12 + i] = hi[4 + i];
  }
}

// r[0 .. 2n) = a * b for n <= 8 (shorter operands are zero-padded).
OVRA_HQC_CLMUL void base_clmul(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                               std::size_t n) noexcept {
  if (n == 8) {
    mul8x8_clmul(r, a, b);
    return;
  }
  std::uint64_t pa[8] = {}, pb[8] = {}, pr[16];
  for (std::size_t i = 0; i < n; ++i) {
    pa[i] = a[i];
    pb[i] = b[i];
  }
  mul8x8_clmul(pr, pa, pb);
  for (std::size_t i = 0; i < 2 * n; ++i) r[i] = pr[i];
}

bool cpu_has_clmul() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") && pqc::detail::simd_allowed();
}
#endif

using BaseFn = void (*)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*, std::size_t) noexcept;

// r[0 .. 2n) = a * b. scratch must hold scratch_words(n) words.
void karatsuba(std::uint64_t* __restrict r, const std::uint64_t* __restrict a,
               const std::uint64_t* __restrict b, std::size_t n, std::uint64_t* __restrict scratch,
               BaseFn base, std::size_t threshold) noexcept {
  if (n <= threshold) {
    base(r, a, b, n);
    return;
  }
  const std::size_t h = (n + 1) / 2;  // low half length
  const std::size_t l = n - h;        // high half length, h - 1 <= l <= h
  std::uint64_t* as = scratch;
  std::uint64_t* bs = scratch + h;
  std::uint64_t* mid = scratch + 2 * h;
  std::uint64_t* next = scratch + 4 * h;
  for (std::size_t i = 0; i < l; ++i) {
    as[i] = a[i] ^ a[h + i];
    bs[i] = b[i] ^ b[h + i];
  }
  for (std::size_t i = l; i < h; ++i) {
    as[i] = a[i];
    bs[i] = b[i];
  }
  karatsuba(mid, as, bs, h, next, base, threshold);        // M = (a0 + a1)(b0 + b1)
  karatsuba(r, a, b, h, next, base, threshold);            // L = a0 b0 in r[0, 2h)
  karatsuba(r + 2 * h, a + h, b + h, l, next, base, threshold);  // H = a1 b1 in r[2h, 2n)

  // With L = L0 + x^h L1, H = H0 + x^h H1 and T = L1 + H0 (blocks of h
  // words; H1 has 2l - h words): the product is
  // L0 + x^h (T + L0 + M0) + x^2h (T + H1 + M1) + x^3h H1.
  const std::size_t h1 = 2 * l - h;
  std::uint64_t* r1 = r + h;
  std::uint64_t* r2 = r + 2 * h;
  for (std::size_t i = 0; i < h; ++i) {
    const std::uint64_t t = r1[i] ^ r2[i];
    const std::uint64_t hi1 = i < h1 ? r2[h + i] : 0;
    r1[i] = t ^ r[i] ^ mid[i];
    r2[i] = t ^ hi1 ^ mid[h + i];
  }
}

constexpr std::size_t scratch_words(std::size_t n) {
  std::size_t total = 0;
  while (n > 1) {
    const std::size_t h = (n + 1) / 2;
    total += 4 * h;
    n = h;
  }
  return total + 4;
}

std::atomic<bool> g_force_portable{false};

}  // namespace

void force_portable(bool on) noexcept { g_force_portable.store(on, std::memory_order_relaxed); }

bool portable_forced() noexcept { return g_force_portable.load(std::memory_order_relaxed); }

bool using_clmul() noexcept {
#if defined(OVRA_HQC_HAVE_X86)
  static const bool has = cpu_has_clmul();
  return has && !g_force_portable.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void vect_mul(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b) noexcept {
  std::uint64_t prod[2 * kWords];
  std::uint64_t scratch[scratch_words(kWords)];
  BaseFn base = base_portable;
  std::size_t threshold = 4;
#if defined(OVRA_HQC_HAVE_X86)
  if (using_clmul()) {
    base = base_clmul;
    threshold = 8;
  }
#endif
  karatsuba(prod, a, b, kWords, scratch, base, threshold);

  // Reduction modulo X^n - 1: bit n + j of the product folds onto bit j.
  constexpr unsigned kShift = kN % 64;       // 37
  constexpr std::size_t kOff = kN / 64;      // 900
  for (std::size_t i = 0; i < kWords; ++i) {
    const std::uint64_t hi_part = (prod[kOff + i] >> kShift) | (prod[kOff + i + 1] << (64 - kShift));
    out[i] = prod[i] ^ hi_part;
  }
  out[kWords - 1] &= kLastWordMask;
  wipe(prod, sizeof prod);
  wipe(scratch, sizeof scratch);
}

}  // namespace pqc::hqc::detail
