// Deterministic keys and records for the identity tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ovra/crypto/canon.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/sig.h"
#include "ovra/identity/cert.h"
#include "ovra/identity/error.h"

namespace ovra_test {

using namespace ovra_crypto;
using namespace ovra_identity;

// Fills n bytes with (tag * 31 + i * 7 + 1) mod 256, so tag 1 gives 32, 39, 46 and so on. Because
// 31 is odd, two different tags always differ from the first byte on.
inline std::vector<std::uint8_t> seed(std::size_t n, std::uint8_t tag) {
  std::vector<std::uint8_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(tag * 31 + i * 7 + 1);
  return s;
}

// The seed length is looked up from the suite. Asking again with the same suite and tag recreates
// the key, so tests need not pass keys around.
inline SigningKey signing_key(std::uint16_t suite, std::uint8_t tag) {
  auto k = SigningKey::from_seed_bytes(suite, seed(sig::seed_bytes(SuiteId(suite)), tag));
  EXPECT_TRUE(k.has_value());
  return *k;
}

// Only the public half leaves here; the secret key ends with the call.
inline KemPublicKey kem_key(std::uint16_t suite, std::uint8_t tag) {
  auto k = KemSecretKey::from_seed_bytes(suite, seed(kem::seed_bytes(SuiteId(suite)), tag));
  EXPECT_TRUE(k.has_value());
  return k->public_key();
}

inline SuiteKeys suite_keys(std::uint16_t suite, std::uint8_t tag) {
  return SuiteKeys{signing_key(suite, tag).verifying_key(), kem_key(suite, tag)};
}

// A suite-1 device certificate with a wide validity window.
inline DeviceCert device_cert(const SigningKey& aik, const std::string& account, const std::string& device,
                              std::uint64_t serial = 1, std::uint8_t tag = 50) {
  // After the name come kind 1, the serial, the window 1000 to 2000 and manager 1. Under the
  // default tag certificates of different devices carry the same device keys.
  auto c = DeviceCert::issue_with_suites(aik, account, device, "Device " + device, 1, serial, 1000, 2000, 1,
                                         signing_key(1, tag).verifying_key(), kem_key(1, tag), {});
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return *c;
}

// Writes the signed part and the signature as two byte fields, the outer shape LogEntry::decode
// reads, so altered signed bytes can travel with an old signature.
inline std::vector<std::uint8_t> framed(std::span<const std::uint8_t> tbs, std::span<const std::uint8_t> sig) {
  Writer w;
  w.bytes(tbs).bytes(sig);
  return w.into_bytes();
}

// Takes its input by value, so the caller's bytes stay as they were.
inline std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> b, std::uint8_t extra = 0) {
  b.push_back(extra);
  return b;
}

inline IdentityError crypto_malformed(std::string_view reason) {
  return IdentityError::from_crypto(CryptoError::malformed(reason));
}
inline IdentityError unsupported(std::uint16_t suite) {
  return IdentityError::from_crypto(CryptoError::unsupported_suite(suite));
}

// Expects `r` to have failed with `want`.
template <class R>
void expect_error(const R& r, const IdentityError& want, const std::string& what = {}) {
  // ASSERT leaves this helper before error() is read from a successful result; the calling test
  // goes on.
  ASSERT_FALSE(r.has_value()) << what << ": expected " << want.to_string();
  EXPECT_EQ(r.error(), want) << what << ": got " << r.error().to_string() << ", expected " << want.to_string();
}

// Decoding every proper prefix of `encoded` fails with "truncated input".
template <class Decode>
void expect_every_cut_truncated(std::span<const std::uint8_t> encoded, Decode decode, std::size_t step = 1) {
  // Starts at the empty prefix and stops short of the full length. A step above 1 samples the
  // cuts.
  for (std::size_t n = 0; n < encoded.size(); n += step) {
    auto r = decode(encoded.first(n));
    ASSERT_FALSE(r.has_value()) << "cut at " << n;
    ASSERT_EQ(r.error(), crypto_malformed("truncated input")) << "cut at " << n << ": " << r.error().to_string();
  }
}

}  // namespace ovra_test
