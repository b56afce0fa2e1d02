// Contact verification: safety numbers, verification links and local
// display names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ovra/client/client.h"
#include "ovra/client/error.h"

namespace ovra_client {

[[nodiscard]] Result<std::string> safety_number(const Client& c, std::string_view account_id);
// The own short fingerprint and verification link.
[[nodiscard]] Result<std::pair<std::string, std::string>> my_verification(const Client& c);
// True when the typed safety number or the verification link matches the
// contact's pin (the contact becomes Verified); false, with a security
// event, when it does not.
[[nodiscard]] Result<bool> verify_contact(Client& c, std::string_view account_id, std::string_view code);
// Sets the local display name (trimmed, at most 64 characters); an absent
// or blank name removes it.
[[nodiscard]] Result<void> rename_contact(Client& c, std::string_view account_id, std::optional<std::string_view> name);

}  // namespace ovra_client
