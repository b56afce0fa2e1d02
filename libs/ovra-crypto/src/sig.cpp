/*
 * Makes and checks hybrid signatures, where one message is signed by Ed25519 and ML-DSA, and under
 * suite 3 by SLH-DSA too. Signing and verification both build the same framed message with
 * domain_message, then run each scheme over it. Keys and signatures are plain concatenations in
 * the order Ed25519, ML-DSA, SLH-DSA, so the suite alone decides lengths and offsets. A signing
 * key holds only seeds; the expanded secret keys are rebuilt for each operation and wiped after
 * it.
 */
#include "ovra/crypto/sig.h"

#include <sodium.h>

#include <algorithm>

#include "ovra/crypto/rand.h"
#include "pqc/mldsa.h"
#include "pqc/slhdsa.h"

namespace ovra_crypto {
namespace {

constexpr std::size_t kEdPk = 32;
constexpr std::size_t kEdSig = 64;
constexpr std::string_view kDomain = "ovra/v1/sig";

bool valid_suite(std::uint16_t s) { return SuiteId(s).valid(); }

// libsodium picks its fastest implementations once; safe to call from any
// thread and any number of times.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// Suites 2 and 3 share ML-DSA-87. Every number but 1 lands there, so the suite has to be validated
// before this is called.
pqc::mldsa::Params mldsa_params(SuiteId s) {
  return s.value() == 1 ? pqc::mldsa::Params::MlDsa65 : pqc::mldsa::Params::MlDsa87;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Holds expanded ML-DSA secret keys; the destructor wipes them on early returns as well. Do not
// grow v after construction, since a reallocation would free the old buffer unwiped.
struct WipedVector {
  std::vector<std::uint8_t> v;
  explicit WipedVector(std::size_t n) : v(n) {}
  ~WipedVector() { secure_wipe(v.data(), v.size()); }
};

// The Ed25519 base point, used only as a second operand to make libsodium
// decode a point without judging its order.
constexpr std::uint8_t kBasePoint[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
constexpr std::uint8_t kIdentity[32] = {1};

// RFC 8032 §5.1.3 decoding: the y coordinate must be below p = 2^255 - 19
// and (y^2 - 1) / (d y^2 + 1) must have a square root. libsodium's point
// addition decodes both operands and checks they lie on the curve, without
// the prime-order-subgroup test of crypto_core_ed25519_is_valid_point.
bool ed25519_decodes(std::span<const std::uint8_t, 32> p) {
  // Non-canonical y (y >= p): the low 255 bits are 2^255 - 19 .. 2^255 - 1.
  bool y_ge_p = p[0] >= 0xed && (p[31] & 0x7f) == 0x7f;
  // The encoding is little-endian, so p itself is ed, thirty ff bytes, then 7f; the top bit of the
  // last byte is the sign of x and is masked off. p is refused here, while p - 1 starts with ec
  // and goes on to the curve check.
  for (std::size_t i = 1; i < 31 && y_ge_p; ++i) y_ge_p = p[i] == 0xff;
  if (y_ge_p) return false;
  std::uint8_t sum[32];
  return crypto_core_ed25519_add(sum, p.data(), kBasePoint) == 0;
}

// Small order: [8]P is the identity.
bool ed25519_small_order(std::span<const std::uint8_t, 32> p) {
  std::uint8_t q[32];
  std::copy(p.begin(), p.end(), q);
  // Three doublings turn P into 2P, 4P and 8P. The point with y = -1 has order 2, so it becomes
  // the identity in the first round and stays there.
  for (int i = 0; i < 3; ++i) {
    std::uint8_t d[32];
    // A failed addition counts as small order, so the caller refuses the key.
    if (crypto_core_ed25519_add(d, q, q) != 0) return true;
    std::copy(d, d + 32, q);
  }
  return std::equal(q, q + 32, kIdentity);
}

}  // namespace

namespace sig {

// Frames what each scheme signs: the 11-byte domain, the suite as two big-endian bytes, one
// context length byte, the context, the message. Suite 1 with context "ab" and a 5-byte message
// gives 11 + 2 + 1 + 2 + 5 = 21 bytes. The length byte keeps context "ab" with message "c"
// distinct from context "a" with message "bc".
Result<std::vector<std::uint8_t>> domain_message(SuiteId suite, std::string_view context,
                                                 std::span<const std::uint8_t> message) {
  // The length has to fit the single byte pushed below; a truncated one would make the framing
  // ambiguous.
  if (context.size() > kMaxContextBytes) return std::unexpected(CryptoError::malformed("signature context too long"));
  std::vector<std::uint8_t> m;
  m.reserve(kDomain.size() + 3 + context.size() + message.size());
  m.insert(m.end(), kDomain.begin(), kDomain.end());
  m.push_back(static_cast<std::uint8_t>(suite.value() >> 8));
  m.push_back(static_cast<std::uint8_t>(suite.value()));
  m.push_back(static_cast<std::uint8_t>(context.size()));
  m.insert(m.end(), context.begin(), context.end());
  m.insert(m.end(), message.begin(), message.end());
  return m;
}

}  // namespace sig

// ---- VerifyingKey

Result<VerifyingKey> VerifyingKey::from_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes) {
  if (!valid_suite(suite)) return std::unexpected(CryptoError::unsupported_suite(suite));
  const SuiteId s(suite);
  // The exact length is settled first, because the copies and offsets below are not checked again.
  if (bytes.size() != sig::verifying_key_bytes(s)) {
    return std::unexpected(CryptoError::malformed("hybrid verifying key length"));
  }
  ensure_sodium();
  VerifyingKey vk;
  vk.suite = s;
  std::copy_n(bytes.begin(), kEdPk, vk.ed25519.begin());
  if (!ed25519_decodes(vk.ed25519)) return std::unexpected(CryptoError::malformed("Ed25519 key"));
  if (ed25519_small_order(vk.ed25519)) return std::unexpected(CryptoError::malformed("weak Ed25519 key"));
  const std::size_t ml = pqc::mldsa::pk_bytes(mldsa_params(s));
  vk.mldsa.assign(bytes.begin() + kEdPk, bytes.begin() + static_cast<std::ptrdiff_t>(kEdPk + ml));
  // Whatever follows the ML-DSA key is the SLH-DSA key. In the other suites the field stays empty
  // and to_bytes adds nothing for it.
  if (suite == 3) vk.slhdsa.assign(bytes.begin() + static_cast<std::ptrdiff_t>(kEdPk + ml), bytes.end());
  return vk;
}

std::vector<std::uint8_t> VerifyingKey::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(kEdPk + mldsa.size() + slhdsa.size());
  out.insert(out.end(), ed25519.begin(), ed25519.end());
  out.insert(out.end(), mldsa.begin(), mldsa.end());
  out.insert(out.end(), slhdsa.begin(), slhdsa.end());
  return out;
}

// Hashes the big-endian suite number ahead of the key bytes, under a label of its own, so the
// digest is bound to the suite as well as to the key.
Digest VerifyingKey::fingerprint() const {
  const std::uint8_t s[2] = {static_cast<std::uint8_t>(suite.value() >> 8), static_cast<std::uint8_t>(suite.value())};
  const auto bytes = to_bytes();
  return hash::sha384_parts("ovra/v1/fp/sig", {s, bytes});
}

Result<void> VerifyingKey::verify(std::string_view context, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature) const {
  if (!valid_suite(suite.value())) return std::unexpected(CryptoError::unsupported_suite(suite.value()));
  if (signature.size() != sig::signature_bytes(suite)) return std::unexpected(CryptoError::signature_invalid());
  ensure_sodium();
  auto m = sig::domain_message(suite, context, message);
  if (!m) return std::unexpected(m.error());
  // Every component is checked whatever the others gave. libsodium's
  // verification decodes the Ed25519 key itself and refuses one that does
  // not decode (non-canonical y, no square root), a small-order key or R and
  // a non-canonical S, which is the strict check wanted here; the key is not
  // decoded a second time beforehand.
  const auto params = mldsa_params(suite);
  const std::size_t ml = pqc::mldsa::sig_bytes(params);
  bool ok = crypto_sign_verify_detached(signature.data(), m->data(), m->size(), ed25519.data()) == 0;
  // On a bool, &= evaluates its right side even when ok is already false, which && would not. The
  // context goes in twice: inside the framed message and as the scheme's own context argument.
  ok &= pqc::mldsa::verify(params, mldsa, *m, as_bytes(context), signature.subspan(kEdSig, ml)).has_value();
  if (suite.value() == 3) {
    ok &= pqc::slhdsa::verify(slhdsa, *m, as_bytes(context), signature.subspan(kEdSig + ml)).has_value();
  }
  // One error stands for all components, so the caller does not learn which one refused.
  if (!ok) return std::unexpected(CryptoError::signature_invalid());
  return {};
}

// ---- SigningKey

SigningKey::~SigningKey() { secure_wipe(seeds_.data(), seeds_.size()); }

// Draws separate seeds: bytes 0 to 31 for Ed25519, 32 to 63 for ML-DSA and, in suite 3, 64 to 159
// for the three 32-byte SLH-DSA seeds. If a draw fails, the error is returned and the partly
// filled key is wiped by its destructor.
Result<SigningKey> SigningKey::generate(std::uint16_t suite) {
  if (!valid_suite(suite)) return std::unexpected(CryptoError::unsupported_suite(suite));
  SigningKey k;
  k.suite_ = SuiteId(suite);
  if (auto r = rand::fill(std::span(k.seeds_).first(32)); !r) return std::unexpected(r.error());
  if (auto r = rand::fill(std::span(k.seeds_).subspan(32, 32)); !r) return std::unexpected(r.error());
  if (suite == 3) {
    if (auto r = rand::fill(std::span(k.seeds_).subspan(64, 96)); !r) return std::unexpected(r.error());
  }
  return k;
}

// Only the suite and the length are checked; the bytes must be laid out in the order generate
// fills them.
Result<SigningKey> SigningKey::from_seed_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes) {
  if (!valid_suite(suite)) return std::unexpected(CryptoError::unsupported_suite(suite));
  if (bytes.size() != sig::seed_bytes(SuiteId(suite))) {
    return std::unexpected(CryptoError::malformed("hybrid signing seed length"));
  }
  SigningKey k;
  k.suite_ = SuiteId(suite);
  std::copy(bytes.begin(), bytes.end(), k.seeds_.begin());
  return k;
}

// Exports just the prefix the suite uses, so the result can go back into from_seed_bytes with the
// same suite number.
SecretBytes SigningKey::to_seed_bytes() const {
  return SecretBytes(std::span(seeds_).first(sig::seed_bytes(suite_)));
}

VerifyingKey SigningKey::verifying_key() const {
  ensure_sodium();
  VerifyingKey vk;
  vk.suite = suite_;
  {
    std::uint8_t ed_sk[64];
    crypto_sign_seed_keypair(vk.ed25519.data(), ed_sk, seeds_.data());
    secure_wipe(ed_sk, sizeof ed_sk);
  }
  const auto params = mldsa_params(suite_);
  vk.mldsa.resize(pqc::mldsa::pk_bytes(params));
  {
    WipedVector sk(pqc::mldsa::sk_bytes(params));
    (void)pqc::mldsa::keygen_internal(params, std::span(seeds_).subspan<32, 32>(), vk.mldsa, sk.v);
  }
  if (suite_.value() == 3) {
    std::array<std::uint8_t, pqc::slhdsa::kSecretKeyBytes> sk{};
    std::array<std::uint8_t, pqc::slhdsa::kPublicKeyBytes> pk{};
    pqc::slhdsa::keygen_internal(std::span(seeds_).subspan<64, 32>(), std::span(seeds_).subspan<96, 32>(),
                                 std::span(seeds_).subspan<128, 32>(), sk, pk);
    secure_wipe(sk.data(), sk.size());
    vk.slhdsa.assign(pk.begin(), pk.end());
  }
  return vk;
}

Result<std::vector<std::uint8_t>> SigningKey::sign(std::string_view context, std::span<const std::uint8_t> message) const {
  auto m = sig::domain_message(suite_, context, message);
  if (!m) return std::unexpected(m.error());
  ensure_sodium();
  const auto params = mldsa_params(suite_);
  const std::size_t ml = pqc::mldsa::sig_bytes(params);
  // Sized for the whole signature up front. Each scheme writes its own slice: Ed25519 from byte 0,
  // ML-DSA from 64, SLH-DSA from 64 + ml, the same offsets verify reads.
  std::vector<std::uint8_t> out(sig::signature_bytes(suite_));

  {
    std::uint8_t ed_pk[32], ed_sk[64];
    crypto_sign_seed_keypair(ed_pk, ed_sk, seeds_.data());
    const int rc = crypto_sign_detached(out.data(), nullptr, m->data(), m->size(), ed_sk);
    secure_wipe(ed_sk, sizeof ed_sk);
    // Ed25519 signing cannot fail; no signature leaves if it ever did.
    if (rc != 0) return std::unexpected(CryptoError::malformed("signature operation failed"));
  }
  {
    std::vector<std::uint8_t> pk(pqc::mldsa::pk_bytes(params));
    WipedVector sk(pqc::mldsa::sk_bytes(params));
    (void)pqc::mldsa::keygen_internal(params, std::span(seeds_).subspan<32, 32>(), pk, sk.v);
    if (!pqc::mldsa::sign(params, sk.v, *m, as_bytes(context), std::span(out).subspan(kEdSig, ml))) {
      return std::unexpected(CryptoError::malformed("ML-DSA signing failed"));
    }
  }
  if (suite_.value() == 3) {
    std::array<std::uint8_t, pqc::slhdsa::kSecretKeyBytes> sk{};
    std::array<std::uint8_t, pqc::slhdsa::kPublicKeyBytes> pk{};
    pqc::slhdsa::keygen_internal(std::span(seeds_).subspan<64, 32>(), std::span(seeds_).subspan<96, 32>(),
                                 std::span(seeds_).subspan<128, 32>(), sk, pk);
    auto r = pqc::slhdsa::sign(sk, *m, as_bytes(context),
                               std::span(out).subspan(kEdSig + ml).first<pqc::slhdsa::kSignatureBytes>());
    // This array has no wiping destructor, so the wipe has to come before the error return.
    secure_wipe(sk.data(), sk.size());
    if (!r) return std::unexpected(CryptoError::malformed("SLH-DSA signing failed"));
  }
  return out;
}

}  // namespace ovra_crypto
