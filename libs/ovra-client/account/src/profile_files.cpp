#include "profile_files.h"

#include "ovra/client/account.h"
#include "ovra/client/client.h"

namespace ovra_client::client {

namespace fs = std::filesystem;

State initial_state(std::string_view server, std::string_view account_id, std::string_view username,
                    std::string_view device_id, std::string_view device_name, std::string_view kind) {
  State s;
  s.server = std::string(server);
  s.account_id = std::string(account_id);
  s.username = normalise_username(username);
  s.device_id = std::string(device_id);
  s.device_name = std::string(device_name);
  s.device_kind = std::string(kind);
  s.own_pin.reset();
  s.next_prekey_id = 1;
  s.spk_created = 0;
  s.default_suite = 0;  // no default level chosen yet
  s.recovery_acknowledged = false;
  s.enroll_revealed = false;
  return s;
}

Result<Keystore> write_keystore(const fs::path& dir, const Protector& protector, Secrets secrets) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ClientError::io(ec, ec.message()));
  if (auto c = claim_profile(dir); !c) return std::unexpected(std::move(c.error()));
  auto ks = Keystore::create(Client::paths(dir).first, protector, std::move(secrets));
  if (!ks) {
    release_claim(dir);
    return std::unexpected(std::move(ks.error()));
  }
  return std::move(*ks);
}

}  // namespace ovra_client::client
