/*
 * Stores a device that is still being set up and finds it again on a retry. hold_dir comes first,
 * because the writes expect the profile to be held; kept_device_for then yields an earlier device
 * or nothing, and a fresh one goes through keep_new_device before its request. In both cases
 * NewDevice::kept is what marks the device as already on disk. When the request fails,
 * settle_failure decides whether the folder stays.
 */
#include "kept_device.h"

#include <string>
#include <vector>

#include "ovra/client/api.h"
#include "ovra/client/client.h"
#include "ovra/client/clock.h"
#include "ovra/client/keys.h"
#include "ovra/client/owed.h"
#include "ovra/client/request_key.h"
#include "ovra/client/text.h"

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
  // Saving the state takes the key store, so that is made in memory first although its own file is
  // written last.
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
    // This is the one open error that reaches the caller. Any other reads as no kept device, which
    // lets the caller start afresh.
    if (keys.error().kind() == ClientError::Kind::KeystoreLocked)
      return std::unexpected(ClientError::invalid_input(std::string(kKeptUnderOtherPassphrase)));
    return std::nullopt;
  }
  auto state = State::load(state_path, *keys);
  if (!state) return std::nullopt;
  return KeptDevice{std::move(*keys), std::move(*state)};
}

Result<std::optional<NewDevice>> kept_device_for(const fs::path& dir, std::string_view name,
                                                 const Protector& protector, std::string_view server,
                                                 std::string_view username, std::string_view kind) {
  auto kept = kept_device(dir, name, protector);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return std::nullopt;
  const State& s = (*kept)->state;
  // `s.username` holds the stored form, so the given name is normalised before comparing; server
  // and kind must match exactly.
  if (s.server != server || s.username != normalise_username(username) || s.device_kind != kind) return std::nullopt;
  // The keys are rebuilt from the key store's secrets before the store itself is moved into the
  // result below.
  auto keys = keys_of((*kept)->keys.secrets);
  if (!keys) return std::nullopt;
  return std::optional<NewDevice>(NewDevice{std::move(*keys), std::move((*kept)->state), std::move((*kept)->keys)});
}

Result<void> keep_new_device(NewDevice& d, const fs::path& dir, std::string_view name, const Protector& protector) {
  if (d.kept) return {};
  // Secrets are cloned and the state copied, so `d` stays complete and usable even when the write
  // fails.
  auto kept = keep_device(dir, name, protector, d.keys.secrets.clone(), d.state);
  if (!kept) return std::unexpected(std::move(kept.error()));
  d.kept = std::move(kept->keys);
  return {};
}

std::string new_device_key(std::string_view command, std::string_view server, std::string_view username,
                           std::string_view secret, std::string_view device_name, std::string_view kind,
                           std::optional<std::string_view> choice) {
  std::vector<std::string> values = {std::string(server), normalise_username(username), std::string(secret),
                                     std::string(device_name), std::string(kind)};
  // An absent choice adds no value: five values without one, six with one, even when it is empty.
  if (choice) values.emplace_back(*choice);
  std::string key = request_key(command, values);
  wipe_text(values[2]);
  return key;
}

void forget_device(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  // A missing folder is no error for remove_all, so names that were never used can be forgotten
  // too.
  fs::remove_all(dir / name, ec);
}

void forget_kept_devices(const fs::path& dir) {
  for (std::string_view name : {kCreatingDir, kRestoringDir, kEnrollingDir}) forget_device(dir, name);
}

Result<HeldDir> hold_dir(const fs::path& dir) {
  std::error_code ec;
  // Asked before create_directories, after which the directory would exist either way.
  const bool made = !fs::exists(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ClientError::io(ec, ec.message()));
  auto hold = ProfileHold::take(dir);
  if (!hold) return std::unexpected(std::move(hold.error()));
  return HeldDir{std::move(*hold), made};
}

ClientError settle_failure(ClientError e, Attempts& record, bool resumed, const fs::path& dir, std::string_view name,
                           const HeldDir& held) {
  const api::Failure failure = note_failure(record, e, now());
  if (failure == api::Failure::MaybeDone || (resumed && failure == api::Failure::NotDone)) return e;
  forget_device(dir, name);
  std::error_code ec;
  // Unlike remove_all, remove fails on a directory that still has something in it, so other
  // contents survive; the error is dropped.
  if (held.made) fs::remove(dir, ec);
  return e;
}

// Suite 1 fills the two base keys, while extra_suite_keys adds the public keys of the other
// suites.
Result<NewDeviceKeys> keys_of(const Secrets& secrets) {
  auto base = device_keys(secrets, 1);
  if (!base) return std::unexpected(std::move(base.error()));
  auto extra = extra_suite_keys(secrets);
  if (!extra) return std::unexpected(std::move(extra.error()));
  return NewDeviceKeys{secrets.clone(), std::move(base->first), std::move(base->second), std::move(*extra)};
}

}  // namespace ovra_client::client
