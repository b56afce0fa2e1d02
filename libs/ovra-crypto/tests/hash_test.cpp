/*
 * Pins the exact bytes that the labelled SHA-384 hash takes in, by writing the same input out by
 * hand and hashing it plainly. The one-call form, the Transcript and its raw piecewise feed must
 * agree on one digest. Display forms and hex digits are checked against literal values.
 */
#include "ovra/crypto/hash.h"
#include "ovra/crypto/hex.h"

#include <gtest/gtest.h>

#include <utility>

#include "test_util.h"

namespace {

using namespace ovra_crypto;
using ovra_test::hex;
using ovra_test::unhex;

TEST(Hash, LabelledHashFraming) {
  // The label goes first, behind its length in 4 big-endian bytes: 00000003, then 61 62 63.
  const Digest d = hash::sha384_parts("abc", {});
  EXPECT_EQ(hex(d), hex(hash::sha384(unhex("00000003616263"))));
  EXPECT_TRUE(hex(d).starts_with("f9ea18a708a87b04"));
  EXPECT_TRUE(hex(d).ends_with("8fcbb6b5"));

  // Each part follows its own 8-byte big-endian length, so an empty part still counts: it adds
  // eight zero bytes.
  const std::vector<std::uint8_t> x{0x78};
  const Digest two = hash::sha384_parts("abc", {std::span<const std::uint8_t>(), x});
  EXPECT_EQ(hex(two), hex(hash::sha384(unhex("00000003616263" "0000000000000000" "0000000000000001" "78"))));

  Transcript t("abc");
  t.absorb({});
  t.absorb(x);
  EXPECT_EQ(hex(std::move(t).finish()), hex(two));
}

TEST(Hash, TranscriptPiecewiseEqualsWhole) {
  std::vector<std::uint8_t> part(1000);
  for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<std::uint8_t>(i * 7);
  Transcript t("ovra/v1/test");
  // The length goes in once for all 1000 bytes and the raw calls add none, so 333 + 667 bytes
  // match one framed part.
  t.absorb_length(part.size());
  t.absorb_raw(std::span(part).first(333));
  t.absorb_raw(std::span(part).subspan(333));
  EXPECT_EQ(hex(std::move(t).finish()), hex(hash::sha384_parts("ovra/v1/test", {part})));
}

TEST(Hash, DisplayForms) {
  const Digest d = hash::sha384_parts("abc", {});
  // Only the first 16 of the digest's 48 bytes are shown; a shorter input shows what it has.
  EXPECT_EQ(hash::short_fingerprint(d), "F9EA 18A7 08A8 7B04 DF03 8ED6 E55E 85A9");
  EXPECT_EQ(hash::short_fingerprint(unhex("abcdef")), "ABCD EF");
  EXPECT_EQ(hash::short_fingerprint({}), "");
  EXPECT_EQ(hash::safety_number(d), "40872 72831 99781 28709 11190 64452 72701 25048 78069 04313 27919 92469");
  // Twelve groups of five digits and eleven spaces: 60 + 11 = 71. Leading zeros stay, as in 04313.
  EXPECT_EQ(hash::safety_number(d).size(), 71u);
}

// Digits of either case have their value; the characters either side of each
// range have none.
TEST(Hex, DigitValues) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                        {'/', -1}, {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1},
                                        {' ', -1}, {'\0', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(ovra_crypto::hex_value(c), value) << static_cast<int>(c);
}

}  // namespace
