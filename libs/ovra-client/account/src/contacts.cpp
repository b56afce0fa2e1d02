// Identity logs and contacts: every log the client takes from the server is
// judged against the pin it keeps for that account.

#include "ovra/client/contacts.h"

#include "ovra/client/account.h"
#include "ovra/client/fetched_logs.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/client/text.h"
#include "ovra/client/uuid.h"

namespace ovra_client {

using ovra_identity::IdentityLog;
using ovra_identity::IdentityState;
using ovra_identity::trust::RefreshOutcome;

namespace {

// Stands in the contact_changed errors for the own log, where identity_for puts a contact's
// account id.
constexpr std::string_view kOwnAccount = "own account";

// Unverified is not in this set: a contact that was never compared by hand can still be used,
// while these two states block it until accept_identity judges it afresh.
bool needs_reverification(TrustState s) noexcept {
  return s == TrustState::CredentialChanged || s == TrustState::Warning;
}

// Only the trust is set, so the outcome carries no identity state and callers have nothing of the
// refused log to use.
RefreshOutcome rejected() {
  RefreshOutcome out;
  out.trust = TrustState::Warning;
  return out;
}

std::string with_name(std::string_view before, std::string_view name, std::string_view after) {
  std::string s(before);
  s.append(name).append(after);
  return s;
}

// A verdict on a log of another account than asked for is a rejection.
RefreshOutcome for_account(RefreshOutcome out, std::string_view account_id) {
  // An outcome without a state names no account and passes through unchanged. If "a1" was asked
  // for and the log's state says "b2", the whole outcome is replaced, its pin and events included.
  if (out.state && out.state->account_id != account_id) return rejected();
  return out;
}

}  // namespace

// Only fetches and decodes. Nothing here checks the log against a pin, so each caller has to judge
// the result before using it.
Result<IdentityLog> fetch_log(Client& c, std::string_view account_id) {
  auto entries = c.api().identity_log(account_id);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto log = IdentityLog::decode_entries(*entries);
  if (!log) return std::unexpected(ClientError(log.error()));
  return std::move(*log);
}

// Judges without going through the client's verified_logs. The callers in this file pass no pin,
// so the log is judged with no earlier history to hold it to.
RefreshOutcome evaluate_for(const IdentityLog& log, const std::optional<Pin>& pin, std::string_view account_id) {
  return for_account(ovra_identity::trust::evaluate_refresh(log, pin), account_id);
}

namespace {

// An account's log, through the run's fetched logs when there are any;
// otherwise fetched for this one use.
Result<std::shared_ptr<const HashedLog>> log_of(Client& c, std::string_view account_id, FetchedLogs* logs) {
  if (logs) return logs->get(c, account_id);
  auto log = fetch_log(c, account_id);
  if (!log) return std::unexpected(std::move(log.error()));
  // Wrapped in a shared pointer so that a log fetched for one use has the same type as one handed
  // out by the run's fetched logs.
  return std::make_shared<const HashedLog>(HashedLog::of(std::move(*log)));
}

// Judges the own log against the own pin and, when it passes, pins it.
Result<IdentityState> judge_own_log(Client& c, const HashedLog& log, bool save) {
  RefreshOutcome out = c.verified_logs().judge(log, c.state().own_pin);
  // The trust value alone is not enough: the state and the pin are both dereferenced below, so
  // both must be present.
  const bool accepted = out.state && out.pin &&
                        (out.trust == TrustState::Verified || out.trust == TrustState::Unverified);
  if (!accepted) {
    // The own pin stays as it was, so the next log is still judged against the last accepted
    // history.
    c.state().security_event(security_kind::kOwnIdentityWarning,
                          "Your identity log could not be verified against the pinned history");
    if (save) {
      if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
    }
    return std::unexpected(ClientError::contact_changed(std::string(kOwnAccount)));
  }
  // Checked before the pin is replaced, so a log that passes but belongs to another account never
  // becomes the own pin.
  if (out.state->account_id != c.state().account_id)
    return std::unexpected(ClientError::contact_changed(std::string(kOwnAccount)));
  Pin pin = std::move(*out.pin);
  // The own pin is marked verified even when the verdict was only Unverified, as on a first log
  // with no pin to compare.
  pin.verified = true;
  // Enrollment's check_account_key runs after this step, which is why it resets the pin when the
  // account key turns out to be the wrong one.
  c.state().own_pin = std::move(pin);
  if (save) {
    if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  }
  return std::move(*out.state);
}

}  // namespace

// Returns the log along with the state because publishing needs both: publish_own builds the next
// entry from this log, then calls own_identity so that the pin moves on to the extended log.
Result<std::pair<IdentityLog, IdentityState>> own_verified_log(Client& c) {
  auto log = fetch_log(c, c.state().account_id);
  if (!log) return std::unexpected(std::move(log.error()));
  HashedLog hashed = HashedLog::of(std::move(*log));
  auto state = judge_own_log(c, hashed, true);
  if (!state) return std::unexpected(std::move(state.error()));
  // The log can be moved out only now, since judge_own_log reads it by reference.
  return std::pair<IdentityLog, IdentityState>(std::move(hashed.log), std::move(*state));
}

Result<IdentityState> own_identity(Client& c) {
  auto r = own_verified_log(c);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->second);
}

// The new pin or the warning event changes only the state in memory, and the caller has to save
// it.
Result<IdentityState> own_identity_in_memory(Client& c, FetchedLogs* logs) {
  auto log = log_of(c, c.state().account_id, logs);
  if (!log) return std::unexpected(std::move(log.error()));
  return judge_own_log(c, **log, false);
}

Result<std::pair<TrustState, std::optional<IdentityState>>> refresh_contact(Client& c, std::string_view account_id) {
  // A contact that awaits re-verification is not judged, and nothing is
  // saved for it.
  const auto it = c.state().contacts.find(std::string(account_id));
  // Read before the refresh, because the refresh may itself set one of these states. A contact
  // that turns to Warning just now was not waiting, so its new state and event are still saved.
  const bool waiting = it != c.state().contacts.end() && needs_reverification(it->second.state);
  auto r = refresh_contact_in_memory(c, account_id);
  if (r && !waiting) {
    if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  }
  return r;
}

Result<std::pair<TrustState, std::optional<IdentityState>>> refresh_contact_in_memory(Client& c,
                                                                                     std::string_view account_id,
                                                                                     FetchedLogs* logs) {
  using Out = std::pair<TrustState, std::optional<IdentityState>>;
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto log = log_of(c, account_id, logs);
  if (!log) return std::unexpected(std::move(log.error()));
  // Looked up after the session and log calls, so that no iterator is held across them. An unknown
  // account is therefore reported only once its log was fetched.
  auto it = c.state().contacts.find(std::string(account_id));
  if (it == c.state().contacts.end()) return std::unexpected(ClientError::not_found(std::string(account_id)));
  // The missing identity makes identity_for refuse the contact. Returning here also means one
  // change raises one security event, not one at every refresh.
  if (needs_reverification(it->second.state)) return Out(it->second.state, std::nullopt);

  RefreshOutcome out = for_account(c.verified_logs().judge(**log, it->second.pin), account_id);
  // Changes are gathered in a copy and put in place in one step at the end.
  Contact updated = it->second.clone();
  for (const auto& e : out.events) updated.events.emplace_back(now(), e);
  // Without a new pin the old one stays, so a refused log does not erase the history that later
  // logs are held to.
  if (out.pin) updated.pin = *out.pin;
  updated.state = out.trust;

  // Refers into the copy, so it must not be used after the copy is moved into the map.
  const std::string& name = updated.username;
  switch (out.trust) {
    case TrustState::CredentialChanged:
      c.state().security_event(security_kind::kCredentialChanged,
                            with_name("", name, "'s security credentials changed. Verify before sending."));
      break;
    case TrustState::Warning:
      c.state().security_event(security_kind::kIdentityWarning, with_name("", name, "'s identity history is inconsistent."));
      break;
    case TrustState::Verified:
    case TrustState::Unverified:
      // Writes one entry for each revoked device. Under the other two verdicts revocations appear
      // only among the contact's own events.
      for (const auto& e : out.events)
        if (std::holds_alternative<ovra_identity::trust::TrustEvent::DeviceRevoked>(e.v))
          c.state().security_event(security_kind::kDeviceRevoked, with_name("", name, " revoked a device."));
      break;
  }
  it->second = std::move(updated);
  return Out(out.trust, std::move(out.state));
}

Result<IdentityState> identity_for(Client& c, std::string_view account_id) {
  // The own account is judged against the own pin; add_contact refuses to make it a contact.
  if (account_id == c.state().account_id) return own_identity(c);
  auto r = refresh_contact(c, account_id);
  if (!r) return std::unexpected(std::move(r.error()));
  // The trust is tested as well as the state, since a refresh can return a state together with a
  // bad verdict.
  if (needs_reverification(r->first) || !r->second)
    return std::unexpected(ClientError::contact_changed(std::string(account_id)));
  return std::move(*r->second);
}

Result<Contact> add_contact(Client& c, std::string_view typed) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  const std::string name = client::normalise_username(typed);
  // The name goes into the path escaped, so no name can reach another path.
  auto answer = c.api().get("/directory/" + api::escape(name), api::answer_limit<DirectoryAnswer>());
  if (!answer) {
    if (answer.error().kind() == ClientError::Kind::Server && answer.error().status() == 404)
      return std::unexpected(ClientError::not_found(name));
    return std::unexpected(std::move(answer.error()));
  }
  DirectoryAnswer found;
  // An answer that cannot be read is reported like an unknown name.
  if (!ovra_json::read_value(*answer, found)) return std::unexpected(ClientError::not_found(name));

  // Account ids are kept in their canonical lower-case form whatever form
  // the server wrote them in, so that the same account is always found
  // under one key and its log check compares like with like.
  auto bytes = client::parse_uuid(found.account_id);
  if (!bytes) return std::unexpected(ClientError::invalid_input("account id"));
  const std::string account_id = client::uuid_text(*bytes);
  std::string own_id = c.state().account_id;
  // If the own id does not parse as a UUID, its text is compared as it stands.
  if (auto own = client::parse_uuid(c.state().account_id)) own_id = client::uuid_text(*own);
  if (account_id == own_id) return std::unexpected(ClientError::invalid_input("cannot add yourself"));

  // Adding a known contact again leaves its pin and trust alone, so it cannot clear a warning.
  // Only a placeholder name is replaced.
  if (auto it = c.state().contacts.find(account_id); it != c.state().contacts.end()) {
    if (client::is_placeholder_username(it->second.username) && it->second.username != name) {
      it->second.username = name;
      if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
    }
    return it->second.clone();
  }

  auto log = fetch_log(c, account_id);
  if (!log) return std::unexpected(std::move(log.error()));
  // There is no pin yet, so this first log sets the one that later refreshes are judged against.
  RefreshOutcome out = evaluate_for(*log, std::nullopt, account_id);
  Contact contact;
  contact.account_id = account_id;
  contact.username = name;
  contact.display_name.reset();
  contact.pin = out.pin;
  contact.state = out.trust;
  contact.added_at = now();
  c.state().contacts.insert_or_assign(account_id, contact.clone());
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return contact;
}

Result<void> accept_identity(Client& c, std::string_view account_id) {
  // Accepting needs the server's current log; sign in first so that a
  // client just unlocked does not fail for want of a session.
  if (auto s = ensure_session(c); !s) return s;
  auto log = fetch_log(c, account_id);
  if (!log) return std::unexpected(std::move(log.error()));
  // Judged without the old pin, because against it the changed log would fail again.
  RefreshOutcome out = evaluate_for(*log, std::nullopt, account_id);
  auto it = c.state().contacts.find(std::string(account_id));
  if (it == c.state().contacts.end()) return std::unexpected(ClientError::not_found(std::string(account_id)));
  // Unlike a refresh, this overwrites the pin even when the outcome has none.
  it->second.pin = out.pin;
  it->second.state = out.trust;
  it->second.events.emplace_back(now(), ovra_identity::trust::TrustEvent{ovra_identity::trust::TrustEvent::IdentityRotated{}});
  return c.save();
}

}  // namespace ovra_client
