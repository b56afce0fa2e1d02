#include "ovra/envelope/error.h"

namespace ovra_envelope {

std::uint8_t EnvelopeError::code() const noexcept {
  if (kind == Kind::Crypto) return static_cast<std::uint8_t>(crypto.kind);
  return static_cast<std::uint8_t>(6 + static_cast<std::uint8_t>(kind));
}

std::string EnvelopeError::to_string() const {
  switch (kind) {
    case Kind::Crypto:
      return crypto.to_string();
    case Kind::Io:
      return "i/o: " + io.message;
    case Kind::Invalid:
      return "invalid envelope format: " + std::string(reason);
    case Kind::UnsupportedVersion:
      return "unsupported envelope version " + std::to_string(version);
    case Kind::NotRecipient:
      return "this device is not a recipient of the object";
    case Kind::CommitmentMismatch:
      return "key commitment mismatch";
    case Kind::UnknownSigner:
      return "unknown or untrusted signer";
    case Kind::BadSignature:
      return "sender signature invalid";
    case Kind::Truncated:
      return "truncated envelope";
  }
  return "invalid envelope format: " + std::string(reason);
}

}  // namespace ovra_envelope
