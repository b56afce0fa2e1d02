// Client: the profile object of an unlocked profile. It owns the profile
// directory path, the opened key store, the state, the account server
// interface, the suite policy used when opening envelopes and what the
// modules above keep in memory with it; nothing else keeps a reference to
// any of them between operations. The operations are free functions taking the Client first,
// one header a unit: keys.h, session.h, prekeys.h, contacts.h, verify.h,
// recovery_setup.h, profile_setup.h.
//
// The profile directory holds:
//   "keystore.json"  the key store (Keystore::make, Keystore::save)
//   "state.bin"      the sealed state file (State::save)
//   "tmp"            working files, each named purpose-UUID (tmp_path)
//   "tmp"/"view"     plaintext views of protected attachments
// A profile exists exactly when "keystore.json" exists.
//
// Every operation that changes the state calls save() before it returns;
// one that changes the secrets also calls save_keys(). Both replace their
// file atomically, so a failed write leaves the previous file as it was
// while the client in memory keeps the change for the next save.
//
// The client has no lock of its own: the request bridge runs its
// operations one at a time.
#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "ovra/client/api.h"
#include "ovra/client/error.h"
#include "ovra/client/keystore.h"
#include "ovra/client/module_memory.h"
#include "ovra/client/state.h"
#include "ovra/client/verified_logs.h"
#include "ovra/crypto/suite.h"
#include "ovra/envelope/meta.h"

namespace ovra_client {

namespace client {
// This process's hold of one profile directory, which its clients share
// (defined where ProfileHold is).
struct HoldEntry;
}  // namespace client

// The profile's writer lock: one process at a time works in a profile. It
// is an exclusive advisory lock (flock) on the profile directory, taken by
// the first client of the profile in this process and released when the
// last one is released; the clients of one process share it (the bridge
// builds a new client while the old one is still in its slot). A second
// process is refused while the first holds it, so the two can never
// overwrite each other's state, key store or vault.
class ProfileHold {
 public:
  // The detail of the InvalidInput error a process gets for a profile
  // another process holds.
  static constexpr std::string_view kInUse = "profile in use by another process";

  ProfileHold() = default;
  // Takes the lock of `dir`, or joins this process's hold of it.
  // InvalidInput kInUse when another process holds it; an i/o error when
  // the directory cannot be opened or locked.
  [[nodiscard]] static Result<ProfileHold> take(const std::filesystem::path& dir);
  ~ProfileHold();
  ProfileHold(ProfileHold&& o) noexcept;
  ProfileHold& operator=(ProfileHold&& o) noexcept;
  ProfileHold(const ProfileHold&) = delete;
  ProfileHold& operator=(const ProfileHold&) = delete;

  // True when no other client of the profile lived anywhere when it was
  // taken: only then may what nobody works in be cleared.
  bool first() const noexcept { return first_; }
  // True when, besides, no client of the profile lived in this process
  // before: whatever views the profile holds belong to processes that
  // have ended.
  bool first_in_process() const noexcept { return first_in_process_; }
  // Records that a client of this process holds the profile (the Client
  // calls it once built); a hold given up before does not count.
  void settle();

 private:
  void release() noexcept;

  std::shared_ptr<client::HoldEntry> entry_;
  std::string dir_key_;
  bool first_ = false;
  bool first_in_process_ = false;
};

// What receiving keeps in memory between the syncs of one unlocked profile.
struct InboxMemory {
  // At most this many finished item ids are remembered, the newest.
  static constexpr std::size_t kFinishedKept = 4096;

  // One-time prekeys (their key-store keys) that opened an envelope, each
  // with the server id of the item it opened: from then on they open that
  // item only. They stay in the key store until the state holding the item
  // is saved and the item is acknowledged (retire_spent_prekeys,
  // prekeys.h), so that a process ended before that, or a sync that left
  // the item queued after a passing failure, can still open it when it
  // comes again.
  std::map<std::string, std::string> spent_prekeys;
  // Server ids of queue items finished (stored, applied or refused), oldest
  // first: an item handed out again because its acknowledgement was lost is
  // finished again without being opened.
  std::set<std::string> finished;
  std::deque<std::string> finished_order;
  // How many items the last sync left queued after a passing failure.
  std::size_t left_queued = 0;

  // Remembers a finished id, forgetting the oldest beyond kFinishedKept.
  void finish(const std::string& id) {
    if (!finished.insert(id).second) return;
    finished_order.push_back(id);
    if (finished_order.size() > kFinishedKept) {
      finished.erase(finished_order.front());
      finished_order.pop_front();
    }
  }
};

// How many prekeys a client keeps on the server. Light is for tests and
// test builds of the program, where many accounts are made: each prekey of
// the highest level takes a slow signature, and a light stock makes a few.
enum class PrekeyStock : std::uint8_t { Full, Light };

class Client {
 public:
  // The working directory and its protected-view subdirectory.
  static constexpr std::string_view kTmpDir = "tmp";
  // Temporary files of interrupted saves are removed when the profile is
  // opened: all of them when no other client of the profile lives, else
  // those older than this.
  static constexpr std::chrono::seconds kStaleTemporaryAge{60};
  static constexpr std::string_view kViewDir = "view";

  // dir/"keystore.json" and dir/"state.bin".
  static std::pair<std::filesystem::path, std::filesystem::path> paths(const std::filesystem::path& dir);
  // True when the file system reports metadata for dir/"keystore.json"
  // (links followed; a directory of that name counts); any error is false.
  static bool exists(const std::filesystem::path& dir);
  // Opens an existing profile: the key store with the protector, then the
  // state file under its master key, then the server interface for the
  // state's server address (without a token), then the profile's writer
  // lock (ProfileHold; InvalidInput "profile in use by another process"
  // while another process has the profile open). The first failure is
  // returned; nothing is written and no request is made. Once open, the
  // temporary files that interrupted saves left in dir are removed (while
  // another client of the profile lives, only those older than
  // kStaleTemporaryAge); and when no other client of the
  // profile lives (ProfileHold::first), the working files that a process
  // ended in the middle of an operation left are removed: everything in
  // "tmp" (with the half-written outputs beside chosen destinations that
  // records there name) and the temporary files in "vault". The listed
  // protected views are kept only when an earlier client of this process
  // may have made them; views of processes that ended are removed and
  // dropped from the list (in memory; the next save writes it).
  [[nodiscard]] static Result<Client> open(const std::filesystem::path& dir, const Protector& protector);
  // Opens this client's profile again as open() does, with the master key
  // this client holds instead of the passphrase (Keystore::reread): no key
  // derivation, for a profile saved since this client was opened. Sharing
  // this client's hold, it clears no working file. KeystoreLocked when
  // "keystore.json" now holds another key store; else the first failure of
  // open(). This client is left as it was.
  [[nodiscard]] Result<Client> reread() const;
  // Assembles a client from parts already made (account creation, restore
  // and enrollment, which write the first files themselves, holding the
  // profile's lock, which the client keeps). The Api gets
  // the re-sign-in of this device (session.h): on a 401 to a request that
  // carried a token, it signs in again once with the device's key and the
  // request is retried once. `on_disk`, when given, is the state as
  // dir/"state.bin" holds it now (what the caller has just read or written):
  // a save of nothing newer than it writes nothing.
  static Client assemble(std::filesystem::path dir, Keystore keystore, State state, Api api, ProfileHold hold,
                         std::optional<State> on_disk = std::nullopt);

  // Seals the whole state into dir/"state.bin" again, unless the file holds
  // that state already: a state equal, member by member, to the one this
  // client last saved (or opened) is not written again, and the save
  // succeeds without touching the file. A failed save leaves the change in
  // memory and marks the state unsaved until a save succeeds; what the file
  // holds is then unknown, so the next save writes.
  [[nodiscard]] Result<void> save() const;
  // Whether the state in memory holds changes that the last save failed to
  // write.
  bool unsaved() const noexcept { return unsaved_; }
  // Seals the current secrets into "keystore.json" again.
  [[nodiscard]] Result<void> save_keys();

  // A fresh name dir/"tmp"/"{purpose}-{UUID}" for a working file. "tmp" is
  // created when missing (a failure there is left to the caller's own file
  // operation); the file itself is not created. Fails only when no random
  // UUID can be made.
  [[nodiscard]] Result<std::filesystem::path> tmp_path(std::string_view purpose) const;
  // dir/"tmp"/"view"; not created here.
  std::filesystem::path view_dir() const;
  // Envelope metadata of the given kind for this account and device,
  // created now (0 before 1970); name, type and size absent, extra empty.
  ovra_envelope::Metadata metadata(std::uint8_t kind) const;

  const std::filesystem::path& dir() const noexcept { return dir_; }
  Keystore& keystore() noexcept { return keystore_; }
  const Keystore& keystore() const noexcept { return keystore_; }
  State& state() noexcept { return state_; }
  const State& state() const noexcept { return state_; }
  Api& api() noexcept { return api_; }
  const Api& api() const noexcept { return api_; }
  const ovra_crypto::SuitePolicy& policy() const noexcept { return policy_; }
  // What receiving remembers between syncs (memory only).
  InboxMemory& inbox() noexcept { return inbox_; }
  const InboxMemory& inbox() const noexcept { return inbox_; }
  // The slot of type T in the memory of the modules above this one
  // (ModuleMemory), made with that memory at its first use: T is the
  // using module's own type, so no link goes upward. Released with the
  // client, never saved.
  template <class T>
  T& module_memory() {
    if (!upper_) upper_ = std::make_unique<ModuleMemory>();
    return upper_->slot<T>();
  }
  // Verdicts on identity logs judged since the profile was opened.
  VerifiedLogs& verified_logs() noexcept { return verified_logs_; }
  // The stock prekey upkeep keeps (Full unless set; memory only, kept by
  // reread()).
  PrekeyStock prekey_stock() const noexcept { return prekey_stock_; }
  void set_prekey_stock(PrekeyStock stock) noexcept { prekey_stock_ = stock; }

 private:
  // Tests look at what the client keeps (client_access.h in this module's
  // tests).
  friend struct ClientTestAccess;

  Client(std::filesystem::path dir, Keystore keystore, State state, Api api, ProfileHold hold,
         std::optional<State> on_disk);

  std::filesystem::path dir_;
  ProfileHold hold_;
  Keystore keystore_;
  State state_;
  Api api_;
  ovra_crypto::SuitePolicy policy_;
  InboxMemory inbox_;
  VerifiedLogs verified_logs_;
  // Set by a failed save, cleared by a successful one: saving writes the
  // file without changing what the client holds.
  mutable bool unsaved_ = false;
  // The state as this client last saved or opened it, held whole (as large
  // again as the state in memory): comparing with it costs far less than
  // writing the text again, and after a save only what changed is copied
  // into it. It is what dir/"state.bin" holds only while `on_disk_known_`:
  // not during a save nor after a failed one.
  mutable std::unique_ptr<State> on_disk_;
  mutable bool on_disk_known_ = false;
  PrekeyStock prekey_stock_ = PrekeyStock::Full;
  std::unique_ptr<ModuleMemory> upper_;
};

}  // namespace ovra_client
