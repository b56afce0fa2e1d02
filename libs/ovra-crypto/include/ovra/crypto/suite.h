// Cryptographic suites (protection levels) and the suite policy of readers.
//   1 "base"   X25519+ML-KEM-768  / Ed25519+ML-DSA-65
//   2 "strong" X25519+ML-KEM-1024 / Ed25519+ML-DSA-87
//   3 "ultra"  X25519+ML-KEM-1024+FrodoKEM-1344+HQC-256 / Ed25519+ML-DSA-87+SLH-DSA-SHAKE-256f
// All three use AES-256-GCM, HKDF-SHA-384 and SHA-384.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ovra/crypto/error.h"

namespace ovra_crypto {

// A 16-bit suite number. Any value can be held; only 1, 2 and 3 are valid.
// A number taken from input becomes a suite through from_number (or a
// policy's check_accept), the one place where the range is checked.
class SuiteId {
 public:
  constexpr explicit SuiteId(std::uint16_t v) noexcept : v_(v) {}
  constexpr std::uint16_t value() const noexcept { return v_; }

  // The suite of a number: 1, 2 or 3, else UnsupportedSuite carrying the
  // number.
  [[nodiscard]] static Result<SuiteId> from_number(std::uint16_t n);
  // The level of a stored default-level choice: a valid suite as it is,
  // base for anything else (0 means none was chosen yet).
  static constexpr SuiteId default_or_base(std::uint16_t stored) noexcept {
    return SuiteId(stored).valid() ? SuiteId(stored) : SuiteId(1);
  }
  // True for 1, 2 and 3.
  constexpr bool valid() const noexcept { return v_ >= 1 && v_ <= 3; }

  // "base"/"standard" -> 1, "strong" -> 2, "ultra"/"ultra-strong"/"ultra_strong"
  // -> 3, compared after ASCII lower-casing and nothing else; anything else
  // is UnsupportedSuite(0).
  [[nodiscard]] static Result<SuiteId> from_level(std::string_view level);

  // Level word, suite text and component list; "unknown", "unknown" and an
  // empty list outside 1..=3.
  std::string_view level() const noexcept;
  std::string_view name() const noexcept;
  std::span<const std::string_view> components() const noexcept;

  friend constexpr auto operator<=>(SuiteId, SuiteId) noexcept = default;

 private:
  std::uint16_t v_;
};

inline constexpr SuiteId kSuiteBase{1};
inline constexpr SuiteId kSuiteStrong{2};
inline constexpr SuiteId kSuiteUltra{3};

// One number per suite: values[0] for suite 1, values[1] for 2, values[2]
// for 3, and 0 outside 1..=3. The size tables of the key forms use it.
constexpr std::size_t per_suite(SuiteId s, std::array<std::size_t, 3> values) noexcept {
  return s.valid() ? values[s.value() - 1u] : 0;
}

// Which suites a reader of stored or received data accepts.
struct SuitePolicy {
  std::vector<SuiteId> accepted;

  // Accepts 1, 2 and 3, in that order.
  static SuitePolicy default_policy();

  // The suite when valid (1..=3) and listed in `accepted`, else
  // UnsupportedSuite carrying the number.
  [[nodiscard]] Result<SuiteId> check_accept(std::uint16_t suite) const;
};

}  // namespace ovra_crypto
