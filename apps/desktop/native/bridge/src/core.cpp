#include "ovra/bridge/core.h"

#include <new>
#include <utility>

#include "command.h"
#include "ovra/client/keystore.h"
#include "ovra/client/messaging/rules.h"

namespace ovra_bridge {

namespace {

// The cheap key store cost of the light parameters.
constexpr ovra_crypto::kdf::Argon2Params kLightParams{1024, 1, 1};

// Runs a command held to its declaration: the argument object is checked
// first; the command's runner then reads the declared arguments, the only
// ones its handler receives.
template <class Run>
Reply declared(const Command& command, const ovra_json::Value& args, Run run) {
  if (auto checked = check_args(args, command.args); !checked) return std::unexpected(std::move(checked.error()));
  return run();
}

Reply dispatch(Core& core, std::string_view cmd, const ovra_json::Value& args) {
  const Command* command = find_command(cmd);
  if (command != nullptr && command->session != nullptr) {
    return declared(*command, args, [&] { return command->session(core, args); });
  }
  // A name that is no command gets the answer it would get under the lock,
  // read from the flag, so it never waits behind a running command.
  if (command == nullptr) {
    if (!core.slot().loaded.load()) return refused(kLocked);
    return std::unexpected(unknown_command(cmd));
  }

  std::lock_guard hold(core.slot().mutex);
  if (!core.slot().client) return refused(kLocked);
  // Counted however the command ends: it may have saved before failing.
  struct Counted {
    std::atomic<std::uint64_t>& writes;
    ~Counted() { ++writes; }
  } counted{core.slot().writes};
  ClientCall call{*core.slot().client, core};
  return declared(*command, args, [&] { return command->client(call, args); });
}

}  // namespace

Core::Core(std::filesystem::path profile_dir, Opener opener, bool light_parameters)
    : dir_(std::move(profile_dir)), opener_(std::move(opener)), light_(light_parameters), slot_(std::make_unique<Slot>()) {}

Core::~Core() {
  // The plaintext views of a loaded client must not outlive the core.
  std::unique_ptr<ovra_client::Client> old;
  try {
    std::lock_guard hold(slot_->mutex);
    old = swap_in(*this, nullptr);
  } catch (...) {
    // Nothing left to do: the next opening of the profile clears the views.
  }
}

ovra_client::Protector Core::protector(std::string_view passphrase) const {
  return light_ ? ovra_client::Protector::passphrase_with(passphrase, kLightParams)
                : ovra_client::Protector::passphrase(passphrase);
}

ovra_client::PrekeyStock Core::prekey_stock() const noexcept {
  return light_ ? ovra_client::PrekeyStock::Light : ovra_client::PrekeyStock::Full;
}

Answer Core::call(std::string_view cmd, std::string_view args_json) {
  try {
    // The page always sends an object; anything that is not JSON counts as
    // no object, so each required member is then reported missing.
    ovra_json::Value args;
    if (auto parsed = ovra_json::parse(args_json)) args = std::move(*parsed);
    Reply reply = dispatch(*this, cmd, args);
    if (!reply) return Answer{false, std::move(reply.error())};
    return Answer{true, reply->dump()};
  } catch (const std::bad_alloc&) {
    return Answer{false, "out of memory"};
  } catch (...) {
    return Answer{false, "internal error"};
  }
}

void retire(ovra_client::Client& old, ovra_client::Client* successor) {
  (void)ovra_client::close_protected_views(old);  // a failure leaves nothing to do but go on
  if (successor == nullptr) return;
  // The successor read the view list from the file before the views were
  // deleted; entries whose file is gone are dropped (memory only: the file
  // already lists what is left).
  std::erase_if(successor->state().protected_views, [](const ovra_client::ProtectedView& v) {
    std::error_code ec;
    return !std::filesystem::exists(std::filesystem::path(v.path), ec) && !ec;
  });
}

std::unique_ptr<ovra_client::Client> swap_in(Core& core, std::unique_ptr<ovra_client::Client> client) {
  Core::Slot& slot = core.slot();
  if (client) client->set_prekey_stock(core.prekey_stock());
  if (slot.client) retire(*slot.client, client.get());
  ++slot.writes;  // closing the views saved the state; the slot changes hands
  std::unique_ptr<ovra_client::Client> old = std::exchange(slot.client, std::move(client));
  slot.loaded = slot.client != nullptr;
  return old;
}

void install(Core& core, std::unique_ptr<ovra_client::Client> client) {
  std::unique_ptr<ovra_client::Client> old;
  {
    std::lock_guard hold(core.slot().mutex);
    old = swap_in(core, std::move(client));
  }
  // `old` is released here, outside the lock: nothing can reach it any more.
}

}  // namespace ovra_bridge
