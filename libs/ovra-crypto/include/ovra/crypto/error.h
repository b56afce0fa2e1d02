// CryptoError: the one error type of the cryptographic core. Its kinds have
// fixed positions; identity and envelope errors begin with the same seven.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ovra_crypto {

struct CryptoError {
  enum class Kind : std::uint8_t {
    UnsupportedSuite = 0,      // carries `suite`
    Malformed = 1,             // carries a fixed `reason`
    AuthenticationFailed = 2,
    SignatureInvalid = 3,
    RngFailure = 4,
    KdfFailure = 5,
    NonContributory = 6,
  };

  Kind kind = Kind::Malformed;
  std::uint16_t suite = 0;    // UnsupportedSuite only
  std::string_view reason{};  // Malformed only; always a static text

  static constexpr CryptoError unsupported_suite(std::uint16_t s) noexcept {
    return {Kind::UnsupportedSuite, s, {}};
  }
  static constexpr CryptoError malformed(std::string_view static_reason) noexcept {
    return {Kind::Malformed, 0, static_reason};
  }
  static constexpr CryptoError authentication_failed() noexcept { return {Kind::AuthenticationFailed, 0, {}}; }
  static constexpr CryptoError signature_invalid() noexcept { return {Kind::SignatureInvalid, 0, {}}; }
  static constexpr CryptoError rng_failure() noexcept { return {Kind::RngFailure, 0, {}}; }
  static constexpr CryptoError kdf_failure() noexcept { return {Kind::KdfFailure, 0, {}}; }
  static constexpr CryptoError non_contributory() noexcept { return {Kind::NonContributory, 0, {}}; }

  // The display text, e.g. "unsupported cryptographic suite 0x0004" or
  // "malformed cryptographic input: truncated input".
  std::string to_string() const;

  friend bool operator==(const CryptoError& a, const CryptoError& b) noexcept {
    return a.kind == b.kind && a.suite == b.suite && a.reason == b.reason;
  }
};

template <class T>
using Result = std::expected<T, CryptoError>;

// The fixed reason texts of the canonical decoder.
namespace reason {
inline constexpr std::string_view kTruncated = "truncated input";
inline constexpr std::string_view kLengthOverflow = "length overflow";
inline constexpr std::string_view kFieldTooLarge = "field too large";
inline constexpr std::string_view kInvalidUtf8 = "invalid utf-8";
inline constexpr std::string_view kTrailingBytes = "trailing bytes";
}  // namespace reason

}  // namespace ovra_crypto
