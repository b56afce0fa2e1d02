#include "kept_device.h"

#include "ovra/client/api.h"
#include "ovra/client/client.h"

namespace ovra_client::client {

namespace fs = std::filesystem;

Result<KeptDevice> keep_device(const fs::path& dir, std::string_view name, const Protector& protector,
                               Secrets secrets, State state) {
  const fs::path folder = dir / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ClientError::io(ec, ec.message()));
  const auto [keystore_path, state_path] = Client::paths(folder);
  auto keys = Keystore::make(keystore_path, protector, std::move(secrets));
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (auto s = state.save(state_path, *keys); !s) return std::unexpected(std::move(s.error()));
  if (auto s = keys->save(); !s) return std::unexpected(std::move(s.error()));
  return KeptDevice{std::move(*keys), std::move(state)};
}

Result<std::optional<KeptDevice>> kept_device(const fs::path& dir, std::string_view name,
                                               const Protector& protector) {
  const fs::path folder = dir / name;
  if (!Client::exists(folder)) return std::nullopt;
  const auto [keystore_path, state_path] = Client::paths(folder);
  auto keys = Keystore::open(keystore_path, protector);
  if (!keys) {
    if (keys.error().kind() == ClientError::Kind::KeystoreLocked)
      return std::unexpected(ClientError::invalid_input(std::string(kKeptUnderOtherPassphrase)));
    return std::nullopt;
  }
  auto state = State::load(state_path, *keys);
  if (!state) return std::nullopt;
  return KeptDevice{std::move(*keys), std::move(*state)};
}

void forget_device(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::remove_all(dir / name, ec);
}

void forget_kept_devices(const fs::path& dir) {
  for (std::string_view name : {kCreatingDir, kRestoringDir, kEnrollingDir}) forget_device(dir, name);
}

Result<HeldDir> hold_dir(const fs::path& dir) {
  std::error_code ec;
  const bool made = !fs::exists(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ClientError::io(ec, ec.message()));
  auto hold = ProfileHold::take(dir);
  if (!hold) return std::unexpected(std::move(hold.error()));
  return HeldDir{std::move(*hold), made};
}

ClientError settle_failure(ClientError e, const fs::path& dir, std::string_view name, const HeldDir& held) {
  if (api::failure_of(e) == api::Failure::MaybeDone) return e;
  forget_device(dir, name);
  std::error_code ec;
  if (held.made) fs::remove(dir, ec);
  return e;
}

Result<NewDeviceKeys> keys_of(const Secrets& secrets) {
  auto base = device_keys(secrets, 1);
  if (!base) return std::unexpected(std::move(base.error()));
  std::vector<ovra_identity::SuiteKeys> extra;
  for (std::uint16_t suite : device_suites(secrets)) {
    if (suite == 1) continue;
    auto keys = device_keys(secrets, suite);
    if (!keys) return std::unexpected(std::move(keys.error()));
    extra.push_back(ovra_identity::SuiteKeys{keys->first.verifying_key(), keys->second.public_key()});
  }
  return NewDeviceKeys{secrets.clone(), std::move(base->first), std::move(base->second), std::move(extra)};
}

}  // namespace ovra_client::client
