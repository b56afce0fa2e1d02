// The operations that make a profile from nothing: account creation and
// account restore. Both refuse a directory that already holds a key store,
// keep the new device (kept_device.h) just before the request that makes
// the server know it, then write the first state file and the key store
// under the profile's lock, and sign in. A retry finds the kept device and
// recognises what the server already did with it.

#include "ovra/client/profile_setup.h"

#include "kept_device.h"
#include "profile_files.h"

#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/recovery.h"
#include "ovra/client/recovery_setup.h"
#include "ovra/client/secrets.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/client/uuid.h"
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

using client::NewDevice;

// The record a kept device holds of the request it was kept for.
Attempts kept_record(std::string request) {
  Attempts a;
  a.request = std::move(request);
  return a;
}

// After the request that makes `d` known failed (client::settle_failure on
// the record it was kept for).
ClientError settle(ClientError e, NewDevice& d, bool resumed, const fs::path& dir, std::string_view name,
                   const client::HeldDir& held) {
  return client::settle_failure(std::move(e), d.state.kept_for, resumed, dir, name, held);
}

// Writes the profile of a device the server now knows (which lets go of
// the kept copy), then signs in, pins the account's own identity and stocks the
// prekeys. A failure after the profile is written leaves a working profile
// whose pin or prekeys later operations make.
Result<Client> finish_profile(const fs::path& dir, NewDevice d, Api api, PrekeyStock stock) {
  d.state.kept_for = Attempts{};
  auto made = client::write_profile(dir, std::move(*d.kept), std::move(d.state), std::move(api));
  if (!made) return std::unexpected(std::move(made.error()));
  Client c = std::move(*made);
  c.set_prekey_stock(stock);
  if (auto s = login(c); !s) return std::unexpected(std::move(s.error()));
  if (auto s = own_identity(c); !s) return std::unexpected(std::move(s.error()));
  if (auto s = replenish_prekeys(c); !s) return std::unexpected(std::move(s.error()));
  return c;
}

// ----- creation ------------------------------------------------------------------

// The key of a creation request: every value the person gave.
std::string creation_key(std::string_view server, std::string_view username, std::string_view password,
                         std::string_view device_name, std::string_view kind) {
  return client::new_device_key("create_account", server, username, password, device_name, kind);
}

// Whether the server of a kept device's state knows the device: its
// sign-in succeeds. A refused sign-in (401) means the server never made
// what the device was kept for; any other failure leaves it open.
Result<bool> server_knows(const State& s, const ovra_crypto::SigningKey& sig) {
  auto api = Api::create(s.server);
  if (!api) return std::unexpected(std::move(api.error()));
  auto signed_in = sign_in(*api, s.device_id, sig);
  if (signed_in) return true;
  const ClientError& e = signed_in.error();
  if (e.kind() == ClientError::Kind::Server && e.status() == 401) return false;
  return std::unexpected(e);
}

// The device an earlier creation with this passphrase kept for the same
// server, user name and kind; its answer may have been lost after the
// server made the account. The same request goes on with it (a device kept
// before requests were recorded counts as the same). The same account
// asked for with another password or device name is refused while the
// server knows the device, since the account it made relies on it and on
// the earlier password; otherwise the kept device is of no use and a new
// one takes its place (nothing), as it does for another account.
Result<std::optional<NewDevice>> kept_creation(const fs::path& dir, const Protector& protector,
                                               std::string_view server, std::string_view username,
                                               std::string_view password, std::string_view kind,
                                               std::string_view request) {
  auto kept = client::kept_device_for(dir, client::kCreatingDir, protector, server, username, kind);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept || !(*kept)->keys.secrets.aik) return std::nullopt;
  const State& s = (*kept)->state;
  if (s.kept_for.request.empty() || s.kept_for.request == request) return kept;
  auto known = server_knows(s, (*kept)->keys.sig);
  if (!known) return std::unexpected(std::move(known.error()));
  if (!*known) return std::nullopt;
  // The earlier request with this password: only the device name differs.
  const bool same_password = creation_key(s.server, s.username, password, s.device_name, kind) == s.kept_for.request;
  return std::unexpected(
      ClientError::invalid_input(std::string(same_password ? kMadeWithEarlierDeviceName : kMadeWithEarlierPassword)));
}

Result<NewDevice> new_creation(std::string_view server, std::string_view username, std::string_view device_name,
                               std::uint8_t kind) {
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
  State state = client::initial_state(server, *account_id, username, *device_id, device_name, client::kind_name(kind));
  return NewDevice{std::move(*device), std::move(state), std::nullopt};
}

// The account's first two log entries: the genesis of the device's account
// identity key and the device's certificate (serial 1, manager).
Result<std::vector<std::string>> first_entries(const NewDevice& d, std::uint8_t kind) {
  auto aik = client::aik(d.keys.secrets);
  if (!aik) return std::unexpected(std::move(aik.error()));
  const State& s = d.state;
  auto log = IdentityLog::genesis(*aik, s.account_id, now());
  if (!log) return std::unexpected(ClientError(log.error()));
  auto cert = issue_cert(*aik, s.account_id, s.device_id, s.device_name, kind, 1, true, d.keys.sig.verifying_key(),
                         d.keys.kem.public_key(), d.keys.extra);
  if (!cert) return std::unexpected(std::move(cert.error()));
  if (auto e = log->append(*aik, LogEvent::device_added(std::move(*cert)), now()); !e)
    return std::unexpected(ClientError(e.error()));
  return encode_entries(log->entries);
}

// Sends the account request. On a retry a taken name may be this very
// account, made by the attempt whose answer was lost: the kept device then
// signs in, which only a device the server's log certifies can do.
Result<void> register_account(Api& api, const NewDevice& d, std::string_view username, std::string_view password,
                              std::vector<std::string> entries, bool retry) {
  const CreateAccountRequest request{d.state.account_id, std::string(username), secret_of(password),
                                     std::move(entries)};
  auto answer = api.post("/accounts", to_body(request));
  if (answer) return {};
  const ClientError& refused = answer.error();
  if (!retry || refused.kind() != ClientError::Kind::Server || refused.status() != 409)
    return std::unexpected(refused);
  auto signed_in = sign_in(api, d.state.device_id, d.keys.sig);
  if (signed_in) return {};
  if (signed_in.error().kind() == ClientError::Kind::Server && signed_in.error().status() == 401)
    return std::unexpected(refused);
  return std::unexpected(std::move(signed_in.error()));
}

}  // namespace

Result<NewAccount> create_account(const fs::path& dir, const Protector& protector, std::string_view server,
                                  std::string_view username, std::string_view password, std::string_view device_name,
                                  std::string_view device_kind, PrekeyStock stock) {
  auto creating = client::begin_creation(dir, device_kind);
  if (!creating) return std::unexpected(std::move(creating.error()));
  const std::uint8_t kind = creating->kind;
  const std::string request = creation_key(server, username, password, device_name, client::kind_name(kind));
  auto resumed =
      kept_creation(dir, protector, server, username, password, client::kind_name(kind), request);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  const bool retry = resumed->has_value();
  auto device = retry ? Result<NewDevice>(std::move(**resumed)) : new_creation(server, username, device_name, kind);
  if (!device) return std::unexpected(std::move(device.error()));
  device->state.kept_for = kept_record(request);
  auto entries = first_entries(*device, kind);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto api = Api::create(server);
  if (!api) return std::unexpected(std::move(api.error()));

  auto held = client::hold_dir(dir);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto k = client::keep_new_device(*device, dir, client::kCreatingDir, protector); !k)
    return std::unexpected(settle(std::move(k.error()), *device, false, dir, client::kCreatingDir, *held));
  if (auto r = register_account(*api, *device, username, password, std::move(*entries), retry); !r)
    return std::unexpected(settle(std::move(r.error()), *device, retry, dir, client::kCreatingDir, *held));
  // The account exists on the server from here on.

  auto made = finish_profile(dir, std::move(*device), std::move(*api), stock);
  if (!made) return std::unexpected(std::move(made.error()));
  auto recovery = setup_recovery(*made);
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  return NewAccount{std::move(*made), std::move(*recovery)};
}

namespace {

// ----- restore -------------------------------------------------------------------

// What the fetch gives a restore once its kit has opened: the account, its
// identity key (the kit's seed text and the key's suite) and the token.
struct OpenedKit {
  std::string account_id;
  std::string token;
  ovra_crypto::SecretBytes aik_text;
  std::uint16_t aik_suite = 0;
  ovra_crypto::SigningKey aik;
};

Result<OpenedKit> fetch_kit(Api& api, const RecoveryKey& key, std::string_view username) {
  auto auth = key.auth();
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto fetched = api.post<RecoveryFetchAnswer>(
      "/recovery/fetch",
      to_body(RecoveryFetchRequest{std::string(username), ovra_identity::b64::enc_secret(auth->bytes())}));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto sealed = ovra_identity::b64::dec(fetched->kit.value_or(""));
  if (!sealed) return std::unexpected(ClientError::invalid_input("kit"));
  auto kit = key.open_kit(*sealed);
  if (!kit) return std::unexpected(std::move(kit.error()));
  auto aik_seed = ovra_identity::b64::dec_secret(kit->aik.bytes());
  if (!aik_seed) return std::unexpected(ClientError::invalid_input("kit"));
  auto aik_suite = client::aik_suite_for(aik_seed->size(), kit->aik_suite);
  if (!aik_suite) return std::unexpected(std::move(aik_suite.error()));
  auto aik = client::signing_key_from_seed(aik_seed->bytes(), *aik_suite);
  if (!aik) return std::unexpected(std::move(aik.error()));
  if (fetched->account_id != kit->account_id)
    return std::unexpected(ClientError::invalid_input("kit account mismatch"));
  return OpenedKit{kit->account_id, fetched->recovery_token.value_or(""), kit->aik, *aik_suite, std::move(*aik)};
}

// The account's identity log, read with the recovery token and verified;
// its current key must be the kit's.
struct VerifiedLog {
  IdentityLog log;
  ovra_identity::IdentityState state;
};

Result<VerifiedLog> fetch_account_log(Api& api, const OpenedKit& kit) {
  auto answer = api.post<LogAnswer>("/recovery/log", to_body(RecoveryLogRequest{kit.token}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Every entry counts: one that cannot be read fails the restore.
  auto entries = api::log_entries(*answer);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto log = IdentityLog::decode_entries(*entries);
  if (!log) return std::unexpected(ClientError(log.error()));
  auto verified = log->verify();
  if (!verified) return std::unexpected(ClientError(verified.error()));
  if (!(verified->aik == kit.aik.verifying_key()))
    return std::unexpected(ClientError::invalid_input("recovery key does not match current identity"));
  return VerifiedLog{std::move(*log), std::move(*verified)};
}

// The key of a restore request: every value the person gave, whether to
// revoke the other devices included.
std::string restore_key(std::string_view server, std::string_view username, std::string_view code,
                        std::string_view device_name, std::string_view kind, bool revoke_others) {
  return client::new_device_key("recover", server, username, code, device_name, kind,
                                revoke_others ? "revoke others" : "keep others");
}

// The device an earlier restore with this passphrase kept for the same
// server, user name, account and kind, and whether the server's log
// already certifies it as active (that restore's completion went through
// and only its answer was lost). A kept device the log lists otherwise (it
// was revoked since) is of no further use; so is one the log does not list
// yet when the request changed (another device name or choice about the
// other devices): the server holds nothing of it, and a new device answers
// for the new request. A device the log certifies goes on whatever the
// request: the server relies on it.
struct KeptRestore {
  NewDevice device;
  bool completed = false;
};

Result<std::optional<KeptRestore>> kept_restore(const fs::path& dir, const Protector& protector,
                                                std::string_view server, std::string_view username,
                                                std::string_view kind, const OpenedKit& kit,
                                                const ovra_identity::IdentityState& verified,
                                                std::string_view request) {
  auto kept = client::kept_device_for(dir, client::kRestoringDir, protector, server, username, kind);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept || (*kept)->state.account_id != kit.account_id) return std::nullopt;
  const State& s = (*kept)->state;
  bool completed = false;
  if (verified.devices.contains(s.device_id)) {
    for (const ovra_identity::DeviceCert* cert : verified.active_devices(now()))
      completed = completed || (cert->device_id == s.device_id && cert->sig_pk == (*kept)->keys.sig.verifying_key());
    if (!completed) return std::nullopt;
  }
  if (!completed && !s.kept_for.request.empty() && s.kept_for.request != request) return std::nullopt;
  return std::optional<KeptRestore>(KeptRestore{std::move(**kept), completed});
}

Result<NewDevice> new_restored_device(const RecoveryKey& key, const OpenedKit& kit, std::string_view server,
                                      std::string_view username, std::string_view device_name, std::uint8_t kind) {
  auto device = new_device_secrets();
  if (!device) return std::unexpected(std::move(device.error()));
  device->secrets.aik = kit.aik_text;
  device->secrets.aik_suite = kit.aik_suite;
  auto device_id = uuid::v4();
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  State state =
      client::initial_state(server, kit.account_id, username, *device_id, device_name, client::kind_name(kind));
  state.recovery_acknowledged = true;
  auto backup = key.backup_kem_for(3);
  if (!backup) return std::unexpected(std::move(backup.error()));
  state.recovery_backup_pk = ovra_identity::b64::enc(backup->public_key().to_bytes());
  return NewDevice{std::move(*device), std::move(state), std::nullopt};
}

// Appends to the verified log, and to `added`, the revocation as lost of
// every device the log holds active but `self`.
Result<void> revoke_others_in(VerifiedLog& v, const OpenedKit& kit, std::string_view self,
                              std::vector<ovra_identity::LogEntry>& added) {
  for (const ovra_identity::DeviceCert* other : v.state.active_devices(now())) {
    if (other->device_id == self) continue;
    auto rev = ovra_identity::Revocation::issue(kit.aik, *other, 1, now());
    if (!rev) return std::unexpected(ClientError(rev.error()));
    auto r = v.log.append(kit.aik, LogEvent::device_revoked(std::move(*rev)), now());
    if (!r) return std::unexpected(ClientError(r.error()));
    added.push_back(std::move(*r));
  }
  return {};
}

// The restore's new log entries: this device added as a manager, then, when
// asked, every other active device revoked as lost.
Result<std::vector<std::string>> restore_entries(VerifiedLog& v, const OpenedKit& kit, const NewDevice& d,
                                                 std::uint8_t kind, bool revoke_others) {
  const State& s = d.state;
  auto cert = issue_cert(kit.aik, s.account_id, s.device_id, s.device_name, kind, 1, true, d.keys.sig.verifying_key(),
                         d.keys.kem.public_key(), d.keys.extra);
  if (!cert) return std::unexpected(std::move(cert.error()));
  std::vector<ovra_identity::LogEntry> added;
  auto e = v.log.append(kit.aik, LogEvent::device_added(std::move(*cert)), now());
  if (!e) return std::unexpected(ClientError(e.error()));
  added.push_back(std::move(*e));
  if (revoke_others) {
    if (auto r = revoke_others_in(v, kit, s.device_id, added); !r) return std::unexpected(std::move(r.error()));
  }
  return encode_entries(added);
}

// A restore the server already completed, retried with the other devices
// now to be revoked: the kept device signs in and appends the revocations
// the log still lacks (none when the earlier attempt made them).
Result<void> revoke_after_restore(Api& api, VerifiedLog& v, const OpenedKit& kit, const NewDevice& d) {
  std::vector<ovra_identity::LogEntry> added;
  if (auto r = revoke_others_in(v, kit, d.state.device_id, added); !r) return r;
  if (added.empty()) return {};
  if (auto s = sign_in(api, d.state.device_id, d.keys.sig); !s) return s;
  if (auto a = api.append_log(encode_entries(added)); !a) return std::unexpected(std::move(a.error()));
  return {};
}

}  // namespace

Result<Client> recover(const fs::path& dir, const Protector& protector, std::string_view server,
                       std::string_view username, std::string_view code, std::string_view device_name,
                       bool revoke_others, std::string_view kind_text, PrekeyStock stock) {
  auto creating = client::begin_creation(dir);
  if (!creating) return std::unexpected(std::move(creating.error()));
  auto key = RecoveryKey::from_code(code);
  if (!key) return std::unexpected(std::move(key.error()));
  auto api = Api::create(server);
  if (!api) return std::unexpected(std::move(api.error()));
  auto kit = fetch_kit(*api, *key, username);
  if (!kit) return std::unexpected(std::move(kit.error()));
  auto kind = client::kind_parse(kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto log = fetch_account_log(*api, *kit);
  if (!log) return std::unexpected(std::move(log.error()));

  const std::string request =
      restore_key(server, username, code, device_name, client::kind_name(*kind), revoke_others);
  auto kept = kept_restore(dir, protector, server, username, client::kind_name(*kind), *kit, log->state, request);
  if (!kept) return std::unexpected(std::move(kept.error()));
  const bool completed = *kept && (*kept)->completed;
  auto device = *kept ? Result<NewDevice>(std::move((*kept)->device))
                      : new_restored_device(*key, *kit, server, username, device_name, *kind);
  if (!device) return std::unexpected(std::move(device.error()));
  device->state.kept_for = kept_record(request);
  std::vector<std::string> entries;
  if (!completed) {
    auto made = restore_entries(*log, *kit, *device, *kind, revoke_others);
    if (!made) return std::unexpected(std::move(made.error()));
    entries = std::move(*made);
  }
  auto held = client::hold_dir(dir);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!completed) {
    if (auto k = client::keep_new_device(*device, dir, client::kRestoringDir, protector); !k)
      return std::unexpected(settle(std::move(k.error()), *device, false, dir, client::kRestoringDir, *held));
    auto answer = api->post("/recovery/complete", to_body(RecoveryCompleteRequest{kit->token, std::move(entries)}));
    if (!answer) {
      const bool resumed = kept->has_value();
      return std::unexpected(settle(std::move(answer.error()), *device, resumed, dir, client::kRestoringDir, *held));
    }
  } else if (revoke_others) {
    // The log certifies the kept device, which stays whatever fails here.
    if (auto r = revoke_after_restore(*api, *log, *kit, *device); !r) return std::unexpected(std::move(r.error()));
  }
  // The server now lists this device; the rest is local.

  return finish_profile(dir, std::move(*device), std::move(*api), stock);
}

}  // namespace ovra_client
