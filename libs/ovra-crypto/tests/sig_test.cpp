/*
 * Tests the hybrid signature, which joins Ed25519 with ML-DSA and, in suite 3, also with SLH-DSA.
 * Most tests start from pinned(), which builds a seed and its verifying key out of published
 * component vectors, so the layout does not rest on the code under test. From there they check
 * that a signature holds only if its parts, its suite and its context all fit. Malformed keys and
 * over-long contexts give their own errors, while a signature that does not fit gives the single
 * signature_invalid error.
 */
#include "ovra/crypto/sig.h"

#include <gtest/gtest.h>

#include "ovra/crypto/rand.h"
#include "test_util.h"

namespace {

using namespace ovra_crypto;
constexpr std::uint16_t kSuites[] = {1, 2, 3};
using ovra_test::bytes_of;
using ovra_test::hex;
using ovra_test::unhex;

// RFC 8032 §7.1 TEST 1.
constexpr const char* kEdSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kEdPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Both fields are complete for all three suites, so whole keys can be compared.
struct Pinned {
  std::vector<std::uint8_t> seed, vk;
};

// The seed is the Ed25519 seed and ML-DSA's xi, 32 bytes each (64). Suite 3 adds SLH-DSA's
// sk_seed, sk_prf and pk_seed in that order (160). Suite 1 uses ML-DSA-65, and suites 2 and 3 use
// ML-DSA-87, which lets a later test share one seed prefix between the two.
Pinned pinned(std::uint16_t suite) {
  const auto ml = ovra_test::pqc_vectors(suite == 1 ? "mldsa65.json" : "mldsa87.json")["cases"]["keygen_internal"][0];
  Pinned p;
  p.seed = ovra_test::cat({unhex(kEdSeed), unhex(ml["xi"].get<std::string>())});
  p.vk = ovra_test::cat({unhex(kEdPub), unhex(ml["pk"].get<std::string>())});
  if (suite == 3) {
    const auto slh = ovra_test::pqc_vectors("slhdsa_shake256f.json")["cases"]["keygen_internal"][0];
    p.seed = ovra_test::cat({p.seed, unhex(slh["sk_seed"].get<std::string>()), unhex(slh["sk_prf"].get<std::string>()),
                  unhex(slh["pk_seed"].get<std::string>())});
    p.vk = ovra_test::cat({p.vk, unhex(slh["pk"].get<std::string>())});
  }
  return p;
}

TEST(Sig, VerifyingKeyLayoutPinnedByComponentVectors) {
  for (std::uint16_t suite : kSuites) {
    SCOPED_TRACE(suite);
    const auto p = pinned(suite);
    const auto sk = SigningKey::from_seed_bytes(suite, p.seed).value();
    EXPECT_EQ(hex(sk.to_seed_bytes().bytes()), hex(p.seed));
    const auto vk = sk.verifying_key();
    EXPECT_EQ(hex(vk.to_bytes()), hex(p.vk));
    const auto again = VerifyingKey::from_bytes(suite, p.vk).value();
    EXPECT_EQ(again, vk);
    // The suite number goes into the fingerprint as two big-endian bytes, apart from the key
    // bytes.
    const std::uint8_t s[2] = {0, static_cast<std::uint8_t>(suite)};
    EXPECT_EQ(hex(vk.fingerprint()), hex(hash::sha384_parts("ovra/v1/fp/sig", {s, p.vk})));
  }
}

TEST(Sig, LengthsAndSeedErrors) {
  // Verifying keys are 32 + 1952, 32 + 2592, and for suite 3 another 64 on top. Signatures are 64
  // + 3309, 64 + 4627, and for suite 3 another 49856 for SLH-DSA.
  struct Row {
    std::uint16_t suite;
    std::size_t seed, vk, sig;
  } rows[] = {{1, 64, 1984, 3373}, {2, 64, 2624, 4691}, {3, 160, 2688, 54547}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.suite);
    EXPECT_EQ(sig::seed_bytes(SuiteId(r.suite)), r.seed);
    EXPECT_EQ(sig::verifying_key_bytes(SuiteId(r.suite)), r.vk);
    EXPECT_EQ(sig::signature_bytes(SuiteId(r.suite)), r.sig);
    EXPECT_EQ(SigningKey::from_seed_bytes(r.suite, std::vector<std::uint8_t>(r.seed + 1)).error(),
              CryptoError::malformed("hybrid signing seed length"));
    EXPECT_EQ(VerifyingKey::from_bytes(r.suite, std::vector<std::uint8_t>(r.vk - 1)).error(),
              CryptoError::malformed("hybrid verifying key length"));
  }
  // 64 bytes is a full seed for suites 1 and 2, but suite 3 needs 160.
  EXPECT_EQ(SigningKey::from_seed_bytes(3, std::vector<std::uint8_t>(64)).error(),
            CryptoError::malformed("hybrid signing seed length"));
  EXPECT_EQ(SigningKey::from_seed_bytes(0, std::vector<std::uint8_t>(64)).error(), CryptoError::unsupported_suite(0));
  // The empty key also has the wrong length, yet the unknown suite is what gets reported.
  EXPECT_EQ(VerifyingKey::from_bytes(4, {}).error(), CryptoError::unsupported_suite(4));
}

// Only the first 32 bytes of a good key are replaced, so the ML-DSA part stays valid and a refusal
// comes from the Ed25519 point. The two reasons are kept apart: "weak" is a point that decodes but
// has small order, while plain "Ed25519 key" is an encoding that is not accepted as a point, such
// as y = p, which is 0 written in a non-canonical way.
TEST(Sig, Ed25519KeyChecks) {
  auto vk = pinned(1).vk;
  struct Row {
    const char* point;
    const char* reason;  // nullptr: accepted
  } rows[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", "weak Ed25519 key"},  // identity
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "weak Ed25519 key"},  // order 2
      {"0000000000000000000000000000000000000000000000000000000000000000", "weak Ed25519 key"},  // order 4
      {"0000000000000000000000000000000000000000000000000000000000000080", "weak Ed25519 key"},  // order 4
      {"0200000000000000000000000000000000000000000000000000000000000000", "Ed25519 key"},       // y = 2: no x
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "Ed25519 key"},       // y = p
      {kEdPub, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.point);
    const auto pt = unhex(r.point);
    // Each row overwrites all 32 bytes, so nothing carries over from the row before.
    std::copy(pt.begin(), pt.end(), vk.begin());
    auto k = VerifyingKey::from_bytes(1, vk);
    if (r.reason == nullptr) {
      EXPECT_TRUE(k);
    } else {
      EXPECT_EQ(k.error(), CryptoError::malformed(r.reason));
    }
  }
}

TEST(Sig, SignVerifyDeterminismAndTampering) {
  const auto msg = bytes_of("identity log entry 7");
  for (std::uint16_t suite : kSuites) {
    SCOPED_TRACE(suite);
    const auto sk = SigningKey::from_seed_bytes(suite, pinned(suite).seed).value();
    const auto vk = sk.verifying_key();
    const auto s = sk.sign("ovra-idlog-v1", msg).value();
    ASSERT_EQ(s.size(), sig::signature_bytes(SuiteId(suite)));
    EXPECT_EQ(hex(sk.sign("ovra-idlog-v1", msg).value()), hex(s));  // deterministic
    EXPECT_TRUE(vk.verify("ovra-idlog-v1", msg, s));

    const auto invalid = CryptoError::signature_invalid();
    // Context, message and length are changed one at a time, and all report the same error, so the
    // caller cannot tell from it which one was wrong.
    EXPECT_EQ(vk.verify("ovra-device-cert-v1", msg, s).error(), invalid);
    EXPECT_EQ(vk.verify("ovra-idlog-v1", bytes_of("identity log entry 8"), s).error(), invalid);
    EXPECT_EQ(vk.verify("ovra-idlog-v1", msg, std::span(s).first(s.size() - 1)).error(), invalid);
    auto longer = s;
    longer.push_back(0);
    EXPECT_EQ(vk.verify("ovra-idlog-v1", msg, longer).error(), invalid);

    // One altered byte in each component (start, middle and end of each).
    const std::size_t ml = suite == 1 ? 3309 : 4627;
    // In suite 1 these are 0, 31 and 63 in the Ed25519 part, which covers both of its 32-byte
    // halves, then 64, 1718 and 3372 in the ML-DSA part. Suite 3 adds 4691, where SLH-DSA begins,
    // then 24691 and the last byte, 54546.
    std::vector<std::size_t> positions{0, 31, 63, 64, 64 + ml / 2, 64 + ml - 1};
    if (suite == 3) positions.insert(positions.end(), {64 + ml, 64 + ml + 20000, s.size() - 1});
    for (std::size_t pos : positions) {
      auto bad = s;
      bad[pos] ^= 0x04;
      EXPECT_EQ(vk.verify("ovra-idlog-v1", msg, bad).error(), invalid) << pos;
    }
    // A valid Ed25519 part with a zeroed ML-DSA part, and the reverse.
    auto zero_ml = s;
    // Each part must verify on its own: one valid part does not make up for a broken one. In suite
    // 3 the SLH-DSA part stays valid in both of these cases, and the signature is still refused.
    std::fill(zero_ml.begin() + 64, zero_ml.begin() + static_cast<std::ptrdiff_t>(64 + ml), 0);
    EXPECT_EQ(vk.verify("ovra-idlog-v1", msg, zero_ml).error(), invalid);
    auto zero_ed = s;
    std::fill(zero_ed.begin(), zero_ed.begin() + 64, 0);
    EXPECT_EQ(vk.verify("ovra-idlog-v1", msg, zero_ed).error(), invalid);
  }
}

TEST(Sig, SuiteBindingAndContextLimits) {
  // Same Ed25519 and ML-DSA-87 seeds under suites 2 and 3: a suite-2
  // signature never verifies as a suite-3 one even with the same parts.
  const auto p3 = pinned(3);
  // The first 64 bytes of the suite 3 seed are the Ed25519 and ML-DSA seeds, which are a complete
  // suite 2 seed.
  const auto sk2 = SigningKey::from_seed_bytes(2, std::span(p3.seed).first(64)).value();
  const auto sk3 = SigningKey::from_seed_bytes(3, p3.seed).value();
  const auto msg = bytes_of("m");
  const auto s2 = sk2.sign("ctx", msg).value();
  auto s3 = sk3.sign("ctx", msg).value();
  // This replaces the first 4691 bytes and leaves suite 3's own SLH-DSA part, so the result has
  // the right length and parts made by the same component keys. What differs is the suite they
  // were signed under.
  std::copy(s2.begin(), s2.end(), s3.begin());
  EXPECT_EQ(sk3.verifying_key().verify("ctx", msg, s3).error(), CryptoError::signature_invalid());

  const auto sk = SigningKey::from_seed_bytes(1, pinned(1).seed).value();
  // 255 is the longest context whose length fits the single length byte. other255 has the same
  // length as c255, so only its content can make the check fail.
  const std::string c255(255, 'c'), c256(256, 'c'), other255(255, 'd');
  const auto s = sk.sign(c255, msg).value();
  EXPECT_TRUE(sk.verifying_key().verify(c255, msg, s));
  EXPECT_EQ(sk.verifying_key().verify(other255, msg, s).error(), CryptoError::signature_invalid());
  const auto too_long = CryptoError::malformed("signature context too long");
  EXPECT_EQ(sk.sign(c256, msg).error(), too_long);
  // Verification reports the over-long context as malformed rather than as an invalid signature,
  // the same error that signing gives.
  EXPECT_EQ(sk.verifying_key().verify(c256, msg, s).error(), too_long);
  EXPECT_EQ(sig::domain_message(SuiteId(1), c256, msg).error(), too_long);
  // The layout is a fixed prefix, the suite in two bytes, the context length in one, the context,
  // then the message. The length byte keeps context "ab" with message "m" apart from context "a"
  // with message "bm".
  EXPECT_EQ(hex(sig::domain_message(SuiteId(2), "ab", msg).value()), hex(bytes_of("ovra/v1/sig")) + "0002" "02" "6162" "6d");
}

TEST(Sig, GenerateDrawsFromTheSystem) {
  struct Failing : rand::TestSource {
    bool fill(std::span<std::uint8_t>) noexcept override { return false; }
  } failing;
  // Two keys generated in a row must have different seeds, which a fixed or repeated random source
  // would not give.
  EXPECT_NE(hex(SigningKey::generate(1).value().to_seed_bytes().bytes()),
            hex(SigningKey::generate(1).value().to_seed_bytes().bytes()));
  EXPECT_EQ(SigningKey::generate(3).value().to_seed_bytes().size(), 160u);
  // The failing source takes effect only from here, so it must come after the generate calls that
  // are meant to succeed.
  rand::ScopedTestSource scope(failing);
  EXPECT_EQ(SigningKey::generate(1).error(), CryptoError::rng_failure());
}

}  // namespace
