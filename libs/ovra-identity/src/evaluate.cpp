// The trust evaluation of a refreshed identity log against a pin.
#include "ovra/crypto/ct.h"
#include "ovra/identity/safety.h"
#include "ovra/identity/trust.h"

namespace ovra_identity::trust {

using ovra_crypto::Digest;

namespace {

RefreshOutcome rejecting() { return RefreshOutcome{{}, std::nullopt, std::nullopt, TrustState::Warning}; }

RefreshOutcome verdict_only(TrustState t) { return RefreshOutcome{{}, std::nullopt, std::nullopt, t}; }

}  // namespace

Pin pin_for(const IdentityState& state, bool verified) {
  return Pin{ovra_crypto::hash::to_hex(state.aik.fingerprint()), state.len, ovra_crypto::hash::to_hex(state.head),
             verified};
}

RefreshOutcome evaluate_refresh(const IdentityLog& log, const std::optional<Pin>& pin) {
  if (!pin) {
    auto st = log.verify();
    if (!st) return rejecting();
    RefreshOutcome out;
    out.pin = pin_for(*st, false);
    out.state = std::move(*st);
    out.trust = TrustState::Unverified;
    return out;
  }

  // A pin whose texts do not decode cannot be compared with anything, and a
  // pin of length 0 would accept any log under any key: no genuine pin has
  // either, so both are refused before anything is replayed.
  const std::optional<Digest> head = digest_from_hex(pin->head);
  const std::optional<Digest> pinned_fp = digest_from_hex(pin->aik_fp);
  if (!head || !pinned_fp || pin->log_len == 0) return rejecting();

  auto st = log.verify_extends(pin->log_len, *head);
  if (st) {
    RefreshOutcome out;
    bool rotated = false;
    for (std::size_t i = static_cast<std::size_t>(pin->log_len); i < log.entries.size(); ++i) {
      const LogEvent& ev = log.entries[i].event;
      if (const auto* added = std::get_if<LogEvent::DeviceAdded>(&ev.v)) {
        out.events.push_back(TrustEvent{TrustEvent::DeviceAdded{added->cert.device_id, added->cert.device_name}});
      } else if (const auto* gone = std::get_if<LogEvent::DeviceRevoked>(&ev.v)) {
        out.events.push_back(TrustEvent{TrustEvent::DeviceRevoked{gone->revocation.device_id}});
      } else if (std::holds_alternative<LogEvent::AikRotated>(ev.v)) {
        out.events.push_back(TrustEvent{TrustEvent::IdentityRotated{}});
        rotated = true;
      }
    }
    const bool verified = pin->verified && !rotated;
    out.trust = verified ? TrustState::Verified : TrustState::Unverified;
    out.pin = pin_for(*st, verified);
    out.state = std::move(*st);
    return out;
  }
  if (st.error().kind != IdentityError::Kind::Rollback) return rejecting();

  // The log no longer extends the pinned history. A consistent log under
  // another key is a changed credential the user may choose to accept; under
  // the same key it is a fork, which nothing can explain.
  auto whole = log.verify();
  if (!whole) return rejecting();
  const Digest fp = whole->aik.fingerprint();
  const bool same_key = ovra_crypto::ct::equal(fp, *pinned_fp);
  return verdict_only(same_key ? TrustState::Warning : TrustState::CredentialChanged);
}

}  // namespace ovra_identity::trust
