/*
 * Checks the unpadded, URL-safe base64 coder from both directions: known texts must encode and
 * decode exactly, and texts that are not the one encoding of some bytes must be refused. The short
 * texts are tried exhaustively, longer inputs by round trip. The secret variants are held to the
 * same output as the plain ones.
 */
#include "ovra/identity/b64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ovra_identity;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(B64, EncodesRfc4648VectorsWithoutPadding) {
  // "f" is 01100110: the first six bits are 25, 'Z', and the last two, padded with four zero bits,
  // are 32, 'g'.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(b64::enc(bytes_of(plain)), text) << plain;
    auto back = b64::dec(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes_of(plain));
  }
}

TEST(B64, UsesTheUrlSafeAlphabet) {
  // These bits split into 62, 63, 62, 63, the two values where the URL-safe alphabet differs from
  // the standard one.
  EXPECT_EQ(b64::enc(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}), "-_-_");
  EXPECT_EQ(b64::enc(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(b64::dec("-_-_"), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
}

TEST(B64, RefusesEveryTextButTheCanonicalOne) {
  // "Z" and "Zm9vY" leave a single character over, which holds 6 bits and cannot make a byte. The
  // text with a NUL is built with its length, since a plain literal would end at the NUL.
  const std::vector<std::string> bad = {
      "Zg==", "Zg=", "Zm9v=", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9v\t", "+/+/", "Zm9/", "Z", "Zm9vY",
      "Zh",   // low 4 bits of the second character set
      "Zm9",  // low 2 bits of the third character set
      std::string("Zm\0v", 4), "\xc3\xa9\xc3\xa9",
  };
  for (const std::string& t : bad) EXPECT_FALSE(b64::dec(t).has_value()) << t;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // The remaining 192 byte values are tried at the end of a group, at the start of one, and
    // inside a second group.
    if (alphabet.find(ch) != std::string::npos) continue;
    EXPECT_FALSE(b64::dec(std::string("Zm9") + ch).has_value()) << c;
    EXPECT_FALSE(b64::dec(std::string(1, ch) + "m9v").has_value()) << c;
    EXPECT_FALSE(b64::dec(std::string("Zm9vZm") + ch + "v").has_value()) << c;
  }
  EXPECT_TRUE(b64::dec("").has_value());
  EXPECT_TRUE(b64::dec("")->empty());
}

TEST(B64, EveryShortTextThatDecodesIsTheEncodingOfItsBytes) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The counts prove that no valid text is lost. Two characters have 12 bits for 8, so 4 second
  // characters fit each first one: 64 * 4 = 256. Three have 18 bits for 16: 64 * 64 * 16 = 65536.
  std::size_t accepted2 = 0;
  std::size_t accepted3 = 0;
  for (char a : alphabet) {
    EXPECT_FALSE(b64::dec(std::string(1, a)).has_value());
    for (char b : alphabet) {
      const std::string t2{a, b};
      if (auto d = b64::dec(t2)) {
        ++accepted2;
        ASSERT_EQ(d->size(), 1u);
        EXPECT_EQ(b64::enc(*d), t2);
      }
      for (char c : alphabet) {
        const std::string t3{a, b, c};
        if (auto d = b64::dec(t3)) {
          ++accepted3;
          ASSERT_EQ(d->size(), 2u);
          EXPECT_EQ(b64::enc(*d), t3);
        }
      }
    }
  }
  EXPECT_EQ(accepted2, 256u);    // one text per byte
  EXPECT_EQ(accepted3, 65536u);  // one text per pair of bytes
}

TEST(B64, RoundTripsEveryLengthAndKeepsSecretsInWipingBuffers) {
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> b(n);
    // Mixing in n gives the buffers different contents as well as different lengths.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + n);
    const std::string t = b64::enc(b);
    // A remainder of 1 or 2 bytes takes 2 or 3 characters: n = 4 gives 4 + 2 = 6.
    EXPECT_EQ(t.size(), n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1));
    EXPECT_EQ(b64::dec(t), b);

    const ovra_crypto::SecretBytes st = b64::enc_secret(b);
    EXPECT_EQ(std::string(st.bytes().begin(), st.bytes().end()), t);
    auto sb = b64::dec_secret(st.bytes());
    ASSERT_TRUE(sb.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(sb->bytes().begin(), sb->bytes().end()), b);
  }
  // The secret decoder refuses padding just as dec does.
  EXPECT_FALSE(b64::dec_secret(bytes_of("Zg==")).has_value());
}

}  // namespace
