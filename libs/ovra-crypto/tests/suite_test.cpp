/*
 * Checks how suite ids are made from level texts and from numbers, what a policy accepts, and the
 * exact error texts. The first two tests run tables of rows through the conversions, and the later
 * ones query ids and policies built directly from numbers. A refused suite is compared as an error
 * value carrying the refused number, so both the kind and the number must match.
 */
#include "ovra/crypto/suite.h"

#include <gtest/gtest.h>

namespace {

using ovra_crypto::CryptoError;
using ovra_crypto::SuiteId;
using ovra_crypto::SuitePolicy;

TEST(Suite, FromLevel) {
  struct Row {
    // Matching ignores case but does not trim, so "BASE" gives 1 while " base" is refused. In the
    // last row the hex escape ends at 's', which is no hex digit, leaving the two bytes C3 80
    // inside the word.
    const char* text;
    int suite;  // 0: refused with UnsupportedSuite(0)
  } rows[] = {
      {"base", 1},   {"BASE", 1},         {"Standard", 1},     {"strong", 2},       {"ultra", 3},
      {"ULTRA", 3},  {"ULTRA_STRONG", 3}, {"Ultra-Strong", 3}, {"", 0},           {" base", 0},
      {"base ", 0},  {"1", 0},            {"ultra strong", 0}, {"b\xc3\x80se", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto s = SuiteId::from_level(r.text);
    if (r.suite == 0) {
      ASSERT_FALSE(s);
      // A text has no number to report, so the error carries 0, printed as four hex digits.
      EXPECT_EQ(s.error(), CryptoError::unsupported_suite(0));
      EXPECT_EQ(s.error().to_string(), "unsupported cryptographic suite 0x0000");
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->value(), r.suite);
    }
  }
}

TEST(Suite, FromNumberAndDefaultLevel) {
  struct Row {
    std::uint16_t number;
    bool valid;
    std::uint16_t default_level;  // the level of a stored choice of this number
  } rows[] = {
      {0, false, 1}, {1, true, 1}, {2, true, 2}, {3, true, 3}, {4, false, 1}, {256, false, 1}, {65535, false, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.number);
    auto s = SuiteId::from_number(r.number);
    // The constructor takes any number unchecked; valid() tells afterwards whether it names a
    // suite, whereas from_number refuses at once.
    EXPECT_EQ(SuiteId(r.number).valid(), r.valid);
    if (r.valid) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->value(), r.number);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), CryptoError::unsupported_suite(r.number));
    }
    // An unusable stored number falls back to suite 1 instead of failing: 3 stays 3, but 4 and 256
    // both become 1.
    EXPECT_EQ(SuiteId::default_or_base(r.number).value(), r.default_level);
  }
}

TEST(Suite, NamesAndComponents) {
  EXPECT_EQ(SuiteId(1).level(), "base");
  EXPECT_EQ(SuiteId(2).level(), "strong");
  EXPECT_EQ(SuiteId(3).level(), "ultra");
  EXPECT_EQ(SuiteId(1).name().size(), 85u);
  EXPECT_EQ(SuiteId(2).name().size(), 83u);
  EXPECT_EQ(SuiteId(3).name().size(), 123u);
  EXPECT_EQ(SuiteId(1).components().size(), 7u);
  EXPECT_EQ(SuiteId(2).components().size(), 7u);
  // Asserted rather than expected, because the next line indexes element 2 and must not run on a
  // shorter list.
  ASSERT_EQ(SuiteId(3).components().size(), 10u);
  EXPECT_EQ(SuiteId(3).components()[2], "FrodoKEM-1344-SHAKE");
  EXPECT_EQ(SuiteId(1).components()[1], "ML-KEM-768");
  for (int b : {0, 4, 7, 65535}) {
    const auto bad = static_cast<std::uint16_t>(b);
    EXPECT_EQ(SuiteId(bad).level(), "unknown");
    EXPECT_EQ(SuiteId(bad).name(), "unknown");
    EXPECT_TRUE(SuiteId(bad).components().empty());
  }
}

TEST(Suite, PolicyCheckAccept) {
  const auto def = SuitePolicy::default_policy();
  // The first value() unwraps the result, the second reads the suite's number.
  for (int s : {1, 2, 3}) EXPECT_EQ(def.check_accept(static_cast<std::uint16_t>(s)).value().value(), s);
  for (int s : {0, 4, 65535}) {
    const auto n = static_cast<std::uint16_t>(s);
    EXPECT_EQ(def.check_accept(n).error(), CryptoError::unsupported_suite(n));
  }
  EXPECT_EQ(def.check_accept(65535).error().to_string(), "unsupported cryptographic suite 0xffff");

  const SuitePolicy narrow{{SuiteId(2), SuiteId(3)}};
  // Suite 1 is valid but not listed here, and it is refused with the same error as an unknown
  // number.
  EXPECT_EQ(narrow.check_accept(1).error().to_string(), "unsupported cryptographic suite 0x0001");
  EXPECT_TRUE(narrow.check_accept(3));
  // An invalid number in the list is still refused.
  const SuitePolicy odd{{SuiteId(9)}};
  EXPECT_FALSE(odd.check_accept(9));
}

TEST(CryptoErrorText, AllKinds) {
  EXPECT_EQ(CryptoError::malformed("truncated input").to_string(), "malformed cryptographic input: truncated input");
  EXPECT_EQ(CryptoError::authentication_failed().to_string(), "authentication failed");
  EXPECT_EQ(CryptoError::signature_invalid().to_string(), "signature verification failed");
  EXPECT_EQ(CryptoError::rng_failure().to_string(), "random number generator failure");
  EXPECT_EQ(CryptoError::kdf_failure().to_string(), "key derivation failure");
  EXPECT_EQ(CryptoError::non_contributory().to_string(), "non-contributory key agreement");
  // Pins the numeric value: envelope error codes continue from 7, directly after this kind.
  EXPECT_EQ(static_cast<int>(CryptoError::Kind::NonContributory), 6);
}

}  // namespace
