// The device list and the log step of a revocation.
#include "ovra/client/devices.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "ovra/client/clock.h"
#include "ovra/client/contacts.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/keys.h"
#include "ovra/client/owed.h"
#include "ovra/client/request_key.h"
#include "ovra/client/session.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

namespace client {
std::uint8_t revocation_reason(std::string_view word) noexcept {
  if (word == "lost") return 1;
  if (word == "compromised") return 2;
  if (word == "retired") return 3;
  if (word == "superseded") return 4;
  return 0;
}
}  // namespace client

Result<std::vector<DeviceInfo>> devices(Client& c) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto identity = own_identity(c);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto list = c.api().get<std::vector<DeviceInfo>>("/devices");
  if (!list) return std::unexpected(std::move(list.error()));
  for (DeviceInfo& d : *list) {
    if (identity->is_revoked(d.id)) d.status = "revoked";
    else if (!identity->devices.contains(d.id)) d.status = "unverified";
  }
  return std::move(*list);
}

namespace {

std::string revoked_detail(std::string_view device_id) {
  return "Device " + std::string(device_id) + " was revoked.";
}

// The longest wait for the clock to pass the server's last change of a
// listed entry; a server clock further ahead is taken as it comes.
constexpr std::int64_t kLongestRevocationWait = 2;

// The time of a revocation made after the listing `entries`: later than the
// server's last change of each of them, so that every device of the
// account finds them all older than the revocation by the server's own
// times (the cloud vault's trust rule, EntrySigners), and no later than
// this clock, so that what the server changes after the revocation is
// published is not. When an entry changed within this second (or the
// server's clock is a little ahead), the revocation waits for the clock to
// pass it.
std::int64_t revocation_time(std::span<const VaultObject> entries) {
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  for (const VaultObject& o : entries) newest = std::max(newest, o.updated_at);
  const std::int64_t at = now();
  if (newest < at) return at;
  if (newest - at >= kLongestRevocationWait) return newest + 1;
  std::this_thread::sleep_for(std::chrono::seconds(newest + 1 - at));
  return std::max(now(), newest + 1);
}

// Records the revocation's security entry unless the log already holds it.
void note_revocation(Client& c, std::string_view device_id) {
  const std::string detail = revoked_detail(device_id);
  const auto& events = c.state().security_events;
  const bool noted = std::any_of(events.begin(), events.end(), [&](const SecurityEvent& e) {
    return e.kind == security_kind::kDeviceRevoked && e.detail == detail;
  });
  if (!noted) c.state().security_event(security_kind::kDeviceRevoked, detail);
}

PendingRekey record_of(std::string_view device_id, const std::vector<VaultObject>& entries) {
  PendingRekey out = RekeyOf::revocation(device_id).record();
  for (const VaultObject& o : entries) out.entries.emplace(o.id, listing_digest(o.blob_id, o.enc_meta));
  return out;
}

// The record of a revocation of `device_id` about to be published: the
// entries that may still be authenticated against the device's key. Those
// listed now, unless the log revoked the device before: then only those an
// unfinished re-keying of that revocation recorded, or without one those
// the server last changed no later than it, since the device may have
// signed what came after.
PendingRekey revocation_record(const Client& c, const ovra_identity::IdentityState& identity,
                               std::string_view device_id, const std::vector<VaultObject>& entries) {
  const auto earlier = identity.revoked.find(std::string(device_id));
  if (earlier == identity.revoked.end()) return record_of(device_id, entries);
  if (const PendingRekey* pending = rekey_record(c.state(), RekeyOf::revocation(device_id))) {
    PendingRekey kept = *pending;
    kept.attempts = Attempts{};
    return kept;
  }
  std::vector<VaultObject> before;
  for (const VaultObject& o : entries)
    if (o.updated_at <= earlier->second.time) before.push_back(o);
  return record_of(device_id, before);
}

// The repeat of a revocation whose entry the log already holds: the
// entries its record kept and that are still listed as then are trusted,
// and its security entry is written if missing.
Result<LogRevocation> resume_revocation(Client& c, std::string_view device_id,
                                        const std::vector<VaultObject>& entries) {
  LogRevocation out{unchanged_entries(*rekey_record(c.state(), RekeyOf::revocation(device_id)), entries)};
  note_revocation(c, device_id);
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Whether the unfinished revocation recorded in the state is the one a
// repeat of `request` asks for: of the device, made within the time a
// repeat is recognised, and the device still showing what its revocation
// gave it (owed.h).
bool revocation_answers(const Client& c, std::string_view device_id, std::string_view request,
                        const ovra_identity::IdentityState& identity) {
  const PendingRekey* pending = rekey_record(c.state(), RekeyOf::revocation(device_id));
  return pending && answers_repeat(pending->attempts, request, device_mark(identity, device_id));
}

}  // namespace

Result<std::pair<ovra_identity::IdentityLog, ovra_identity::IdentityState>> own_log_of_key(
    Client& c, const ovra_crypto::SigningKey& aik) {
  auto own = own_verified_log(c);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!(aik.verifying_key() == own->second.aik))
    return std::unexpected(ClientError::contact_changed("account key does not match identity"));
  return std::move(*own);
}

Result<void> publish_own(Client& c, const ovra_identity::IdentityLog& log, const ovra_crypto::SigningKey& aik,
                         ovra_identity::LogEvent event) {
  auto entry = log.make_entry(aik, std::move(event), now());
  if (!entry) return std::unexpected(ClientError(entry.error()));
  if (auto a = c.api().append_log({ovra_identity::b64::enc(entry->encode())}); !a)
    return std::unexpected(std::move(a.error()));
  if (auto pinned = own_identity(c); !pinned) return std::unexpected(std::move(pinned.error()));
  return {};
}

Result<LogRevocation> revoke_in_log(Client& c, std::string_view device_id, std::string_view reason) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  if (device_id == c.state().device_id)
    return std::unexpected(ClientError::invalid_input(std::string(kCannotRevokeSelf)));
  auto aik_key = aik(c);
  if (!aik_key) return std::unexpected(std::move(aik_key.error()));
  auto own = own_log_of_key(c, *aik_key);
  if (!own) return std::unexpected(std::move(own.error()));
  const auto& [log, identity] = *own;
  auto cert = identity.devices.find(std::string(device_id));
  if (cert == identity.devices.end()) return std::unexpected(ClientError::not_found(std::string(device_id)));
  auto entries = c.api().get<std::vector<VaultObject>>("/vault");
  if (!entries) return std::unexpected(std::move(entries.error()));
  const std::string request = revocation_request(device_id, reason);
  if (revocation_answers(c, device_id, request, identity)) return resume_revocation(c, device_id, *entries);
  auto revocation = ovra_identity::Revocation::issue(*aik_key, cert->second, client::revocation_reason(reason),
                                                     revocation_time(*entries));
  if (!revocation) return std::unexpected(ClientError(revocation.error()));
  // Recorded before anything is published, so that whatever stops the
  // re-keying leaves what it still has to do, and marked with what the
  // revocation makes of the device, so that the repeat of a revocation
  // whose answer was lost finds it in the log.
  PendingRekey record = revocation_record(c, identity, device_id, *entries);
  stamp(record.attempts, request, device_mark(device_id, &cert->second, &*revocation));
  LogRevocation out{unchanged_entries(record, *entries)};
  keep_rekey_record(c.state(), std::move(record));
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  if (auto p = publish_own(c, log, *aik_key, ovra_identity::LogEvent::device_revoked(std::move(*revocation))); !p)
    return std::unexpected(std::move(p.error()));
  note_revocation(c, device_id);
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::set<std::string> unchanged_entries(const PendingRekey& pending, std::span<const VaultObject> listed) {
  std::set<std::string> out;
  for (const VaultObject& o : listed) {
    auto it = pending.entries.find(o.id);
    if (it != pending.entries.end() && it->second == listing_digest(o.blob_id, o.enc_meta)) out.insert(o.id);
  }
  return out;
}

std::string approval_request(std::string_view enrollment_id, bool manager) {
  const std::string values[] = {std::string(enrollment_id), manager ? "manager" : "member"};
  return request_key(kApprovalWork, values);
}

std::string revocation_request(std::string_view device_id, std::string_view reason) {
  const std::string values[] = {std::string(device_id), std::string(reason)};
  return request_key(kRevocationWork, values);
}

PendingRekey RekeyOf::record() const {
  PendingRekey out;
  out.kind = kind;
  out.device_id = id;
  return out;
}

PendingRekey approval_rekey(std::string_view enrollment_id, std::string_view new_device, std::string request,
                            std::string mark) {
  PendingRekey out = RekeyOf::approval(enrollment_id).record();
  out.new_device = std::string(new_device);
  stamp(out.attempts, std::move(request), std::move(mark));
  return out;
}

PendingRekey* rekey_record(State& s, const RekeyOf& which) noexcept {
  const auto it = std::ranges::find_if(s.pending_rekeys, [&](const PendingRekey& p) { return RekeyOf::of(p) == which; });
  return it == s.pending_rekeys.end() ? nullptr : &*it;
}

const PendingRekey* rekey_record(const State& s, const RekeyOf& which) noexcept {
  return rekey_record(const_cast<State&>(s), which);
}

void keep_rekey_record(State& s, PendingRekey record) {
  if (PendingRekey* kept = rekey_record(s, RekeyOf::of(record))) {
    *kept = std::move(record);
    return;
  }
  s.pending_rekeys.push_back(std::move(record));
}

bool end_rekey_record(State& s, const RekeyOf& which) {
  return std::erase_if(s.pending_rekeys, [&](const PendingRekey& p) { return RekeyOf::of(p) == which; }) != 0;
}

bool follow_revocation(State& s, std::string_view device_id) {
  const RekeyOf which = RekeyOf::revocation(device_id);
  if (rekey_record(s, which)) return false;
  s.pending_rekeys.push_back(which.record());
  return true;
}

std::vector<RekeyOf> rekey_order(const State& s) {
  std::vector<RekeyOf> out;
  for (const PendingRekey& p : s.pending_rekeys)
    if (!p.is_approval()) out.push_back(RekeyOf::of(p));
  for (const PendingRekey& p : s.pending_rekeys)
    if (p.is_approval()) out.push_back(RekeyOf::of(p));
  return out;
}

bool is_approval(const PendingRekey& pending) noexcept { return pending.is_approval(); }

bool is_approval_of(const PendingRekey& pending, std::string_view enrollment_id) noexcept {
  return pending.is_approval() && pending.device_id == enrollment_id;
}

namespace {

// An approval's re-keying is owed once the server holds the approval. A
// request still waiting is a try like a failed one: the next automatic one
// waits longer, so that the server is not asked at every cloud command.
Result<std::optional<LogRevocation>> pending_approval(Client& c, const RekeyOf& which) {
  auto outcome = approval_outcome(c, which.id);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome == ApprovalOutcome::Approved) return std::optional<LogRevocation>(LogRevocation{});
  PendingRekey* waiting = rekey_record(c.state(), which);
  if (*outcome == ApprovalOutcome::Waiting && waiting) {
    static_cast<void>(note_failure(waiting->attempts, ClientError::invalid_input("enrollment not approved yet"), now()));
    if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  }
  return std::optional<LogRevocation>();
}

}  // namespace

Result<std::optional<LogRevocation>> pending_revocation(Client& c, const RekeyOf& which) {
  if (!rekey_record(c.state(), which)) return std::optional<LogRevocation>();
  if (which.kind == PendingRekey::kApproval) return pending_approval(c, which);
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto identity = own_identity(c);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!identity->is_revoked(which.id)) {
    if (auto f = drop_rekey_record(c, which); !f) return std::unexpected(std::move(f.error()));
    return std::optional<LogRevocation>();
  }
  auto entries = c.api().get<std::vector<VaultObject>>("/vault");
  if (!entries) return std::unexpected(std::move(entries.error()));
  const PendingRekey* pending = rekey_record(c.state(), which);
  if (!pending) return std::optional<LogRevocation>();
  LogRevocation out{unchanged_entries(*pending, *entries)};
  note_revocation(c, which.id);
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return std::optional<LogRevocation>(std::move(out));
}

Result<void> finish_rekey_record(Client& c, const RekeyOf& which, std::uint64_t rekeyed) {
  PendingRekey* pending = rekey_record(c.state(), which);
  if (!pending) return {};
  Attempts& done = pending->attempts;
  if (pending->is_approval()) {
    c.state().manager_nonces.erase(pending->device_id);
    remember_finished(c.state(), kApprovalWork, std::move(done.request), pending->new_device, std::move(done.mark));
  } else {
    remember_finished(c.state(), kRevocationWork, std::move(done.request), std::to_string(rekeyed),
                      std::move(done.mark));
  }
  end_rekey_record(c.state(), which);
  return c.save();
}

Result<void> drop_rekey_record(Client& c, const RekeyOf& which) {
  if (!end_rekey_record(c.state(), which)) return {};
  return c.save();
}

}  // namespace ovra_client
