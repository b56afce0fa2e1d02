// The session commands: they describe, fill and empty the client slot and
// run before it is locked, each taking the lock only as long as it must.
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "command.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/profile_setup.h"
#include "records.h"

namespace ovra_bridge {

namespace {

using ovra_client::Client;

// The kind of device this program makes.
constexpr std::string_view kDeviceKind = "desktop";

// The five texts of a profile-making command, the passphrase already made
// into the protector. `Secret` names the third: the password, or the
// recovery code, viewed in the arguments' wiping storage.
struct NewProfile {
  ovra_client::Protector protector;
  std::string_view server;
  std::string_view username;
  std::string_view secret;
  std::string_view device_name;
};

template <Name Secret, class Args>
NewProfile new_profile(const Core& core, const Args& a) {
  return NewProfile{core.protector(a.template get<"passphrase">().text()), a.template get<"server">(),
                    a.template get<"username">(), a.template get<Secret>().text(), a.template get<"device_name">()};
}

// A profile-making command may take the place of a profile whose only
// content is a dead enrollment request: when the loaded client is such a
// device (so whoever asks has unlocked it), its views are closed, its files
// removed and the slot emptied, all under one hold. Anything else is left
// for the command to refuse as an existing profile.
void clear_dead_enrollment(Core& core) {
  if (!Client::exists(core.profile_dir())) return;
  std::unique_ptr<Client> old;
  {
    std::lock_guard hold(core.slot().mutex);
    Client* c = core.slot().client.get();
    if (c == nullptr) return;
    // Removing the files deletes the working directory, and so its views.
    auto discarded = ovra_client::discard_dead_enrollment(*c);
    if (!discarded || !*discarded) return;
    old = std::move(core.slot().client);
    core.slot().loaded = false;
    ++core.slot().writes;  // its files are gone
  }
}

// The one check of "unlock" under the lock (command.h): the reply, or
// nothing when the key store itself was replaced while it was read. The
// clients the slot does not take are released after the lock.
std::optional<Reply> settle_once(Core& core, ProfileRead& read) {
  Core::Slot& slot = core.slot();
  std::unique_ptr<Client> stale;
  std::unique_ptr<Client> old;
  std::lock_guard hold(slot.mutex);
  if (slot.client && slot.client->keystore().same_store(read.client->keystore())) {
    return Json::object({{"account", account_json(*slot.client)}});
  }
  if (slot.writes.load() != read.writes) {
    auto again = read.client->reread();
    if (!again && again.error().kind() == ovra_client::ClientError::Kind::KeystoreLocked) return std::nullopt;
    if (!again) return Reply(failed(again.error()));
    stale = std::exchange(read.client, std::make_unique<Client>(std::move(*again)));
  }
  Json record = account_json(*read.client);
  old = swap_in(core, std::move(read.client));
  return Json::object({{"account", std::move(record)}});
}

}  // namespace

Reply cmd_status(Core& core) {
  std::lock_guard hold(core.slot().mutex);
  const Client* c = core.slot().client.get();
  return Json::object({
      {"account", c != nullptr ? account_json(*c) : Json()},
      {"profile_exists", Client::exists(core.profile_dir())},
      {"unlocked", c != nullptr},
  });
}

ovra_client::Result<ProfileRead> read_profile(Core& core, const ovra_client::Protector& protector) {
  const std::uint64_t writes = core.slot().writes.load();
  auto opened = Client::open(core.profile_dir(), protector);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return ProfileRead{std::make_unique<Client>(std::move(*opened)), writes};
}

Reply settle_unlock(Core& core, const ovra_client::Protector& protector, ProfileRead read) {
  for (;;) {
    if (auto reply = settle_once(core, read)) return std::move(*reply);
    // Only the passphrase opens the key store that replaced the one read.
    auto again = read_profile(core, protector);
    if (!again) return failed(again.error());
    read = std::move(*again);
  }
}

// "unlock": the profile read without the lock, then settled under it.
Reply cmd_unlock(Core& core, const UnlockArgs& args) {
  const ovra_client::Protector protector = core.protector(args.get<"passphrase">().text());
  auto read = read_profile(core, protector);
  if (!read) return failed(read.error());
  return settle_unlock(core, protector, std::move(*read));
}

// Everything "lock" does to the client happens under one hold of the slot,
// so no command waiting for the lock can run against the client on its way
// out (and, say, leave a plaintext view behind a locked core).
Reply cmd_lock(Core& core) {
  std::unique_ptr<Client> old;
  {
    std::lock_guard hold(core.slot().mutex);
    old = swap_in(core, nullptr);
  }
  return Json::object();
}

Reply cmd_create_account(Core& core, const NewAccountArgs& args) {
  const NewProfile a = new_profile<"password">(core, args);
  clear_dead_enrollment(core);
  auto made = ovra_client::create_account(core.profile_dir(), a.protector, a.server, a.username, a.secret,
                                     a.device_name, kDeviceKind, core.prekey_stock());
  if (!made) return failed(made.error());
  // A recovery set-up whose backup key could not be saved fails the command
  // like any failed step after the profile was written: the profile stays,
  // no client is loaded, and no code is handed out for a set-up this device
  // does not hold. Unlocking shows the code unacknowledged, so the person is
  // asked to make a new one.
  if (made->recovery.save_error) return failed(*made->recovery.save_error);
  auto client = std::make_unique<Client>(std::move(made->client));
  Json result = Json::object({{"account", account_json(*client)}, {"recovery_code", made->recovery.code}});
  install(core, std::move(client));
  return result;
}

Reply cmd_recover(Core& core, const RecoverArgs& args) {
  const NewProfile a = new_profile<"recovery_code">(core, args);
  const bool revoke_others = args.get<"revoke_others">();
  clear_dead_enrollment(core);
  auto restored = ovra_client::recover(core.profile_dir(), a.protector, a.server, a.username, a.secret, a.device_name,
                                  revoke_others, kDeviceKind, core.prekey_stock());
  if (!restored) return failed(restored.error());
  auto client = std::make_unique<Client>(std::move(*restored));
  Json record = account_json(*client);
  install(core, std::move(client));
  return Json::object({{"account", std::move(record)}});
}

// The new device's client is loaded at once; the page then polls for the
// comparison code and the approval.
Reply cmd_begin_enrollment(Core& core, const NewAccountArgs& args) {
  const NewProfile a = new_profile<"password">(core, args);
  clear_dead_enrollment(core);
  auto made = ovra_client::begin_enrollment(core.profile_dir(), a.protector, a.server, a.username, a.secret,
                                            a.device_name, kDeviceKind);
  if (!made) return failed(made.error());
  install(core, std::make_unique<Client>(std::move(*made)));
  return Json::object();
}

}  // namespace ovra_bridge
