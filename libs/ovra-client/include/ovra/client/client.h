// Client: the one object that performs every operation of an unlocked
// profile. It owns the profile directory path, the opened key store, the
// state, the account server interface, the suite policy used when opening
// envelopes and the table of calls in progress; nothing else keeps a
// reference to any of them between operations.
//
// The profile directory holds:
//   "keystore.json"  the key store (Keystore::create, Keystore::save)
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

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "ovra/client/api.h"
#include "ovra/client/error.h"
#include "ovra/client/keystore.h"
#include "ovra/client/state.h"
#include "ovra/crypto/suite.h"
#include "ovra/envelope/meta.h"
#include "ovra/client/account.h"
#include "ovra/client/recovery.h"
#include "ovra/identity/log.h"
#include "ovra/identity/trust.h"
#include <optional>
#include <vector>

namespace ovra_client {

// A call in progress, kept only in memory. Its members come with the call
// operations.
struct LiveCall {};

class Client {
 public:
  // The working directory and its protected-view subdirectory.
  static constexpr std::string_view kTmpDir = "tmp";
  static constexpr std::string_view kViewDir = "view";

  // dir/"keystore.json" and dir/"state.bin".
  static std::pair<std::filesystem::path, std::filesystem::path> paths(const std::filesystem::path& dir);
  // True when the file system reports metadata for dir/"keystore.json"
  // (links followed; a directory of that name counts); any error is false.
  static bool exists(const std::filesystem::path& dir);
  // Opens an existing profile: the key store with the protector, then the
  // state file under its master key, then the server interface for the
  // state's server address (without a token). The first failure is
  // returned; nothing is written and no request is made.
  static Result<Client> open(const std::filesystem::path& dir, const Protector& protector);
  // Assembles a client from parts already made (account creation, restore
  // and enrollment, which write the first files themselves).
  static Client assemble(std::filesystem::path dir, Keystore keystore, State state, Api api);

  // Moving re-points the Api's re-sign-in hook at the new object.
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() = default;

  // Seals the whole state into dir/"state.bin" again.
  Result<void> save() const;
  // Seals the current secrets into "keystore.json" again.
  Result<void> save_keys();

  // A fresh name dir/"tmp"/"{purpose}-{UUID}" for a working file. "tmp" is
  // created when missing (a failure there is left to the caller's own file
  // operation); the file itself is not created. Fails only when no random
  // UUID can be made.
  Result<std::filesystem::path> tmp_path(std::string_view purpose) const;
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
  std::map<std::string, LiveCall>& calls() noexcept { return calls_; }

  // ----- device keys (client_keys.cpp) ---------------------------------------
  // A new device's key set: suite-1 keys and the sets of suites 2 and 3.
  static Result<NewDeviceKeys> new_device_secrets();
  Result<ovra_crypto::SigningKey> device_sig() const;
  Result<ovra_crypto::KemSecretKey> device_kem() const;
  Result<std::pair<ovra_crypto::SigningKey, ovra_crypto::KemSecretKey>> device_keys(std::uint16_t suite) const;
  std::vector<std::uint16_t> device_suites() const;
  Result<std::vector<std::uint8_t>> own_extra_keys_bytes() const;
  Result<ovra_crypto::SigningKey> aik() const;
  Result<ovra_crypto::Digest> own_aik_fp() const;
  Result<std::string> device_fingerprint() const;
  static Result<ovra_identity::DeviceCert> issue_cert(const ovra_crypto::SigningKey& aik, std::string_view account_id,
                                                      std::string_view device_id, std::string_view device_name,
                                                      std::uint8_t kind, std::uint64_t serial, bool manager,
                                                      const ovra_crypto::VerifyingKey& sig_pk,
                                                      const ovra_crypto::KemPublicKey& kem_pk,
                                                      const std::vector<ovra_identity::SuiteKeys>& extra);
  Result<void> set_default_suite(std::uint16_t suite);

  // ----- sign-in and session (client_session.cpp) ----------------------------
  Result<void> login();
  Result<void> ensure_session();
  // The challenge exchange on an Api for a device (also the body of a
  // re-sign-in hook).
  static Result<void> sign_in(Api& api, std::string_view device_id, const ovra_crypto::SigningKey& device_sig);

  // ----- prekey upkeep (client_prekeys.cpp) ----------------------------------
  Result<void> replenish_prekeys();
  // The same with the clock read given (tests move time on).
  Result<void> replenish_prekeys_at(std::int64_t now);

  // ----- identity logs and contacts (client_contacts.cpp) --------------------
  Result<ovra_identity::IdentityLog> fetch_log(std::string_view account_id);
  static ovra_identity::trust::RefreshOutcome evaluate_for(const ovra_identity::IdentityLog& log,
                                                           const std::optional<Pin>& pin,
                                                           std::string_view account_id);
  Result<std::pair<ovra_identity::IdentityLog, ovra_identity::IdentityState>> own_verified_log();
  Result<ovra_identity::IdentityState> own_identity();
  Result<std::pair<TrustState, std::optional<ovra_identity::IdentityState>>> refresh_contact(
      std::string_view account_id);
  Result<ovra_identity::IdentityState> identity_for(std::string_view account_id);
  Result<Contact> add_contact(std::string_view username);
  Result<void> accept_identity(std::string_view account_id);

  // ----- contact verification (client_verify.cpp) ----------------------------
  Result<std::string> safety_number(std::string_view account_id) const;
  // The own short fingerprint and verification link.
  Result<std::pair<std::string, std::string>> my_verification() const;
  Result<bool> verify_contact(std::string_view account_id, std::string_view code);
  Result<void> rename_contact(std::string_view account_id, std::optional<std::string_view> name);

  // ----- recovery (client_recovery.cpp) --------------------------------------
  Result<RecoverySetup> setup_recovery();
  Result<void> acknowledge_recovery();

  // ----- making a profile (client_account.cpp) -------------------------------
  struct NewAccount;
  static Result<NewAccount> create_account(const std::filesystem::path& dir, const Protector& protector,
                                           std::string_view server, std::string_view username,
                                           std::string_view password, std::string_view device_name,
                                           std::string_view device_kind);
  static Result<Client> recover(const std::filesystem::path& dir, const Protector& protector, std::string_view server,
                                std::string_view username, std::string_view code, std::string_view device_name,
                                bool revoke_others, std::string_view kind);

 private:
  Client(std::filesystem::path dir, Keystore keystore, State state, Api api);
  // On a 401 to a request that carried a token, the Api drops the token and
  // calls this hook once: it signs in again with this device's key, and the
  // request is retried once.
  void install_reauth();

  std::filesystem::path dir_;
  Keystore keystore_;
  State state_;
  Api api_;
  ovra_crypto::SuitePolicy policy_;
  std::map<std::string, LiveCall> calls_;
};

// What account creation hands back: the ready client and the recovery code
// (with a failed save of the recovery set-up, if any; see RecoverySetup).
struct Client::NewAccount {
  Client client;
  RecoverySetup recovery;
};

}  // namespace ovra_client
