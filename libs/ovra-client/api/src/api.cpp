// Api itself: its two HTTP clients, the token and its renewal on a 401,
// the JSON exchange and the byte transfers. The transport is in
// http_client.cpp, TLS in tls.cpp, address rules in address.cpp and the
// small named endpoints in endpoints.cpp.
#include "ovra/client/api.h"

#include <algorithm>
#include <string>
#include <utility>


#include "http_client.h"
#include "ovra/crypto/secret.h"

namespace ovra_client {

namespace api {

namespace {

static_assert(kSmallAnswer.max_bytes <= Api::kMaxAnswerBytes && kErrorAnswer.max_bytes <= Api::kMaxAnswerBytes &&
              kDefaultAnswer.max_bytes <= Api::kMaxAnswerBytes && kLogAnswer.max_bytes <= Api::kMaxAnswerBytes &&
              kVaultListAnswer.max_bytes <= Api::kMaxAnswerBytes && kInboxAnswerBytes <= Api::kMaxAnswerBytes);

}  // namespace

namespace detail {

ClientError decode_error(const ovra_json::Error& e) {
  using K = ovra_json::Error::Kind;
  std::string text = "error decoding response body: ";
  switch (e.kind) {
    // These texts quote the value that was read: a piece of the answer.
    case K::InvalidType: text += "invalid type"; break;
    case K::InvalidValue: text += "invalid value"; break;
    case K::UnknownVariant: text += "unknown variant"; break;
    // More than the answer's kind can hold, told apart by its fixed text.
    case K::ElementLimit: return ClientError::too_large();
    // The others name only what the record declares, counts and positions.
    default: text += e.message; break;
  }
  if (e.line != 0) text += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  return ClientError::network(std::move(text));
}

}  // namespace detail

bool too_large(const ClientError& e) {
  return e.is_too_large();
}

}  // namespace api

namespace {

// The message of an error answer: the body's "error" text when the body
// reads as an ErrorAnswer that carries one, else "unknown". It is the
// server's own text, kept as the error's message beside the status.
std::string error_message(const api::detail::Response& r) {
  if (r.body_overflow) return "unknown";
  auto answer = Api::decode<ErrorAnswer>(r.body.bytes());
  if (!answer || !answer->error) return "unknown";
  return std::move(*answer->error);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A request to a path of the server's interface on `http`, with the token.
// A path begins with "/" (or "?" for a query on the base), so that it
// stays under the base address and "/api/v1".
Result<api::detail::Outgoing> path_request(const Api& self, std::string_view method, std::string_view path) {
  if (path.empty() || (path.front() != '/' && path.front() != '?')) {
    return std::unexpected(ClientError::invalid_input("request path"));
  }
  api::detail::Outgoing out;
  out.method = method;
  out.address = self.url(path);
  out.authorized = true;
  return out;
}

// Runs a callable with a flag set, clearing it however the call ends.
class FlagGuard {
 public:
  explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagGuard() { flag_ = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  bool& flag_;
};

}  // namespace

Api::Api() = default;
Api::Api(Api&&) noexcept = default;
Api& Api::operator=(Api&&) noexcept = default;
Api::~Api() = default;

Result<Api> Api::create(std::string_view base, api::Options options) {
  Api a;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  a.base_ = std::string(base);
  a.options_ = options;
  // Plain http only for a development server on this computer, judged on
  // the parsed base address.
  const bool loopback = api::is_loopback_http(a.base_);
  api::detail::HttpClient::Config config;
  config.loopback_http = loopback;
  config.connect_timeout = options.connect_timeout;
  config.request_timeout = options.request_timeout;
  config.roots = options.test_roots_pem;
  auto http = api::detail::HttpClient::create(config);
  if (!http) return std::unexpected(std::move(http.error()));
  auto storage = api::detail::HttpClient::create(std::move(config));
  if (!storage) return std::unexpected(std::move(storage.error()));
  a.http_ = std::move(*http);
  a.storage_ = std::move(*storage);
  return a;
}

Result<Api> Api::another() const {
  auto a = create(base_, options_);
  if (!a) return std::unexpected(std::move(a.error()));
  if (token_) a->token_.emplace(token_->bytes());
  return a;
}

void Api::set_token(std::optional<std::string_view> token) {
  token_.reset();  // the old buffer is wiped by its allocator
  if (token) {
    token_.emplace(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token->data()), token->size()));
  }
}

std::string Api::url(std::string_view path) const {
  std::string out;
  out.reserve(base_.size() + 7 + path.size());
  out.append(base_).append("/api/v1").append(path);
  return out;
}

Result<api::detail::Response> Api::send(const api::detail::Outgoing& out) {
  const bool with_token = out.authorized && token_.has_value();
  auto response = http_->perform(out, with_token ? &*token_ : nullptr);
  if (!response || response->status != 401 || !with_token) return response;
  // The server no longer accepts the token: drop it, so that the next
  // operation signs in again, and if a hook can do that now, retry once.
  token_.reset();
  if (!reauth_ || in_reauth_) return response;
  {
    FlagGuard guard(in_reauth_);
    if (auto again = reauth_->sign_in_again(*this); !again) return std::unexpected(std::move(again.error()));
  }
  const bool retry_with_token = token_.has_value();
  auto retried = http_->perform(out, retry_with_token ? &*token_ : nullptr);
  // A new token refused at once is dropped as well; no second renewal.
  if (retried && retried->status == 401 && retry_with_token) token_.reset();
  return retried;
}

Result<ovra_crypto::SecretBytes> Api::exchange(std::string_view method, std::string_view path,
                                               const RequestBody* body, api::AnswerLimit limit) {
  auto request = path_request(*this, method, path);
  if (!request) return std::unexpected(std::move(request.error()));
  if (body != nullptr && !body->writable()) {
    return std::unexpected(ClientError::invalid_input("request body is not valid UTF-8"));
  }
  api::detail::Outgoing& out = *request;
  out.has_body = body != nullptr;
  if (body != nullptr) out.body = body->bytes();
  out.content_type = body != nullptr ? "application/json" : "";
  out.limit = limit;
  out.limit.max_bytes = std::min(limit.max_bytes, answer_cap_);
  auto r = send(out);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!is_success(r->status)) return std::unexpected(ClientError::server(r->status, error_message(*r)));
  return std::move(r->body);
}

Result<ovra_json::Value> Api::put_bytes(std::string_view path, std::span<const std::uint8_t> bytes) {
  auto request = path_request(*this, "PUT", path);
  if (!request) return std::unexpected(std::move(request.error()));
  api::detail::Outgoing& out = *request;
  out.has_body = true;
  out.body = bytes;
  out.content_type = "application/octet-stream";
  auto r = send(out);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!is_success(r->status)) return std::unexpected(ClientError::server(r->status, error_message(*r)));
  return decode<ovra_json::Value>(r->body.bytes());
}

Result<void> Api::put_url(std::string_view address, std::span<const std::uint8_t> bytes) {
  api::detail::Outgoing out;
  out.method = "PUT";
  out.address = std::string(address);
  out.has_body = true;
  out.body = bytes;
  out.discard_body = true;
  auto r = storage_->perform(out, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!is_success(r->status)) return std::unexpected(ClientError::server(r->status, "upload_failed"));
  return {};
}

Result<void> Api::download_url(std::string_view address, const api::DownloadSink& sink) {
  api::detail::Outgoing out;
  out.method = "GET";
  out.address = std::string(address);
  out.sink = &sink;
  auto r = storage_->perform(out, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!is_success(r->status)) return std::unexpected(ClientError::server(r->status, "download_failed"));
  return {};
}

Result<void> Api::download(std::string_view path, std::uint64_t offset, const api::DownloadSink& sink) {
  auto request = path_request(*this, "GET", path);
  if (!request) return std::unexpected(std::move(request.error()));
  api::detail::Outgoing& out = *request;
  out.range_from = offset;
  out.sink = &sink;
  auto r = send(out);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!is_success(r->status)) return std::unexpected(ClientError::server(r->status, "download_failed"));
  return {};
}

}  // namespace ovra_client
