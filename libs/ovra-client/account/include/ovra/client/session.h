// Sign-in: the device signs a fresh server challenge with its suite-1
// device key and receives a session token, which lives only in the Api.
#pragma once

#include <memory>
#include <string_view>

#include "ovra/client/api.h"
#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/client/secrets.h"
#include "ovra/crypto/sig.h"

namespace ovra_client {

// Drops any token and signs in with this device's key. A key store whose
// device seed cannot be read fails before any request is made.
[[nodiscard]] Result<void> login(Client& c);
// login() unless the Api already holds a token.
[[nodiscard]] Result<void> ensure_session(Client& c);
// The challenge exchange on an Api for a device: "network: bad challenge"
// for an answer without a nonce, "network: nonce" for one that is not
// base64, "network: bad session" for an answer without a token.
[[nodiscard]] Result<void> sign_in(Api& api, std::string_view device_id, const ovra_crypto::SigningKey& device_sig);

// The re-sign-in of a device for its Api: it keeps the device id and a copy
// of the stored suite-1 key seeds (a device's keys do not change while its
// profile is open), rebuilds the signing key on each use (errors as
// client::device_keys) and runs sign_in.
std::unique_ptr<Reauthenticator> device_reauth(std::string_view device_id, const Secrets& secrets);

}  // namespace ovra_client
