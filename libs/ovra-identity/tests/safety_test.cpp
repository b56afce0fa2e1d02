/*
 * Checks the two forms in which identity fingerprints are shown to people: a number computed from
 * both fingerprints, and a link that carries one of them with an account and an optional user
 * name. Two fixed digests feed all the tests, and kHexA is the written form of the first, which
 * ties together the link writer, the link parser and the hex reader. Expected numbers and links
 * are literals, so a change of format shows up even if writer and reader change together.
 */
#include "ovra/identity/safety.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ovra_identity;
using ovra_crypto::Digest;

// Bytes climb in steps of 7 and wrap at 256: index 36 gives 252 (fc) and index 37 gives 259 - 256
// = 3 (03). kHexA spells out these bytes, so the two must change together.
Digest fp_a() {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 % 256);
  return d;
}
// Bytes fall from 255 to 208, so no index holds the same byte as in a constant digest, and swapped
// or shifted bytes are noticed.
Digest fp_b() {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(255 - i);
  return d;
}

constexpr std::string_view kHexA =
    "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d343b4249";

TEST(SafetyNumber, IsTheSameForBothSidesAndMatchesTheLayout) {
  const std::string ab = safety_number(fp_a(), fp_b());
  EXPECT_EQ(ab, safety_number(fp_b(), fp_a()));
  // Computed independently from the labelled-hash framing.
  EXPECT_EQ(ab, "42032 95854 34539 69050 35374 16782 26854 83355 44416 50138 60290 18708");
  // Two equal fingerprints still give a number, and its first group shows that leading zeros are
  // kept.
  EXPECT_EQ(safety_number(fp_a(), fp_a()), "00343 56631 02524 60977 18541 41095 91647 79675 20442 39098 10848 46693");
  // Twelve groups of five digits and eleven spaces: 60 + 11 = 71.
  EXPECT_EQ(ab.size(), 71u);
}

TEST(SafetyNumber, DependsOnEveryByteOfEitherFingerprint) {
  const std::string base = safety_number(fp_a(), fp_b());
  // Samples indices 0, 7, 14 and so on up to 42, flipping the lowest bit on one side and the
  // highest on the other.
  for (std::size_t i = 0; i < 48; i += 7) {
    Digest a = fp_a();
    a[i] ^= 1;
    EXPECT_NE(safety_number(a, fp_b()), base) << i;
    Digest b = fp_b();
    b[i] ^= 0x80;
    EXPECT_NE(safety_number(fp_a(), b), base) << i;
  }
}

TEST(VerificationLink, WritesTheFixedFormAndReadsItBack) {
  const std::string link = verification_uri("acct-1", fp_a(), "alice");
  EXPECT_EQ(link, "ovra://verify?v=1&acct=acct-1&fp=" + std::string(kHexA) + "&u=alice");
  auto parsed = parse_verification_uri(link);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->account_id, "acct-1");
  EXPECT_EQ(parsed->aik_fp, fp_a());
  EXPECT_EQ(parsed->user, std::optional<std::string>("alice"));
}

TEST(VerificationLink, ParsesByTheRules) {
  const std::string fp(kHexA);
  std::string upper = fp;
  // std::toupper takes an int that must be in the range of unsigned char or EOF, hence the inner
  // cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string fp_b_hex = ovra_crypto::hash::to_hex(fp_b());
  struct Case {
    std::string text;
    bool ok;
    std::string acct;
    std::optional<std::string> user;
    Digest fp;
  };
  // Keys may come in any order, unknown ones are ignored, and the last of a repeated key decides:
  // fp=zz followed by a good fp passes, a good fp followed by fp=00 does not. Each part between
  // ampersands needs an equals sign, so "&=z" is accepted but "&&", a final "&" and "&b" are
  // refused. The value starts after the first equals sign, which makes "u=a=b" read as "a=b". An
  // empty u is an empty string, while a missing one is nullopt.
  const std::vector<Case> cases = {
      {"ovra://verify?fp=" + fp + "&acct=x&v=1", true, "x", std::nullopt, fp_a()},
      {"ovra://verify?v=1&acct=x&fp=" + upper, true, "x", std::nullopt, fp_a()},
      {"ovra://verify?v=1&acct=x&fp=" + fp + "&u=", true, "x", std::string(), fp_a()},
      {"ovra://verify?v=1&acct=&fp=" + fp, true, "", std::nullopt, fp_a()},
      {"ovra://verify?v=1&acct=x&fp=" + fp + "&other=1&=z", true, "x", std::nullopt, fp_a()},
      {"ovra://verify?v=1&acct=x&acct=y&fp=" + fp, true, "y", std::nullopt, fp_a()},
      {"ovra://verify?v=1&acct=x&fp=zz&fp=" + fp, true, "x", std::nullopt, fp_a()},
      {"ovra://verify?v=1&acct=x&fp=" + fp + "&fp=" + fp_b_hex, true, "x", std::nullopt, fp_b()},
      {"ovra://verify?v=1&acct=x&fp=" + fp + "&u=a=b", true, "x", std::string("a=b"), fp_a()},
      {"ovra://verify?v=2&v=1&acct=x&fp=" + fp, true, "x", std::nullopt, fp_a()},
      // refused
      {"ovra://verify?acct=x&fp=" + fp, false, "", std::nullopt, {}},
      {"ovra://verify?v=2&acct=x&fp=" + fp, false, "", std::nullopt, {}},
      {"ovra://verify?v=01&acct=x&fp=" + fp, false, "", std::nullopt, {}},
      {"ovra://verify?v=1&v=2&acct=x&fp=" + fp, false, "", std::nullopt, {}},
      {"ovra://verify?v=1&fp=" + fp, false, "", std::nullopt, {}},
      {"ovra://verify?v=1&acct=x", false, "", std::nullopt, {}},
      {"ovra://verify?v=1&acct=x&fp=" + fp.substr(0, 95), false, "", std::nullopt, {}},
      {"ovra://verify?v=1&acct=x&fp=" + fp.substr(0, 94), false, "", std::nullopt, {}},
      {"ovra://verify?v=1&acct=x&fp=" + fp + "ab", false, "", std::nullopt, {}},
      {"ovra://verify?v=1&acct=x&fp=" + fp.substr(0, 95) + "g", false, "", std::nullopt, {}},
      {"ovra://verify?v=1&acct=x&fp=" + fp + "&fp=00", false, "", std::nullopt, {}},
      {"ovra://verify?v=1&acct=x&fp=" + fp + "&", false, "", std::nullopt, {}},
      {"ovra://verify?v=1&&acct=x&fp=" + fp, false, "", std::nullopt, {}},
      {"ovra://verify?v=1&acct=x&fp=" + fp + "&u=a&b", false, "", std::nullopt, {}},
      {"ovra://verify?", false, "", std::nullopt, {}},
      {"OVRA://verify?v=1&acct=x&fp=" + fp, false, "", std::nullopt, {}},
      {"ovra://verify/?v=1&acct=x&fp=" + fp, false, "", std::nullopt, {}},
      {"", false, "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto p = parse_verification_uri(c.text);
    // This has to stop the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(p->account_id, c.acct) << c.text;
    EXPECT_EQ(p->user, c.user) << c.text;
    EXPECT_EQ(p->aik_fp, c.fp) << c.text;
  }
}

TEST(DigestFromHex, TakesExactly48BytesOfHexInEitherCase) {
  EXPECT_EQ(digest_from_hex(kHexA), fp_a());
  std::string upper(kHexA);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(digest_from_hex(upper), fp_a());
  EXPECT_FALSE(digest_from_hex(""));
  EXPECT_FALSE(digest_from_hex(kHexA.substr(0, 94)));
  EXPECT_FALSE(digest_from_hex(std::string(kHexA) + "00"));
  // The length is the right 96 characters, so only the last character, which is not a hex digit,
  // can cause the refusal.
  EXPECT_FALSE(digest_from_hex(std::string(kHexA.substr(0, 95)) + " "));
}

}  // namespace
