/*
 * Turns an identity error into a number or a text; for the Crypto kind both come from the wrapped
 * crypto error instead.
 */
#include "ovra/identity/error.h"

namespace ovra_identity {

std::uint8_t IdentityError::value() const noexcept {
  if (kind == Kind::Crypto) return static_cast<std::uint8_t>(crypto.kind);
  return static_cast<std::uint8_t>(kind);
}

std::string IdentityError::to_string() const {
  switch (kind) {
    case Kind::Crypto: return crypto.to_string();
    case Kind::BadSignature: return "invalid signature on " + std::string(detail);
    case Kind::NotValidNow: return "credential not valid at this time";
    case Kind::Revoked: return "credential revoked";
    case Kind::LogInvalid: return "identity log invalid: " + std::string(detail);
    case Kind::Rollback: return "identity log fork or rollback detected";
    case Kind::AccountKeyChanged: return "account identity key changed";
    case Kind::Malformed: return "malformed: " + std::string(detail);
  }
  // Reached only if kind holds none of the values above, so that the function still returns a
  // text.
  return "malformed: " + std::string(detail);
}

}  // namespace ovra_identity
