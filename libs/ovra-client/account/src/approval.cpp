// Enrollment approval, the manager device's side: listing requests with
// their comparison codes, certifying an approved device in the identity log,
// the provisioning record, and rejection.

#include <algorithm>
#include <utility>

#include "ovra/client/api.h"
#include "ovra/client/account.h"
#include "ovra/wire/server_records.h"
#include "ovra/client/contacts.h"
#include "ovra/client/devices.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/keys.h"
#include "ovra/client/owed.h"
#include "ovra/client/session.h"
#include "ovra/crypto/ct.h"
#include "ovra/crypto/rand.h"
#include "ovra/identity/b64.h"
#include "ovra/identity/cert.h"

namespace ovra_client {

namespace b64 = ovra_identity::b64;
using ovra_crypto::Digest;

namespace {

std::string request_path(std::string_view id, std::string_view action) {
  return "/enrollments/" + api::escape(id) + "/" + std::string(action);
}

// A base64 member of a request, or InvalidInput naming it.
Result<std::vector<std::uint8_t>> decoded(std::string_view text, std::string_view what) {
  auto bytes = b64::dec(text);
  if (!bytes) return std::unexpected(ClientError::invalid_input(std::string(what)));
  return std::move(*bytes);
}

// The request's extra key sets as bytes: absent reads as no sets (the
// single byte 0).
Result<std::vector<std::uint8_t>> extra_bytes(const Pending& p) {
  if (!p.extra_keys) return ovra_identity::cert::encode_suite_keys({});
  return decoded(*p.extra_keys, "extra_keys");
}

// Posts the manager nonce of a request the server shows without one. The
// nonce is kept (saved) before it is posted, and one kept from an earlier
// listing is posted again rather than a fresh one: a post cut on its way
// leaves the same nonce for the next listing, and one whose answer was lost
// is the nonce the server holds (it takes the same nonce from the same
// device again). Only a server that refused it (4xx) makes it forgotten.
Result<void> fix_manager_nonce(Client& c, const Pending& p) {
  auto& kept = c.state().manager_nonces;
  auto it = kept.find(p.id);
  if (it == kept.end()) {
    std::array<std::uint8_t, kEnrollNonceBytes> nonce{};
    if (auto r = ovra_crypto::rand::fill(nonce); !r) return std::unexpected(ClientError(r.error()));
    it = kept.emplace(p.id, b64::enc(nonce)).first;
    if (auto s = c.save(); !s) {
      kept.erase(it);
      return std::unexpected(std::move(s.error()));
    }
  }
  auto posted = c.api().post(request_path(p.id, "manager-nonce"), to_body(ManagerNonceRequest{it->second}));
  if (posted) return {};
  const ClientError& e = posted.error();
  if (api::failure_of(e) == api::Failure::Refused) {
    kept.erase(it);
    if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  }
  return std::unexpected(std::move(posted.error()));
}

}  // namespace

Result<std::optional<std::string>> sas_for(const Client& c, const Pending& p, const Digest& aik_fp) {
  std::optional<std::vector<std::uint8_t>> device_nonce;
  if (p.device_nonce) device_nonce = b64::dec(*p.device_nonce);
  std::optional<std::vector<std::uint8_t>> manager_nonce;
  if (auto it = c.state().manager_nonces.find(p.id); it != c.state().manager_nonces.end())
    manager_nonce = b64::dec(it->second);
  if (!device_nonce || !manager_nonce) return std::optional<std::string>();
  auto sig_pk = decoded(p.sig_pk, "sig_pk");
  if (!sig_pk) return std::unexpected(std::move(sig_pk.error()));
  auto kem_pk = decoded(p.kem_pk, "kem_pk");
  if (!kem_pk) return std::unexpected(std::move(kem_pk.error()));
  auto commit = decoded(p.commit, "commit");
  if (!commit) return std::unexpected(std::move(commit.error()));
  auto extra = extra_bytes(p);
  if (!extra) return std::unexpected(std::move(extra.error()));
  const Digest expected = client::enroll_commit(*sig_pk, *kem_pk, *extra, *device_nonce);
  if (!ovra_crypto::ct::equal(*commit, expected))
    return std::unexpected(
        ClientError::contact_changed("enrollment request failed its integrity check — do not approve"));
  return client::enroll_sas(aik_fp, p.id, *sig_pk, *kem_pk, *extra, *device_nonce, *manager_nonce);
}

Result<std::vector<PendingCode>> pending_enrollments(Client& c) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto aik_fp = own_aik_fp(c);
  if (!aik_fp) return std::unexpected(std::move(aik_fp.error()));
  auto requests = c.api().get<std::vector<Pending>>("/enrollments");
  if (!requests) return std::unexpected(std::move(requests.error()));
  std::vector<PendingCode> out;
  for (Pending& p : *requests) {
    if (!p.manager_nonce_set) {
      if (auto fixed = fix_manager_nonce(c, p); !fixed) return std::unexpected(std::move(fixed.error()));
    }
    auto code = sas_for(c, p, *aik_fp);
    if (!code) return std::unexpected(std::move(code.error()));
    out.push_back(PendingCode{std::move(p), std::move(*code)});
  }
  return out;
}

namespace {

// The request's keys read at its suite, and the provisioning recipient.
struct RequestKeys {
  ovra_crypto::VerifyingKey sig_pk;
  ovra_crypto::KemPublicKey kem_pk;
  std::vector<ovra_identity::SuiteKeys> extra;
};

Result<RequestKeys> request_keys(const Pending& p) {
  // A number beyond 16 bits is no suite at all (0), not its low bits.
  auto checked = ovra_crypto::SuiteId::from_number(std::in_range<std::uint16_t>(p.suite) ? static_cast<std::uint16_t>(p.suite) : 0);
  if (!checked) return std::unexpected(ClientError(checked.error()));
  const std::uint16_t suite = checked->value();
  auto sig_bytes = decoded(p.sig_pk, "sig_pk");
  if (!sig_bytes) return std::unexpected(std::move(sig_bytes.error()));
  auto sig_pk = ovra_crypto::VerifyingKey::from_bytes(suite, *sig_bytes);
  if (!sig_pk) return std::unexpected(ClientError(sig_pk.error()));
  auto kem_bytes = decoded(p.kem_pk, "kem_pk");
  if (!kem_bytes) return std::unexpected(std::move(kem_bytes.error()));
  auto kem_pk = ovra_crypto::KemPublicKey::from_bytes(suite, *kem_bytes);
  if (!kem_pk) return std::unexpected(ClientError(kem_pk.error()));
  std::vector<ovra_identity::SuiteKeys> extra;
  if (p.extra_keys) {
    auto bytes = decoded(*p.extra_keys, "extra_keys");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto sets = ovra_identity::cert::decode_suite_keys(*bytes);
    if (!sets) return std::unexpected(ClientError(sets.error()));
    extra = std::move(*sets);
  }
  return RequestKeys{std::move(*sig_pk), std::move(*kem_pk), std::move(extra)};
}

ovra_crypto::KemPublicKey provisioning_recipient(const RequestKeys& keys) {
  const ovra_identity::SuiteKeys* best = nullptr;
  for (const auto& set : keys.extra)
    if (!best || set.suite() > best->suite()) best = &set;
  return best ? best->kem_pk : keys.kem_pk;
}

// The request with its code, from a fresh listing.
Result<Pending> coded_request(Client& c, std::string_view id) {
  auto listed = pending_enrollments(c);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (PendingCode& pc : *listed) {
    if (pc.request.id != id) continue;
    if (!pc.code) return std::unexpected(ClientError::invalid_input("the new device has not shown its code yet"));
    return std::move(pc.request);
  }
  return std::unexpected(ClientError::not_found(std::string(id)));
}

ClientError device_id_used() { return ClientError::invalid_input(std::string(kDeviceIdUsed)); }

// The request's device as the own log already certifies it: the
// certificate an earlier attempt of this approval published before it
// stopped, the request still waiting. The log shows that much, whatever
// this device did since and however long ago: the certificate is of this
// account, with the request's name, kind and keys and the manager choice
// asked for now, and not revoked. None when the log has no certificate of
// the device. Any other certificate or revocation of the id uses it up
// (InvalidInput kDeviceIdUsed): a repeat with the other manager choice is
// never approved with the choice that went out.
Result<const ovra_identity::DeviceCert*> earlier_certificate(const Client& c, const ovra_identity::IdentityState& identity,
                                                            const Pending& request, const RequestKeys& keys,
                                                            std::uint8_t kind, bool manager) {
  if (identity.revoked.contains(request.device_id)) return std::unexpected(device_id_used());
  auto it = identity.devices.find(request.device_id);
  if (it == identity.devices.end()) return nullptr;
  const ovra_identity::DeviceCert& cert = it->second;
  if (cert.account_id != c.state().account_id || cert.device_name != request.device_name || cert.kind != kind ||
      (cert.manager != 0) != manager || !(cert.sig_pk == keys.sig_pk) ||
      cert.kem_pk.to_bytes() != keys.kem_pk.to_bytes() ||
      ovra_identity::cert::encode_suite_keys(cert.extra_keys) != ovra_identity::cert::encode_suite_keys(keys.extra))
    return std::unexpected(device_id_used());
  return &cert;
}

}  // namespace

Result<CertifiedEnrollment> certify_enrollment(Client& c, std::string_view id, bool manager,
                                               std::string_view approval) {
  auto aik_key = aik(c);
  if (!aik_key) return std::unexpected(std::move(aik_key.error()));
  auto request = coded_request(c, id);
  if (!request) return std::unexpected(std::move(request.error()));
  auto keys = request_keys(*request);
  if (!keys) return std::unexpected(std::move(keys.error()));
  ovra_crypto::KemPublicKey recipient = provisioning_recipient(*keys);
  auto kind = client::kind_parse(request->kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto own = own_log_of_key(c, *aik_key);
  if (!own) return std::unexpected(std::move(own.error()));
  const auto& [log, identity] = *own;
  auto earlier = earlier_certificate(c, identity, *request, *keys, *kind, manager);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // Published before by this approval: it goes on with that certificate,
  // its record kept afresh for this attempt.
  if (*earlier) {
    keep_rekey_record(c.state(), approval_rekey(id, request->device_id, std::string(approval),
                                                device_mark(identity, request->device_id)));
    if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
    return CertifiedEnrollment{std::move(*request), std::move(recipient), manager};
  }
  auto cert = issue_cert(*aik_key, c.state().account_id, request->device_id, request->device_name, *kind, 1, manager,
                         keys->sig_pk, keys->kem_pk, keys->extra);
  if (!cert) return std::unexpected(std::move(cert.error()));
  // Recorded before the certificate is published (approval_rekey).
  keep_rekey_record(c.state(), approval_rekey(id, request->device_id, std::string(approval),
                                              device_mark(request->device_id, &*cert, nullptr)));
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  if (auto p = publish_own(c, log, *aik_key, ovra_identity::LogEvent::device_added(std::move(*cert))); !p)
    return std::unexpected(std::move(p.error()));
  return CertifiedEnrollment{std::move(*request), std::move(recipient), manager};
}

Provisioning provisioning_for(const Client& c, bool manager) {
  Provisioning p;
  p.v = 1;
  if (manager) {
    p.aik = c.keystore().secrets.aik;
    p.aik_suite = c.keystore().secrets.aik_suite;
  }
  for (const auto& [id, contact] : c.state().contacts) p.contacts.emplace(id, contact.clone());
  p.recovery_backup_pk = c.state().recovery_backup_pk;
  return p;
}

Result<void> post_approval(Client& c, std::string_view id, std::span<const std::uint8_t> sealed) {
  auto posted = c.api().post(request_path(id, "approve"), to_body(ApproveRequest{b64::enc(sealed)}));
  if (!posted) return std::unexpected(std::move(posted.error()));
  c.state().manager_nonces.erase(std::string(id));
  return c.save();
}

namespace {

// Whether the server lists `device` among the account's devices as active,
// the own log certifying it and not revoking it (devices). A record kept
// without its device's id was written after the log had certified the
// device, and counts as joined.
Result<bool> device_joined(Client& c, std::string_view device) {
  if (device.empty()) return true;
  auto listed = devices(c);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return std::ranges::any_of(*listed, [&](const DeviceInfo& d) { return d.id == device && d.status == "active"; });
}

}  // namespace

Result<ApprovalOutcome> approval_outcome(Client& c, std::string_view id) {
  const PendingRekey* record = rekey_record(c.state(), RekeyOf::approval(id));
  const std::string device = record ? record->new_device : std::string();
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto requests = c.api().get<std::vector<Pending>>("/enrollments");
  if (!requests) return std::unexpected(std::move(requests.error()));
  if (std::ranges::any_of(*requests, [&](const Pending& p) { return p.id == id; })) return ApprovalOutcome::Waiting;
  auto joined = device_joined(c, device);
  if (!joined) return std::unexpected(std::move(joined.error()));
  if (*joined) return ApprovalOutcome::Approved;
  if (auto d = drop_rekey_record(c, RekeyOf::approval(id)); !d) return std::unexpected(std::move(d.error()));
  return ApprovalOutcome::Declined;
}

Result<void> close_approval(Client& c, std::string_view id) {
  c.state().manager_nonces.erase(std::string(id));
  end_rekey_record(c.state(), RekeyOf::approval(id));
  return c.save();
}

Result<void> earlier_approval(Client& c, std::string_view id, std::string_view approval) {
  const PendingRekey* pending = rekey_record(c.state(), RekeyOf::approval(id));
  if (!pending) return std::unexpected(ClientError::not_found(std::string(id)));
  if (pending->attempts.request != approval) return std::unexpected(device_id_used());
  const std::string device = pending->new_device;
  auto outcome = approval_outcome(c, id);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome != ApprovalOutcome::Approved) return std::unexpected(ClientError::not_found(std::string(id)));
  auto identity = own_identity(c);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The record stays until its work is done: how long ago it was made does
  // not matter, what the log shows of the device does.
  pending = rekey_record(c.state(), RekeyOf::approval(id));
  if (!pending || pending->attempts.mark.empty() || pending->attempts.mark != device_mark(*identity, device))
    return std::unexpected(ClientError::not_found(std::string(id)));
  return {};
}

Result<void> reject_enrollment(Client& c, std::string_view id) {
  auto posted = c.api().post(request_path(id, "reject"), RequestBody::empty_object());
  if (!posted) return std::unexpected(std::move(posted.error()));
  return {};
}

}  // namespace ovra_client
