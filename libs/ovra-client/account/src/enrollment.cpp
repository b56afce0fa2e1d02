// Enrollment of a new device: the new device's side, the manager device's
// side up to the identity log, and the two hash constructions they share.
#include "ovra/client/enrollment.h"

#include <chrono>
#include <filesystem>

#include "ovra/wire/answers.h"
#include "ovra/wire/server_records.h"
#include "ovra/client/account.h"
#include "ovra/client/clock.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/keystore.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/text.h"
#include "ovra/client/uuid.h"
#include "ovra/crypto/ct.h"
#include "ovra/crypto/rand.h"
#include "ovra/identity/b64.h"
#include "ovra/identity/cert.h"
#include "ovra/identity/safety.h"
#include "kept_device.h"
#include "profile_files.h"

namespace ovra_client {

namespace b64 = ovra_identity::b64;
using ovra_crypto::Digest;
using ovra_identity::IdentityState;

// ----- the shared constructions ----------------------------------------------------------

namespace client {

Digest enroll_commit(std::span<const std::uint8_t> sig_pk, std::span<const std::uint8_t> kem_pk,
                     std::span<const std::uint8_t> extra_keys, std::span<const std::uint8_t> nonce) {
  return ovra_crypto::hash::sha384_parts("ovra/v1/enroll-commit-v2", {sig_pk, kem_pk, extra_keys, nonce});
}

std::string sas_digits(const Digest& d) {
  const std::uint32_t x = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) |
                          std::uint32_t{d[3]};
  const std::uint32_t n = x % 1'000'000;
  char out[8];
  std::snprintf(out, sizeof out, "%03u %03u", n / 1000, n % 1000);
  return std::string(out, 7);
}

std::string enroll_sas(std::span<const std::uint8_t> aik_fp, std::string_view enrollment_id,
                       std::span<const std::uint8_t> sig_pk, std::span<const std::uint8_t> kem_pk,
                       std::span<const std::uint8_t> extra_keys, std::span<const std::uint8_t> device_nonce,
                       std::span<const std::uint8_t> manager_nonce) {
  const std::span<const std::uint8_t> id(reinterpret_cast<const std::uint8_t*>(enrollment_id.data()),
                                         enrollment_id.size());
  return sas_digits(ovra_crypto::hash::sha384_parts(
      "ovra/v1/enroll-sas-v2", {aik_fp, id, sig_pk, kem_pk, extra_keys, device_nonce, manager_nonce}));
}

}  // namespace client

// ----- the new device --------------------------------------------------------------------

namespace {

constexpr std::string_view kNoPending = "no pending enrollment";

// The public key strings of this device that the commitment and the code
// cover.
struct OwnKeys {
  std::vector<std::uint8_t> sig_pk, kem_pk, extra_keys;
};

Result<OwnKeys> own_keys(const Client& c) {
  auto sig = device_sig(c);
  if (!sig) return std::unexpected(std::move(sig.error()));
  auto kem = device_kem(c);
  if (!kem) return std::unexpected(std::move(kem.error()));
  auto extra = own_extra_keys_bytes(c);
  if (!extra) return std::unexpected(std::move(extra.error()));
  return OwnKeys{sig->verifying_key().to_bytes(), kem->public_key().to_bytes(), std::move(*extra)};
}

Result<answers::EnrollStatus> enrollment_status(Client& c) {
  const EnrollmentRequest& p = *c.state().pending_enrollment;
  return c.api().get<answers::EnrollStatus>("/enrollments/" + api::escape(p.id) + "?token=" + api::escape(p.token));
}

using client::NewDevice;

// The device an earlier beginning with this passphrase kept for the same
// server, user name and kind, its request not yet answered; the answer may
// have been lost after the server stored it.
Result<std::optional<NewDevice>> kept_joining(const std::filesystem::path& dir, const Protector& protector,
                                              std::string_view server, std::string_view username,
                                              std::string_view kind) {
  auto kept = client::kept_device_for(dir, client::kEnrollingDir, protector, server, username, kind);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept || !(*kept)->state.enroll_nonce || (*kept)->keys.secrets.aik) return std::nullopt;
  return kept;
}

Result<NewDevice> new_joining(std::string_view server, std::string_view username, std::string_view device_name,
                              std::string_view kind) {
  auto device = new_device_secrets();
  if (!device) return std::unexpected(std::move(device.error()));
  auto device_id = uuid::v4();
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  ovra_crypto::SecretBytes nonce(kEnrollNonceBytes);
  if (auto r = ovra_crypto::rand::fill(nonce.mutable_bytes()); !r) return std::unexpected(ClientError(r.error()));
  State state = client::initial_state(server, "", username, *device_id, device_name, kind);
  state.enroll_nonce = b64::enc_secret(nonce.bytes());
  return NewDevice{std::move(*device), std::move(state), std::nullopt};
}

// The request body (it holds the password): the device's id, name, kind
// and keys, and the commitment to its kept nonce.
Result<RequestBody> enrollment_request(const NewDevice& d, std::string_view username, std::string_view password) {
  std::optional<ovra_crypto::SecretBytes> nonce;
  if (d.state.enroll_nonce) nonce = b64::dec_secret(d.state.enroll_nonce->bytes());
  if (!nonce || nonce->size() != kEnrollNonceBytes)
    return std::unexpected(ClientError::invalid_input("enrollment nonce"));
  const auto sig_pk = d.keys.sig.verifying_key().to_bytes();
  const auto kem_pk = d.keys.kem.public_key().to_bytes();
  const auto extra = ovra_identity::cert::encode_suite_keys(d.keys.extra);
  const Digest commit = client::enroll_commit(sig_pk, kem_pk, extra, nonce->bytes());
  const EnrollBeginRequest request{
      std::string(username),
      ovra_crypto::SecretBytes(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()), password.size())),
      d.state.device_id,
      d.state.device_name,
      d.state.device_kind,
      1,
      b64::enc(sig_pk),
      b64::enc(kem_pk),
      b64::enc(extra),
      b64::enc(commit)};
  return to_body(request);
}

// Whether a beginning goes on with a device kept by an earlier one, asked
// for again under the same name.
enum class Earlier : std::uint8_t { None, Kept };

// The failure of the request, by what it means (client::settle_failure).
ClientError settle_request(ClientError e, NewDevice& d, Earlier earlier, const std::filesystem::path& dir,
                           const client::HeldDir& held) {
  return client::settle_failure(std::move(e), d.state.kept_for, earlier != Earlier::None, dir, client::kEnrollingDir,
                                held);
}

// Keeps the device for a retry, posts its request and notes the answer in
// its state. A retry sends the kept device again, under the same name, and
// the server recognises it as the same request.
Result<void> ask_to_join(NewDevice& d, Earlier earlier, Api& api, const std::filesystem::path& dir,
                         const Protector& protector, RequestBody body) {
  auto held = client::hold_dir(dir);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto kept = client::keep_new_device(d, dir, client::kEnrollingDir, protector); !kept)
    return std::unexpected(client::settle_failure(std::move(kept.error()), d.state.kept_for, false, dir,
                                                  client::kEnrollingDir, *held));
  auto answer = api.post<answers::EnrollBegin>("/enrollments", std::move(body));
  if (!answer) return std::unexpected(settle_request(std::move(answer.error()), d, earlier, dir, *held));
  d.state.account_id = answer->account_id.value.value_or("");
  d.state.pending_enrollment =
      EnrollmentRequest{answer->enrollment_id.value.value_or(""), answer->poll_token.value.value_or("")};
  d.state.enroll_aik_fp = answer->aik_fp.value;
  return {};
}

// The device of a beginning: the kept one when it was asked for under the
// name asked for now, or a new one. A device kept under another name is
// dropped: the request now asked for is another one, and the earlier
// request, which no device can show a code for any more, expires unused
// at the server.
struct Beginning {
  NewDevice device;
  Earlier earlier = Earlier::None;
};

Result<Beginning> beginning(const std::filesystem::path& dir, const Protector& protector, std::string_view server,
                            std::string_view username, std::string_view device_name, std::string_view kind) {
  auto resumed = kept_joining(dir, protector, server, username, kind);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  if (*resumed && (*resumed)->state.device_name == device_name) return Beginning{std::move(**resumed), Earlier::Kept};
  if (*resumed) client::forget_device(dir, client::kEnrollingDir);
  auto fresh = new_joining(server, username, device_name, kind);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return Beginning{std::move(*fresh), Earlier::None};
}

// Asks to join once more with a new device when the server refused the
// kept one as used (409): its earlier request was decided or expired
// meanwhile, and the kept device is gone (settle_failure).
bool ask_anew(const ClientError& e, Earlier earlier) {
  return earlier == Earlier::Kept && e.kind() == ClientError::Kind::Server && e.status() == 409;
}

}  // namespace

Result<Client> begin_enrollment(const std::filesystem::path& dir, const Protector& protector, std::string_view server,
                                std::string_view username, std::string_view password, std::string_view device_name,
                                std::string_view kind_text) {
  auto creating = client::begin_creation(dir, kind_text);
  if (!creating) return std::unexpected(std::move(creating.error()));
  const std::string kind_word(client::kind_name(creating->kind));
  auto api = Api::create(server);
  if (!api) return std::unexpected(std::move(api.error()));
  std::optional<Beginning> begun;
  for (int asking = 0; asking < 2; ++asking) {
    auto device = beginning(dir, protector, server, username, device_name, kind_word);
    if (!device) return std::unexpected(std::move(device.error()));
    begun = std::move(*device);
    auto body = enrollment_request(begun->device, username, password);
    if (!body) return std::unexpected(std::move(body.error()));
    auto asked = ask_to_join(begun->device, begun->earlier, *api, dir, protector, std::move(*body));
    if (asked) break;
    if (asking > 0 || !ask_anew(asked.error(), begun->earlier)) return std::unexpected(std::move(asked.error()));
  }
  NewDevice& device = begun->device;
  // The server holds the request from here on.

  auto made = client::write_profile(dir, std::move(*device.kept), std::move(device.state), std::move(*api));
  if (!made) return std::unexpected(std::move(made.error()));
  client::forget_device(dir, client::kEnrollingDir);
  return made;
}

namespace {

// The word of a request that can never complete, from its status answer: a
// request the server no longer knows was forgotten after its deadline.
std::optional<std::string> dead_word(const Result<answers::EnrollStatus>& status) {
  if (!status) {
    const ClientError& e = status.error();
    if (e.kind() == ClientError::Kind::Server && e.status() == 404) return std::string("expired");
    return std::nullopt;
  }
  const std::optional<std::string>& word = status->status.value;
  if (word && (*word == "rejected" || *word == "expired")) return *word;
  return std::nullopt;
}

ClientError dead_request(const std::string& word) { return ClientError::invalid_input("enrollment " + word); }

}  // namespace

std::optional<std::string> dead_request_word(Client& c) {
  if (!c.state().pending_enrollment) return std::nullopt;
  return dead_word(enrollment_status(c));
}

Result<bool> discard_dead_enrollment(Client& c) {
  if (c.keystore().secrets.aik.has_value() || !dead_request_word(c)) return false;
  namespace fs = std::filesystem;
  const auto [keystore_path, state_path] = Client::paths(c.dir());
  std::error_code ec;
  fs::remove(keystore_path, ec);
  if (ec) return std::unexpected(ClientError::io(ec, ec.message()));
  // From here on no profile exists; what cannot be removed now is harmless
  // to the profile that takes this one's place, which replaces the state.
  fs::remove(state_path, ec);
  fs::remove_all(c.dir() / Client::kTmpDir, ec);
  fs::remove_all(c.dir() / "vault", ec);  // the local vault (vaults module)
  client::forget_device(c.dir(), client::kEnrollingDir);
  keystore::remove_stale_temporaries(c.dir(), std::chrono::seconds(0));
  return true;
}

Result<std::optional<std::string>> enrollment_code(Client& c) {
  if (!c.state().pending_enrollment) return std::unexpected(ClientError::invalid_input(std::string(kNoPending)));
  auto status = enrollment_status(c);
  // Nothing is revealed to a request that can never complete.
  if (auto word = dead_word(status)) return std::unexpected(dead_request(*word));
  if (!status) return std::unexpected(std::move(status.error()));
  std::optional<std::vector<std::uint8_t>> manager_nonce;
  if (status->manager_nonce.value) manager_nonce = b64::dec(*status->manager_nonce.value);
  if (!manager_nonce) return std::optional<std::string>();
  std::optional<ovra_crypto::SecretBytes> nonce;
  if (c.state().enroll_nonce) nonce = b64::dec_secret(c.state().enroll_nonce->bytes());
  if (!nonce) return std::unexpected(ClientError::invalid_input("enrollment nonce"));
  if (!c.state().enroll_revealed) {
    const RevealRequest reveal{c.state().pending_enrollment->token, b64::enc(nonce->bytes())};
    auto posted =
        c.api().post("/enrollments/" + api::escape(c.state().pending_enrollment->id) + "/reveal", to_body(reveal));
    if (!posted) return std::unexpected(std::move(posted.error()));
    c.state().enroll_revealed = true;
    if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  }
  std::optional<Digest> aik_fp;
  if (c.state().enroll_aik_fp) aik_fp = ovra_identity::digest_from_hex(*c.state().enroll_aik_fp);
  if (!aik_fp) return std::unexpected(ClientError::invalid_input("account fingerprint"));
  auto keys = own_keys(c);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return client::enroll_sas(*aik_fp, c.state().pending_enrollment->id, keys->sig_pk, keys->kem_pk, keys->extra_keys,
                            nonce->bytes(), *manager_nonce);
}

namespace {

// The account key of the verified log against the fingerprint the code was
// computed for: both as bytes, compared in constant time, so that the
// letter case of the server's hex text does not matter.
Result<void> check_account_key(Client& c, const IdentityState& identity) {
  std::optional<Digest> expected;
  if (c.state().enroll_aik_fp) expected = ovra_identity::digest_from_hex(*c.state().enroll_aik_fp);
  const Digest actual = identity.aik.fingerprint();
  if (expected && ovra_crypto::ct::equal(*expected, actual)) return {};
  c.state().own_pin.reset();
  c.state().security_event(security_kind::kEnrollmentIdentityMismatch,
                           "The account identity did not match the one confirmed during enrollment.");
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return std::unexpected(ClientError::contact_changed("account identity does not match the confirmed code"));
}

Result<void> check_own_certificate(const Client& c, const IdentityState& identity) {
  auto it = identity.devices.find(c.state().device_id);
  if (it == identity.devices.end()) return std::unexpected(ClientError::invalid_input("device not in identity log"));
  auto keys = own_keys(c);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const auto& cert = it->second;
  if (cert.sig_pk.to_bytes() != keys->sig_pk || cert.kem_pk.to_bytes() != keys->kem_pk ||
      ovra_identity::cert::encode_suite_keys(cert.extra_keys) != keys->extra_keys)
    return std::unexpected(ClientError::invalid_input("certificate does not match this device's keys"));
  return {};
}

}  // namespace

Result<std::optional<ApprovedEnrollment>> check_enrollment(Client& c) {
  if (!c.state().pending_enrollment) return std::unexpected(ClientError::invalid_input(std::string(kNoPending)));
  auto status = enrollment_status(c);
  if (!status) {
    if (auto word = dead_word(status)) return std::unexpected(dead_request(*word));
    return std::unexpected(std::move(status.error()));
  }
  const std::string word = status->status.value.value_or("failed");
  if (status->status.value && word == "pending") return std::optional<ApprovedEnrollment>();
  if (!status->status.value || word != "approved")
    return std::unexpected(ClientError::invalid_input("enrollment " + word));
  if (!c.state().enroll_revealed)
    return std::unexpected(ClientError::invalid_input("approved without code comparison"));
  if (auto s = login(c); !s) return std::unexpected(std::move(s.error()));
  auto identity = own_identity(c);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (auto k = check_account_key(c, *identity); !k) return std::unexpected(std::move(k.error()));
  if (auto k = check_own_certificate(c, *identity); !k) return std::unexpected(std::move(k.error()));
  return ApprovedEnrollment{std::move(*identity), std::move(status->provisioning.value)};
}

Result<void> finish_enrollment(Client& c, const IdentityState& identity, std::optional<Provisioning> record) {
  if (record) {
    if (record->aik) {
      auto seed = b64::dec_secret(record->aik->bytes());
      if (!seed) return std::unexpected(ClientError::invalid_input("aik"));
      auto key = client::signing_key_from_seed(seed->bytes(), record->aik_suite);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!(key->verifying_key() == identity.aik))
        return std::unexpected(ClientError::invalid_input("provisioned AIK does not match identity"));
      c.keystore().secrets.aik = std::move(record->aik);
      c.keystore().secrets.aik_suite = record->aik_suite;
      if (auto s = c.save_keys(); !s) return std::unexpected(std::move(s.error()));
    }
    c.state().contacts = std::move(record->contacts);
    c.state().recovery_backup_pk = std::move(record->recovery_backup_pk);
  }
  // The prekeys go out while the request is still pending: a completion
  // cut at them is not done, and its retry (the front end keeps completing
  // while the request is pending) does every step again.
  if (auto r = replenish_prekeys(c); !r) return std::unexpected(std::move(r.error()));
  c.state().pending_enrollment.reset();
  c.state().enroll_nonce.reset();
  return c.save();
}

}  // namespace ovra_client
