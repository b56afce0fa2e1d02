// Hybrid key encapsulation. Suites 1 and 2: X25519 with ML-KEM-768 or
// ML-KEM-1024; suite 3: X25519, ML-KEM-1024, FrodoKEM-1344-SHAKE and HQC-256.
// The component secrets are combined with HKDF-SHA-384 over the ciphertext
// and public key, so the result is safe while any one component holds.
//
// Byte forms (components concatenated, no lengths):
//   secret-key seeds  x25519(32) mlkem_seed(64) [frodo_seed(32) hqc_seed(32)]  96 / 96 / 160
//   public key        x25519(32) mlkem [frodo hqc]                         1,216 / 1,600 / 30,357
//   ciphertext        x25519(32) mlkem [frodo hqc]                         1,120 / 1,600 / 37,717
// Every decoder is told the suite by its caller; a length that does not
// match it is refused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ovra/crypto/error.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/secret.h"
#include "ovra/crypto/suite.h"

namespace ovra_crypto {

namespace kem {
// Sizes by suite (the table above); 0 outside 1..=3.
constexpr std::size_t public_key_bytes(SuiteId s) noexcept { return per_suite(s, {1'216, 1'600, 30'357}); }
constexpr std::size_t ciphertext_bytes(SuiteId s) noexcept { return per_suite(s, {1'120, 1'600, 37'717}); }
constexpr std::size_t seed_bytes(SuiteId s) noexcept { return per_suite(s, {96, 96, 160}); }
}  // namespace kem

// A hybrid ciphertext. It carries no suite: the key that opens it decides.
struct KemCiphertext {
  std::array<std::uint8_t, 32> x25519{};  // the sender's ephemeral public key
  std::vector<std::uint8_t> mlkem;
  std::vector<std::uint8_t> frodo;  // suite 3 only
  std::vector<std::uint8_t> hqc;    // suite 3 only

  // UnsupportedSuite; Malformed("hybrid KEM ciphertext length").
  [[nodiscard]] static Result<KemCiphertext> from_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> to_bytes() const;
  friend bool operator==(const KemCiphertext&, const KemCiphertext&) = default;
};

struct KemEncapsulation;

// A hybrid public key of one suite. Equal when every field is equal.
struct KemPublicKey {
  SuiteId suite{0};
  std::array<std::uint8_t, 32> x25519{};
  std::vector<std::uint8_t> mlkem;
  std::vector<std::uint8_t> frodo;  // suite 3 only
  std::vector<std::uint8_t> hqc;    // suite 3 only

  // UnsupportedSuite; Malformed("hybrid KEM public key length");
  // Malformed("ML-KEM encapsulation key invalid"). The X25519, FrodoKEM and
  // HQC parts are not tested here.
  [[nodiscard]] static Result<KemPublicKey> from_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> to_bytes() const;
  // sha384_parts("ovra/v1/fp/kem", [suite u16 BE, to_bytes()]).
  Digest fingerprint() const;

  // A fresh ciphertext and the shared key bound to `info`. Errors, in order
  // of the checks: Malformed("ML-KEM key length"), Malformed("ML-KEM
  // encapsulation key invalid"), Malformed("FrodoKEM public key"),
  // Malformed("FrodoKEM encapsulation"), Malformed("HQC public key"),
  // RngFailure (any randomness the operating system cannot supply),
  // NonContributory (a low-order X25519 key).
  [[nodiscard]] Result<KemEncapsulation> encapsulate(std::span<const std::uint8_t> info) const;

  friend bool operator==(const KemPublicKey&, const KemPublicKey&) = default;
};

struct KemEncapsulation {
  KemCiphertext ciphertext;
  SecretKey32 key;
};

// A hybrid secret key, kept only as seeds; every component key is derived
// again from them on each use. Wiped on release.
class KemSecretKey {
 public:
  // UnsupportedSuite; RngFailure.
  [[nodiscard]] static Result<KemSecretKey> generate(std::uint16_t suite);
  // UnsupportedSuite; Malformed("hybrid KEM secret length"). Any bytes of
  // the right length form a key.
  [[nodiscard]] static Result<KemSecretKey> from_seed_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes);
  SecretBytes to_seed_bytes() const;

  SuiteId suite() const noexcept { return suite_; }
  KemPublicKey public_key() const;

  // The shared key for `ciphertext` and `info`. A wrong but well-formed
  // ciphertext gives a different key, not an error (implicit rejection).
  // Errors: Malformed("hybrid KEM ciphertext length"), Malformed("ML-KEM
  // ciphertext"), Malformed("FrodoKEM ciphertext"), Malformed("HQC
  // ciphertext"), NonContributory.
  [[nodiscard]] Result<SecretKey32> decapsulate(const KemCiphertext& ciphertext, std::span<const std::uint8_t> info) const;

  ~KemSecretKey();
  KemSecretKey(const KemSecretKey&) = default;
  KemSecretKey(KemSecretKey&&) = default;
  KemSecretKey& operator=(KemSecretKey&&) = default;
  KemSecretKey& operator=(const KemSecretKey&) = default;

 private:
  KemSecretKey() = default;
  struct Derived;
  std::unique_ptr<Derived> derive() const;
  SuiteId suite_{0};
  std::array<std::uint8_t, 32> x25519_{};
  std::array<std::uint8_t, 64> mlkem_seed_{};
  std::array<std::uint8_t, 32> frodo_seed_{};
  std::array<std::uint8_t, 32> hqc_seed_{};
};

namespace kem {
// HKDF-SHA-384, salt "ovra/v1/hybrid-kem/combine", ikm = component secrets
// (ML-KEM[, FrodoKEM, HQC]) || X25519 secret, info = suite u16 ||
// SHA-384(ct.mlkem) || ct.x25519 || pk.x25519 || SHA-384(pk.mlkem)
// [|| SHA-384(ct.frodo) || SHA-384(pk.frodo) || SHA-384(ct.hqc) ||
// SHA-384(pk.hqc)] || info.
[[nodiscard]] Result<SecretKey32> combine(SuiteId suite, std::span<const std::uint8_t> component_secrets,
                                          std::span<const std::uint8_t, 32> x25519_secret, const KemCiphertext& ct,
                                          const KemPublicKey& pk, std::span<const std::uint8_t> info);
}  // namespace kem

}  // namespace ovra_crypto
