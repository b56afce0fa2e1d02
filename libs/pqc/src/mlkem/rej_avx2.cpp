// SampleNTT's rejection step (FIPS 203 Algorithm 7 lines 5-14) with AVX2:
// 24 bytes give sixteen 12-bit candidates a step, compared with q all at
// once; the accepted ones are moved to the front of each half by a byte
// shuffle looked up from the acceptance mask and stored in order. The
// candidates come from SHAKE128(rho ‖ i ‖ j) with public rho, so the table
// index may depend on them.
#include "poly.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <array>

namespace pqc::mlkem::detail {
namespace {

// For each 8-bit acceptance mask of eight 16-bit candidates: the byte
// shuffle that packs the accepted ones to the front, in order.
constexpr std::array<std::array<std::uint8_t, 16>, 256> make_compact_table() {
  std::array<std::array<std::uint8_t, 16>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((m >> i) & 1u) {
        t[m][2 * k] = static_cast<std::uint8_t>(2 * i);
        t[m][2 * k + 1] = static_cast<std::uint8_t>(2 * i + 1);
        ++k;
      }
    }
    for (; k < 8; ++k) t[m][2 * k] = t[m][2 * k + 1] = 0x80;  // zero the unused slots
  }
  return t;
}
alignas(16) constexpr auto kCompact = make_compact_table();

}  // namespace

[[gnu::target("avx2,popcnt")]] std::size_t rej_uniform_avx2(std::int16_t out[kN + 1], std::size_t n,
                                                          const std::uint8_t* buf, std::size_t len) noexcept {
  // Candidate 2k takes bytes 3k, 3k+1 (low 12 bits), candidate 2k+1 bytes
  // 3k+1, 3k+2 (high 12 bits). The high lane holds bytes 8..23, so its
  // indices are 8 lower.
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i low12 = _mm256_set1_epi16(0xFFF);
  const __m256i q = _mm256_set1_epi16(kQ);
  std::size_t pos = 0;
  // Loads read 32 bytes of which 24 are used; each store writes 8 slots.
  while (n + 16 <= kN && pos + 32 <= len) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);  // bytes 0..15 | 8..23
    v = _mm256_shuffle_epi8(v, spread);
    v = _mm256_blend_epi16(v, _mm256_srli_epi16(v, 4), 0xAA);
    v = _mm256_and_si256(v, low12);
    const __m256i ok = _mm256_cmpgt_epi16(q, v);
    const __m128i ok8 = _mm_packs_epi16(_mm256_castsi256_si128(ok), _mm256_extracti128_si256(ok, 1));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(ok8));
    const unsigned lo = mask & 0xFF, hi = mask >> 8;
    const __m128i shuf_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompact[lo].data()));
    const __m128i shuf_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(kCompact[hi].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_shuffle_epi8(_mm256_castsi256_si128(v), shuf_lo));
    n += static_cast<std::size_t>(__builtin_popcount(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n),
                     _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1), shuf_hi));
    n += static_cast<std::size_t>(__builtin_popcount(hi));
    pos += 24;
  }
  return rej_uniform_portable(out, n, buf + pos, len - pos);
}

bool rej_avx2_available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
}

}  // namespace pqc::mlkem::detail

#endif
