// The samplers of FIPS 204 §7.3 and the bit packing of §7.1.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../keccak_x4.h"
#include "internal.h"
#include "pqc/common.h"
#include "pqc/keccak.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace pqc::mldsa::detail {
namespace {

// rej_uniform_portable below, or its AVX2 form, chosen once.
int rej_uniform(std::int32_t* a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = rej_avx2_available() && pqc::detail::simd_allowed();
  if (avx2) return rej_uniform_avx2(a, ctr, buf, len);
#endif
  return rej_uniform_portable(a, ctr, buf, len);
}

constexpr std::size_t kEtaBufBytes = 2 * kShake256Rate;  // the most rej_eta takes at once

// Appends to out[ctr..] the coefficients CoeffFromHalfByte accepts from buf
// (FIPS 204 Algorithm 15), low half-byte first; returns the new count. out
// must have room for ctr + 2 len entries: every candidate is stored and the
// count advances past the accepted ones only, without a branch.
// The bytes come from the secret seed rho'. Which half-bytes are rejected is
// made public: a half-byte is rejected for its own value alone, and the
// accepted ones stay uniform on their range, so the pattern says nothing about
// the coefficients. The coefficient values are formed without a branch.
template <int Eta>
std::size_t rej_eta_fixed(std::int32_t* out, std::size_t ctr, const std::uint8_t* buf, std::size_t len) noexcept {
  std::uint8_t ok[2 * kEtaBufBytes] = {};
  std::int32_t val[2 * kEtaBufBytes];
  len = std::min(len, kEtaBufBytes);
  constexpr std::int32_t bound = Eta == 2 ? 15 : 9;
  for (std::size_t i = 0; i < 2 * len; ++i) {
    const std::int32_t b = (buf[i / 2] >> (4 * (i & 1))) & 15;
    ok[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(b - bound) >> 31);  // 1 when b < bound
    // eta = 2: 2 - (b mod 5), with b mod 5 = b - 5 floor(205 b / 1024) for b < 15.
    val[i] = Eta == 2 ? 2 - (b - 5 * ((205 * b) >> 10)) : 4 - b;
  }
  ct_declassify(ok, 2 * len);  // the rejection pattern, see above
  for (std::size_t i = 0; i < 2 * len; ++i) {
    out[ctr] = val[i];
    ctr += ok[i];
  }
  wipe(val, 2 * len * sizeof val[0]);  // only these entries were written
  return ctr;
}

// rej_eta_portable below, or its AVX2 form, chosen once.
std::size_t rej_eta(std::int32_t* out, std::size_t ctr, const std::uint8_t* buf, std::size_t len, int eta) noexcept {
  len = std::min(len, kEtaBufBytes);
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = rej_avx2_available() && pqc::detail::simd_allowed();
  if (avx2) return rej_eta_avx2(out, ctr, buf, len, eta);
#endif
  return rej_eta_portable(out, ctr, buf, len, eta);
}

}  // namespace

std::size_t rej_eta_portable(std::int32_t* out, std::size_t ctr, const std::uint8_t* buf, std::size_t len,
                             int eta) noexcept {
  return eta == 2 ? rej_eta_fixed<2>(out, ctr, buf, len) : rej_eta_fixed<4>(out, ctr, buf, len);
}

int rej_uniform_portable(std::int32_t* a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept {
  for (std::size_t pos = 0; ctr < kN && pos + 3 <= len; pos += 3) {
    const std::int32_t t = static_cast<std::int32_t>(buf[pos]) | static_cast<std::int32_t>(buf[pos + 1]) << 8 |
                           static_cast<std::int32_t>(buf[pos + 2] & 0x7F) << 16;
    a[ctr] = t;  // ctr < kN here; kept only when below q, without a branch
    ctr += static_cast<int>(t < kQ);
  }
  return ctr;
}

namespace {
// The seeds rho || IntegerToBytes(nonce, 2) of W polynomials (FIPS 204
// Algorithms 33 and 34: ExpandS and ExpandMask), wiped when done.
template <std::size_t W>
struct Seeds66 {
  std::uint8_t b[W][66];
  const std::uint8_t* in[W];
  Seeds66(std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[W]) noexcept {
    for (std::size_t j = 0; j < W; ++j) {
      std::memcpy(b[j], rho.data(), 64);
      b[j][64] = static_cast<std::uint8_t>(nonce[j]);
      b[j][65] = static_cast<std::uint8_t>(nonce[j] >> 8);
      in[j] = b[j];
    }
  }
  ~Seeds66() { wipe(b, sizeof b); }
  Seeds66(const Seeds66&) = delete;
  Seeds66& operator=(const Seeds66&) = delete;
};
}  // namespace

void rej_ntt_poly(Poly& a, std::span<const std::uint8_t, 32> rho, std::uint8_t s, std::uint8_t r) noexcept {
  std::uint8_t seed[34];
  std::memcpy(seed, rho.data(), 32);
  seed[32] = s;
  seed[33] = r;
  Shake128 g;
  g.absorb(seed);
  // Five blocks give 280 candidates; fewer than 256 of them are accepted with
  // probability below 2^-100.
  std::uint8_t buf[5 * kShake128Rate];
  g.squeeze_blocks(buf);
  int ctr = rej_uniform(a.c, 0, buf, sizeof buf);
  while (ctr < kN) {
    g.squeeze_blocks(std::span(buf, kShake128Rate));
    ctr = rej_uniform(a.c, ctr, buf, kShake128Rate);
  }
}

void rej_bounded_poly(Poly& a, std::span<const std::uint8_t, 64> rho, std::uint16_t nonce, int eta) noexcept {
  const Seeds66<1> seed(rho, &nonce);
  Shake256 h;
  h.absorb(seed.b[0]);
  // Expected need: 256 / (9/16) = 455 half-bytes for eta = 4, 273 for eta = 2.
  std::uint8_t buf[kEtaBufBytes];
  std::int32_t out[kN + 2 * kEtaBufBytes];
  const std::size_t first = eta == 2 ? kShake256Rate : 2 * kShake256Rate;
  h.squeeze_blocks(std::span(buf, first));
  std::size_t ctr = rej_eta(out, 0, buf, first, eta);
  while (ctr < std::size_t{kN}) {
    h.squeeze_blocks(std::span(buf, kShake256Rate));
    ctr = rej_eta(out, ctr, buf, kShake256Rate, eta);
  }
  std::memcpy(a.c, out, sizeof a.c);
  wipe(out, sizeof out);
  wipe(buf, sizeof buf);
}

void expand_mask_poly(Poly& y, std::span<const std::uint8_t, 64> rho, std::uint16_t nonce) noexcept {
  const Seeds66<1> seed(rho, &nonce);
  Shake256 h;
  h.absorb(seed.b[0]);
  std::uint8_t buf[5 * kShake256Rate];  // 680 >= 640
  h.squeeze_blocks(buf);
  unpack_offset(y, buf, 20, kGamma1);
  wipe(buf, sizeof buf);
}

// The four-way forms: the same values as four single calls, with the four
// sponges advanced together by the four-way permutation. A sponge that has
// enough is squeezed on (and its output dropped) while another still needs
// blocks; how many blocks are squeezed depends only on what the single
// forms reveal too.

namespace {
template <std::size_t W>
void rej_ntt_poly_wide(Poly* const a[W], std::span<const std::uint8_t, 32> rho, const std::uint8_t s[W],
                       const std::uint8_t r[W], pqc::detail::KeccakRider* rider) noexcept {
  std::uint8_t seed[W][34];
  const std::uint8_t* in[W];
  for (std::size_t j = 0; j < W; ++j) {
    std::memcpy(seed[j], rho.data(), 32);
    seed[j][32] = s[j];
    seed[j][33] = r[j];
    in[j] = seed[j];
  }
  pqc::detail::KeccakWide<W> g(kShake128Rate, 0x1F, in, 34);
  if (rider != nullptr) g.carry(*rider, W - 1);
  std::uint8_t buf[W][5 * kShake128Rate];
  std::uint8_t* out[W];
  for (std::size_t j = 0; j < W; ++j) out[j] = buf[j];
  g.squeeze_blocks(out, 5);
  int ctr[W];
  for (std::size_t j = 0; j < W; ++j) ctr[j] = a[j] != nullptr ? rej_uniform(a[j]->c, 0, buf[j], sizeof buf[j]) : kN;
  while (*std::min_element(ctr, ctr + W) < kN) {
    g.squeeze_blocks(out, 1);
    for (std::size_t j = 0; j < W; ++j) {
      if (a[j] != nullptr) ctr[j] = rej_uniform(a[j]->c, ctr[j], buf[j], kShake128Rate);
    }
  }
}
}  // namespace

void rej_ntt_poly_x4(Poly* const a[4], std::span<const std::uint8_t, 32> rho, const std::uint8_t s[4],
                     const std::uint8_t r[4], pqc::detail::KeccakRider* rider) noexcept {
  rej_ntt_poly_wide<4>(a, rho, s, r, rider);
}

void rej_ntt_poly_x8(Poly* const a[8], std::span<const std::uint8_t, 32> rho, const std::uint8_t s[8],
                     const std::uint8_t r[8], pqc::detail::KeccakRider* rider) noexcept {
  rej_ntt_poly_wide<8>(a, rho, s, r, rider);
}

namespace {
template <std::size_t W>
void rej_bounded_poly_wide(Poly* const a[W], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[W],
                           int eta) noexcept {
  const Seeds66<W> seeds(rho, nonce);
  pqc::detail::KeccakWide<W> h(kShake256Rate, 0x1F, seeds.in, 66);
  std::uint8_t buf[W][kEtaBufBytes];
  std::uint8_t* bufs[W];
  for (std::size_t j = 0; j < W; ++j) bufs[j] = buf[j];
  std::int32_t out[W][kN + 2 * kEtaBufBytes];
  const std::size_t first = eta == 2 ? kShake256Rate : 2 * kShake256Rate;
  h.squeeze_blocks(bufs, first / kShake256Rate);
  std::size_t ctr[W];
  for (std::size_t j = 0; j < W; ++j) ctr[j] = a[j] != nullptr ? rej_eta(out[j], 0, buf[j], first, eta) : std::size_t{kN};
  while (*std::min_element(ctr, ctr + W) < std::size_t{kN}) {
    h.squeeze_blocks(bufs, 1);
    for (std::size_t j = 0; j < W; ++j) {
      // A finished polynomial takes no more: its buffer has no room past kN + 2 blocks.
      if (ctr[j] < std::size_t{kN}) ctr[j] = rej_eta(out[j], ctr[j], buf[j], kShake256Rate, eta);
    }
  }
  for (std::size_t j = 0; j < W; ++j) {
    if (a[j] != nullptr) std::memcpy(a[j]->c, out[j], sizeof a[j]->c);
  }
  wipe(out, sizeof out);
  wipe(buf, sizeof buf);
}

template <std::size_t W>
void expand_mask_poly_wide(Poly* const y[W], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[W],
                           pqc::detail::KeccakRider* rider) noexcept {
  const Seeds66<W> seeds(rho, nonce);
  pqc::detail::KeccakWide<W> h(kShake256Rate, 0x1F, seeds.in, 66);
  if (rider != nullptr) h.carry(*rider, W - 1);
  std::uint8_t buf[W][5 * kShake256Rate];  // 680 >= 640
  std::uint8_t* bufs[W];
  for (std::size_t j = 0; j < W; ++j) bufs[j] = buf[j];
  h.squeeze_blocks(bufs, 5);
  for (std::size_t j = 0; j < W; ++j) {
    if (y[j] != nullptr) unpack_z(*y[j], buf[j]);
  }
  wipe(buf, sizeof buf);
}
}  // namespace

void rej_bounded_poly_x4(Poly* const a[4], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[4],
                         int eta) noexcept {
  rej_bounded_poly_wide<4>(a, rho, nonce, eta);
}

void rej_bounded_poly_x8(Poly* const a[8], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[8],
                         int eta) noexcept {
  rej_bounded_poly_wide<8>(a, rho, nonce, eta);
}

void expand_mask_poly_x4(Poly* const y[4], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[4],
                         pqc::detail::KeccakRider* rider) noexcept {
  expand_mask_poly_wide<4>(y, rho, nonce, rider);
}

void expand_mask_poly_x8(Poly* const y[8], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[8],
                         pqc::detail::KeccakRider* rider) noexcept {
  expand_mask_poly_wide<8>(y, rho, nonce, rider);
}

namespace {

// The draws of SampleInBall (FIPS 204 Algorithm 29): for step t, at
// position i = 256 - tau + t, the position j[t] <= i and the sign bit t of
// `signs` (1 for -1).
struct BallDraws {
  std::uint8_t j[64];
  std::uint64_t signs;
};

void ball_draws(BallDraws& d, std::span<const std::uint8_t> seed, int tau) noexcept {
  Shake256 h;
  h.absorb(seed);
  std::uint8_t buf[kShake256Rate];
  h.squeeze_blocks(buf);
  d.signs = 0;
  for (int i = 0; i < 8; ++i) d.signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  std::size_t pos = 8;
  for (int i = kN - tau; i < kN; ++i) {
    std::int32_t j;
    for (;;) {
      if (pos == sizeof buf) {
        h.squeeze_blocks(buf);
        pos = 0;
      }
      j = buf[pos++];
      // A byte above i is rejected for its own value alone; the accepted j
      // stays uniform on [0, i], so the rejection may be seen.
      auto reject = static_cast<std::uint8_t>(static_cast<std::uint32_t>(i - j) >> 31);
      ct_declassify(&reject, 1);
      if (reject == 0) break;
    }
    d.j[i - (kN - tau)] = static_cast<std::uint8_t>(j);
  }
  wipe(buf, sizeof buf);
}

// c_i <- c_j; c_j <- s for a secret j <= i (SampleInBall lines 5-7): every
// position up to i is visited and the one equal to j picked by a mask.
void ball_swap(Poly& c, std::int32_t i, std::int32_t j, std::int32_t s) noexcept {
  std::int32_t v = 0;
  for (std::int32_t p = 0; p < i; ++p) {
    const std::int32_t m = ((p ^ j) - 1) >> 31;  // -1 when p == j
    v |= c.c[p] & m;
    c.c[p] = (c.c[p] & ~m) | (s & m);
  }
  c.c[i] = v | (s & (((i ^ j) - 1) >> 31));
}

}  // namespace

void sample_in_ball_portable(Poly& c, std::span<const std::uint8_t> seed, int tau) noexcept {
  BallDraws d;
  ball_draws(d, seed, tau);
  std::memset(c.c, 0, sizeof c.c);
  for (int t = 0; t < tau; ++t) {
    const std::int32_t s = 1 - 2 * static_cast<std::int32_t>((d.signs >> t) & 1);
    ball_swap(c, kN - tau + t, d.j[t], s);
  }
  wipe(&d, sizeof d);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same steps on c held as 256 signed bytes: one step compares all 256
// positions with j in eight registers. The old c_j is gathered by masks
// (only position j survives the and) and written to the public position i.
[[gnu::target("avx2")]] void sample_in_ball_avx2(Poly& c, std::span<const std::uint8_t> seed, int tau) noexcept {
  BallDraws d;
  ball_draws(d, seed, tau);
  alignas(32) std::int8_t b[kN] = {};
  alignas(32) static constexpr auto kIndex = [] {
    std::array<std::uint8_t, kN> x{};
    for (int p = 0; p < kN; ++p) x[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(p);
    return x;
  }();
  for (int t = 0; t < tau; ++t) {
    const int i = kN - tau + t;
    const auto s = static_cast<std::int8_t>(1 - 2 * static_cast<int>((d.signs >> t) & 1));
    const __m256i jv = _mm256_set1_epi8(static_cast<char>(d.j[t]));
    const __m256i sv = _mm256_set1_epi8(s);
    __m256i v = _mm256_setzero_si256();
    for (int k = 0; k < kN / 32; ++k) {
      auto* bk = reinterpret_cast<__m256i*>(b + 32 * k);
      const __m256i x = _mm256_load_si256(bk);
      const __m256i m = _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kIndex.data() + 32 * k)), jv);
      v = _mm256_or_si256(v, _mm256_and_si256(x, m));
      _mm256_store_si256(bk, _mm256_blendv_epi8(x, sv, m));
    }
    // The one byte left in v, gathered into the low byte.
    v = _mm256_or_si256(v, _mm256_permute2x128_si256(v, v, 1));
    __m128i w = _mm256_castsi256_si128(v);
    w = _mm_or_si128(w, _mm_srli_si128(w, 8));
    w = _mm_or_si128(w, _mm_srli_si128(w, 4));
    w = _mm_or_si128(w, _mm_srli_si128(w, 2));
    w = _mm_or_si128(w, _mm_srli_si128(w, 1));
    // c_i was 0 before this step; when j = i it is s (already written above).
    b[i] = static_cast<std::int8_t>(b[i] | static_cast<std::int8_t>(_mm_cvtsi128_si32(w)));
  }
  for (int k = 0; k < kN / 8; ++k) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8 * k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.c + 8 * k), _mm256_cvtepi8_epi32(x));
  }
  wipe(b, sizeof b);
  wipe(&d, sizeof d);
}
#endif

void sample_in_ball(Poly& c, std::span<const std::uint8_t> seed, int tau) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && pqc::detail::simd_allowed();
  }();
  if (avx2) return sample_in_ball_avx2(c, seed, tau);
#endif
  sample_in_ball_portable(c, seed, tau);
}

namespace {

// Writes f(a[i]) for each coefficient in Bits bits, least significant
// first, in groups of 8 coefficients = Bits bytes. Bits is a constant so
// that each group unrolls into straight shifts.
template <int Bits, class F>
void pack_with(std::uint8_t* out, const Poly& a, F f) noexcept {
  for (int g = 0; g < kN / 8; ++g) {
    std::uint64_t acc = 0;
    int n = 0;
    std::uint8_t* o = out + Bits * g;
    for (int j = 0; j < 8; ++j) {
      acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(f(a.c[8 * g + j]))) << n;
      n += Bits;
      while (n >= 8) {
        *o++ = static_cast<std::uint8_t>(acc);
        acc >>= 8;
        n -= 8;
      }
    }
  }
}

// Reads 256 values of Bits bits and stores f(x) for each.
template <int Bits, class F>
void unpack_with(Poly& a, const std::uint8_t* in, F f) noexcept {
  constexpr std::uint64_t mask = (std::uint64_t{1} << Bits) - 1;
  for (int g = 0; g < kN / 8; ++g) {
    std::uint64_t acc = 0;
    int n = 0;
    const std::uint8_t* i = in + Bits * g;
    for (int j = 0; j < 8; ++j) {
      while (n < Bits) {
        acc |= static_cast<std::uint64_t>(*i++) << n;
        n += 8;
      }
      a.c[8 * g + j] = f(static_cast<std::int32_t>(acc & mask));
      acc >>= Bits;
      n -= Bits;
    }
  }
}

// Calls fn with the width as a constant: the widths FIPS 204 uses for
// ML-DSA-65 and -87 (eta 2 and 4, w1, t1, t0, z).
template <class Fn>
void with_width(int bits, Fn&& fn) noexcept {
  switch (bits) {
    case 3: return fn(std::integral_constant<int, 3>{});
    case 4: return fn(std::integral_constant<int, 4>{});
    case 10: return fn(std::integral_constant<int, 10>{});
    case 13: return fn(std::integral_constant<int, 13>{});
    case 20: return fn(std::integral_constant<int, 20>{});
    default: break;
  }
  __builtin_trap();  // a width no caller passes
}

}  // namespace

void pack_plain(std::uint8_t* out, const Poly& a, int bits) noexcept {
  with_width(bits, [&](auto w) { pack_with<decltype(w)::value>(out, a, [](std::int32_t v) { return v; }); });
}

void pack_offset(std::uint8_t* out, const Poly& a, int bits, std::int32_t b) noexcept {
  with_width(bits, [&](auto w) { pack_with<decltype(w)::value>(out, a, [b](std::int32_t v) { return b - v; }); });
}

void unpack_plain(Poly& a, const std::uint8_t* in, int bits) noexcept {
  with_width(bits, [&](auto w) { unpack_with<decltype(w)::value>(a, in, [](std::int32_t x) { return x; }); });
}

void unpack_offset(Poly& a, const std::uint8_t* in, int bits, std::int32_t b) noexcept {
  with_width(bits, [&](auto w) { unpack_with<decltype(w)::value>(a, in, [b](std::int32_t x) { return b - x; }); });
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight coefficients (20 bytes) a step: bytes 0..9 of the group in the low
// half of a register and 10..19 in the high half, each half spread into
// four lanes of three bytes, shifted by 0 or 4 bits and masked. The last
// group is left to the portable code, so that no load reads past the 640
// bytes.
[[gnu::target("avx2")]] void unpack_z_avx2(Poly& a, const std::uint8_t* in) noexcept {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                                          0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i low20 = _mm256_set1_epi32((1 << 20) - 1);
  const __m256i g1 = _mm256_set1_epi32(kGamma1);
  for (int g = 0; g < kN / 8 - 1; ++g) {
    const std::uint8_t* p = in + 20 * g;
    const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 10), reinterpret_cast<const __m128i*>(p));
    const __m256i x = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, spread), shifts), low20);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.c + 8 * g), _mm256_sub_epi32(g1, x));
  }
  const std::uint8_t* p = in + 20 * (kN / 8 - 1);
  for (int k = 0; k < 8; ++k) {
    const std::uint8_t* q = p + (5 * k) / 2;
    const std::uint32_t w = static_cast<std::uint32_t>(q[0]) | static_cast<std::uint32_t>(q[1]) << 8 |
                            static_cast<std::uint32_t>(q[2]) << 16;
    a.c[kN - 8 + k] = kGamma1 - static_cast<std::int32_t>((w >> (4 * (k & 1))) & 0xFFFFF);
  }
}
#endif

void unpack_z(Poly& a, const std::uint8_t* in) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && pqc::detail::simd_allowed();
  }();
  if (avx2) return unpack_z_avx2(a, in);
#endif
  unpack_offset(a, in, 20, kGamma1);
}

}  // namespace pqc::mldsa::detail
