// Sign-in: the device signs a fresh server challenge with its suite-1
// device key and receives a session token. The token lives only in Api.

#include "ovra/client/session.h"

#include "ovra/client/account.h"
#include "ovra/client/keys.h"
#include "ovra/client/uuid.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

namespace {

constexpr std::string_view kAuthContext = "ovra-device-auth-v1";

class DeviceReauth final : public Reauthenticator {
 public:
  DeviceReauth(std::string_view device_id, const Secrets& secrets) : device_id_(device_id) {
    seeds_.device_sig = secrets.device_sig;
    seeds_.device_kem = secrets.device_kem;
  }

  Result<void> sign_in_again(Api& api) override {
    auto keys = client::device_keys(seeds_, 1);
    if (!keys) return std::unexpected(std::move(keys.error()));
    return sign_in(api, device_id_, keys->first);
  }

 private:
  std::string device_id_;
  Secrets seeds_;  // the suite-1 seeds only
};

}  // namespace

Result<void> sign_in(Api& api, std::string_view device_id, const ovra_crypto::SigningKey& device_sig) {
  api.set_token(std::nullopt);
  auto nonce_text = api.challenge(device_id);
  if (!nonce_text) return std::unexpected(std::move(nonce_text.error()));
  auto nonce = ovra_identity::b64::dec(*nonce_text);
  if (!nonce) return std::unexpected(ClientError::network("nonce"));
  auto id = client::parse_uuid(device_id);
  if (!id) return std::unexpected(ClientError::invalid_input("device id"));
  const std::vector<std::uint8_t> message = client::auth_message(*nonce, *id);
  auto signature = device_sig.sign(kAuthContext, message);
  if (!signature) return std::unexpected(ClientError(signature.error()));

  // The nonce goes back exactly as the server sent it.
  const SessionRequest request{std::string(device_id), *nonce_text, ovra_identity::b64::enc(*signature)};
  auto answer = api.post("/auth/session", to_body(request), api::answer_limit<SessionAnswer>());
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An answer without a token string is not a session: report it rather
  // than carry on without one.
  SessionAnswer session;
  if (!ovra_json::read_value(*answer, session) || session.token.empty())
    return std::unexpected(ClientError::network("bad session"));
  api.set_token(session.token);
  wipe_text(session.token);
  return {};
}

std::unique_ptr<Reauthenticator> device_reauth(std::string_view device_id, const Secrets& secrets) {
  return std::make_unique<DeviceReauth>(device_id, secrets);
}

Result<void> login(Client& c) {
  c.api().set_token(std::nullopt);
  // A key store whose device seed cannot be read fails here, before any
  // request is made.
  auto sig = device_sig(c);
  if (!sig) return std::unexpected(std::move(sig.error()));
  return sign_in(c.api(), c.state().device_id, *sig);
}

Result<void> ensure_session(Client& c) {
  if (c.api().has_token()) return {};
  return login(c);
}

}  // namespace ovra_client
