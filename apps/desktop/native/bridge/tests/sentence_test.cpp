// The sentence of every client error kind, server status and envelope kind.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "ovra/bridge/sentence.h"

namespace ovra_bridge {
namespace {

using ovra_client::ClientError;
using ovra_crypto::CryptoError;
using ovra_envelope::EnvelopeError;

// Expected for a 401 whatever text the server sent; two rows with different messages pin this.
constexpr std::string_view kRevoked = "Not authorized. This device may have been revoked.";
// Expected for an envelope error of any kind in the table except a wrong recipient, an unknown
// signer and a bad signature, so even a disk error inside an envelope reads this way.
constexpr std::string_view kIntegrity = "The encrypted item failed its integrity check and was not opened.";
// Covers only the envelope's own two signer errors. A signature failure that arrives as a wrapped
// crypto error expects kIntegrity instead.
constexpr std::string_view kSignature = "The sender's signature could not be verified. The item was not opened.";
// The detail given to contact_changed does not show: "0f0f" and "own account" both expect this
// sentence.
constexpr std::string_view kReverify = "This contact's security credentials changed. Verify them before sending.";

// Envelope, crypto and identity errors convert to ClientError when a row is built, so the table
// covers those conversions along with the wording.
struct Row {
  const char* what;
  ClientError error;
  // A view is enough because the sentences are string literals, which outlive the table.
  std::string_view sentence;
};

// Pairs of rows mark the borders between rules. A 409 replaces the server's text while a 403 keeps
// it as "server error 403: forbidden", and the same authentication failure reads as kIntegrity
// inside an envelope but as "authentication failed" on its own. A new kind or a special sentence
// needs a row here, since nothing checks that the table is complete.
TEST(Sentence, EveryKindStatusAndEnvelopeKind) {
  // The ENOMEM row spells out the C library's own wording, so it depends on the platform's message
  // text.
  const std::vector<Row> rows = {
      {"401", ClientError::server(401, "session expired"), kRevoked},
      {"401 other message", ClientError::server(401, "whatever"), kRevoked},
      {"409", ClientError::server(409, "username taken"), "That name is already taken."},
      {"429", ClientError::server(429, "slow down"), "Too many attempts. Please wait and try again."},
      {"507", ClientError::server(507, "quota"), "Your Morvex Cloud Vault is full."},
      {"403 falls through", ClientError::server(403, "forbidden"), "server error 403: forbidden"},
      {"404 falls through", ClientError::server(404, "unknown"), "server error 404: unknown"},
      {"413 falls through", ClientError::server(413, "too large"), "server error 413: too large"},
      {"500 falls through", ClientError::server(500, "unknown"), "server error 500: unknown"},
      {"envelope not recipient", EnvelopeError::not_recipient(), "This item wasn't encrypted for this device."},
      {"envelope unknown signer", EnvelopeError::unknown_signer(), kSignature},
      {"envelope bad signature", EnvelopeError::bad_signature(), kSignature},
      {"envelope commitment", EnvelopeError::commitment_mismatch(), kIntegrity},
      {"envelope truncated", EnvelopeError::truncated(), kIntegrity},
      {"envelope invalid", EnvelopeError::invalid("bad header"), kIntegrity},
      {"envelope version", EnvelopeError::unsupported_version(9), kIntegrity},
      {"envelope i/o", EnvelopeError::from_io({"disk full", 28}), kIntegrity},
      {"envelope auth failed", EnvelopeError::from_crypto(CryptoError::authentication_failed()), kIntegrity},
      {"envelope signature invalid (crypto)", EnvelopeError::from_crypto(CryptoError::signature_invalid()), kIntegrity},
      {"envelope unsupported suite", EnvelopeError::from_crypto(CryptoError::unsupported_suite(7)), kIntegrity},
      {"envelope malformed", EnvelopeError::from_crypto(CryptoError::malformed("x")), kIntegrity},
      {"envelope rng", EnvelopeError::from_crypto(CryptoError::rng_failure()), kIntegrity},
      {"envelope kdf", EnvelopeError::from_crypto(CryptoError::kdf_failure()), kIntegrity},
      {"envelope non-contributory", EnvelopeError::from_crypto(CryptoError::non_contributory()), kIntegrity},
      {"bare crypto keeps its text", CryptoError::authentication_failed(), "authentication failed"},
      {"re-verification", ClientError::contact_changed("0f0f"), kReverify},
      {"re-verification, other detail", ClientError::contact_changed("own account"), kReverify},
      {"not manager", ClientError::not_manager(),
       "Only a manager device can do this. Use a device that holds your account key."},
      {"key store locked", ClientError::keystore_locked(), "That passphrase didn't unlock this device."},
      {"network", ClientError::network("connection refused"), "network: connection refused"},
      {"identity", ovra_identity::IdentityError::rollback(), "identity log fork or rollback detected"},
      {"invalid input", ClientError::invalid_input("kit account mismatch"), "invalid input: kit account mismatch"},
      {"a profile already exists", ClientError::invalid_input("profile already exists"),
       "invalid input: profile already exists"},
      {"another text that mentions a profile", ClientError::invalid_input("profile already exists here"),
       "invalid input: profile already exists here"},
      {"not found", ClientError::not_found("call"), "not found: call"},
      {"a failed re-encrypt worker", ClientError::invalid_input("re-encrypt worker"),
       "invalid input: re-encrypt worker"},
      {"memory running out", ClientError::from_errno(ENOMEM), "i/o: Cannot allocate memory"},
  };
  for (const Row& r : rows) {
    // The rows share one expectation line; the label tells which of them failed, and EXPECT lets
    // the remaining rows run.
    SCOPED_TRACE(r.what);
    EXPECT_EQ(err(r.error), r.sentence);
  }
}

// The expected text comes from the same error code as the input, so only the "i/o: " prefix is
// fixed here and the system's wording may differ between platforms.
TEST(Sentence, IoErrorShowsTheSystemText) {
  const ClientError e(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(err(e), "i/o: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace ovra_bridge
