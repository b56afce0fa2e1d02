// IdentityError: the one error type of identity and trust. Its first seven
// values are the CryptoError kinds, carried unchanged and shown with their own
// texts; the kinds of this layer follow at fixed values 7 to 13.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ovra/crypto/error.h"

namespace ovra_identity {

struct IdentityError {
  // The numeric value of a kind is its place in the error list; Crypto stands
  // for the seven values 0 to 6 and value() tells which one.
  enum class Kind : std::uint8_t {
    Crypto = 0,              // carries `crypto`
    BadSignature = 7,        // "invalid signature on {}", carries `detail`
    NotValidNow = 8,         // "credential not valid at this time"
    Revoked = 9,             // "credential revoked"
    LogInvalid = 10,         // "identity log invalid: {}", carries `detail`
    Rollback = 11,           // "identity log fork or rollback detected"
    AccountKeyChanged = 12,  // "account identity key changed"
    Malformed = 13,          // "malformed: {}", carries `detail`
  };

  Kind kind = Kind::Malformed;
  ovra_crypto::CryptoError crypto{};  // Crypto only
  std::string_view detail{};          // BadSignature, LogInvalid, Malformed: always a static text

  static constexpr IdentityError from_crypto(ovra_crypto::CryptoError e) noexcept { return {Kind::Crypto, e, {}}; }
  static constexpr IdentityError bad_signature(std::string_view what) noexcept {
    return {Kind::BadSignature, {}, what};
  }
  static constexpr IdentityError not_valid_now() noexcept { return {Kind::NotValidNow, {}, {}}; }
  static constexpr IdentityError revoked() noexcept { return {Kind::Revoked, {}, {}}; }
  static constexpr IdentityError log_invalid(std::string_view rule) noexcept { return {Kind::LogInvalid, {}, rule}; }
  static constexpr IdentityError rollback() noexcept { return {Kind::Rollback, {}, {}}; }
  static constexpr IdentityError account_key_changed() noexcept { return {Kind::AccountKeyChanged, {}, {}}; }
  static constexpr IdentityError malformed(std::string_view field) noexcept { return {Kind::Malformed, {}, field}; }

  // 0 to 6 for a carried CryptoError (its own kind value), else 7 to 13.
  std::uint8_t value() const noexcept;

  // The display text: the CryptoError's text for values 0 to 6, else the
  // text of the kind with the carried detail inserted.
  std::string to_string() const;

  friend bool operator==(const IdentityError& a, const IdentityError& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::Crypto) return a.crypto == b.crypto;
    return a.detail == b.detail;
  }
};

template <class T>
using Result = std::expected<T, IdentityError>;

// The CryptoError of a failed crypto call, as an IdentityError.
inline std::unexpected<IdentityError> crypto_failure(const ovra_crypto::CryptoError& e) noexcept {
  return std::unexpected(IdentityError::from_crypto(e));
}

}  // namespace ovra_identity
