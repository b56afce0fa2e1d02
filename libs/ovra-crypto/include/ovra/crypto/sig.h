// Hybrid signatures. Suites 1 and 2: Ed25519 with ML-DSA-65 or ML-DSA-87;
// suite 3 adds SLH-DSA-SHAKE-256f. Every component signs the same domain
// message, and a signature is valid only if every component is.
//
// Byte forms:
//   signing seeds   ed25519(32) mldsa_xi(32) [sk_seed sk_prf pk_seed (96)]    64 / 64 / 160
//   verifying key   ed25519(32) mldsa [slhdsa pk_seed||pk_root (64)]       1,984 / 2,624 / 2,688
//   signature       ed25519(64) mldsa(3,309 | 4,627) [slhdsa(49,856)]      3,373 / 4,691 / 54,547
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ovra/crypto/error.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/secret.h"
#include "ovra/crypto/suite.h"

namespace ovra_crypto {

namespace sig {
inline constexpr std::size_t kMaxContextBytes = 255;

// Sizes by suite (the table above); 0 outside 1..=3.
constexpr std::size_t verifying_key_bytes(SuiteId s) noexcept { return per_suite(s, {1'984, 2'624, 2'688}); }
constexpr std::size_t signature_bytes(SuiteId s) noexcept { return per_suite(s, {3'373, 4'691, 54'547}); }
constexpr std::size_t seed_bytes(SuiteId s) noexcept { return per_suite(s, {64, 64, 160}); }

// "ovra/v1/sig" || suite u16 BE || u8 context length || context || message.
// Malformed("signature context too long") for 256 bytes or more.
[[nodiscard]] Result<std::vector<std::uint8_t>> domain_message(SuiteId suite, std::string_view context,
                                                               std::span<const std::uint8_t> message);
}  // namespace sig

// A hybrid verifying key. Equal when every field is equal.
struct VerifyingKey {
  SuiteId suite{0};
  std::array<std::uint8_t, 32> ed25519{};
  std::vector<std::uint8_t> mldsa;
  std::vector<std::uint8_t> slhdsa;  // suite 3 only: PK.seed || PK.root

  // UnsupportedSuite; Malformed("hybrid verifying key length"),
  // Malformed("Ed25519 key") (not a curve point), Malformed("weak Ed25519
  // key") (small order). ML-DSA and SLH-DSA parts are not tested here.
  [[nodiscard]] static Result<VerifyingKey> from_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> to_bytes() const;
  // sha384_parts("ovra/v1/fp/sig", [suite u16 BE, to_bytes()]).
  Digest fingerprint() const;

  // Success only when every component verifies; otherwise SignatureInvalid
  // (which component failed is not told). Malformed("signature context too
  // long") for a context of 256 bytes or more.
  [[nodiscard]] Result<void> verify(std::string_view context, std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature) const;

  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;
};

// A hybrid signing key, kept only as seeds. Signing is deterministic.
class SigningKey {
 public:
  [[nodiscard]] static Result<SigningKey> generate(std::uint16_t suite);
  // UnsupportedSuite; Malformed("hybrid signing seed length").
  [[nodiscard]] static Result<SigningKey> from_seed_bytes(std::uint16_t suite, std::span<const std::uint8_t> bytes);
  SecretBytes to_seed_bytes() const;

  SuiteId suite() const noexcept { return suite_; }
  VerifyingKey verifying_key() const;

  // Malformed("signature context too long"), Malformed("ML-DSA signing
  // failed"), Malformed("SLH-DSA signing failed").
  [[nodiscard]] Result<std::vector<std::uint8_t>> sign(std::string_view context,
                                                       std::span<const std::uint8_t> message) const;

  ~SigningKey();
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;

 private:
  SigningKey() = default;
  SuiteId suite_{0};
  std::array<std::uint8_t, 160> seeds_{};
};

}  // namespace ovra_crypto
