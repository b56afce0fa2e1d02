/*
 * Turns a CryptoError into a readable message chosen by its kind, adding the suite number or the
 * reason text where that kind has one.
 */
#include "ovra/crypto/error.h"

#include <cstdio>

namespace ovra_crypto {

std::string CryptoError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedSuite:
    {
      // With four hex digits the text takes 38 characters plus the terminator, which fits the 48
      // bytes.
      char buf[48];
      std::snprintf(buf, sizeof buf, "unsupported cryptographic suite 0x%04x", static_cast<unsigned>(suite));
      return buf;
    }
    case Kind::Malformed:
      return "malformed cryptographic input: " + std::string(reason);
    case Kind::AuthenticationFailed:
      return "authentication failed";
    case Kind::SignatureInvalid:
      return "signature verification failed";
    case Kind::RngFailure:
      return "random number generator failure";
    case Kind::KdfFailure:
      return "key derivation failure";
    case Kind::NonContributory:
      return "non-contributory key agreement";
  }
  return "unknown cryptographic error";
}

}  // namespace ovra_crypto
