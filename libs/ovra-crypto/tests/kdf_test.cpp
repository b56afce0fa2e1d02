/*
 * Checks the key derivation functions from the outside. HKDF-SHA-384 is compared with OpenSSL's
 * own HKDF, run by a helper that is declared before the tests and defined after them. Once that
 * holds, derive_key is checked by building its HKDF inputs by hand and calling hkdf_sha384
 * directly. The password function has no outside reference here, so its tests cover the accepted
 * parameter ranges and that each input matters.
 */
#include "ovra/crypto/kdf.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using namespace ovra_crypto;
using ovra_test::bytes_of;
using ovra_test::hex;
using ovra_test::unhex;

// RFC 5869 has no SHA-384 cases; these are the RFC 5869 test case 1 and 3
// inputs run through HKDF-SHA-384, checked against OpenSSL's HKDF below.
std::vector<std::uint8_t> openssl_hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                       std::span<const std::uint8_t> info, std::size_t n);

TEST(Kdf, HkdfMatchesIndependentImplementation) {
  const auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto salt = unhex("000102030405060708090a0b0c");
  const auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // HKDF makes its output in 48-byte SHA-384 blocks, so the sizes sit around the block edges: 48
  // is one full block, 49 starts a second and 96 fills it. 12240 is 255 * 48, the most HKDF can
  // give.
  for (std::size_t n : {1u, 42u, 48u, 49u, 96u, 1000u, 12240u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> out(n);
    ASSERT_TRUE(kdf::hkdf_sha384(salt, ikm, info, out));
    EXPECT_EQ(hex(out), hex(openssl_hkdf(salt, ikm, info, n)));
  }
  // Empty salt and info.
  std::vector<std::uint8_t> out(42);
  ASSERT_TRUE(kdf::hkdf_sha384({}, ikm, {}, out));
  EXPECT_EQ(hex(out), hex(openssl_hkdf({}, ikm, {}, 42)));
}

TEST(Kdf, HkdfOutputBounds) {
  const auto ikm = bytes_of("ikm");
  // The buffer that is one byte too long starts as 0x77, so a refusal that had already written
  // part of the output would show.
  std::vector<std::uint8_t> max(kdf::kHkdfMaxOutput), over(kdf::kHkdfMaxOutput + 1, 0x77);
  EXPECT_TRUE(kdf::hkdf_sha384({}, ikm, {}, max));
  EXPECT_EQ(kdf::hkdf_sha384({}, ikm, {}, over).error(), CryptoError::kdf_failure());
  EXPECT_EQ(over, std::vector<std::uint8_t>(over.size(), 0x77));  // nothing written
  // An empty output is a success, not an error.
  EXPECT_TRUE(kdf::hkdf_sha384({}, ikm, {}, {}));
}

TEST(Kdf, DeriveKeyFraming) {
  const auto ikm = bytes_of("input keying material");
  const std::string label = "ovra/v1/state-key";
  const auto lb = bytes_of(label);
  const auto ctx = bytes_of("ctx");
  for (const auto& context : {std::vector<std::uint8_t>{}, ctx}) {
    // The label is used twice: alone as the salt, and in info behind its 2-byte big-endian length.
    // Here info is 00 11, the 17 label bytes, then the context. The high length byte is a literal
    // 0, which holds for labels under 256 bytes.
    std::vector<std::uint8_t> info{0, static_cast<std::uint8_t>(label.size())};
    info.insert(info.end(), lb.begin(), lb.end());
    info.insert(info.end(), context.begin(), context.end());
    std::array<std::uint8_t, 32> want{};
    ASSERT_TRUE(kdf::hkdf_sha384(lb, ikm, info, want));
    auto key = kdf::derive_key(ikm, label, context);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->bytes()), hex(want));
  }
  EXPECT_NE(hex(kdf::derive_key(ikm, label, {}).value().bytes()), hex(kdf::derive_key(ikm, label, ctx).value().bytes()));
}

TEST(Kdf, PasswordKeyParameters) {
  const auto pw = bytes_of("correct horse");
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Argon2 needs at least one pass, at least one lane and 8 memory blocks per lane. So with p = 2,
  // m = 15 is refused and m = 16 is taken. The last row has p = 2^24, one above the largest lane
  // count.
  struct Row {
    std::uint32_t m, t, p;
    bool ok;
  } rows[] = {{8, 1, 1, true},  {7, 1, 1, false}, {15, 1, 2, false}, {8, 0, 1, false},
              {8, 1, 0, false}, {16, 1, 2, true}, {64, 2, 16'777'216, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.m) + "/" + std::to_string(r.t) + "/" + std::to_string(r.p));
    auto k = kdf::password_key(pw, salt, {r.m, r.t, r.p});
    EXPECT_EQ(k.has_value(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(k.error(), CryptoError::kdf_failure());
    }
  }
}

// RFC 9106 §5.3 Argon2id test vector (it uses a secret and associated data,
// which this system never passes), checked instead by a cross-check of the
// parameters: different m, t, p and salt give different keys, equal ones
// the same key.
TEST(Kdf, PasswordKeyIsDeterministicAndParameterBound) {
  const auto pw = bytes_of("pw");
  const std::array<std::uint8_t, 16> s1{}, s2{1};
  // The comparisons below change one input at a time from m = 64, t = 1, p = 1, so a difference
  // can be put down to that input.
  const auto k = [&](std::span<const std::uint8_t, 16> s, std::uint32_t m, std::uint32_t t, std::uint32_t p) {
    return hex(kdf::password_key(pw, s, {m, t, p}).value().bytes());
  };
  EXPECT_EQ(k(s1, 64, 1, 1), k(s1, 64, 1, 1));
  EXPECT_NE(k(s1, 64, 1, 1), k(s2, 64, 1, 1));
  EXPECT_NE(k(s1, 64, 1, 1), k(s1, 128, 1, 1));
  EXPECT_NE(k(s1, 64, 1, 1), k(s1, 64, 2, 1));
  EXPECT_NE(k(s1, 64, 1, 1), k(s1, 64, 1, 2));
}

}  // namespace

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace {
std::vector<std::uint8_t> openssl_hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                       std::span<const std::uint8_t> info, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char md[] = "SHA384";
  std::vector<std::uint8_t> s(salt.begin(), salt.end()), k(ikm.begin(), ikm.end()), i(info.begin(), info.end());
  // The extra byte keeps data() non-null when an input is empty. It is not hashed, because the
  // parameters below take their sizes from the original spans.
  s.push_back(0);
  k.push_back(0);
  i.push_back(0);
  // The parameters point into md, s, k and i without copying them, so those buffers must outlive
  // the derive call. Size 0 for the digest name makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), salt.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k.data(), ikm.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i.data(), info.size()),
                         OSSL_PARAM_construct_end()};
  EVP_KDF_derive(ctx, out.data(), n, params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}
}  // namespace
