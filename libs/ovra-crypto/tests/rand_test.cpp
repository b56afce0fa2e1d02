#include "ovra/crypto/rand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "ovra/crypto/secret.h"
#include "test_util.h"

namespace {
const void* g_watched = nullptr;
std::vector<std::uint8_t> g_seen;
}  // namespace

// The replacement pair below allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
  if (p != nullptr && p == g_watched) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    g_watched = nullptr;
    g_seen.assign(b, b + n);
  }
  std::free(p);
}

namespace {

using namespace ovra_crypto;
using ovra_test::hex;

// Fails every call; counts calls.
struct FailingSource : rand::TestSource {
  int calls = 0;
  bool fill(std::span<std::uint8_t>) noexcept override {
    ++calls;
    return false;
  }
};

TEST(Rand, FillAndFailure) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(rand::fill(a));
  ASSERT_TRUE(rand::fill(b));
  EXPECT_NE(hex(a), hex(b));

  FailingSource failing;
  rand::ScopedTestSource scope(failing);
  EXPECT_TRUE(rand::fill({}));  // no call for an empty buffer
  EXPECT_EQ(failing.calls, 0);
  EXPECT_EQ(rand::fill(a).error(), CryptoError::rng_failure());
  EXPECT_EQ(rand::bytes<32>().error(), CryptoError::rng_failure());
  EXPECT_EQ(rand::id128().error(), CryptoError::rng_failure());
  EXPECT_EQ(SecretKey32::random().error(), CryptoError::rng_failure());
  EXPECT_FALSE(OsRng().fill(a));
  EXPECT_EQ(failing.calls, 5);
}

TEST(Rand, SeedRngStream) {
  const std::array<std::uint8_t, 32> zero{};
  const std::string ctx = "frodokem1344shake-keygen";
  const auto ctx_bytes = ovra_test::bytes_of(ctx);
  const std::array<std::uint8_t, 8> c0{}, c1{0, 0, 0, 0, 0, 0, 0, 1};

  SeedRng one(ctx, zero);
  std::array<std::uint8_t, 112> whole{};
  one.fill_bytes(whole);
  EXPECT_EQ(one.counter(), 3u);
  EXPECT_EQ(hex(std::span(whole).first(48)), hex(hash::sha384_parts("ovra/v1/seed-rng", {ctx_bytes, zero, c0})));
  EXPECT_EQ(hex(std::span(whole).subspan(48, 48)), hex(hash::sha384_parts("ovra/v1/seed-rng", {ctx_bytes, zero, c1})));

  SeedRng split(ctx, zero);
  std::array<std::uint8_t, 112> pieces{};
  split.fill_bytes(std::span(pieces).first(32));
  split.fill_bytes(std::span(pieces).subspan(32, 64));
  split.fill_bytes(std::span(pieces).subspan(96, 16));
  EXPECT_EQ(split.counter(), 3u);
  EXPECT_EQ(hex(pieces), hex(whole));
}

// The global operator delete of this test binary (below) copies a watched
// block just before it is freed, so the test can see what was left in it.
TEST(Secret, SecretBytesWipesWholeAllocation) {
  g_seen.clear();
  {
    SecretBytes s;
    s.reserve(64);
    const std::vector<std::uint8_t> ten(10, 0xAA);
    s.append(ten);
    // Secret residue in the spare capacity (as a shrinking resize leaves).
    s.resize(64);
    for (std::size_t i = 0; i < 64; ++i) s.data()[i] = 0xBB;
    s.resize(10);
    g_watched = s.data();
  }
  g_watched = nullptr;
  EXPECT_EQ(g_seen, std::vector<std::uint8_t>(64, 0));
}

// Only resize_for_overwrite leaves new bytes unset: the constructor and
// resize still give zeros, also over bytes an earlier use left in the
// spare capacity.
TEST(Secret, SecretBytesZeroFillsExceptForOverwrite) {
  SecretBytes s(16);
  EXPECT_EQ(std::vector<std::uint8_t>(s.data(), s.data() + s.size()), std::vector<std::uint8_t>(16, 0));
  s.resize_for_overwrite(64);
  ASSERT_EQ(s.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) s.data()[i] = 0xCC;
  s.resize(8);
  s.resize(64);
  EXPECT_EQ(std::vector<std::uint8_t>(s.data() + 8, s.data() + 64), std::vector<std::uint8_t>(56, 0));
}

}  // namespace
