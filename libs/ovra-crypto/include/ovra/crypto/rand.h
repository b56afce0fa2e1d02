// Randomness: operating-system bytes (getrandom, else /dev/random readiness
// then /dev/urandom) and the deterministic SeedRng stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ovra/crypto/error.h"
#include "ovra/crypto/hash.h"
#include "pqc/common.h"

namespace ovra_crypto {

namespace rand {

// Fills the whole buffer with operating-system randomness, or RngFailure
// (the buffer must then not be used). An empty buffer makes no system call.
[[nodiscard]] Result<void> fill(std::span<std::uint8_t> out) noexcept;

template <std::size_t N>
[[nodiscard]] Result<std::array<std::uint8_t, N>> bytes() noexcept {
  std::array<std::uint8_t, N> out{};
  if (auto r = fill(out); !r) return std::unexpected(r.error());
  return out;
}

// 16 random bytes (an envelope identifier).
[[nodiscard]] inline Result<std::array<std::uint8_t, 16>> id128() noexcept { return bytes<16>(); }

// Test support. A source installed here replaces the operating system for
// the calling thread only, until it is removed; tests use it to make the
// randomness fail on the N-th call or to fix the bytes of a sealing.
class TestSource {
 public:
  virtual ~TestSource() = default;
  virtual bool fill(std::span<std::uint8_t> out) noexcept = 0;
};
class ScopedTestSource {
 public:
  explicit ScopedTestSource(TestSource& src) noexcept;
  ~ScopedTestSource();
  ScopedTestSource(const ScopedTestSource&) = delete;
  ScopedTestSource& operator=(const ScopedTestSource&) = delete;

 private:
  TestSource* previous_;
};

}  // namespace rand

// The operating-system source handed to primitives that draw their own
// randomness. fill() reports failure to the primitive, which turns it into
// an error value (never an abort).
class OsRng final : public pqc::RandomSource {
 public:
  [[nodiscard]] bool fill(std::span<std::uint8_t> out) noexcept override { return rand::fill(out).has_value(); }
};

// Deterministic stream: blocks sha384_parts("ovra/v1/seed-rng",
// [context, seed, counter as u64 BE]) for counter 0, 1, 2, ... The stream
// does not depend on how requests are split. Seed and block are wiped on
// release.
class SeedRng final : public pqc::RandomSource {
 public:
  SeedRng(std::string_view context, std::span<const std::uint8_t, 32> seed);
  ~SeedRng() override;
  SeedRng(const SeedRng&) = delete;
  SeedRng& operator=(const SeedRng&) = delete;

  void fill_bytes(std::span<std::uint8_t> out) noexcept;
  [[nodiscard]] bool fill(std::span<std::uint8_t> out) noexcept override {
    fill_bytes(out);
    return true;
  }
  std::uint64_t counter() const noexcept { return counter_; }

 private:
  std::string context_;
  std::array<std::uint8_t, 32> seed_;
  std::uint64_t counter_ = 0;
  Digest block_{};
  std::size_t block_pos_ = kDigestBytes;
};

}  // namespace ovra_crypto
