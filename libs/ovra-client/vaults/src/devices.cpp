#include "ovra/client/vaults/devices.h"

#include <algorithm>
#include <charconv>

#include "ovra/client/contacts.h"
#include "ovra/client/session.h"

#include "ovra/client/clock.h"
#include "ovra/client/devices.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/owed.h"
#include "ovra/client/vaults/rekey.h"
#include "ovra/envelope/format.h"
#include "ovra/envelope/stream.h"
#include "ovra/identity/b64.h"
#include "ovra/json/write.h"

namespace ovra_client {

namespace {


// Opens a sealed provisioning record with the signer lookup of the own
// account's active devices other than this one.
Result<Provisioning> open_provisioning(Client& c, const ovra_identity::IdentityState& identity,
                                       std::string_view text) {
  auto bytes = ovra_identity::b64::dec(text);
  if (!bytes) return std::unexpected(ClientError::invalid_input("provisioning"));
  const SignerMap signers = signer_map(std::span<const ovra_identity::IdentityState>(&identity, 1), false);
  const std::string self = c.state().device_id;
  const ovra_envelope::SignerLookup lookup =
      [&](const ovra_crypto::Digest& fp) -> std::optional<ovra_crypto::VerifyingKey> {
    auto it = signers.find(fp);
    if (it == signers.end() || it->second.device == self) return std::nullopt;
    return it->second.key;
  };
  ovra_envelope::SpanSource src(*bytes);
  auto head = ovra_envelope::format::read_head(src, c.policy());
  if (!head) return std::unexpected(ClientError(std::move(head.error())));
  auto key = find_key(c, head->recipient_key_ids());
  if (!key) return std::unexpected(std::move(key.error()));
  auto opened = ovra_envelope::format::decrypt_bytes(*bytes, key->key, c.policy(), lookup);
  if (!opened) return std::unexpected(ClientError(std::move(opened.error())));
  if (opened->opened.meta.kind != ovra_envelope::meta::kProvisioning)
    return std::unexpected(ClientError::invalid_input("provisioning kind"));
  auto record = ovra_json::from_bytes<Provisioning>(opened->plaintext.bytes());
  if (!record) return std::unexpected(ClientError::invalid_input("provisioning"));
  return std::move(*record);
}

// The re-keying of the approval of `id` that the server holds, then the
// approval closed. A failure is noted in the approval's record, which stays
// for the next sync, cloud command or repeat.
Result<void> finish_approval_rekey(Client& c, std::string_view id) {
  auto rekeyed = cloud_rewrap_with(c);
  if (!rekeyed) {
    const RekeyOf which = RekeyOf::approval(id);
    const PendingRekey* record = rekey_record(c.state(), which);
    const std::int64_t next = record ? record->attempts.next_try : 0;
    note_rekey_failure(c, which, rekeyed.error());
    // The person's own attempt leaves the next automatic one due at once.
    if (PendingRekey* noted = rekey_record(c.state(), which)) {
      noted->attempts.next_try = next;
      static_cast<void>(c.save());  // the failure is what is reported either way
    }
    return std::unexpected(std::move(rekeyed.error()));
  }
  return close_approval(c, id);
}

}  // namespace

Result<bool> complete_enrollment(Client& c) {
  auto approved = check_enrollment(c);
  if (!approved) return std::unexpected(std::move(approved.error()));
  if (!*approved) return false;
  std::optional<Provisioning> record;
  if ((*approved)->provisioning) {
    auto opened = open_provisioning(c, (*approved)->identity, *(*approved)->provisioning);
    if (!opened) return std::unexpected(std::move(opened.error()));
    record = std::move(*opened);
  }
  if (auto f = finish_enrollment(c, (*approved)->identity, std::move(record)); !f)
    return std::unexpected(std::move(f.error()));
  return true;
}

namespace {

// What the own log shows now of the device whose id finished work holds
// (device_mark), for take_finished; empty, so that the work answers
// nothing, when the log cannot be read.
MarkOf device_now(Client& c) {
  return [&c](std::string_view device) {
    if (!ensure_session(c)) return std::string();
    auto identity = own_identity(c);
    return identity ? device_mark(*identity, device) : std::string();
  };
}

// Whether this device remembers an approval of `id` with the manager choice
// other than `manager` as finished work: it went out with that choice.
bool approved_otherwise(const Client& c, std::string_view id, bool manager) {
  const std::string other = approval_request(id, !manager);
  return std::ranges::any_of(c.state().finished_work, [&](const FinishedWork& w) {
    return w.kind == kApprovalWork && w.request == other;
  });
}

}  // namespace

Result<void> approve_enrollment(Client& c, std::string_view id, bool manager) {
  std::string request = approval_request(id, manager);
  // A sync or cloud command finished this approval after it had failed.
  if (take_finished(c.state(), kApprovalWork, request, device_now(c))) return c.save();
  const bool retry = rekey_record(c.state(), RekeyOf::approval(id)) != nullptr;
  // The unfinished re-keyings of other work are tried first, each on its
  // own: their failures stay in their records and are not this approval's.
  // Another approval still waiting for its repeat stays as it is.
  static_cast<void>(resume_rekey(c, RekeyOf::approval(id)));
  auto certified = certify_enrollment(c, id, manager, request);
  if (!certified) {
    if (certified.error() != ClientError::not_found(std::string(id))) return std::unexpected(std::move(certified.error()));
    // The request is no longer listed: an earlier attempt may have posted
    // this approval and left only its re-keying.
    if (retry) {
      if (auto decided = earlier_approval(c, id, request); !decided) return decided;
      return finish_approval_rekey(c, id);
    }
    if (approved_otherwise(c, id, manager)) return std::unexpected(ClientError::invalid_input(std::string(kDeviceIdUsed)));
    return std::unexpected(std::move(certified.error()));
  }
  const ovra_crypto::SecretBytes json = ovra_json::to_bytes(provisioning_for(c, certified->manager));
  const ovra_envelope::Recipient to{certified->recipient};
  auto sealed = seal_small(c, ovra_envelope::meta::kProvisioning, std::span<const ovra_envelope::Recipient>(&to, 1), json.bytes());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The approval's record, saved before its certificate was published,
  // leaves whatever stops the re-keying for the next sync, cloud command or
  // retry.
  if (auto p = post_approval(c, id, *sealed); !p) return std::unexpected(std::move(p.error()));
  return finish_approval_rekey(c, id);
}

Result<std::uint64_t> revoke_device(Client& c, std::string_view device_id, std::string_view reason) {
  if (device_id == c.state().device_id)
    return std::unexpected(ClientError::invalid_input(std::string(kCannotRevokeSelf)));
  // A sync or cloud command finished this revocation after it had failed.
  const std::string request = revocation_request(device_id, reason);
  if (auto done = take_finished(c.state(), kRevocationWork, request,
                                [&](std::string_view) { return device_now(c)(device_id); })) {
    if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
    std::uint64_t count = 0;
    std::from_chars(done->data(), done->data() + done->size(), count);
    return count;
  }
  // The unfinished re-keyings of other work are tried first, each on its
  // own: their failures stay in their records and are not this revocation's.
  static_cast<void>(resume_rekey(c, RekeyOf::revocation(device_id)));
  auto revoked = revoke_in_log(c, device_id, reason);
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  auto count = cloud_rewrap_with(c);
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto f = drop_rekey_record(c, RekeyOf::revocation(device_id)); !f) return std::unexpected(std::move(f.error()));
  return *count;
}

}  // namespace ovra_client
