// Keccak-f[1600] (FIPS 202, Algorithm 7, 24 rounds) on four independent
// states at once. The permutation of keccak_round.h, on four-wide vectors of
// 64-bit lanes, is compiled for AVX-512VL (vector rotates, three-input
// logic) and generic (pairs of SSE2 operations); AVX2 gets a form of its
// own (below).
// The CPU picks one at first use.
#include "keccak_x4.h"

#include "keccak_round.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "pqc/common.h"
#include "pqc/keccak.h"

namespace pqc::detail {
namespace {

using V4 = std::uint64_t __attribute__((vector_size(32)));
using V8 = std::uint64_t __attribute__((vector_size(64)));

constexpr const std::uint64_t* kRc = kKeccakRoundConstants;

#if defined(__x86_64__) && defined(__GNUC__)
// AVX2 has neither a vector rotate nor three-input logic, and there the
// round is bound by the count of vector operations, not by registers or
// memory: every rotation is two shifts and an or, except those by 8 and 56
// bits (one byte shuffle) and by 1 (an add for the left shift, which more
// ports can run than shifts). The round is computed one output plane (the
// five lanes of one y) at a time: pi sends exactly five input lanes to each
// plane, so chi has its five inputs in registers together, and the column
// parities of the next theta are gathered as each plane is written rather
// than read back. The state goes back and forth between the caller's array
// and a local one, two rounds a loop.
//
// AddressSanitizer leaves this form alone (no_sanitize_address, on the
// permutation and every helper inlined into it, as g++ requires of them
// together). It touches only the caller's state, whose size its type
// fixes, and its own arrays, at indices fixed when it is compiled, so a
// check could never fire; but those arrays live in memory, and checking
// each of their loads and stores made the sanitized build's permutation
// several times slower, which every test paid on every signature.
using M256 = __m256i;

#define KECCAK_X4_AVX2 [[gnu::target("avx2"), gnu::always_inline, gnu::no_sanitize_address]] inline

template <int N>
KECCAK_X4_AVX2 M256 rol_avx2(M256 x) noexcept {
  if constexpr (N == 0) {
    return x;
  } else if constexpr (N == 8) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                                   7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  } else if constexpr (N == 56) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                                   1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  } else if constexpr (N == 1) {
    return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63));
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
  }
}

// Lane l of the four states (four consecutive words; any alignment).
KECCAK_X4_AVX2 M256 lane_avx2(const std::uint64_t* st, int l) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const M256*>(st + 4 * l));
}

// theta's column term added to lane l, then rho's rotation.
template <int N>
KECCAK_X4_AVX2 M256 rho_avx2(const std::uint64_t* st, int l, M256 d) noexcept {
  return rol_avx2<N>(_mm256_xor_si256(lane_avx2(st, l), d));
}

// The five lanes of output plane y before chi: input lane x + 5y' goes to
// plane (2x + 3y') mod 5, position y', with theta's column term added and
// rotated by its rho offset.
template <int Y>
KECCAK_X4_AVX2 void rho_plane_avx2(const std::uint64_t* in, const M256 (&d)[5], M256 (&b)[5]) noexcept {
  if constexpr (Y == 0) {
    b[0] = rho_avx2<0>(in, 0, d[0]);
    b[1] = rho_avx2<44>(in, 6, d[1]);
    b[2] = rho_avx2<43>(in, 12, d[2]);
    b[3] = rho_avx2<21>(in, 18, d[3]);
    b[4] = rho_avx2<14>(in, 24, d[4]);
  } else if constexpr (Y == 1) {
    b[0] = rho_avx2<28>(in, 3, d[3]);
    b[1] = rho_avx2<20>(in, 9, d[4]);
    b[2] = rho_avx2<3>(in, 10, d[0]);
    b[3] = rho_avx2<45>(in, 16, d[1]);
    b[4] = rho_avx2<61>(in, 22, d[2]);
  } else if constexpr (Y == 2) {
    b[0] = rho_avx2<1>(in, 1, d[1]);
    b[1] = rho_avx2<6>(in, 7, d[2]);
    b[2] = rho_avx2<25>(in, 13, d[3]);
    b[3] = rho_avx2<8>(in, 19, d[4]);
    b[4] = rho_avx2<18>(in, 20, d[0]);
  } else if constexpr (Y == 3) {
    b[0] = rho_avx2<27>(in, 4, d[4]);
    b[1] = rho_avx2<36>(in, 5, d[0]);
    b[2] = rho_avx2<10>(in, 11, d[1]);
    b[3] = rho_avx2<15>(in, 17, d[2]);
    b[4] = rho_avx2<56>(in, 23, d[3]);
  } else {
    static_assert(Y == 4);
    b[0] = rho_avx2<62>(in, 2, d[2]);
    b[1] = rho_avx2<55>(in, 8, d[3]);
    b[2] = rho_avx2<39>(in, 14, d[4]);
    b[3] = rho_avx2<41>(in, 15, d[0]);
    b[4] = rho_avx2<2>(in, 21, d[1]);
  }
}

// chi on plane y (with iota on plane 0), written to lanes 5y .. 5y+4 and
// added to the column parities c; the first plane starts them.
template <int Y>
KECCAK_X4_AVX2 void chi_plane_avx2(std::uint64_t* out, const M256 (&b)[5], M256 (&c)[5], std::uint64_t rc) noexcept {
  for (int x = 0; x < 5; ++x) {
    M256 e = _mm256_xor_si256(b[x], _mm256_andnot_si256(b[(x + 1) % 5], b[(x + 2) % 5]));
    if (Y == 0 && x == 0) e = _mm256_xor_si256(e, _mm256_set1_epi64x(static_cast<long long>(rc)));
    _mm256_storeu_si256(reinterpret_cast<M256*>(out + 4 * (5 * Y + x)), e);
    c[x] = Y == 0 ? e : _mm256_xor_si256(c[x], e);
  }
}

// One round from `in` to `out`; c holds the column parities of `in` on
// entry and of `out` on return. Each plane's rho is issued before the chi
// of the plane ahead of it, so that the processor, which takes the oldest
// ready operations first, has independent work in view rather than one
// plane's chain of dependent operations (4 to 6% faster than plane after
// plane where vector logic takes two cycles of latency).
KECCAK_X4_AVX2 void round_avx2(const std::uint64_t* __restrict in, std::uint64_t* __restrict out, M256 (&c)[5],
                               std::uint64_t rc) noexcept {
  M256 d[5];
  d[0] = _mm256_xor_si256(c[4], rol_avx2<1>(c[1]));
  d[1] = _mm256_xor_si256(c[0], rol_avx2<1>(c[2]));
  d[2] = _mm256_xor_si256(c[1], rol_avx2<1>(c[3]));
  d[3] = _mm256_xor_si256(c[2], rol_avx2<1>(c[4]));
  d[4] = _mm256_xor_si256(c[3], rol_avx2<1>(c[0]));
  M256 b[5], next[5];
  rho_plane_avx2<0>(in, d, b);
  rho_plane_avx2<1>(in, d, next);
  chi_plane_avx2<0>(out, b, c, rc);
  rho_plane_avx2<2>(in, d, b);
  chi_plane_avx2<1>(out, next, c, rc);
  rho_plane_avx2<3>(in, d, next);
  chi_plane_avx2<2>(out, b, c, rc);
  rho_plane_avx2<4>(in, d, b);
  chi_plane_avx2<3>(out, next, c, rc);
  chi_plane_avx2<4>(out, b, c, rc);
}

[[gnu::target("avx2"), gnu::no_sanitize_address]] void permute_avx2(std::uint64_t s[25][4]) noexcept {
  std::uint64_t* a = &s[0][0];
  alignas(32) std::uint64_t t[25][4];
  M256 c[5];
  for (int x = 0; x < 5; ++x) {
    c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(lane_avx2(a, x), lane_avx2(a, x + 5)),
                                             _mm256_xor_si256(lane_avx2(a, x + 10), lane_avx2(a, x + 15))),
                            lane_avx2(a, x + 20));
  }
  for (int r = 0; r < 24; r += 2) {
    round_avx2(a, &t[0][0], c, kRc[r]);
    round_avx2(&t[0][0], a, c, kRc[r + 1]);
  }
}

#undef KECCAK_X4_AVX2
#else
void permute_avx2(std::uint64_t s[25][4]) noexcept {
  V4 a[25];
  std::memcpy(a, s, sizeof a);
  keccak_permute(a);
  std::memcpy(s, a, sizeof a);
}
#endif

// AVX-512VL has a vector rotate and three-input logic; same code, same lanes.
[[gnu::target("avx512f,avx512vl")]] void permute_avx512(std::uint64_t s[25][4]) noexcept {
  V4 a[25];
  std::memcpy(a, s, sizeof a);
  keccak_permute(a);
  std::memcpy(s, a, sizeof a);
}

void permute_generic(std::uint64_t s[25][4]) noexcept {
  V4 a[25];
  std::memcpy(a, s, sizeof a);
  keccak_permute(a);
  std::memcpy(s, a, sizeof a);
}

// Eight states in the 512-bit registers of AVX-512.
[[gnu::target("avx512f")]] void permute_x8_avx512(std::uint64_t s[25][8]) noexcept {
  V8 a[25];
  std::memcpy(a, s, sizeof a);
  keccak_permute(a);
  std::memcpy(s, a, sizeof a);
}

using PermuteFn = void (*)(std::uint64_t[25][4]) noexcept;

PermuteFn permutation(X4Impl impl) noexcept {
  switch (impl) {
    case X4Impl::Avx512: return permute_avx512;
    case X4Impl::Avx2: return permute_avx2;
    case X4Impl::Generic: break;
  }
  return permute_generic;
}

X4Impl select_impl() noexcept {
  if (avx512_allowed() && x4_impl_available(X4Impl::Avx512)) return X4Impl::Avx512;
  if (simd_allowed() && x4_impl_available(X4Impl::Avx2)) return X4Impl::Avx2;
  return X4Impl::Generic;
}

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

bool x4_impl_available(X4Impl impl) noexcept {
  __builtin_cpu_init();
  switch (impl) {
    case X4Impl::Generic: return true;
    case X4Impl::Avx2: return __builtin_cpu_supports("avx2");
    case X4Impl::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }
  return false;
}

X4Impl x4_impl_in_use() noexcept {
  static const X4Impl impl = select_impl();
  return impl;
}

void keccak_f1600_x4(std::uint64_t s[25][4]) noexcept {
  static const PermuteFn fn = permutation(x4_impl_in_use());
  fn(s);
}

bool x8_available() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return avx512_allowed() && __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}

void keccak_f1600_x8(std::uint64_t s[25][8]) noexcept { permute_x8_avx512(s); }

namespace {

constexpr std::size_t kMaxLanes = 21;  // of the widest rate, SHAKE128's

std::uint64_t from_le(std::uint64_t w) noexcept {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(w);
  return w;
}

std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return from_le(w);
}

void store_word(std::uint8_t* p, std::uint64_t w) noexcept {
  w = from_le(w);
  std::memcpy(p, &w, 8);
}

void xor_lanes_generic(std::uint64_t s[25][4], const std::uint8_t* const in[4], std::size_t lanes) noexcept {
  for (std::size_t l = 0; l < lanes; ++l) {
    for (std::size_t j = 0; j < 4; ++j) s[l][j] ^= load_word(in[j] + 8 * l);
  }
}

void copy_lanes_generic(const std::uint64_t s[25][4], std::uint8_t* const out[4], std::size_t lanes) noexcept {
  for (std::size_t l = 0; l < lanes; ++l) {
    for (std::size_t j = 0; j < 4; ++j) store_word(out[j] + 8 * l, s[l][j]);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four rows of four 64-bit words turned: word j of row i becomes word i of
// row j (so lanes l .. l+3 of the four states become four lanes of each).
[[gnu::target("avx2"), gnu::always_inline]] inline void transpose_x4_avx2(__m256i (&r)[4]) noexcept {
  const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]);  // words 0 and 2 of rows 0, 1
  const __m256i t1 = _mm256_unpackhi_epi64(r[0], r[1]);  // words 1 and 3
  const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi64(r[2], r[3]);
  r[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
  r[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
  r[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
  r[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

[[gnu::target("avx2")]] void xor_lanes_avx2(std::uint64_t s[25][4], const std::uint8_t* const in[4],
                                            std::size_t lanes) noexcept {
  std::size_t l = 0;
  for (; l + 4 <= lanes; l += 4) {
    __m256i r[4];
    for (std::size_t j = 0; j < 4; ++j) r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + 8 * l));
    transpose_x4_avx2(r);
    for (std::size_t i = 0; i < 4; ++i) {
      auto* row = reinterpret_cast<__m256i*>(s[l + i]);
      _mm256_storeu_si256(row, _mm256_xor_si256(_mm256_loadu_si256(row), r[i]));
    }
  }
  for (; l < lanes; ++l) {
    const __m256i w = _mm256_setr_epi64x(static_cast<long long>(load_word(in[0] + 8 * l)),
                                         static_cast<long long>(load_word(in[1] + 8 * l)),
                                         static_cast<long long>(load_word(in[2] + 8 * l)),
                                         static_cast<long long>(load_word(in[3] + 8 * l)));
    auto* row = reinterpret_cast<__m256i*>(s[l]);
    _mm256_storeu_si256(row, _mm256_xor_si256(_mm256_loadu_si256(row), w));
  }
}

[[gnu::target("avx2")]] void copy_lanes_avx2(const std::uint64_t s[25][4], std::uint8_t* const out[4],
                                             std::size_t lanes) noexcept {
  std::size_t l = 0;
  for (; l + 4 <= lanes; l += 4) {
    __m256i r[4];
    for (std::size_t i = 0; i < 4; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[l + i]));
    transpose_x4_avx2(r);
    for (std::size_t j = 0; j < 4; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[j] + 8 * l), r[j]);
  }
  for (; l < lanes; ++l) {
    alignas(32) std::uint64_t row[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(row), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s[l])));
    for (std::size_t j = 0; j < 4; ++j) store_word(out[j] + 8 * l, row[j]);
  }
}

[[gnu::target("avx2")]] void clear_states_avx2(std::uint64_t s[25][4], unsigned which) noexcept {
  const auto keep = [which](unsigned j) { return (which >> j & 1u) != 0 ? 0LL : -1LL; };
  const __m256i mask = _mm256_setr_epi64x(keep(0), keep(1), keep(2), keep(3));
  for (std::size_t l = 0; l < 25; ++l) {
    auto* row = reinterpret_cast<__m256i*>(s[l]);
    _mm256_storeu_si256(row, _mm256_and_si256(_mm256_loadu_si256(row), mask));
  }
}

bool lanes_by_avx2() noexcept { return x4_impl_in_use() != X4Impl::Generic; }
#define PQC_X4_LANES_AVX2 1
#endif

}  // namespace

void x4_xor_lanes(std::uint64_t s[25][4], const std::uint8_t* const in[4], std::size_t lanes) noexcept {
#if defined(PQC_X4_LANES_AVX2)
  if (lanes_by_avx2()) return xor_lanes_avx2(s, in, lanes);
#endif
  xor_lanes_generic(s, in, lanes);
}

void x4_copy_lanes(const std::uint64_t s[25][4], std::uint8_t* const out[4], std::size_t lanes) noexcept {
#if defined(PQC_X4_LANES_AVX2)
  if (lanes_by_avx2()) return copy_lanes_avx2(s, out, lanes);
#endif
  copy_lanes_generic(s, out, lanes);
}

void x4_clear_states(std::uint64_t s[25][4], unsigned which) noexcept {
#if defined(PQC_X4_LANES_AVX2)
  if (lanes_by_avx2()) return clear_states_avx2(s, which);
#endif
  for (std::size_t l = 0; l < 25; ++l) {
    for (unsigned j = 0; j < 4; ++j) {
      if ((which >> j & 1u) != 0) s[l][j] = 0;
    }
  }
}

namespace {

template <std::size_t W>
void permute_wide(std::uint64_t s[25][W]) noexcept {
  if constexpr (W == 4) {
    keccak_f1600_x4(s);
  } else {
    static_assert(W == 8);
    keccak_f1600_x8(s);
  }
}
}  // namespace

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused merge
// source of their masked forms, which the uninitialized-use warnings report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The eight-state form of x4_copy_lanes: lanes l .. l+7 of the eight states
// (eight rows of s) turned by a transpose in registers into eight lanes of
// each state, stored with a mask past `lanes`. Rows up to l+7 <= 23 are
// read whatever `lanes` is (at most 21), so no load leaves s.
[[gnu::target("avx512f")]] void copy_lanes_x8_avx512(const std::uint64_t s[25][8], std::uint8_t* const out[8],
                                                     std::size_t lanes) noexcept {
  for (std::size_t l = 0; l < lanes; l += 8) {
    __m512i r[8];
    for (std::size_t i = 0; i < 8; ++i) r[i] = _mm512_loadu_si512(s[l + i]);
    // Pairs of words, then pairs of 128-bit quarters, then of 256-bit halves.
    __m512i t[8];
    for (std::size_t i = 0; i < 8; i += 2) {
      t[i] = _mm512_unpacklo_epi64(r[i], r[i + 1]);      // words 0, 2, 4, 6 of rows i, i+1
      t[i + 1] = _mm512_unpackhi_epi64(r[i], r[i + 1]);  // words 1, 3, 5, 7
    }
    __m512i u[8];
    for (std::size_t i = 0; i < 8; i += 4) {
      u[i] = _mm512_shuffle_i64x2(t[i], t[i + 2], 0x88);      // words 0, 4 of rows i .. i+3
      u[i + 1] = _mm512_shuffle_i64x2(t[i], t[i + 2], 0xDD);  // words 2, 6
      u[i + 2] = _mm512_shuffle_i64x2(t[i + 1], t[i + 3], 0x88);  // words 1, 5
      u[i + 3] = _mm512_shuffle_i64x2(t[i + 1], t[i + 3], 0xDD);  // words 3, 7
    }
    // u[0..3] hold words {0,4}, {2,6}, {1,5}, {3,7} of rows 0..3; u[4..7] of rows 4..7.
    const __m512i col[8] = {
        _mm512_shuffle_i64x2(u[0], u[4], 0x88), _mm512_shuffle_i64x2(u[2], u[6], 0x88),
        _mm512_shuffle_i64x2(u[1], u[5], 0x88), _mm512_shuffle_i64x2(u[3], u[7], 0x88),
        _mm512_shuffle_i64x2(u[0], u[4], 0xDD), _mm512_shuffle_i64x2(u[2], u[6], 0xDD),
        _mm512_shuffle_i64x2(u[1], u[5], 0xDD), _mm512_shuffle_i64x2(u[3], u[7], 0xDD),
    };
    const std::size_t n = std::min<std::size_t>(lanes - l, 8);
    const auto keep = static_cast<__mmask8>((1u << n) - 1);
    for (std::size_t j = 0; j < 8; ++j) _mm512_mask_storeu_epi64(out[j] + 8 * l, keep, col[j]);
  }
}
#pragma GCC diagnostic pop
#define PQC_X8_LANES_AVX512 1
#endif

// Lanes 0 .. lanes-1 of the eight states to out[0..8), word by word where
// the AVX-512 move is not compiled (it is always allowed where the
// eight-way permutation runs).
void x8_copy_lanes(const std::uint64_t s[25][8], std::uint8_t* const out[8], std::size_t lanes) noexcept {
#if defined(PQC_X8_LANES_AVX512)
  return copy_lanes_x8_avx512(s, out, lanes);
#else
  for (std::size_t j = 0; j < 8; ++j) {
    for (std::size_t l = 0; l < lanes; ++l) store_word(out[j] + 8 * l, s[l][j]);
  }
#endif
}

// Xors the last, partial block of a sponge's input (rest < rate bytes,
// possibly none) and the padding into the lanes lane(0), lane(1), ... of
// one state, copying the block at once rather than assembling lanes byte
// by byte.
template <class Lane>
void absorb_last_block(Lane lane, std::size_t rate, std::uint8_t domain, const std::uint8_t* in,
                       std::size_t rest) noexcept {
  std::uint64_t block[kMaxLanes] = {};
  if (rest > 0) std::memcpy(block, in, rest);  // in may be null when rest is 0
  for (std::size_t l = 0; l <= rest / 8; ++l) lane(l) ^= from_le(block[l]);
  lane(rest / 8) ^= static_cast<std::uint64_t>(domain) << (8 * (rest % 8));
  lane(rate / 8 - 1) ^= std::uint64_t{0x80} << 56;
  wipe(block, sizeof block);
}

}  // namespace

template <std::size_t W>
KeccakWide<W>::KeccakWide(std::size_t rate, std::uint8_t domain, const std::uint8_t* const in[W],
                          std::size_t len) noexcept
    : s_{}, rate_(rate) {
  std::size_t off = 0;
  for (; len - off >= rate; off += rate) {
    for (std::size_t j = 0; j < W; ++j) {
      for (std::size_t l = 0; l < rate / 8; ++l) s_[l][j] ^= load_le(in[j] + off + 8 * l, 8);
    }
    permute_wide<W>(s_);
  }
  for (std::size_t j = 0; j < W; ++j) {
    const std::uint8_t* last = len > 0 ? in[j] + off : nullptr;  // in[j] may be null when len is 0
    absorb_last_block([this, j](std::size_t l) -> std::uint64_t& { return s_[l][j]; }, rate, domain, last, len - off);
  }
}

template <std::size_t W>
KeccakWide<W>::~KeccakWide() {
  wipe(s_, sizeof s_);
}

// The rider's state goes into its lane for the permutation and back out,
// so that it survives this object and is never permuted past its input.
template <std::size_t W>
void KeccakWide<W>::permute() noexcept {
  if (rider_ == nullptr || !rider_->absorbing()) return permute_wide<W>(s_);
  rider_->take_block();
  for (std::size_t l = 0; l < 25; ++l) s_[l][rider_lane_] = rider_->s_[l];
  permute_wide<W>(s_);
  for (std::size_t l = 0; l < 25; ++l) rider_->s_[l] = s_[l][rider_lane_];
}

template <std::size_t W>
void KeccakWide<W>::squeeze_blocks(std::uint8_t* const out[W], std::size_t blocks) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    permute();
    if constexpr (W == 4) {
      std::uint8_t* const o[4] = {out[0] + b * rate_, out[1] + b * rate_, out[2] + b * rate_, out[3] + b * rate_};
      x4_copy_lanes(s_, o, rate_ / 8);
    } else {
      std::uint8_t* o[8];
      for (std::size_t j = 0; j < 8; ++j) o[j] = out[j] + b * rate_;
      x8_copy_lanes(s_, o, rate_ / 8);
    }
  }
}

template class KeccakWide<4>;
template class KeccakWide<8>;

bool riding_pays() noexcept { return x8_available() || x4_impl_in_use() != X4Impl::Generic; }

KeccakRider::KeccakRider(std::size_t rate, std::uint8_t domain, const std::uint8_t* in, std::size_t len) noexcept
    : s_{}, in_(in), len_(len), rate_(rate), domain_(domain) {}

KeccakRider::~KeccakRider() { wipe(s_, sizeof s_); }

void KeccakRider::take_block() noexcept {
  const std::size_t rest = len_ - off_;
  if (rest >= rate_) {
    for (std::size_t l = 0; l < rate_ / 8; ++l) s_[l] ^= load_word(in_ + off_ + 8 * l);
    off_ += rate_;
    return;
  }
  absorb_last_block([this](std::size_t l) -> std::uint64_t& { return s_[l]; }, rate_, domain_, in_ + off_, rest);
  off_ = len_;
  absorbing_ = false;
}

void KeccakRider::finish() noexcept {
  while (absorbing_) {
    take_block();
    keccak_f1600(s_);
  }
}

void KeccakRider::read(std::uint8_t* out, std::size_t out_len) const noexcept {
  for (std::size_t i = 0; i < out_len; ++i) out[i] = static_cast<std::uint8_t>(s_[i / 8] >> (8 * (i % 8)));
}

bool keccak_f1600_x4_using(X4Impl impl, std::uint64_t s[25][4]) noexcept {
  if (!x4_impl_available(impl)) return false;
  permutation(impl)(s);
  return true;
}

}  // namespace pqc::detail
