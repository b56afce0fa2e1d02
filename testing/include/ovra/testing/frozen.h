// Frozen vectors: the exact bytes a writer produced from fixed inputs and
// fixed randomness, checked in under a library's tests/data/frozen. A test
// makes the bytes again and compares them with the file, and reads the file
// back, so that a change to a format on both the writing and the reading
// side still fails a test.
//
// A vector is made (or deliberately changed) by running its test once with
// OVRA_WRITE_FROZEN=1 in the environment, which writes the file instead of
// comparing, and checking the new file in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "ovra/crypto/rand.h"

namespace ovra_testing {

inline std::vector<std::uint8_t> read_frozen(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing frozen vector " << file;
  const std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
  return {raw.begin(), raw.end()};
}

// The index of the first byte where a and b differ (the shorter length when
// one is a prefix of the other).
inline std::size_t first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

inline void expect_frozen(const std::filesystem::path& file, std::span<const std::uint8_t> made) {
  if (const char* w = std::getenv("OVRA_WRITE_FROZEN"); w != nullptr && std::string(w) == "1") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
    ASSERT_TRUE(out.good()) << file;
    return;
  }
  const std::vector<std::uint8_t> want = read_frozen(file);
  ASSERT_EQ(made.size(), want.size()) << file << ": length differs";
  EXPECT_EQ(first_difference(made, want), want.size()) << file << ": bytes differ";
}

// Randomness for frozen vectors: byte i of the stream is (i * 131 + salt) mod
// 251, however the requests are split.
class FrozenRandom final : public ovra_crypto::rand::TestSource {
 public:
  explicit FrozenRandom(std::uint8_t salt) : salt_(salt) {}
  bool fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) {
      b = static_cast<std::uint8_t>((at_ * 131u + salt_) % 251u);
      ++at_;
    }
    return true;
  }

 private:
  std::uint64_t at_ = 0;
  std::uint8_t salt_;
};

}  // namespace ovra_testing
