// Core: the one door through which the page reaches the native core. The
// shell (and the development host) hands it each page command: a command
// name and the JSON text of its argument object. It answers with the JSON
// text of the result or one sentence meant for the user, shown unchanged.
//
// Core owns the profile directory path and the client slot: one mutex over
// the loaded Client, empty until "unlock", "create_account" or "recover"
// fills it and emptied by "lock". The slot is the only lock of the bridge:
//
// - "status" holds it for its whole short, memory-only run.
// - "lock" holds it once: everything it does to the client (closing its
//   protected views, emptying the slot) happens under that one hold, so no
//   waiting command can run against the client in between; it never fails.
// - "unlock", "create_account" and "recover" derive keys, talk to the server
//   and write files without it, and hold it only to put their new client in
//   the slot, dropping any client that was there. Of two that overlap, the
//   one that swaps last stays loaded. "unlock" never installs a profile older
//   than what the slot or the files hold: a loaded client of the same key
//   store stays loaded (the passphrase has opened its key store), and when
//   something may have written the profile while "unlock" read it, it reads
//   the files again under the lock with the master key it opened, without
//   a second key derivation. A failed one leaves the slot as it was,
//   with one exception: "create_account", "recover" and "begin_enrollment"
//   first remove a loaded profile that is only an enrollment request the
//   server reports as rejected or expired, or no longer knows (deleting its
//   files, views included, and emptying the slot under one hold), since such
//   a request can never complete; any other existing profile is refused.
// - Whenever a client leaves the slot ("lock", a swap, or the end of the
//   Core), its protected views are closed under the same hold.
// - Every other command takes it: with no client loaded every such command
//   fails with "Locked". A command holds it for its whole run, network
//   waits included, so client operations never overlap.
// - A name that is no command fails with "Locked" while no client is loaded
//   and with "unknown command {}" otherwise; it reads whether a client is
//   loaded without waiting for the slot, so it is answered at once even
//   while a slow command runs.
//
// Names are matched exactly and case-sensitively against one table of
// commands (table.cpp), where each command declares its arguments; a call
// is held to that declaration before its command runs (check_args, args.h),
// a client command's only once the slot is locked and a client loaded. Result objects have their keys in ascending byte
// order; a command with nothing to report answers {}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ovra_client {
class Client;
class Protector;
enum class PrekeyStock : std::uint8_t;
}  // namespace ovra_client

namespace ovra_bridge {

// One command's answer: ok -> `text` is the JSON text of the result (object
// keys in ascending order); !ok -> `text` is the one sentence shown to the
// user.
struct Answer {
  bool ok = false;
  std::string text;
};

// What the shell offers the bridge: open a decrypted file with the desktop's
// default program. Returns an empty optional on success, else a fixed error
// sentence.
using Opener = std::function<std::optional<std::string>(const std::filesystem::path&)>;

class Core {
 public:
  // Keeps the path and the opener; touches nothing on disk. With
  // `light_parameters` new key stores get the cheap Argon2id cost (1 MiB,
  // one pass) and every client keeps the light prekey stock, for tests and
  // development only; the desktop program never sets it.
  Core(std::filesystem::path profile_dir, Opener opener, bool light_parameters = false);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Runs one bridge command to completion on the calling thread. Thread-safe:
  // several threads may call it at once; the client slot serialises client
  // work as described above. `args_json` is the JSON text of the argument
  // value; a text that is not JSON counts as no object (every member absent).
  // Never throws, never ends the process.
  Answer call(std::string_view cmd, std::string_view args_json);

  // ----- for the command handlers (command.h) --------------------------------
  const std::filesystem::path& profile_dir() const noexcept { return dir_; }
  const Opener& opener() const noexcept { return opener_; }
  // The key store protector of a passphrase: 64 MiB, 3 passes, 1 lane; or
  // 1 MiB, 1 pass, 1 lane with the light parameters.
  ovra_client::Protector protector(std::string_view passphrase) const;
  // The prekey stock of this core's clients.
  ovra_client::PrekeyStock prekey_stock() const noexcept;

  // The slot and its lock.
  struct Slot;
  Slot& slot() noexcept { return *slot_; }

 private:
  std::filesystem::path dir_;
  Opener opener_;
  bool light_;
  std::unique_ptr<Slot> slot_;
};

}  // namespace ovra_bridge
