// HQC-5 key encapsulation (HQC specification 2025-08-22): the SHAKE256
// XOF and SHA3 hash roles with their domain bytes, the two fixed-weight
// samplers, HQC-PKE and the salted FO transform with implicit rejection.
#include "pqc/hqc.h"
#include "../keccak_x4.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "hqc_internal.h"
#include "pqc/keccak.h"

namespace pqc::hqc {
namespace {

using namespace detail;

// Domain bytes appended after every hash or XOF input (HQC specification
// 2025-08-22, symmetric primitives): G = SHA3-512(. || 0), H = SHA3-256(. || 1),
// I = SHA3-512(. || 2), J = SHA3-256(. || 3); the XOF is SHAKE256(seed || 1).
constexpr std::uint8_t kDomainG = 0;
constexpr std::uint8_t kDomainH = 1;
constexpr std::uint8_t kDomainI = 2;
constexpr std::uint8_t kDomainJ = 3;
constexpr std::uint8_t kDomainXof = 1;

constexpr std::size_t kSkSeedDkOffset = kPublicKeyBytes;
constexpr std::size_t kSkSigmaOffset = kSkSeedDkOffset + kSeedBytes;
constexpr std::size_t kSkSeedKemOffset = kSkSigmaOffset + kMessageBytes;
static_assert(kSkSeedKemOffset + kSeedBytes == kSecretKeyBytes);
static_assert(kPublicKeyBytes == kSeedBytes + kVecBytes);
static_assert(kCiphertextBytes == kVecBytes + kN1N2Bytes + kSaltBytes);

// The seed expander. Requests are served in whole 8-byte units: a request
// of L bytes consumes the next ceil(L/8)*8 bytes of the SHAKE256 stream and
// discards the excess, as the 5.0.0 reference code does.
class Xof {
 public:
  explicit Xof(std::span<const std::uint8_t> seed) noexcept {
    sponge_.absorb(seed);
    const std::uint8_t d = kDomainXof;
    sponge_.absorb(std::span<const std::uint8_t>(&d, 1));
  }
  void get(std::uint8_t* out, std::size_t len) noexcept {
    const std::size_t whole = len & ~std::size_t{7};
    if (whole != 0) sponge_.squeeze(std::span<std::uint8_t>(out, whole));
    const std::size_t rem = len & 7;
    if (rem != 0) {
      std::uint8_t tmp[8];
      sponge_.squeeze(std::span<std::uint8_t>(tmp, 8));
      std::memcpy(out + whole, tmp, rem);
      wipe(tmp, sizeof tmp);
    }
  }

 private:
  Shake256 sponge_;
};

void hash_h(std::span<const std::uint8_t> ek, std::uint8_t out[32]) noexcept {
  Sha3_256 h;
  h.absorb(ek);
  const std::uint8_t d = kDomainH;
  h.absorb(std::span<const std::uint8_t>(&d, 1));
  h.squeeze(std::span<std::uint8_t>(out, 32));
}

void hash_i(const std::uint8_t seed[32], std::uint8_t out[64]) noexcept {
  Sha3_512 h;
  h.absorb(std::span<const std::uint8_t>(seed, 32));
  const std::uint8_t d = kDomainI;
  h.absorb(std::span<const std::uint8_t>(&d, 1));
  h.squeeze(std::span<std::uint8_t>(out, 64));
}

// G(H(ek) || m || salt) = K (32) || theta (32).
void hash_g(const std::uint8_t hek[32], const std::uint8_t m[32], const std::uint8_t salt[16],
            std::uint8_t out[64]) noexcept {
  Sha3_512 h;
  h.absorb(std::span<const std::uint8_t>(hek, 32));
  h.absorb(std::span<const std::uint8_t>(m, 32));
  h.absorb(std::span<const std::uint8_t>(salt, 16));
  const std::uint8_t d = kDomainG;
  h.absorb(std::span<const std::uint8_t>(&d, 1));
  h.squeeze(std::span<std::uint8_t>(out, 64));
}

// J(H(ek) || sigma || ct), the implicit-rejection key.
void hash_j(const std::uint8_t hek[32], const std::uint8_t sigma[32], const std::uint8_t* ct,
            std::uint8_t out[32]) noexcept {
  Sha3_256 h;
  h.absorb(std::span<const std::uint8_t>(hek, 32));
  h.absorb(std::span<const std::uint8_t>(sigma, 32));
  h.absorb(std::span<const std::uint8_t>(ct, kCiphertextBytes));
  const std::uint8_t d = kDomainJ;
  h.absorb(std::span<const std::uint8_t>(&d, 1));
  h.squeeze(std::span<std::uint8_t>(out, 32));
}

// ---- vectors --------------------------------------------------------------

void load_words(std::uint64_t* v, std::size_t words, const std::uint8_t* in, std::size_t bytes) noexcept {
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t idx = 8 * i + k;
      if (idx < bytes) w |= static_cast<std::uint64_t>(in[idx]) << (8 * k);
    }
    v[i] = w;
  }
}

void store_words(std::uint8_t* out, std::size_t bytes, const std::uint64_t* v) noexcept {
  for (std::size_t idx = 0; idx < bytes; ++idx) {
    out[idx] = static_cast<std::uint8_t>(v[idx / 8] >> (8 * (idx % 8)));
  }
}

inline std::uint32_t ct_eq32(std::uint32_t a, std::uint32_t b) noexcept {
  // 1 when a == b, else 0.
  const std::uint32_t x = a ^ b;
  return ((x | (0u - x)) >> 31) ^ 1u;
}

// Sets v to the indicator vector of the given support, scanning every word
// for every position (no memory index depends on the positions). The
// portable form works on 32-bit lanes so that compilers vectorize it with
// plain SSE2; an AVX2 form is chosen at run time where available.
constexpr std::size_t kHalfWords = 2 * kWords;  // 32-bit lanes

void support_to_vector_portable(std::uint64_t* v, const std::uint32_t* support, std::size_t weight) noexcept {
  std::uint32_t lanes[kHalfWords];
  for (std::size_t i = 0; i < kHalfWords; ++i) lanes[i] = 0;
  for (std::size_t j = 0; j < weight; ++j) {
    const std::uint32_t index = support[j] >> 5;
    const std::uint32_t bit = std::uint32_t{1} << (support[j] & 31u);
    for (std::size_t i = 0; i < kHalfWords; ++i) {
      const std::uint32_t d = static_cast<std::uint32_t>(i) ^ index;
      const std::uint32_t mask = ((d | (0u - d)) >> 31) - 1u;  // all ones when i == index
      lanes[i] |= bit & mask;
    }
  }
  for (std::size_t i = 0; i < kWords; ++i) {
    v[i] = static_cast<std::uint64_t>(lanes[2 * i]) | static_cast<std::uint64_t>(lanes[2 * i + 1]) << 32;
  }
  wipe(lanes, sizeof lanes);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void support_to_vector_avx2(std::uint64_t* v, const std::uint32_t* support,
                                                            std::size_t weight) noexcept {
  constexpr std::size_t kBody = kWords & ~std::size_t{3};  // 900 words in 4-word blocks, then 1 more
  static_assert(kWords - kBody == 1);
  for (std::size_t i = 0; i < kWords; ++i) v[i] = 0;
  const __m256i step = _mm256_set1_epi64x(4);
  for (std::size_t j = 0; j < weight; ++j) {
    const std::uint64_t index64 = support[j] >> 6;
    const std::uint64_t bit64 = std::uint64_t{1} << (support[j] & 63u);
    const __m256i index = _mm256_set1_epi64x(static_cast<long long>(index64));
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(bit64));
    __m256i ctr = _mm256_set_epi64x(3, 2, 1, 0);
    for (std::size_t i = 0; i < kBody; i += 4) {
      __m256i* p = reinterpret_cast<__m256i*>(v + i);
      const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi64(ctr, index), bit);
      _mm256_storeu_si256(p, _mm256_or_si256(_mm256_loadu_si256(p), hit));
      ctr = _mm256_add_epi64(ctr, step);
    }
    const std::uint64_t d = static_cast<std::uint64_t>(kBody) ^ index64;
    v[kBody] |= bit64 & (((d | (0ULL - d)) >> 63) - 1);
  }
}

bool cpu_has_avx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && pqc::detail::simd_allowed();
}
#endif

void support_to_vector(std::uint64_t* v, const std::uint32_t* support, std::size_t weight) noexcept {
#if defined(__x86_64__)
  static const bool avx2 = cpu_has_avx2();
  if (avx2 && !portable_forced()) {
    support_to_vector_avx2(v, support, weight);
    return;
  }
#endif
  support_to_vector_portable(v, support, weight);
}

// x mod n for x < 2^24, by Barrett reduction with one masked correction.
inline std::uint32_t reduce_n(std::uint32_t x) noexcept {
  constexpr std::uint64_t kMu = (std::uint64_t{1} << 32) / kN;
  const std::uint32_t q = static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * kMu) >> 32);
  std::uint32_t r = x - q * static_cast<std::uint32_t>(kN);
  const std::uint32_t ge = ((r - static_cast<std::uint32_t>(kN)) >> 31) ^ 1u;  // r >= n
  r -= (0u - ge) & static_cast<std::uint32_t>(kN);
  return r;
}

// Uniform fixed-weight sampling by rejection (key generation, x and y):
// 24-bit big-endian draws in batches of 3w bytes, rejected at or above
// floor(2^24 / n) n, reduced modulo n, and rejected again when already
// chosen. Only the accept/reject outcomes are made public (they concern
// discarded draws); the accepted positions stay secret.
void sample_fixed_weight_keygen(Xof& xof, std::uint64_t* v) noexcept {
  constexpr std::uint32_t kThreshold = static_cast<std::uint32_t>(((std::uint64_t{1} << 24) / kN) * kN);
  constexpr std::size_t kBatch = 3 * kOmega;
  std::uint8_t buf[kBatch];
  std::uint32_t support[kOmega];
  std::size_t pos = kBatch;
  std::size_t i = 0;
  while (i < kOmega) {
    std::uint32_t cand;
    for (;;) {
      if (pos == kBatch) {
        xof.get(buf, kBatch);
        pos = 0;
      }
      cand = static_cast<std::uint32_t>(buf[pos]) << 16 | static_cast<std::uint32_t>(buf[pos + 1]) << 8 |
             static_cast<std::uint32_t>(buf[pos + 2]);
      pos += 3;
      std::uint32_t accept = (cand - kThreshold) >> 31;  // cand < threshold
      ct_declassify(&accept, sizeof accept);
      if (accept != 0) break;
    }
    cand = reduce_n(cand);
    std::uint32_t dup = 0;
    for (std::size_t k = 0; k < i; ++k) dup |= ct_eq32(support[k], cand);
    support[i] = cand;
    ct_declassify(&dup, sizeof dup);
    i += 1u - dup;
  }
  support_to_vector(v, support, kOmega);
  wipe(buf, sizeof buf);
  wipe(support, sizeof support);
}

// Fixed-weight sampling without rejection (encryption, r1, r2, e): the
// method of Sendrier, "Secure Sampling of Constant-Weight Words" (ePrint
// 2021/1631, Algorithm 5). Position i is i + floor(rand32 * (n - i) / 2^32);
// from the last but one down to the first, a position already taken by a
// later one is replaced by i. Branch-free throughout.
void sample_fixed_weight_encrypt(Xof& xof, std::uint64_t* v) noexcept {
  constexpr std::size_t kW = kOmegaR;
  std::uint8_t buf[4 * kW];
  std::uint32_t support[kW];
  xof.get(buf, sizeof buf);
  for (std::size_t i = 0; i < kW; ++i) {
    const std::uint64_t r = static_cast<std::uint64_t>(buf[4 * i]) | static_cast<std::uint64_t>(buf[4 * i + 1]) << 8 |
                            static_cast<std::uint64_t>(buf[4 * i + 2]) << 16 |
                            static_cast<std::uint64_t>(buf[4 * i + 3]) << 24;
    support[i] = static_cast<std::uint32_t>(i + ((r * (kN - i)) >> 32));
  }
  for (std::size_t i = kW - 1; i-- > 0;) {
    std::uint32_t found = 0;
    for (std::size_t j = i + 1; j < kW; ++j) found |= ct_eq32(support[j], support[i]);
    const std::uint32_t mask = 0u - found;
    support[i] = (mask & static_cast<std::uint32_t>(i)) | (~mask & support[i]);
  }
  support_to_vector(v, support, kW);
  wipe(buf, sizeof buf);
  wipe(support, sizeof support);
}

void set_random(Xof& xof, std::uint64_t* v) noexcept {
  std::uint8_t buf[kVecBytes];
  xof.get(buf, kVecBytes);
  load_words(v, kWords, buf, kVecBytes);
  v[kWords - 1] &= kLastWordMask;
}

// ---- HQC-PKE --------------------------------------------------------------

// Encrypt(ek, m, theta): (r2, e, r1) from XOF(theta) in that order,
// u = r1 + h r2, v = C.Encode(m) + Truncate(s r2 + e).
void pke_encrypt(const std::uint8_t* ek, const std::uint8_t m[32], const std::uint8_t theta[32],
                 std::uint8_t* u_out, std::uint8_t* v_out) noexcept {
  Vec h, s, r1, r2, e, u, tmp;
  std::uint64_t v[kN1N2Words];
  {
    Xof ek_xof(std::span<const std::uint8_t>(ek, kSeedBytes));
    set_random(ek_xof, h.data());
  }
  load_words(s.data(), kWords, ek + kSeedBytes, kVecBytes);

  Xof theta_xof(std::span<const std::uint8_t>(theta, kSeedBytes));
  sample_fixed_weight_encrypt(theta_xof, r2.data());
  sample_fixed_weight_encrypt(theta_xof, e.data());
  sample_fixed_weight_encrypt(theta_xof, r1.data());

  vect_mul(u.data(), r2.data(), h.data());
  for (std::size_t i = 0; i < kWords; ++i) u[i] ^= r1[i];

  code_encode(v, m);
  vect_mul(tmp.data(), r2.data(), s.data());
  for (std::size_t i = 0; i < kN1N2Words; ++i) v[i] ^= tmp[i] ^ e[i];

  store_words(u_out, kVecBytes, u.data());
  store_words(v_out, kN1N2Bytes, v);

  wipe(r1.data(), sizeof r1);
  wipe(r2.data(), sizeof r2);
  wipe(e.data(), sizeof e);
  wipe(tmp.data(), sizeof tmp);
  wipe(v, sizeof v);
}

// Decrypt(dk, c): y from XOF(seed_dk) (the first of the two key vectors),
// m = C.Decode(v - Truncate(u y)).
void pke_decrypt(const std::uint8_t seed_dk[32], const std::uint8_t* u_in, const std::uint8_t* v_in,
                 std::uint8_t m[32]) noexcept {
  Vec y, u, tmp;
  std::uint64_t v[kN1N2Words];
  {
    Xof dk_xof(std::span<const std::uint8_t>(seed_dk, kSeedBytes));
    sample_fixed_weight_keygen(dk_xof, y.data());
  }
  load_words(u.data(), kWords, u_in, kVecBytes);
  load_words(v, kN1N2Words, v_in, kN1N2Bytes);
  vect_mul(tmp.data(), y.data(), u.data());
  for (std::size_t i = 0; i < kN1N2Words; ++i) v[i] ^= tmp[i];
  code_decode(m, v);
  wipe(y.data(), sizeof y);
  wipe(tmp.data(), sizeof tmp);
  wipe(v, sizeof v);
}

void encaps_core(const std::uint8_t* pk, const std::uint8_t m[32], const std::uint8_t salt[16], std::uint8_t* ct,
                 std::uint8_t ss[32]) noexcept {
  std::uint8_t hek[32];
  std::uint8_t k_theta[64];
  hash_h(std::span<const std::uint8_t>(pk, kPublicKeyBytes), hek);
  hash_g(hek, m, salt, k_theta);
  pke_encrypt(pk, m, k_theta + 32, ct, ct + kVecBytes);
  std::memcpy(ct + kVecBytes + kN1N2Bytes, salt, kSaltBytes);
  std::memcpy(ss, k_theta, 32);
  wipe(k_theta, sizeof k_theta);
}

// The common body of encaps_internal and encaps: the public key's length,
// then m and salt from get_inputs (which may fail), then HQC-KEM.Encaps.
// Every failure zeroes ct and ss.
template <class GetInputs>
std::expected<void, Error> encaps_checked(std::span<const std::uint8_t> pk, GetInputs&& get_inputs,
                                          std::span<std::uint8_t, kCiphertextBytes> ct,
                                          std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (pk.size() != kPublicKeyBytes) {
    wipe(ct);
    wipe(ss);
    return std::unexpected(Error::BadLength);
  }
  std::uint8_t m[kMessageBytes];
  std::uint8_t salt[kSaltBytes];
  if (!get_inputs(m, salt)) {
    wipe(m, sizeof m);
    wipe(salt, sizeof salt);
    wipe(ct);
    wipe(ss);
    return std::unexpected(Error::RngFailure);
  }
  encaps_core(pk.data(), m, salt, ct.data(), ss.data());
  wipe(m, sizeof m);
  return {};
}

}  // namespace

void keygen(std::span<const std::uint8_t, kSeedBytes> seed, std::span<std::uint8_t, kPublicKeyBytes> pk,
            std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept {
  // HQC-KEM.KeyGen: seed_pke || sigma from XOF(seed_kem).
  std::uint8_t seed_pke[kSeedBytes];
  std::uint8_t sigma[kMessageBytes];
  {
    Xof kem_xof(seed);
    kem_xof.get(seed_pke, sizeof seed_pke);
    kem_xof.get(sigma, sizeof sigma);
  }
  // HQC-PKE.KeyGen: seed_dk || seed_ek = I(seed_pke); y then x from
  // XOF(seed_dk); h from XOF(seed_ek); s = x + h y.
  std::uint8_t seeds[64];
  hash_i(seed_pke, seeds);
  const std::uint8_t* seed_dk = seeds;
  const std::uint8_t* seed_ek = seeds + 32;

  Vec x, y, h, s;
  {
    Xof dk_xof(std::span<const std::uint8_t>(seed_dk, kSeedBytes));
    sample_fixed_weight_keygen(dk_xof, y.data());
    sample_fixed_weight_keygen(dk_xof, x.data());
  }
  {
    Xof ek_xof(std::span<const std::uint8_t>(seed_ek, kSeedBytes));
    set_random(ek_xof, h.data());
  }
  vect_mul(s.data(), y.data(), h.data());
  for (std::size_t i = 0; i < kWords; ++i) s[i] ^= x[i];

  std::memcpy(pk.data(), seed_ek, kSeedBytes);
  store_words(pk.data() + kSeedBytes, kVecBytes, s.data());
  std::memcpy(sk.data(), pk.data(), kPublicKeyBytes);
  std::memcpy(sk.data() + kSkSeedDkOffset, seed_dk, kSeedBytes);
  std::memcpy(sk.data() + kSkSigmaOffset, sigma, kMessageBytes);
  std::memcpy(sk.data() + kSkSeedKemOffset, seed.data(), kSeedBytes);

  wipe(seed_pke, sizeof seed_pke);
  wipe(sigma, sizeof sigma);
  wipe(seeds, sizeof seeds);
  wipe(x.data(), sizeof x);
  wipe(y.data(), sizeof y);
}

std::expected<void, Error> encaps_internal(std::span<const std::uint8_t> pk, std::span<const std::uint8_t, 32> m,
                                           std::span<const std::uint8_t, 16> salt,
                                           std::span<std::uint8_t, kCiphertextBytes> ct,
                                           std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  auto copy = [m, salt](std::uint8_t* m_out, std::uint8_t* salt_out) noexcept {
    std::memcpy(m_out, m.data(), kMessageBytes);
    std::memcpy(salt_out, salt.data(), kSaltBytes);
    return true;
  };
  return encaps_checked(pk, copy, ct, ss);
}

std::expected<void, Error> encaps(std::span<const std::uint8_t> pk, RandomSource& rng,
                                  std::span<std::uint8_t, kCiphertextBytes> ct,
                                  std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  auto draw = [&rng](std::uint8_t* m_out, std::uint8_t* salt_out) noexcept {
    return rng.fill(std::span<std::uint8_t>(m_out, kMessageBytes)) &&
           rng.fill(std::span<std::uint8_t>(salt_out, kSaltBytes));
  };
  return encaps_checked(pk, draw, ct, ss);
}

std::expected<void, Error> decaps(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> ct,
                                  std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (sk.size() != kSecretKeyBytes || ct.size() != kCiphertextBytes) {
    wipe(ss);
    return std::unexpected(Error::BadLength);
  }
  const std::uint8_t* ek = sk.data();
  const std::uint8_t* seed_dk = sk.data() + kSkSeedDkOffset;
  const std::uint8_t* sigma = sk.data() + kSkSigmaOffset;
  const std::uint8_t* u = ct.data();
  const std::uint8_t* v = ct.data() + kVecBytes;
  const std::uint8_t* salt = ct.data() + kVecBytes + kN1N2Bytes;

  std::uint8_t m[kMessageBytes];
  pke_decrypt(seed_dk, u, v, m);

  std::uint8_t hek[32];
  std::uint8_t k_theta[64];
  hash_h(std::span<const std::uint8_t>(ek, kPublicKeyBytes), hek);
  hash_g(hek, m, salt, k_theta);

  // Re-encryption; the salt part of c' is the received salt.
  std::uint8_t ct2[kCiphertextBytes];
  pke_encrypt(ek, m, k_theta + 32, ct2, ct2 + kVecBytes);
  std::memcpy(ct2 + kVecBytes + kN1N2Bytes, salt, kSaltBytes);

  std::uint8_t kbar[32];
  hash_j(hek, sigma, ct.data(), kbar);

  const std::uint8_t same = ct_memeq_mask(ct.data(), ct2, kCiphertextBytes);
  std::memcpy(ss.data(), kbar, 32);
  ct_cmov(ss.data(), k_theta, 32, same);

  wipe(m, sizeof m);
  wipe(k_theta, sizeof k_theta);
  wipe(kbar, sizeof kbar);
  wipe(ct2, sizeof ct2);
  return {};
}

}  // namespace pqc::hqc
