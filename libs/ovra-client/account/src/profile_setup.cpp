// The operations that make a profile from nothing: account creation and
// account restore. Both refuse a directory that already holds a key store,
// talk to the server before anything is written, then write the first state
// file and the key store under the profile's lock, and sign in.
#include <mutex>


#include "ovra/client/profile_setup.h"

#include "profile_files.h"

#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/recovery.h"
#include "ovra/client/recovery_setup.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/client/uuid.h"
#include "ovra/client/profile_claim.h"
#include "ovra/client/text.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

namespace fs = std::filesystem;

using ovra_identity::IdentityLog;
using ovra_identity::LogEvent;

namespace {

std::vector<std::string> encode_entries(const std::vector<ovra_identity::LogEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(ovra_identity::b64::enc(e.encode()));
  return out;
}

ovra_crypto::SecretBytes secret_of(std::string_view text) {
  return ovra_crypto::SecretBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

Result<NewAccount> create_account(const fs::path& dir, const Protector& protector, std::string_view server,
                                  std::string_view username, std::string_view password, std::string_view device_name,
                                  std::string_view device_kind) {
  // One profile creation at a time: a second one waits, then finds the
  // first one's key store and stops before it sends anything.
  std::lock_guard<std::mutex> guard(client::profile_creation_mutex());
  if (Client::exists(dir)) return std::unexpected(ClientError::invalid_input(std::string(client::kProfileExists)));
  auto kind = client::kind_parse(device_kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto account_id = uuid::v4();
  if (!account_id) return std::unexpected(std::move(account_id.error()));
  auto device_id = uuid::v4();
  if (!device_id) return std::unexpected(std::move(device_id.error()));

  auto aik = ovra_crypto::SigningKey::generate(3);
  if (!aik) return std::unexpected(ClientError(aik.error()));
  auto device = new_device_secrets();
  if (!device) return std::unexpected(std::move(device.error()));
  device->secrets.aik = ovra_identity::b64::enc_secret(aik->to_seed_bytes().bytes());
  device->secrets.aik_suite = 3;

  auto log = IdentityLog::genesis(*aik, *account_id, now());
  if (!log) return std::unexpected(ClientError(log.error()));
  auto cert = issue_cert(*aik, *account_id, *device_id, device_name, *kind, 1, true, device->sig.verifying_key(),
                         device->kem.public_key(), device->extra);
  if (!cert) return std::unexpected(std::move(cert.error()));
  if (auto e = log->append(*aik, LogEvent::device_added(std::move(*cert)), now()); !e)
    return std::unexpected(ClientError(e.error()));

  auto api = Api::create(server);
  if (!api) return std::unexpected(std::move(api.error()));
  {
    const CreateAccountRequest request{*account_id, std::string(username), secret_of(password),
                                       encode_entries(log->entries)};
    auto answer = api->post("/accounts", to_body(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
  }
  // The account exists on the server from here on.

  State state = client::initial_state(server, *account_id, username, *device_id, device_name, client::kind_name(*kind));
  auto made = client::write_profile(dir, protector, std::move(device->secrets), std::move(state), std::move(*api));
  if (!made) return std::unexpected(std::move(made.error()));
  Client c = std::move(*made);
  if (auto s = login(c); !s) return std::unexpected(std::move(s.error()));
  if (auto s = own_identity(c); !s) return std::unexpected(std::move(s.error()));
  if (auto s = replenish_prekeys(c); !s) return std::unexpected(std::move(s.error()));
  auto recovery = setup_recovery(c);
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  return NewAccount{std::move(c), std::move(*recovery)};
}

Result<Client> recover(const fs::path& dir, const Protector& protector, std::string_view server,
                       std::string_view username, std::string_view code, std::string_view device_name,
                       bool revoke_others, std::string_view kind_text) {
  std::lock_guard<std::mutex> guard(client::profile_creation_mutex());
  if (Client::exists(dir)) return std::unexpected(ClientError::invalid_input(std::string(client::kProfileExists)));
  auto key = RecoveryKey::from_code(code);
  if (!key) return std::unexpected(std::move(key.error()));
  auto api = Api::create(server);
  if (!api) return std::unexpected(std::move(api.error()));

  auto auth = key->auth();
  if (!auth) return std::unexpected(std::move(auth.error()));
  RecoveryFetchAnswer fetched;
  {
    auto answer = api->post<RecoveryFetchAnswer>(
        "/recovery/fetch",
        to_body(RecoveryFetchRequest{std::string(username), ovra_identity::b64::enc_secret(auth->bytes())}));
    if (!answer) return std::unexpected(std::move(answer.error()));
    fetched = std::move(*answer);
  }
  auto sealed = ovra_identity::b64::dec(fetched.kit.value_or(""));
  if (!sealed) return std::unexpected(ClientError::invalid_input("kit"));
  auto kit = key->open_kit(*sealed);
  if (!kit) return std::unexpected(std::move(kit.error()));
  auto aik_seed = ovra_identity::b64::dec_secret(kit->aik.bytes());
  if (!aik_seed) return std::unexpected(ClientError::invalid_input("kit"));
  auto aik_suite = client::aik_suite_for(aik_seed->size(), kit->aik_suite);
  if (!aik_suite) return std::unexpected(std::move(aik_suite.error()));
  auto aik = client::signing_key_from_seed(aik_seed->bytes(), *aik_suite);
  if (!aik) return std::unexpected(std::move(aik.error()));
  if (fetched.account_id != kit->account_id)
    return std::unexpected(ClientError::invalid_input("kit account mismatch"));
  const std::string account_id = kit->account_id;

  auto device = new_device_secrets();
  if (!device) return std::unexpected(std::move(device.error()));
  device->secrets.aik = kit->aik;
  device->secrets.aik_suite = *aik_suite;
  auto device_id = uuid::v4();
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto kind = client::kind_parse(kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto cert = issue_cert(*aik, account_id, *device_id, device_name, *kind, 1, true, device->sig.verifying_key(),
                         device->kem.public_key(), device->extra);
  if (!cert) return std::unexpected(std::move(cert.error()));

  const std::string token = fetched.recovery_token.value_or("");
  std::vector<std::vector<std::uint8_t>> entries;
  {
    auto answer = api->post<LogAnswer>("/recovery/log", to_body(RecoveryLogRequest{token}));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Every entry counts: one that cannot be read fails the restore.
    auto decoded = api::log_entries(*answer);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    entries = std::move(*decoded);
  }
  auto log = IdentityLog::decode_entries(entries);
  if (!log) return std::unexpected(ClientError(log.error()));
  auto verified = log->verify();
  if (!verified) return std::unexpected(ClientError(verified.error()));
  if (!(verified->aik == aik->verifying_key()))
    return std::unexpected(ClientError::invalid_input("recovery key does not match current identity"));

  std::vector<ovra_identity::LogEntry> added;
  {
    auto e = log->append(*aik, LogEvent::device_added(std::move(*cert)), now());
    if (!e) return std::unexpected(ClientError(e.error()));
    added.push_back(std::move(*e));
  }
  if (revoke_others) {
    for (const ovra_identity::DeviceCert* other : verified->active_devices(now())) {
      auto rev = ovra_identity::Revocation::issue(*aik, *other, 1, now());
      if (!rev) return std::unexpected(ClientError(rev.error()));
      auto e = log->append(*aik, LogEvent::device_revoked(std::move(*rev)), now());
      if (!e) return std::unexpected(ClientError(e.error()));
      added.push_back(std::move(*e));
    }
  }
  {
    auto answer = api->post("/recovery/complete", to_body(RecoveryCompleteRequest{token, encode_entries(added)}));
    if (!answer) return std::unexpected(std::move(answer.error()));
  }
  // The server now lists this device; the rest is local.

  State state = client::initial_state(server, account_id, username, *device_id, device_name, client::kind_name(*kind));
  state.recovery_acknowledged = true;
  {
    auto backup = key->backup_kem_for(3);
    if (!backup) return std::unexpected(std::move(backup.error()));
    state.recovery_backup_pk = ovra_identity::b64::enc(backup->public_key().to_bytes());
  }
  auto made = client::write_profile(dir, protector, std::move(device->secrets), std::move(state), std::move(*api));
  if (!made) return std::unexpected(std::move(made.error()));
  Client c = std::move(*made);
  if (auto s = login(c); !s) return std::unexpected(std::move(s.error()));
  if (auto s = own_identity(c); !s) return std::unexpected(std::move(s.error()));
  if (auto s = replenish_prekeys(c); !s) return std::unexpected(std::move(s.error()));
  return c;
}

}  // namespace ovra_client
