// The small endpoints Api offers by name: the sign-in challenge, the
// identity log, device bundles and push registration.
#include <string>
#include <utility>
#include <vector>


#include "ovra/client/api.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

// A server or transport error passes through unchanged. An answer that arrived but does not read
// as a ChallengeAnswer becomes the Network error "bad challenge", without the reader's own detail,
// and failure_of counts that as MaybeDone because the request did go out.
Result<std::string> Api::challenge(std::string_view device_id) {
  auto answer = post("/auth/challenge", to_body(ChallengeRequest{std::string(device_id)}),
                     api::answer_limit<ChallengeAnswer>());
  if (!answer) return std::unexpected(std::move(answer.error()));
  ChallengeAnswer read;
  if (!ovra_json::read_value(*answer, read)) return std::unexpected(ClientError::network("bad challenge"));
  return std::move(read.nonce);
}

namespace api {

// Keeps the order and number of the answer's entries. One entry that b64 cannot decode fails the
// whole call, so a caller never gets a log with a gap in it.
Result<std::vector<std::vector<std::uint8_t>>> log_entries(const LogAnswer& answer) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(answer.entries.size());
  for (const LogText& e : answer.entries) {
    if (!e.value) return std::unexpected(ClientError::network("bad entry"));
    auto bytes = ovra_identity::b64::dec(*e.value);
    if (!bytes) return std::unexpected(ClientError::network("bad entry"));
    out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace api

// "bad log" means the answer as a whole had the wrong shape, while "bad entry" from log_entries
// means a single entry did.
Result<std::vector<std::vector<std::uint8_t>>> Api::identity_log(std::string_view account_id) {
  auto answer = get("/accounts/" + api::escape(account_id) + "/identity-log", api::answer_limit<LogAnswer>());
  if (!answer) return std::unexpected(std::move(answer.error()));
  LogAnswer read;
  if (!ovra_json::read_value(*answer, read)) return std::unexpected(ClientError::network("bad log"));
  return api::log_entries(read);
}

// The entries go into the request as the text the caller gave; no base64 step happens here,
// although identity_log hands back decoded bytes.
Result<ovra_json::Value> Api::append_log(const std::vector<std::string>& entries) {
  return post("/identity-log", to_body(LogAppendRequest{entries}));
}

// For account "abc" and suite 2 the path is "/accounts/abc/bundle?suite=2", to which url() adds
// the base and "/api/v1" in front.
Result<std::vector<DeviceBundle>> Api::bundle(std::string_view account_id, std::uint16_t suite) {
  return get<std::vector<DeviceBundle>>("/accounts/" + api::escape(account_id) +
                                        "/bundle?suite=" + std::to_string(suite));
}

// An absent voip_token stays nullopt, while one given as an empty string is still set, so the two
// remain distinct in the request record.
Result<ovra_json::Value> Api::register_push(std::string_view provider, std::string_view token,
                                            std::optional<std::string_view> voip_token, bool sandbox) {
  PushRegisterRequest request{std::string(provider), std::string(token), std::nullopt, sandbox};
  if (voip_token) request.voip_token = std::string(*voip_token);
  return post("/push/register", to_body(request));
}

Result<ovra_json::Value> Api::unregister_push() { return delete_("/push/register"); }

}  // namespace ovra_client
