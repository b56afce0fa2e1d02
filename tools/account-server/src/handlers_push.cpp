// Push registration: where wake-up notifications for this device go.
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace {
// Applies to the main token and the voip token separately.
constexpr std::size_t kMaxPushToken = 4096;
}

// Keeps one row per device: registering again overwrites every column instead of adding a row, so
// a device that switches from apns to fcm leaves no old token behind, and a request without
// voip_token clears the earlier one.
Reply Service::push_register(Call& c) {
  const auto request = c.read<ovra_client::PushRegisterRequest>();
  const std::string& provider = request.provider;
  const std::string& token = request.token;
  const auto& voip = request.voip_token;
  // A request that leaves sandbox out is stored as 0.
  const bool sandbox = request.sandbox.value_or(false);
  if (provider != "apns" && provider != "fcm") fail(400, "provider must be apns or fcm");
  if (token.empty() || token.size() > kMaxPushToken) fail(400, "token must be 1 to 4096 bytes");
  if (voip && voip->size() > kMaxPushToken) fail(400, "voip_token too long");
  db().run(
      "INSERT INTO push_registrations(device_id, provider, token, voip_token, sandbox, updated_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(device_id) DO UPDATE SET provider = excluded.provider, "
      "token = excluded.token, voip_token = excluded.voip_token, sandbox = excluded.sandbox, "
      "updated_at = excluded.updated_at",
      c.who().device_id, provider, token, voip, sandbox ? 1 : 0, now());
  return Reply{200, ovra_client::answers::PushRegistered{{true}, provider}};
}

// Deleting a registration that does not exist changes nothing and gives the same answer, so the
// call can be repeated.
Reply Service::push_unregister(Call& c) {
  db().run("DELETE FROM push_registrations WHERE device_id = ?1", c.who().device_id);
  return Reply{200, ovra_client::answers::PushRegistered{{false}, std::nullopt}};
}

}  // namespace ovra_account_server
