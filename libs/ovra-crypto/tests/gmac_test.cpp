// The GMAC that tags a file's bytes as they are read: AES-256-GCM over
// associated data only (NIST SP 800-38D, section 3), checked against the
// published answers of NIST's validation program, fed whole and in pieces
// that cut the 16-byte blocks anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ovra/crypto/aead.h"
#include "test_util.h"

namespace {

using ovra_crypto::SecretKey32;
using ovra_crypto::aead::Gmac;
using ovra_test::hex;
using ovra_test::unhex;

struct Vector {
  std::string where;  // the group and count, for the trace
  std::string key, iv, aad, tag;
};

// The cases of a CAVP response file whose plaintext and ciphertext are
// empty: "Key", "IV", "AAD" and "Tag" lines, each case ended by its tag.
std::vector<Vector> read_vectors(const std::string& name) {
  std::ifstream in(std::string(OVRA_TEST_DATA_DIR) + "/" + name);
  std::vector<Vector> out;
  Vector v;
  std::string group;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.starts_with("[AADlen")) group = line;
      continue;
    }
    const auto eq = line.find(" =");
    if (eq == std::string::npos) continue;
    const std::string field = line.substr(0, eq);
    const std::string value = eq + 3 <= line.size() ? line.substr(eq + 3) : std::string();
    if (field == "Count") v = Vector{group + " Count " + value, {}, {}, {}, {}};
    else if (field == "Key") v.key = value;
    else if (field == "IV") v.iv = value;
    else if (field == "AAD") v.aad = value;
    else if (field == "PT" || field == "CT") EXPECT_TRUE(value.empty()) << v.where << ": not associated data only";
    else if (field == "Tag") {
      v.tag = value;
      out.push_back(v);
    }
  }
  return out;
}

// The tag of `aad` fed in pieces whose sizes follow `pieces` in turn.
std::string tag_in_pieces(const Vector& v, const std::vector<std::uint8_t>& aad, const std::vector<std::size_t>& pieces) {
  const auto k = unhex(v.key);
  const auto iv = unhex(v.iv);
  auto mac = Gmac::create(SecretKey32(std::span<const std::uint8_t, 32>(k.data(), 32)),
                          std::span<const std::uint8_t, 12>(iv.data(), 12));
  EXPECT_TRUE(mac.has_value());
  if (!mac) return {};
  std::size_t at = 0;
  for (std::size_t i = 0; at < aad.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], aad.size() - at);
    EXPECT_TRUE(mac->update(std::span(aad).subspan(at, n)).has_value());
    at += n;
  }
  auto tag = mac->finish();
  EXPECT_TRUE(tag.has_value());
  return tag ? hex(*tag) : std::string();
}

TEST(Gmac, PublishedAnswersFedWholeAndInPieces) {
  const std::vector<Vector> vectors = read_vectors("gmac_aes256_tests.txt");
  ASSERT_EQ(vectors.size(), 4u) << "the data file was not read whole";
  const std::vector<std::vector<std::size_t>> feeds = {
      {SIZE_MAX}, {1}, {3}, {7}, {15}, {17}, {5, 1, 11, 0, 29}, {31},
  };
  for (const Vector& v : vectors) {
    const auto aad = unhex(v.aad);
    ASSERT_EQ(hex(aad), v.aad) << v.where;
    for (const auto& feed : feeds) {
      SCOPED_TRACE(v.where + ", first piece " + std::to_string(feed[0]));
      EXPECT_EQ(tag_in_pieces(v, aad, feed), v.tag);
    }
    // One bit of the data changed changes the tag.
    auto flipped = aad;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_NE(tag_in_pieces(v, flipped, {7}), v.tag) << v.where;
  }
}

// Spent after its tag: nothing more is taken, and no second tag is given.
TEST(Gmac, SpentAfterItsTag) {
  const auto k = SecretKey32::random().value();
  const ovra_crypto::aead::Nonce nonce{};
  auto mac = Gmac::create(k, nonce);
  ASSERT_TRUE(mac);
  const std::uint8_t byte[1] = {0x2a};
  ASSERT_TRUE(mac->update(byte));
  ASSERT_TRUE(mac->finish());
  EXPECT_FALSE(mac->update(byte));
  EXPECT_FALSE(mac->finish());
}

}  // namespace
