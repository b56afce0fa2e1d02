/*
 * Implements a hybrid key encapsulation that joins X25519 with ML-KEM and, for suite 3, FrodoKEM
 * and HQC. The sender's encapsulate and the receiver's decapsulate gather the component secrets in
 * one order and pass them to kem::combine, which mixes them with the ciphertext and the public
 * key; both sides must feed it the same values to reach the same key. A secret key stores an
 * X25519 scalar and seeds, and derive() rebuilds the component keys from them when the public key
 * or a decapsulation is asked for. Byte forms go through split_components and join_components,
 * which share one layout.
 */
#include "ovra/crypto/kem.h"

#include <sodium.h>

#include <algorithm>
#include <memory>

#include "ovra/crypto/ct.h"
#include "ovra/crypto/kdf.h"
#include "ovra/crypto/rand.h"
#include "pqc/frodokem.h"
#include "pqc/hqc.h"
#include "pqc/mlkem.h"

namespace ovra_crypto {
namespace {

constexpr std::size_t kX25519 = 32;
// Both strings feed key derivation: changing the first makes old and new builds disagree on the
// shared key, and changing the second gives existing seeds a different FrodoKEM key pair.
constexpr std::string_view kCombineSalt = "ovra/v1/hybrid-kem/combine";
constexpr std::string_view kFrodoContext = "frodokem1344shake-keygen";

bool valid_suite(std::uint16_t s) { return SuiteId(s).valid(); }

// libsodium picks its fastest implementations once; safe to call from any
// thread and any number of times.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// Any value other than 1 selects ML-KEM-1024, even an invalid one, so the suite has to be
// validated beforehand.
pqc::mlkem::Params mlkem_params(SuiteId s) {
  return s.value() == 1 ? pqc::mlkem::Params::MlKem768 : pqc::mlkem::Params::MlKem1024;
}

std::size_t mlkem_ct_bytes(SuiteId s) { return pqc::mlkem::ct_bytes(mlkem_params(s)); }
std::size_t mlkem_ek_bytes(SuiteId s) { return pqc::mlkem::ek_bytes(mlkem_params(s)); }

// A buffer of secrets wiped on every exit path.
template <std::size_t N>
struct Wiped {
  std::array<std::uint8_t, N> b{};
  ~Wiped() { secure_wipe(b.data(), b.size()); }
};

// X25519 (RFC 7748) with clamping; false when the result is all zeros.
bool x25519_dh(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t, 32> scalar,
            std::span<const std::uint8_t, 32> point) {
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) != 0) return false;
  static constexpr std::array<std::uint8_t, 32> kZero{};
  // An all-zero result comes from a low-order point, which fixes the output whatever the scalar
  // is. The comparison goes through ct::equal because out is a secret.
  return !ct::equal(out, kZero);
}

// Reduces input of any length to 48 bytes, which keeps the field boundaries in combine's info at
// fixed places.
void append_digest(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  const Digest d = hash::sha384(bytes);
  out.insert(out.end(), d.begin(), d.end());
}

// The FrodoKEM key pair of a suite-3 key: key generation driven by the
// SeedRng stream of frodo_seed.
void frodo_keypair(std::span<const std::uint8_t, 32> frodo_seed, std::span<std::uint8_t, pqc::frodo::kPublicKeyBytes> pk,
                   std::span<std::uint8_t, pqc::frodo::kSecretKeyBytes> sk) {
  SeedRng rng(kFrodoContext, frodo_seed);
  // A SeedRng never fails, so neither does this key generation.
  (void)pqc::frodo::keygen(rng, pk, sk);
}

struct WipedVector {
  std::vector<std::uint8_t> v;
  explicit WipedVector(std::size_t n) : v(n) {}
  ~WipedVector() { secure_wipe(v.data(), v.size()); }
};

// The byte forms of public keys and ciphertexts: x25519 (32), then the
// ML-KEM, FrodoKEM and HQC components back to back.
template <class Rec>
void split_components(std::span<const std::uint8_t> bytes, std::size_t mlkem_len, bool ultra, std::size_t frodo_len,
                      std::size_t hqc_len, Rec& out) {
  // Nothing here checks bounds; both callers compare the total length with the suite's size first.
  // A suite 1 ciphertext splits into bytes 0 to 31 for X25519 and 32 to 1119 for ML-KEM-768.
  std::copy_n(bytes.begin(), kX25519, out.x25519.begin());
  std::size_t off = kX25519;
  // Each call moves off forward, so the order of the take calls below defines the layout.
  const auto take = [&](std::vector<std::uint8_t>& dst, std::size_t n) {
    dst.assign(bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
  };
  take(out.mlkem, mlkem_len);
  if (ultra) {
    take(out.frodo, frodo_len);
    take(out.hqc, hqc_len);
  }
}

template <class Rec>
std::vector<std::uint8_t> join_components(const Rec& r) {
  std::vector<std::uint8_t> out;
  // An empty frodo or hqc adds nothing, so no suite test is needed. The order must match
  // split_components.
  out.reserve(kX25519 + r.mlkem.size() + r.frodo.size() + r.hqc.size());
  out.insert(out.end(), r.x25519.begin(), r.x25519.end());
  out.insert(out.end(), r.mlkem.begin(), r.mlkem.end());
  out.insert(out.end(), r.frodo.begin(), r.frodo.end());
  out.insert(out.end(), r.hqc.begin(), r.hqc.end());
  return out;
}

}  // namespace

namespace kem {

Result<SecretKey32> combine(SuiteId suite, std::span<const std::uint8_t> component_secrets,
                            std::span<const std::uint8_t, 32> x25519_secret, const KemCiphertext& ct,
                            const KemPublicKey& pk, std::span<const std::uint8_t> info) {
  // The component secrets come first and X25519 last: 64 bytes in all, or 128 for suite 3.
  SecretBytes ikm;
  ikm.reserve(component_secrets.size() + x25519_secret.size());
  ikm.append(component_secrets);
  ikm.append(x25519_secret);

  std::vector<std::uint8_t> full_info;
  // 354 is the suite 3 size without the caller's info: 2 for the suite, 48 + 32 + 32 + 48 for
  // ML-KEM and X25519, and four more digests of 48. The other suites fill 162 of it.
  full_info.reserve(354 + info.size());
  full_info.push_back(static_cast<std::uint8_t>(suite.value() >> 8));
  full_info.push_back(static_cast<std::uint8_t>(suite.value()));
  append_digest(full_info, ct.mlkem);
  full_info.insert(full_info.end(), ct.x25519.begin(), ct.x25519.end());
  full_info.insert(full_info.end(), pk.x25519.begin(), pk.x25519.end());
  append_digest(full_info, pk.mlkem);
  if (suite.value() == 3) {
    append_digest(full_info, ct.frodo);
    append_digest(full_info, pk.frodo);
    append_digest(full_info, ct.hqc);
    append_digest(full_info, pk.hqc);
  }
  // The caller's info goes last because it alone varies in length; the size of everything before
  // it follows from the suite.
  full_info.insert(full_info.end(), info.begin(), info.end());

  const auto salt = std::span(reinterpret_cast<const std::uint8_t*>(kCombineSalt.data()), kCombineSalt.size());
  SecretKey32 key;
  if (auto r = kdf::hkdf_sha384(salt, ikm.bytes(), full_info, key.mutable_bytes()); !r) return std::unexpected(r.error());
  return key;
}

}  // namespace kem

// ---- KemCiphertext

Result<KemCiphertext> KemCiphertext::from_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes) {
  if (!valid_suite(suite)) return std::unexpected(CryptoError::unsupported_suite(suite));
  const SuiteId s(suite);
  if (bytes.size() != kem::ciphertext_bytes(s)) {
    return std::unexpected(CryptoError::malformed("hybrid KEM ciphertext length"));
  }
  // No suite is recorded in the result, so decapsulate later checks the component lengths against
  // its own key's suite.
  KemCiphertext ct;
  split_components(bytes, mlkem_ct_bytes(s), suite == 3, pqc::frodo::kCiphertextBytes, pqc::hqc::kCiphertextBytes, ct);
  return ct;
}

std::vector<std::uint8_t> KemCiphertext::to_bytes() const { return join_components(*this); }

// ---- KemPublicKey

Result<KemPublicKey> KemPublicKey::from_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes) {
  if (!valid_suite(suite)) return std::unexpected(CryptoError::unsupported_suite(suite));
  const SuiteId s(suite);
  if (bytes.size() != kem::public_key_bytes(s)) {
    return std::unexpected(CryptoError::malformed("hybrid KEM public key length"));
  }
  KemPublicKey pk;
  pk.suite = s;
  split_components(bytes, mlkem_ek_bytes(s), suite == 3, pqc::frodo::kPublicKeyBytes, pqc::hqc::kPublicKeyBytes, pk);
  // The right length is not enough: ML-KEM also requires each encoded coefficient to be below
  // 3329, so a bad key is refused on import and not at its first use.
  if (!pqc::mlkem::check_encaps_key(mlkem_params(s), pk.mlkem)) {
    return std::unexpected(CryptoError::malformed("ML-KEM encapsulation key invalid"));
  }
  return pk;
}

std::vector<std::uint8_t> KemPublicKey::to_bytes() const { return join_components(*this); }

Digest KemPublicKey::fingerprint() const {
  const std::uint8_t s[2] = {static_cast<std::uint8_t>(suite.value() >> 8), static_cast<std::uint8_t>(suite.value())};
  const auto bytes = to_bytes();
  // The suite is a part of its own, so equal key bytes under two suites get different
  // fingerprints.
  return hash::sha384_parts("ovra/v1/fp/kem", {s, bytes});
}

Result<KemEncapsulation> KemPublicKey::encapsulate(std::span<const std::uint8_t> info) const {
  // The fields are public and may not have come through from_bytes, so the suite is checked here
  // and the post-quantum key lengths further down.
  if (!valid_suite(suite.value())) return std::unexpected(CryptoError::unsupported_suite(suite.value()));
  ensure_sodium();
  const bool ultra = suite.value() == 3;
  const auto params = mlkem_params(suite);
  OsRng os;
  KemEncapsulation out;
  // ML-KEM fills bytes 0 to 31, FrodoKEM 32 to 63 and HQC 64 to 95. decapsulate must use the same
  // slots, or the two sides combine different keys.
  Wiped<96> secrets;  // ML-KEM[, FrodoKEM, HQC] shared secrets, 32 bytes each

  // 1. ML-KEM.
  if (mlkem.size() != pqc::mlkem::ek_bytes(params)) return std::unexpected(CryptoError::malformed("ML-KEM key length"));
  // The primitive makes the encapsulation-key check itself before it draws.
  out.ciphertext.mlkem.resize(pqc::mlkem::ct_bytes(params));
  if (auto r = pqc::mlkem::encaps(params, mlkem, os, out.ciphertext.mlkem, std::span(secrets.b).first<32>()); !r) {
    // A failed random source is told apart from a bad key, so a local fault is not blamed on the
    // recipient's key.
    if (r.error() == pqc::Error::RngFailure) return std::unexpected(CryptoError::rng_failure());
    return std::unexpected(CryptoError::malformed("ML-KEM encapsulation key invalid"));
  }

  // 2. FrodoKEM and HQC (suite 3).
  if (ultra) {
    if (frodo.size() != pqc::frodo::kPublicKeyBytes) return std::unexpected(CryptoError::malformed("FrodoKEM public key"));
    // The vector gets its full size first, because the fixed-extent span made from it requires
    // exactly that many bytes.
    out.ciphertext.frodo.resize(pqc::frodo::kCiphertextBytes);
    if (auto r = pqc::frodo::encaps(frodo, os, std::span<std::uint8_t, pqc::frodo::kCiphertextBytes>(out.ciphertext.frodo),
                                    std::span(secrets.b).subspan<32, 32>());
        !r) {
      if (r.error() == pqc::Error::RngFailure) return std::unexpected(CryptoError::rng_failure());
      return std::unexpected(CryptoError::malformed("FrodoKEM encapsulation"));
    }
    if (hqc.size() != pqc::hqc::kPublicKeyBytes) return std::unexpected(CryptoError::malformed("HQC public key"));
    out.ciphertext.hqc.resize(pqc::hqc::kCiphertextBytes);
    if (auto r = pqc::hqc::encaps(hqc, os, std::span<std::uint8_t, pqc::hqc::kCiphertextBytes>(out.ciphertext.hqc),
                                  std::span(secrets.b).subspan<64, 32>());
        !r) {
      return std::unexpected(CryptoError::rng_failure());
    }
  }

  // 3. Ephemeral X25519.
  Wiped<32> eph;
  // A new scalar is drawn for each encapsulation and wiped on return; just its public point goes
  // into the ciphertext.
  if (auto r = rand::fill(eph.b); !r) return std::unexpected(r.error());
  crypto_scalarmult_curve25519_base(out.ciphertext.x25519.data(), eph.b.data());
  Wiped<32> dh;
  if (!x25519_dh(dh.b, eph.b, x25519)) return std::unexpected(CryptoError::non_contributory());

  // 4. Combine.
  const std::size_t n_secrets = ultra ? 96 : 32;
  // Runs after each component has been written, because combine binds the finished ciphertext.
  auto key = kem::combine(suite, std::span(secrets.b).first(n_secrets), dh.b, out.ciphertext, *this, info);
  if (!key) return std::unexpected(key.error());
  out.key = *key;
  return out;
}

// ---- KemSecretKey

KemSecretKey::~KemSecretKey() {
  // These four values are enough to rebuild the component secret keys, so they are cleared
  // whatever the suite.
  secure_wipe(x25519_.data(), x25519_.size());
  secure_wipe(mlkem_seed_.data(), mlkem_seed_.size());
  secure_wipe(frodo_seed_.data(), frodo_seed_.size());
  secure_wipe(hqc_seed_.data(), hqc_seed_.size());
}

Result<KemSecretKey> KemSecretKey::generate(std::uint16_t suite) {
  if (!valid_suite(suite)) return std::unexpected(CryptoError::unsupported_suite(suite));
  // If a later draw fails, the destructor of k wipes what was already drawn.
  KemSecretKey k;
  k.suite_ = SuiteId(suite);
  if (auto r = rand::fill(k.x25519_); !r) return std::unexpected(r.error());
  if (auto r = rand::fill(k.mlkem_seed_); !r) return std::unexpected(r.error());
  if (suite == 3) {
    if (auto r = rand::fill(k.frodo_seed_); !r) return std::unexpected(r.error());
    if (auto r = rand::fill(k.hqc_seed_); !r) return std::unexpected(r.error());
  }
  return k;
}

Result<KemSecretKey> KemSecretKey::from_seed_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes) {
  if (!valid_suite(suite)) return std::unexpected(CryptoError::unsupported_suite(suite));
  if (bytes.size() != kem::seed_bytes(SuiteId(suite))) {
    return std::unexpected(CryptoError::malformed("hybrid KEM secret length"));
  }
  KemSecretKey k;
  k.suite_ = SuiteId(suite);
  // The scalar sits in bytes 0 to 31, the ML-KEM seed in 32 to 95, the FrodoKEM seed in 96 to 127
  // and the HQC seed in 128 to 159, so suite 3 uses 160 bytes and the others 96. to_seed_bytes
  // must append in this order.
  std::copy_n(bytes.begin(), 32, k.x25519_.begin());
  std::copy_n(bytes.begin() + 32, 64, k.mlkem_seed_.begin());
  if (suite == 3) {
    std::copy_n(bytes.begin() + 96, 32, k.frodo_seed_.begin());
    std::copy_n(bytes.begin() + 128, 32, k.hqc_seed_.begin());
  }
  return k;
}

SecretBytes KemSecretKey::to_seed_bytes() const {
  SecretBytes out;
  out.reserve(kem::seed_bytes(suite_));
  out.append(x25519_);
  out.append(mlkem_seed_);
  if (suite_.value() == 3) {
    out.append(frodo_seed_);
    out.append(hqc_seed_);
  }
  return out;
}

// Every component key pair derived again from the seeds: the public key and
// the secret keys that decapsulation needs, each key generation run once.
// The ML-KEM key is kept as made by key generation, so that decapsulation
// need not re-hash its encapsulation key to check it.
struct KemSecretKey::Derived {
  KemPublicKey pk;
  pqc::mlkem::GeneratedDecapsKey mlkem_dk;
  SecretBytes frodo_sk;
  SecretBytes hqc_sk;
  Derived(std::size_t fsk, std::size_t hsk) : frodo_sk(fsk), hqc_sk(hsk) {}
};

// The same seeds give the same keys at each call, which is why storing the seeds is enough.
// Nothing is cached, so each public_key or decapsulate call pays for the full key generation.
std::unique_ptr<KemSecretKey::Derived> KemSecretKey::derive() const {
  ensure_sodium();
  const bool ultra = suite_.value() == 3;
  const auto params = mlkem_params(suite_);
  // Outside suite 3 both sizes are 0, so the FrodoKEM and HQC secret keys stay empty.
  auto d = std::make_unique<Derived>(ultra ? pqc::frodo::kSecretKeyBytes : 0, ultra ? pqc::hqc::kSecretKeyBytes : 0);
  KemPublicKey& pk = d->pk;
  pk.suite = suite_;
  crypto_scalarmult_curve25519_base(pk.x25519.data(), x25519_.data());
  pk.mlkem.resize(pqc::mlkem::ek_bytes(params));
  (void)pqc::mlkem::keygen_internal(params, std::span(mlkem_seed_).first<32>(), std::span(mlkem_seed_).last<32>(),
                                    pk.mlkem, d->mlkem_dk);
  if (ultra) {
    pk.frodo.resize(pqc::frodo::kPublicKeyBytes);
    frodo_keypair(frodo_seed_, std::span<std::uint8_t, pqc::frodo::kPublicKeyBytes>(pk.frodo),
                  std::span<std::uint8_t, pqc::frodo::kSecretKeyBytes>(d->frodo_sk.mutable_bytes()));
    pk.hqc.resize(pqc::hqc::kPublicKeyBytes);
    pqc::hqc::keygen(hqc_seed_, std::span<std::uint8_t, pqc::hqc::kPublicKeyBytes>(pk.hqc),
                     std::span<std::uint8_t, pqc::hqc::kSecretKeyBytes>(d->hqc_sk.mutable_bytes()));
  }
  return d;
}

KemPublicKey KemSecretKey::public_key() const {
  // The secret halves made on the way are wiped as `Derived` is released.
  return std::move(derive()->pk);
}

// Success does not prove that the ciphertext is genuine: one altered without changing its lengths
// can still produce a key, just not the sender's. Whatever uses the key has to detect the
// mismatch.
Result<SecretKey32> KemSecretKey::decapsulate(const KemCiphertext& ct, std::span<const std::uint8_t> info) const {
  const bool ultra = suite_.value() == 3;
  const auto params = mlkem_params(suite_);
  // 1. Component lengths of this key's suite.
  if (ct.mlkem.size() != pqc::mlkem::ct_bytes(params) ||
      ct.frodo.size() != (ultra ? pqc::frodo::kCiphertextBytes : 0) ||
      ct.hqc.size() != (ultra ? pqc::hqc::kCiphertextBytes : 0)) {
    // Outside suite 3 the expected FrodoKEM and HQC sizes are 0, so a ciphertext with extra
    // components ends here too.
    return std::unexpected(CryptoError::malformed("hybrid KEM ciphertext length"));
  }
  // 2. The public key, which the combiner binds, and the component secret
  // keys, derived together from the seeds.
  const auto keys = derive();

  Wiped<96> secrets;
  // 3. ML-KEM (implicit rejection: a wrong ciphertext yields another key).
  if (!pqc::mlkem::decaps_generated(params, keys->mlkem_dk, ct.mlkem, std::span(secrets.b).first<32>())) {
    return std::unexpected(CryptoError::malformed("ML-KEM ciphertext"));
  }
  // 4. FrodoKEM and HQC.
  if (ultra) {
    if (!pqc::frodo::decaps(keys->frodo_sk.bytes(), ct.frodo, std::span(secrets.b).subspan<32, 32>())) {
      return std::unexpected(CryptoError::malformed("FrodoKEM ciphertext"));
    }
    if (!pqc::hqc::decaps(keys->hqc_sk.bytes(), ct.hqc, std::span(secrets.b).subspan<64, 32>())) {
      return std::unexpected(CryptoError::malformed("HQC ciphertext"));
    }
  }
  // 5. X25519.
  Wiped<32> dh;
  // The stored scalar with the sender's ephemeral point gives the same secret as the ephemeral
  // scalar with this key's public point in encapsulate.
  if (!x25519_dh(dh.b, x25519_, ct.x25519)) return std::unexpected(CryptoError::non_contributory());
  // 6. Combine.
  return kem::combine(suite_, std::span(secrets.b).first(ultra ? 96 : 32), dh.b, ct, keys->pk, info);
}

}  // namespace ovra_crypto
