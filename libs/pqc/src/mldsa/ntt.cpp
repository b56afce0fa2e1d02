// The NTT of FIPS 204 §7.5 with Montgomery multiplication (R = 2^32).
#include <cstdint>

#include "internal.h"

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

void ntt(Poly& p) noexcept {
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

void invntt_tomont(Poly& p) noexcept {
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

void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) out.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void dot_montgomery(Poly& out, const Poly* a, const Poly* b, std::size_t l) noexcept {
  std::int64_t acc[kN];
  for (int i = 0; i < kN; ++i) acc[i] = static_cast<std::int64_t>(a[0].c[i]) * b[0].c[i];
  for (std::size_t k = 1; k < l; ++k) {
    for (int i = 0; i < kN; ++i) acc[i] += static_cast<std::int64_t>(a[k].c[i]) * b[k].c[i];
  }
  for (int i = 0; i < kN; ++i) out.c[i] = montgomery_reduce(acc[i]);
}

}  // namespace pqc::mldsa::detail
