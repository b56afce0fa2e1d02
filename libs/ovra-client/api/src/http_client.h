// The HTTP client under Api (private to the api module): one libcurl
// transfer handle whose connection cache lives as long as the client, the
// transport rules every request must pass, and the request and answer as
// Api hands them over.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ovra/client/api.h"
#include "ovra/crypto/secret.h"

namespace ovra_client::api::detail {

struct Response {
  std::uint16_t status = 0;
  ovra_crypto::SecretBytes body;  // an answer may carry a token or other secrets
  bool body_overflow = false;     // a non-2xx body beyond its limit was cut
};

// One request as Api describes it to an HTTP client.
struct Outgoing {
  std::string_view method;              // "GET", "POST", "PUT", "DELETE"
  std::string address;                  // absolute
  bool has_body = false;
  std::span<const std::uint8_t> body;
  std::string_view content_type;        // "" for none
  bool authorized = false;              // sends the token when one is held
  std::uint64_t range_from = 0;         // 0: no range header
  const DownloadSink* sink = nullptr;   // streams a 2xx body
  bool discard_body = false;            // the body is not wanted at all
  AnswerLimit limit = kDefaultAnswer;   // what a 2xx body read whole may hold
};

// One HTTP client: a transfer handle whose connection cache lives as long as
// the client, and the rules it applies to every request.
class HttpClient {
 public:
  struct Config {
    bool loopback_http = false;  // plain http allowed to a loopback host
    std::chrono::milliseconds connect_timeout{};
    std::chrono::milliseconds request_timeout{};
    std::optional<std::string> roots;  // replaces the compiled-in list (tests)
  };

  // A client with these rules, every setting applied once now so that one
  // the library refuses fails here; Network with a fixed text when libcurl
  // is missing, too old, without TLS or without a transfer handle.
  static Result<std::unique_ptr<HttpClient>> create(Config config);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `out` (with the bearer token when out.authorized and `token` is
  // set) and reads the answer within out.limit; an address that breaks the
  // transport rules is refused before anything is sent. An answer of any
  // status is a value; Network (or ENOMEM) when none was received whole.
  Result<Response> perform(const Outgoing& out, const ovra_crypto::SecretBytes* token);

 private:
  explicit HttpClient(Config config);

  // The settings every request starts from.
  Result<void> configure();

  Config config_;
  CURL* easy_ = nullptr;
  std::mutex mutex_;
};

}  // namespace ovra_client::api::detail
