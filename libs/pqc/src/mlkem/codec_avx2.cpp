// ByteEncode_d and ByteDecode_d (FIPS 203 Algorithms 5 and 6), with the
// compression, decompression and reductions around them, with AVX2: sixteen
// coefficients a step, the same values and bytes as the portable code in
// poly.cpp. Nothing depends on the values but the arithmetic.
//
// Packing: 16 values of d bits give 2d bytes, d from each 128-bit half.
// Pairs are joined into 32-bit words (v0 + v1 2^d); word i of a half starts
// at bit 2d i, so it is shifted left by 2d i mod 8 and its bytes moved to
// byte 2d i / 8. Even and odd words go through separate byte shuffles
// (their bytes may share one) and are or-ed.
//
// Unpacking: value j of a half starts at bit d j: the four bytes from
// d j / 8 on go to a 32-bit word, which is shifted right by d j mod 8 and
// masked; eight words at a time, then packed to 16 bits.
#include "poly.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <array>
#include <cstring>

#include "pqc/common.h"

// Everything here is called only where the processor has AVX2.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace pqc::mlkem::detail {
namespace {

using V = __m256i;

// The byte shuffle that moves the bytes of the even (or odd) words to their
// place in a packed half of D bytes.
constexpr std::array<std::uint8_t, 32> pack_shuffle(int d, int parity) {
  std::array<std::uint8_t, 32> t{};
  for (auto& x : t) x = 0x80;
  for (int i = parity; i < 4; i += 2) {
    const int bit = 2 * d * i, first = bit / 8, bytes = (bit % 8 + 2 * d + 7) / 8;
    for (int b = 0; b < bytes; ++b) {
      t[static_cast<std::size_t>(first + b)] = static_cast<std::uint8_t>(4 * i + b);
      t[static_cast<std::size_t>(16 + first + b)] = static_cast<std::uint8_t>(4 * i + b);
    }
  }
  return t;
}

// For unpacking: word j (0..7; 4..7 in the upper half) takes the bytes from
// d j / 8 on of a 16-byte block present in both halves.
constexpr std::array<std::uint8_t, 32> unpack_shuffle(int d) {
  std::array<std::uint8_t, 32> t{};
  for (int j = 0; j < 8; ++j) {
    for (int b = 0; b < 4; ++b) t[static_cast<std::size_t>(4 * j + b)] = static_cast<std::uint8_t>(d * j / 8 + b);
  }
  return t;
}

template <int D>
struct Tables {
  static constexpr auto even = pack_shuffle(D, 0);
  static constexpr auto odd = pack_shuffle(D, 1);
  static constexpr auto unpack = unpack_shuffle(D);
  // Groups of 16 whose 16-byte loads and stores stay inside the 32 D
  // bytes of a polynomial; the rest go through a buffer.
  static constexpr int kDirect = (32 * D - D - 16) / (2 * D) + 1;
};

template <int D>
[[gnu::always_inline]] inline V load_table(const std::array<std::uint8_t, 32>& t) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const V*>(t.data()));
}

// 16 values below 2^D (16-bit lanes) to 2D bytes at out; writes up to
// out + D + 16.
template <int D>
[[gnu::always_inline]] inline void pack16(std::uint8_t* out, V v) noexcept {
  const V t = _mm256_madd_epi16(v, _mm256_set1_epi32((1 << (D + 16)) | 1));
  const V u = _mm256_sllv_epi32(t, _mm256_setr_epi32(0, 2 * D % 8, 4 * D % 8, 6 * D % 8, 0, 2 * D % 8, 4 * D % 8,
                                                     6 * D % 8));
  const V w = _mm256_or_si256(_mm256_shuffle_epi8(u, load_table<D>(Tables<D>::even)),
                              _mm256_shuffle_epi8(u, load_table<D>(Tables<D>::odd)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(w));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + D), _mm256_extracti128_si256(w, 1));
}

// Eight D-bit values from the 16 bytes at in, as 32-bit words.
template <int D>
[[gnu::always_inline]] inline V unpack8(const std::uint8_t* in) noexcept {
  const V b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  const V x = _mm256_shuffle_epi8(b, load_table<D>(Tables<D>::unpack));
  const V s = _mm256_srlv_epi32(x, _mm256_setr_epi32(0, D % 8, 2 * D % 8, 3 * D % 8, 4 * D % 8, 5 * D % 8,
                                                     6 * D % 8, 7 * D % 8));
  return _mm256_and_si256(s, _mm256_set1_epi32((1 << D) - 1));
}

// Two sets of eight 32-bit words (below 2^15) to sixteen 16-bit lanes, in order.
[[gnu::always_inline]] inline V narrow(V lo, V hi) noexcept {
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}

// The sixteen 16-bit lanes of v as two sets of eight 32-bit words.
[[gnu::always_inline]] inline void widen(V v, V& lo, V& hi) noexcept {
  lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v));
  hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1));
}

[[gnu::always_inline]] inline V canonical(V a) noexcept {
  return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), _mm256_set1_epi16(kQ)));
}

[[gnu::always_inline]] inline V load16(const Poly& p, int g) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const V*>(p.c.data() + 16 * g));
}

[[gnu::always_inline]] inline void store16(Poly& p, int g, V v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<V*>(p.c.data() + 16 * g), v);
}

// Runs value(g) -> 16 values for each group g and packs them into the
// 32 D bytes at out; the tail goes through a wiped buffer.
template <int D, class Value>
[[gnu::always_inline]] inline void pack_poly(std::uint8_t* out, Value&& value) noexcept {
  constexpr int kDirect = Tables<D>::kDirect;
  constexpr auto kTail = static_cast<std::size_t>(2 * D * (16 - kDirect));
  for (int g = 0; g < kDirect; ++g) pack16<D>(out + 2 * D * g, value(g));
  std::uint8_t tail[kTail + 16];
  for (int g = kDirect; g < 16; ++g) pack16<D>(tail + 2 * D * (g - kDirect), value(g));
  std::memcpy(out + 2 * D * kDirect, tail, kTail);
  pqc::wipe(tail, sizeof tail);
}

// Calls store(g, lo, hi) with the 16 values of group g as two sets of eight
// 32-bit words, from the 32 D bytes at in; the tail is read from a copy.
template <int D, class Store>
[[gnu::always_inline]] inline void unpack_poly(const std::uint8_t* in, Store&& store) noexcept {
  constexpr int kDirect = Tables<D>::kDirect;
  constexpr auto kTail = static_cast<std::size_t>(2 * D * (16 - kDirect));
  for (int g = 0; g < kDirect; ++g) store(g, unpack8<D>(in + 2 * D * g), unpack8<D>(in + 2 * D * g + D));
  std::uint8_t tail[kTail + 16] = {};
  std::memcpy(tail, in + 2 * D * kDirect, kTail);
  for (int g = kDirect; g < 16; ++g) {
    const std::uint8_t* t = tail + 2 * D * (g - kDirect);
    store(g, unpack8<D>(t), unpack8<D>(t + D));
  }
  pqc::wipe(tail, sizeof tail);
}

// compress_coeff on eight 32-bit words: the 64-bit products of the even
// and of the odd words, each shifted into its word.
template <int D>
[[gnu::always_inline]] inline V compress8(V x) noexcept {
  using K = CompressConstants<D>;
  const V m = _mm256_set1_epi32(static_cast<int>(K::m));
  const V a = _mm256_add_epi32(_mm256_slli_epi32(x, D), _mm256_set1_epi32(static_cast<int>(K::c)));
  const V even = _mm256_srli_epi64(_mm256_mul_epu32(a, m), K::s);
  const V odd = _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), m), 32 - K::s);
  return _mm256_and_si256(_mm256_blend_epi32(even, odd, 0xAA), _mm256_set1_epi32((1 << D) - 1));
}

// Decompress_d(y) = (q y + 2^(d-1)) >> d on eight 32-bit words.
template <int D>
[[gnu::always_inline]] inline V decompress8(V y) noexcept {
  const V t = _mm256_add_epi32(_mm256_mullo_epi32(y, _mm256_set1_epi32(kQ)), _mm256_set1_epi32(1 << (D - 1)));
  return _mm256_srli_epi32(t, D);
}

}  // namespace

void to_bytes_avx2(std::uint8_t out[kPolyBytes], const Poly& p) noexcept {
  pack_poly<12>(out, [&p](int g) { return canonical(load16(p, g)); });
}

// Values are below 4096 < 2q: one conditional subtraction of q, by mask.
void from_bytes_avx2(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept {
  unpack_poly<12>(in, [&p](int g, V lo, V hi) {
    store16(p, g, canonical(_mm256_sub_epi16(narrow(lo, hi), _mm256_set1_epi16(kQ))));
  });
}

bool from_bytes_checked_avx2(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept {
  V over = _mm256_setzero_si256();
  unpack_poly<12>(in, [&p, &over](int g, V lo, V hi) {
    const V v = narrow(lo, hi);
    over = _mm256_or_si256(over, _mm256_cmpgt_epi16(v, _mm256_set1_epi16(kQ - 1)));
    store16(p, g, v);
  });
  return _mm256_testz_si256(over, over) != 0;
}

template <int D>
void compress_avx2(std::uint8_t* out, const Poly& p) noexcept {
  pack_poly<D>(out, [&p](int g) {
    V lo, hi;
    widen(canonical(load16(p, g)), lo, hi);
    return narrow(compress8<D>(lo), compress8<D>(hi));
  });
}

template <int D>
void decompress_avx2(Poly& p, const std::uint8_t* in) noexcept {
  unpack_poly<D>(in, [&p](int g, V lo, V hi) { store16(p, g, narrow(decompress8<D>(lo), decompress8<D>(hi))); });
}

template void compress_avx2<4>(std::uint8_t*, const Poly&) noexcept;
template void compress_avx2<5>(std::uint8_t*, const Poly&) noexcept;
template void compress_avx2<10>(std::uint8_t*, const Poly&) noexcept;
template void compress_avx2<11>(std::uint8_t*, const Poly&) noexcept;
template void decompress_avx2<4>(Poly&, const std::uint8_t*) noexcept;
template void decompress_avx2<5>(Poly&, const std::uint8_t*) noexcept;
template void decompress_avx2<10>(Poly&, const std::uint8_t*) noexcept;
template void decompress_avx2<11>(Poly&, const std::uint8_t*) noexcept;

}  // namespace pqc::mlkem::detail

#pragma GCC pop_options

#endif
