// The rejection steps of RejNTTPoly and RejBoundedPoly (FIPS 204 Algorithms
// 30, 31, 14 and 15) with AVX2. RejNTTPoly's:
// 24 bytes give eight 23-bit candidates a step, compared with q at once; the
// accepted ones are moved to the front by a lane permutation looked up from
// the acceptance mask and stored in order. The candidates come from
// SHAKE128(rho ‖ s ‖ r) with public rho, so the table index may depend on
// them.
#include "internal.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "pqc/common.h"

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

namespace {
// The eight half-bytes of p[0..4), low half first, one a lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i eight_nibbles(const std::uint8_t* p, __m256i shifts,
                                                                       __m256i nibble) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(w)), shifts), nibble);
}
}  // namespace

// Eight half-bytes (four bytes) a step. The acceptance masks of the whole
// buffer are formed first and declassified together before they pick the
// permutations: which half-bytes are rejected depends on each one's own
// value only and is public (see rej_eta_portable); the accepted values are
// permuted as a whole vector, so no index depends on them.
[[gnu::target("avx2,popcnt")]] std::size_t rej_eta_avx2(std::int32_t* out, std::size_t ctr, const std::uint8_t* buf,
                                                      std::size_t len, int eta) noexcept {
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i nibble = _mm256_set1_epi32(15);
  const __m256i bound = _mm256_set1_epi32(eta == 2 ? 15 : 9);
  const __m256i center = _mm256_set1_epi32(eta);
  constexpr std::size_t kMaxSteps = 2 * 136 / 4;  // the callers pass at most two SHAKE256 blocks
  const std::size_t steps = std::min(len / 4, kMaxSteps);
  std::uint8_t masks[kMaxSteps] = {};
  for (std::size_t k = 0; k < steps; ++k) {
    const __m256i b = eight_nibbles(buf + 4 * k, shifts, nibble);
    masks[k] = static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(bound, b))));
  }
  ct_declassify(masks, steps);  // the rejection pattern, see above
  for (std::size_t k = 0; k < steps; ++k) {
    const __m256i b = eight_nibbles(buf + 4 * k, shifts, nibble);
    // eta = 2: 2 - (b mod 5), with b mod 5 = b - 5 floor(205 b / 1024) for b < 15; eta = 4: 4 - b.
    __m256i r = b;
    if (eta == 2) {
      const __m256i quot = _mm256_srli_epi32(_mm256_mullo_epi32(b, _mm256_set1_epi32(205)), 10);
      r = _mm256_sub_epi32(b, _mm256_mullo_epi32(quot, _mm256_set1_epi32(5)));
    }
    const __m256i val = _mm256_sub_epi32(center, r);
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompact[masks[k]])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ctr), _mm256_permutevar8x32_epi32(val, idx));
    ctr += static_cast<std::size_t>(__builtin_popcount(masks[k]));
  }
  return rej_eta_portable(out, ctr, buf + 4 * steps, len - 4 * steps, eta);
}

bool rej_avx2_available() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
}

}  // namespace pqc::mldsa::detail

#endif
