/*
 * Guards the making of a new profile and writes its first files. A caller holds the lock from
 * begin_creation, builds a State with initial_state and ends in write_profile. Both forms of
 * write_profile go through place_profile, differing only in the callback that supplies the key
 * store once the directory is held.
 */
#include "profile_files.h"

#include "kept_device.h"

#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/profile_claim.h"
#include "ovra/client/text.h"

namespace ovra_client::client {

namespace fs = std::filesystem;

Result<std::unique_lock<std::mutex>> begin_creation(const fs::path& dir) {
  // Locked before the check, so no other creation in this process can write a profile between the
  // answer and the caller's next step; a refusal unlocks on return.
  std::unique_lock<std::mutex> guard(profile_creation_mutex());
  if (Client::exists(dir)) return std::unexpected(ClientError::invalid_input(std::string(kProfileExists)));
  return guard;
}

Result<CreationStart> begin_creation(const fs::path& dir, std::string_view kind_text) {
  auto guard = begin_creation(dir);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto kind = kind_parse(kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return CreationStart{std::move(*guard), *kind};
}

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
  // make_prekey uses this value and then adds one, so the first prekey gets id 1.
  s.next_prekey_id = 1;
  s.spk_created = 0;
  s.default_suite = 0;  // no default level chosen yet
  s.recovery_acknowledged = false;
  s.enroll_revealed = false;
  return s;
}

namespace {

// write_profile with the key store `make_keys` gives for the profile's key
// store path, once the directory is held and found without a profile.
template <class MakeKeys>
Result<Client> place_profile(const fs::path& dir, State state, Api api, MakeKeys make_keys) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ClientError::io(ec, ec.message()));
  auto hold = ProfileHold::take(dir);
  if (!hold) return std::unexpected(std::move(hold.error()));
  // Checked again under the hold: the mutex in begin_creation does not stop another process from
  // writing a profile in between.
  if (Client::exists(dir)) return std::unexpected(ClientError::invalid_input(std::string(kProfileExists)));
  const auto [keystore_path, state_path] = Client::paths(dir);
  auto ks = make_keys(keystore_path);
  if (!ks) return std::unexpected(std::move(ks.error()));
  // Saving the state needs the key store, so that is made first but written last.
  if (auto s = state.save(state_path, *ks); !s) return std::unexpected(std::move(s.error()));
  if (auto s = ks->save(); !s) {
    // The outcome of the removal is ignored, so the caller gets the key store's error. Kept
    // devices are not yet forgotten here, which leaves them for a retry.
    fs::remove(state_path, ec);
    return std::unexpected(std::move(s.error()));
  }
  // Whichever operation wrote the profile, no kept new device is of use
  // any longer.
  forget_kept_devices(dir);
  return Client::assemble(dir, std::move(*ks), std::move(state), std::move(api), std::move(*hold));
}

}  // namespace

Result<Client> write_profile(const fs::path& dir, const Protector& protector, Secrets secrets, State state,
                             Api api) {
  return place_profile(dir, std::move(state), std::move(api), [&](const fs::path& path) {
    return Keystore::make(path, protector, std::move(secrets));
  });
}

Result<Client> write_profile(const fs::path& dir, Keystore keys, State state, Api api) {
  return place_profile(dir, std::move(state), std::move(api), [&](const fs::path& path) -> Result<Keystore> {
    // ks->save() takes no path, so the store must point at the new profile before place_profile
    // saves it.
    keys.path = path;
    return std::move(keys);
  });
}

}  // namespace ovra_client::client
