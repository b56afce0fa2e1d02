/*
 * Chooses the sentence a person sees for a failed client operation. `err` branches on the kind of
 * error and passes server and envelope errors to a helper that looks at the status or the inner
 * kind; whatever has no sentence of its own falls back to the error's own text, or to one shared
 * integrity sentence for envelopes.
 */
#include "ovra/bridge/sentence.h"

namespace ovra_bridge {

namespace {

using ovra_client::ClientError;
using ovra_envelope::EnvelopeError;

// Called for server errors only, as the status belongs to that kind. An unlisted status, such as
// 500, keeps the error's own text.
std::string server_sentence(const ClientError& e) {
  switch (e.status()) {
    case 401: return "Not authorized. This device may have been revoked.";
    case 409: return "That name is already taken.";
    case 429: return "Too many attempts. Please wait and try again.";
    case 507: return "Your Morvex Cloud Vault is full.";
    default: return e.to_string();
  }
}

std::string envelope_sentence(const EnvelopeError& e) {
  // Without a default branch, a compiler that checks enum switches can point out a newly added
  // kind; the kinds that break share the sentence below.
  switch (e.kind) {
    case EnvelopeError::Kind::NotRecipient: return "This item wasn't encrypted for this device.";
    case EnvelopeError::Kind::UnknownSigner:
    case EnvelopeError::Kind::BadSignature:
      return "The sender's signature could not be verified. The item was not opened.";
    case EnvelopeError::Kind::Crypto:
    case EnvelopeError::Kind::Io:
    case EnvelopeError::Kind::Invalid:
    case EnvelopeError::Kind::UnsupportedVersion:
    case EnvelopeError::Kind::CommitmentMismatch:
    case EnvelopeError::Kind::Truncated:
      break;
  }
  return "The encrypted item failed its integrity check and was not opened.";
}

}  // namespace

std::string err(const ClientError& e) {
  switch (e.kind()) {
    case ClientError::Kind::Server: return server_sentence(e);
    case ClientError::Kind::Envelope: return envelope_sentence(e.envelope());
    case ClientError::Kind::ContactChanged:
      return "This contact's security credentials changed. Verify them before sending.";
    case ClientError::Kind::NotManager:
      return "Only a manager device can do this. Use a device that holds your account key.";
    case ClientError::Kind::KeystoreLocked: return "That passphrase didn't unlock this device.";
    case ClientError::Kind::Network:
    case ClientError::Kind::Crypto:
    case ClientError::Kind::Identity:
    case ClientError::Kind::InvalidInput:
    case ClientError::Kind::NotFound:
    case ClientError::Kind::Io:
      break;
  }
  return e.to_string();
}

}  // namespace ovra_bridge
