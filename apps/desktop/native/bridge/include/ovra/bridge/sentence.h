// The sentence a user sees for a failed client operation. Failures a person
// can understand and act on get a fixed, plain-language sentence; every
// other failure is shown with the client error's own text.
//
//   server error, status 401      "Not authorized. This device may have been revoked."
//   server error, status 409      "That name is already taken."
//   server error, status 429      "Too many attempts. Please wait and try again."
//   server error, status 507      "Your Morvex Cloud Vault is full."
//   server error, other status    the error's text ("server error {}: {}")
//   envelope: not a recipient     "This item wasn't encrypted for this device."
//   envelope: unknown signer or
//     sender signature invalid    "The sender's signature could not be verified. The item was not opened."
//   envelope: every other kind    "The encrypted item failed its integrity check and was not opened."
//   re-verification               "This contact's security credentials changed. Verify them before sending."
//   not a manager device          "Only a manager device can do this. Use a device that holds your account key."
//   key store locked              "That passphrase didn't unlock this device."
//   network, crypto, identity,
//   invalid input, not found, i/o the error's text
//
// Only the server and envelope kinds look further inside; a crypto error
// outside an envelope keeps its bare text. An invalid input keeps its
// detail, which callers match on (an existing profile is "invalid input:
// profile already exists").
#pragma once

#include <string>

#include "ovra/client/error.h"

namespace ovra_bridge {

std::string err(const ovra_client::ClientError& e);

}  // namespace ovra_bridge
