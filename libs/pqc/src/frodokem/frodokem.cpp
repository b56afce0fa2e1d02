// FrodoKEM-1344-SHAKE, salted form (FrodoKEM ISO proposal: KeyGen,
// Encaps and Decaps of FrodoKEM with len_salt = len_SE = 2 len_sec).
#include "pqc/frodokem.h"

#include <array>
#include <cstring>

#include "frodo_internal.h"
#include "pqc/keccak.h"

namespace pqc::frodo {
namespace {

using namespace detail;

// Offsets inside sk = s || seedA || b || S^T || pkh and ct = c1 || c2 || salt.
constexpr std::size_t kSkPkOffset = kSecBytes;
constexpr std::size_t kSkStOffset = kSkPkOffset + kPublicKeyBytes;
constexpr std::size_t kSkPkhOffset = kSkStOffset + 2 * kNNbar;
constexpr std::size_t kCtSaltOffset = kC1C2Bytes;
static_assert(kPublicKeyBytes == kSeedABytes + kBBytes);
static_assert(kSecretKeyBytes == kSkPkhOffset + kSecBytes);
static_assert(kCiphertextBytes == kC1C2Bytes + kSaltBytes);
static_assert(kKeygenRandomBytes == kSecBytes + kSeedSEBytes + kZBytes);
static_assert(kEncapsRandomBytes == kSecBytes + kSaltBytes);

// Samples per encryption stream: S' and E' (mbar x n each), then E''.
constexpr std::size_t kEncSamples = 2 * kNNbar + kNbarNbar;

// N entries of T on the stack, wiped before release. The hot paths keep
// their matrices here rather than on the heap: no allocation, and the
// pages stay mapped from one call to the next.
template <class T, std::size_t N>
struct SecretBuf {
  SecretBuf() noexcept = default;
  ~SecretBuf() { wipe(v, sizeof v); }
  SecretBuf(const SecretBuf&) = delete;
  SecretBuf& operator=(const SecretBuf&) = delete;
  T* data() noexcept { return v; }
  const T* data() const noexcept { return v; }
  T v[N];
};

// The deterministic encryption shared by Encaps and Decaps: from pk, the
// message u and seedSE, writes c1 || c2 (kC1C2Bytes) to out.
void encrypt(const std::uint8_t* pk, const std::uint8_t* u, const std::uint8_t* seed_se,
             std::uint8_t* out) noexcept {
  // S' || E' || E'' sampled in place from SHAKE256(0x96 || seedSE).
  SecretBuf<std::uint16_t, kEncSamples> r;
  sampling_stream(kEncapsSep, seed_se, r.data(), kEncSamples);
  sample_matrix(r.data(), kEncSamples);
  const std::uint16_t* sp = r.data();
  const std::uint16_t* ep = sp + kNNbar;
  const std::uint16_t* epp = ep + kNNbar;

  const std::uint8_t* seed_a = pk;
  SecretBuf<std::uint16_t, kNNbar> bp;
  mul_add_sa_plus_e(seed_a, sp, ep, bp.data());
  pack16(bp.data(), kNNbar, out);

  std::uint16_t b[kNNbar];
  unpack16(pk + kSeedABytes, kNNbar, b);
  std::array<std::uint16_t, kNbarNbar> v;
  mul_add_sb_plus_e(sp, b, epp, v.data());
  encode_add(u, v.data());
  pack16(v.data(), kNbarNbar, out + kBBytes);
  wipe(v.data(), sizeof v);
}

// ss = SHAKE256(c1 || c2 || salt || k).
void derive_ss(const std::uint8_t* ct, const std::uint8_t* k, std::uint8_t* ss) noexcept {
  Shake256 h;
  h.absorb(std::span<const std::uint8_t>(ct, kCiphertextBytes));
  h.absorb(std::span<const std::uint8_t>(k, kSecBytes));
  h.squeeze(std::span<std::uint8_t>(ss, kSharedSecretBytes));
}

// seedSE || k = SHAKE256(pkh || u || salt, len_SE + len_sec).
void derive_seed_se_k(const std::uint8_t* pkh, const std::uint8_t* u, const std::uint8_t* salt,
                      std::uint8_t* seed_se_k) noexcept {
  Shake256 h;
  h.absorb(std::span<const std::uint8_t>(pkh, kSecBytes));
  h.absorb(std::span<const std::uint8_t>(u, kSecBytes));
  h.absorb(std::span<const std::uint8_t>(salt, kSaltBytes));
  h.squeeze(std::span<std::uint8_t>(seed_se_k, kSeedSEBytes + kSecBytes));
}

// Draws exactly n bytes from rng; false on failure.
bool draw(RandomSource& rng, std::uint8_t* out, std::size_t n) noexcept {
  return rng.fill(std::span<std::uint8_t>(out, n));
}

}  // namespace

void keygen_internal(std::span<const std::uint8_t, kKeygenRandomBytes> randomness,
                     std::span<std::uint8_t, kPublicKeyBytes> pk,
                     std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept {
  const std::uint8_t* s = randomness.data();
  const std::uint8_t* seed_se = s + kSecBytes;
  const std::uint8_t* z = seed_se + kSeedSEBytes;

  // seedA = SHAKE256(z, len_A).
  std::uint8_t* seed_a = pk.data();
  shake256(std::span<const std::uint8_t>(z, kZBytes), std::span<std::uint8_t>(seed_a, kSeedABytes));

  // S^T (nbar x n) then E (n x nbar) from SHAKE256(0x5F || seedSE).
  SecretBuf<std::uint16_t, 2 * kNNbar> r;
  sampling_stream(kKeygenSep, seed_se, r.data(), 2 * kNNbar);
  sample_matrix(r.data(), 2 * kNNbar);
  const std::uint16_t* st = r.data();
  const std::uint16_t* e = st + kNNbar;

  std::uint16_t b[kNNbar];
  mul_add_as_plus_e(seed_a, st, e, b);
  pack16(b, kNNbar, pk.data() + kSeedABytes);

  // sk = s || pk || S^T || pkh, S^T entries as 16-bit little-endian.
  std::uint8_t* out = sk.data();
  std::memcpy(out, s, kSecBytes);
  std::memcpy(out + kSkPkOffset, pk.data(), kPublicKeyBytes);
  std::uint8_t* st_out = out + kSkStOffset;
  for (std::size_t i = 0; i < kNNbar; ++i) {
    st_out[2 * i] = static_cast<std::uint8_t>(st[i]);
    st_out[2 * i + 1] = static_cast<std::uint8_t>(st[i] >> 8);
  }
  shake256(std::span<const std::uint8_t>(pk.data(), kPublicKeyBytes),
           std::span<std::uint8_t>(out + kSkPkhOffset, kSecBytes));
}

std::expected<void, Error> keygen(RandomSource& rng, std::span<std::uint8_t, kPublicKeyBytes> pk,
                                  std::span<std::uint8_t, kSecretKeyBytes> sk) noexcept {
  std::array<std::uint8_t, kKeygenRandomBytes> rnd{};
  if (!draw(rng, rnd.data(), rnd.size())) {
    wipe(rnd.data(), rnd.size());
    wipe(pk.data(), pk.size());
    wipe(sk.data(), sk.size());
    return std::unexpected(Error::RngFailure);
  }
  keygen_internal(rnd, pk, sk);
  wipe(rnd.data(), rnd.size());
  return {};
}

std::expected<void, Error> encaps_internal(std::span<const std::uint8_t> pk,
                                           std::span<const std::uint8_t, kEncapsRandomBytes> u_salt,
                                           std::span<std::uint8_t, kCiphertextBytes> ct,
                                           std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (pk.size() != kPublicKeyBytes) {
    wipe(ct.data(), ct.size());
    wipe(ss.data(), ss.size());
    return std::unexpected(Error::BadLength);
  }
  const std::uint8_t* u = u_salt.data();
  const std::uint8_t* salt = u + kSecBytes;

  std::array<std::uint8_t, kSecBytes> pkh{};
  shake256(pk, pkh);
  std::array<std::uint8_t, kSeedSEBytes + kSecBytes> seed_se_k{};
  derive_seed_se_k(pkh.data(), u, salt, seed_se_k.data());

  encrypt(pk.data(), u, seed_se_k.data(), ct.data());
  std::memcpy(ct.data() + kCtSaltOffset, salt, kSaltBytes);
  derive_ss(ct.data(), seed_se_k.data() + kSeedSEBytes, ss.data());
  wipe(seed_se_k.data(), seed_se_k.size());
  return {};
}

std::expected<void, Error> encaps(std::span<const std::uint8_t> pk, RandomSource& rng,
                                  std::span<std::uint8_t, kCiphertextBytes> ct,
                                  std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (pk.size() != kPublicKeyBytes) {
    wipe(ct.data(), ct.size());
    wipe(ss.data(), ss.size());
    return std::unexpected(Error::BadLength);
  }
  std::array<std::uint8_t, kEncapsRandomBytes> rnd{};
  if (!draw(rng, rnd.data(), rnd.size())) {
    wipe(rnd.data(), rnd.size());
    wipe(ct.data(), ct.size());
    wipe(ss.data(), ss.size());
    return std::unexpected(Error::RngFailure);
  }
  auto res = encaps_internal(pk, rnd, ct, ss);
  wipe(rnd.data(), rnd.size());
  return res;
}

std::expected<void, Error> decaps(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> ct,
                                  std::span<std::uint8_t, kSharedSecretBytes> ss) noexcept {
  if (sk.size() != kSecretKeyBytes || ct.size() != kCiphertextBytes) {
    wipe(ss.data(), ss.size());
    return std::unexpected(Error::BadLength);
  }
  const std::uint8_t* s = sk.data();
  const std::uint8_t* pk = sk.data() + kSkPkOffset;
  const std::uint8_t* st_bytes = sk.data() + kSkStOffset;
  const std::uint8_t* pkh = sk.data() + kSkPkhOffset;
  const std::uint8_t* salt = ct.data() + kCtSaltOffset;

  // M = C - B' S, u' = Decode(M).
  std::array<std::uint8_t, kSecBytes> u;
  {
    SecretBuf<std::uint16_t, kNNbar> st;
    for (std::size_t i = 0; i < kNNbar; ++i) {
      st.v[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(st_bytes[2 * i]) |
                                           static_cast<std::uint32_t>(st_bytes[2 * i + 1]) << 8);
    }
    std::uint16_t bp[kNNbar];
    unpack16(ct.data(), kNNbar, bp);
    std::array<std::uint16_t, kNbarNbar> c;
    unpack16(ct.data() + kBBytes, kNbarNbar, c.data());
    SecretBuf<std::uint16_t, kNbarNbar> m;
    mul_bs_sub(c.data(), bp, st.data(), m.data());
    decode(m.data(), u.data());
  }

  // seedSE' || k' and the re-encryption B'' || C'.
  std::array<std::uint8_t, kSeedSEBytes + kSecBytes> seed_se_k{};
  derive_seed_se_k(pkh, u.data(), salt, seed_se_k.data());
  SecretBuf<std::uint8_t, kC1C2Bytes> c1c2;
  encrypt(pk, u.data(), seed_se_k.data(), c1c2.data());

  // Constant-time comparison of B'' || C' with B' || C, then k' kept on
  // success and replaced by s otherwise, both without branching.
  const std::uint8_t ok = ct_memeq_mask(c1c2.data(), ct.data(), kC1C2Bytes);
  std::uint8_t* kbar = seed_se_k.data() + kSeedSEBytes;
  ct_cmov(kbar, s, kSecBytes, static_cast<std::uint8_t>(~ok));
  derive_ss(ct.data(), kbar, ss.data());

  wipe(u.data(), u.size());
  wipe(seed_se_k.data(), seed_se_k.size());
  return {};
}

}  // namespace pqc::frodo
