/*
 * Registers and unregisters push delivery with the server. Both calls sign in first when no token
 * is held, then make one request, and hand the error of whichever step failed back to the caller.
 */
#include "ovra/client/push.h"

#include "ovra/client/session.h"
#include "ovra/wire/answers.h"

namespace ovra_client {

Result<bool> register_push(Client& c, std::string_view provider, std::string_view token,
                           std::optional<std::string_view> voip_token, bool sandbox) {
  // Matched exactly and before any sign-in, so "APNS" fails without a request being made.
  if (provider != "apns" && provider != "fcm")
    return std::unexpected(ClientError::invalid_input("provider must be apns or fcm"));
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto answer = c.api().register_push(provider, token, voip_token, sandbox);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An answer that is not an object, or repeats a member, reports false.
  auto read = ovra_json::read_as<answers::PushRegistered>(*answer);
  // A missing push_enabled also reads as false, not as an error.
  return read && read->push_enabled.value.value_or(false);
}

Result<void> unregister_push(Client& c) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto answer = c.api().unregister_push();
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace ovra_client
