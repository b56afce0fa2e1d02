// RejNTTPoly's rejection step (FIPS 204 Algorithms 30 and 14) with AVX2:
// 24 bytes give eight 23-bit candidates a step, compared with q at once; the
// accepted ones are moved to the front by a lane permutation looked up from
// the acceptance mask and stored in order. The candidates come from
// SHAKE128(rho ‖ s ‖ r) with public rho, so the table index may depend on
// them.
#include "internal.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace pqc::mldsa::detail {
namespace {

// For each 8-bit acceptance mask: the indices of the accepted lanes in
// order, one byte each (unused bytes 0).
constexpr std::array<std::uint64_t, 256> make_compact_table() {
  std::array<std::uint64_t, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (std::uint64_t i = 0; i < 8; ++i) {
      if ((m >> i) & 1u) t[m] |= i << (8 * k++);
    }
  }
  return t;
}
constexpr auto kCompact = make_compact_table();

}  // namespace

[[gnu::target("avx2,popcnt")]] int rej_uniform_avx2(std::int32_t* a, int ctr, const std::uint8_t* buf,
                                                  std::size_t len) noexcept {
  // Candidate k takes bytes 3k..3k+2; the high lane holds bytes 8..23, so
  // its indices are 8 lower. The top bit of each candidate is dropped.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i low23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(kQ);
  std::size_t pos = 0;
  // Loads read 32 bytes of which 24 are used; each store writes 8 slots.
  while (ctr + 8 <= kN && pos + 32 <= len) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);  // bytes 0..15 | 8..23
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), low23);
    const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompact[mask])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + ctr), _mm256_permutevar8x32_epi32(v, idx));
    ctr += __builtin_popcount(mask);
    pos += 24;
  }
  return rej_uniform_portable(a, ctr, buf + pos, len - pos);
}

bool rej_avx2_available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
}

}  // namespace pqc::mldsa::detail

#endif
