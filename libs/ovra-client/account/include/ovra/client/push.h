// Push registration: where the server delivers wake-up notifications for
// this device. Nothing is kept locally.
#pragma once

#include <optional>
#include <string_view>

#include "ovra/client/client.h"
#include "ovra/client/error.h"

namespace ovra_client {

// The provider must be "apns" or "fcm" exactly (InvalidInput "provider must
// be apns or fcm", before anything is sent); then sign-in and POST
// "/push/register". The server's "push_enabled" when it is a boolean, else
// false.
[[nodiscard]] Result<bool> register_push(Client& c, std::string_view provider, std::string_view token,
                                         std::optional<std::string_view> voip_token, bool sandbox);
// Sign-in, then DELETE "/push/register"; the answer is dropped.
[[nodiscard]] Result<void> unregister_push(Client& c);

}  // namespace ovra_client
