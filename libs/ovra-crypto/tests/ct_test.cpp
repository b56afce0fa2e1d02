// The constant-time comparison: equal exactly when the bytes are, whatever
// byte differs; lengths decide before any byte is read. (Its timing is
// checked under valgrind by the ct tests.)
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ovra/crypto/ct.h"
#include "ovra/crypto/hash.h"

namespace {

using ovra_crypto::ct::equal;

TEST(ConstantTimeEqual, EveryDifferingByteAndBitIsSeen) {
  ovra_crypto::Digest a{}, b{};
  EXPECT_TRUE(equal(a, b));
  for (std::size_t i = 0; i < b.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      b = a;
      b[i] = static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(equal(a, b)) << i << " " << bit;
    }
  }
}

TEST(ConstantTimeEqual, LengthsAndEmptyInputs) {
  const std::vector<std::uint8_t> x = {1, 2, 3};
  const std::vector<std::uint8_t> prefix = {1, 2};
  EXPECT_TRUE(equal(x, x));
  EXPECT_FALSE(equal(x, prefix));
  EXPECT_FALSE(equal(prefix, x));
  EXPECT_TRUE(equal({}, {}));
  EXPECT_FALSE(equal({}, x));
  const std::array<std::uint8_t, 3> same = {1, 2, 3};
  EXPECT_TRUE(equal(same, x));
}

}  // namespace
