// Identity logs and contacts: every log the client takes from the server is
// judged against the pin it keeps for that account.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/client/records.h"
#include "ovra/identity/log.h"
#include "ovra/identity/trust.h"

namespace ovra_client {

class FetchedLogs;

// An account's identity log as the server holds it, decoded (not judged).
[[nodiscard]] Result<ovra_identity::IdentityLog> fetch_log(Client& c, std::string_view account_id);
// The trust outcome of a log against a pin; a log of another account than
// asked for is a Warning without state or pin.
ovra_identity::trust::RefreshOutcome evaluate_for(const ovra_identity::IdentityLog& log,
                                                  const std::optional<Pin>& pin, std::string_view account_id);
// The own log, checked against the own pin, which it then replaces (saved).
// A log that fails the check records a security event and is
// ContactChanged "own account".
[[nodiscard]] Result<std::pair<ovra_identity::IdentityLog, ovra_identity::IdentityState>> own_verified_log(Client& c);
[[nodiscard]] Result<ovra_identity::IdentityState> own_identity(Client& c);
// own_identity without saving: the new pin (or the security event of a log
// that fails) stays in memory for the caller's next save. With `logs`, the
// own log is taken through it (fetched once for a whole run).
[[nodiscard]] Result<ovra_identity::IdentityState> own_identity_in_memory(Client& c, FetchedLogs* logs = nullptr);
// Logs are judged through the client's VerifiedLogs, so a log seen again
// unchanged is not verified again from its start.
//
// A contact's log judged against its pin; the contact and the security
// events updated and saved. A contact that awaits re-verification is not
// judged again: its state comes back without an identity.
[[nodiscard]] Result<std::pair<TrustState, std::optional<ovra_identity::IdentityState>>> refresh_contact(
    Client& c, std::string_view account_id);
// refresh_contact without saving: the caller saves (the inbox sync saves
// once for all its items). With `logs`, the contact's log is taken through
// it (fetched once for a whole run); the judging is the same.
[[nodiscard]] Result<std::pair<TrustState, std::optional<ovra_identity::IdentityState>>> refresh_contact_in_memory(
    Client& c, std::string_view account_id, FetchedLogs* logs = nullptr);
// The current identity of the own account or of a contact in good standing;
// ContactChanged for one that awaits re-verification.
[[nodiscard]] Result<ovra_identity::IdentityState> identity_for(Client& c, std::string_view account_id);
// Looks a user name up, pins its log on first use and stores the contact.
[[nodiscard]] Result<Contact> add_contact(Client& c, std::string_view username);
// Takes the server's current log of a contact as its new pin.
[[nodiscard]] Result<void> accept_identity(Client& c, std::string_view account_id);

}  // namespace ovra_client
