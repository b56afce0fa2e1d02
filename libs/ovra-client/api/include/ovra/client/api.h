// Api: the client's only road to the network.
//
// It holds the account server's base address and the session token and owns
// two HTTP clients: `http` for the account server's JSON interface, whose
// every path lies under "/api/v1", and `storage` for the presigned storage
// addresses the server hands out for blob transfers. Every request ends in
// one of three outcomes: the decoded answer; ClientError::Server with the
// status and the server's {"error": text} message ("unknown" when there is
// none); or ClientError::Network with the HTTP client's text.
//
// Transport rules, for both clients:
// - HTTP/1.1, or HTTP/2 when TLS negotiates it; connect timeout 15 s, whole
//   request (connecting to the last byte of the answer) 600 s.
// - TLS 1.2 or 1.3, server certificates checked against the public web root
//   list compiled into the program (api::tls_config); the operating system's
//   store is never consulted. No client certificate.
// - Redirects are not followed. No proxy is used for a loopback host.
// - https addresses only. Plain http is allowed only when the base address
//   itself is plain http to this computer (its host exactly "127.0.0.1",
//   "localhost" or "[::1]"), and then only to such a host: a development
//   server. Addresses are parsed, never matched by prefix, so
//   "http://localhost.example.net" or "http://127.0.0.1@example.net" is
//   refused.
// - Every text that goes into a path segment or a query value passes
//   through api::escape.
// - Every answer is received and read within the limit of its kind
//   (api::AnswerLimit): a hostile server cannot make the client hold more.
//
// Session expiry: when a request sent with the token is answered 401, the
// token is dropped; if a re-authentication hook is installed, it is run once
// and the request is sent once more. A hook failure is returned as it is.
//
// Nothing here writes a log; error texts never carry an address, a query,
// a token or a body that was sent.
//
// Api holds no lock of its own and is meant for one caller at a time (the
// request bridge runs client operations one after the other).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/crypto/secret.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/wire/answer_limits.h"
#include "ovra/wire/message_limits.h"
#include "ovra/wire/request_body.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

class Api;

namespace api {

// ----- addresses -------------------------------------------------------------

// An absolute address: scheme "://" host [":" port] [path and query].
struct Address {
  std::string scheme;                 // as written
  std::string host;                   // as written; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;  // absent when not written
  std::string target;                 // "" or the rest, beginning with "/" or "?"

  friend bool operator==(const Address&, const Address&) = default;
};

// Parses an absolute address strictly, or gives nothing. The scheme is a
// letter followed by letters, digits, "+", "-" or "."; the host is a name of
// letters, digits, "-", "." and "_" or a bracketed IPv6 literal of hex
// digits, ":" and "." (no zone); a port is 1 to 5 digits with a value from 1
// to 65535. Refused anywhere: user information ("@" before the path), a
// fragment ("#"), back slashes, white space, control characters, non-ASCII
// bytes and the characters " < > ^ ` { | }.
std::optional<Address> parse_address(std::string_view text);

// True only for "127.0.0.1", "localhost" and "[::1]", byte for byte.
bool is_loopback_host(std::string_view host);

// True when the address parses, its scheme is written exactly "http" and its
// host is a loopback host: the addresses to which plain http may go.
bool is_loopback_http(std::string_view text);

// Percent-encodes one path segment or one query value: every byte other than
// A-Z a-z 0-9 "-" "." "_" "~" becomes "%" and two upper-case hex digits; a
// segment made only of dots ("." or "..") has its dots encoded as well, so
// that no text can step out of the path it is put into. The empty text stays
// empty.
std::string escape(std::string_view text);

// ----- TLS -------------------------------------------------------------------

// The TLS settings of both HTTP clients: TLS 1.2 and 1.3 with the TLS
// library's default cipher suites and groups, and as trust store exactly the
// compiled-in root list (PEM). Building them cannot fail.
struct TlsConfig {
  std::span<const std::uint8_t> roots;  // the PEM bundle
  std::size_t root_count = 0;           // the number of authorities in it
};
TlsConfig tls_config();

// ----- options -----------------------------------------------------------------

struct Options {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds request_timeout{600'000};
  // Tests only: a PEM bundle that replaces the compiled-in roots, so that a
  // test server with a certificate of its own authority can be reached.
  // Never set outside tests.
  std::optional<std::string> test_roots_pem;
};

// ----- streamed downloads ------------------------------------------------------

// Receives a 2xx answer's body as it arrives: `start` once with the length
// the server announced (absent when it announced none), then `chunk` for
// each piece. `chunk` returning false ends the transfer with
// ClientError::Network. Nothing is passed on for any other status.
struct DownloadSink {
  std::function<void(std::optional<std::uint64_t> length)> start;
  std::function<bool(std::span<const std::uint8_t> bytes)> chunk;
};

// ----- answer limits -------------------------------------------------------------

// The limits themselves (AnswerLimit, kSmallAnswer, inbox_limit, ...) are
// ovra/wire/answer_limits.h, beside the records that name them.
using answer_limits::AnswerLimit;
using answer_limits::inbox_limit;
using answer_limits::kDefaultAnswer;
using answer_limits::kErrorAnswer;
using answer_limits::kInboxAnswerBytes;
using answer_limits::kInboxItemBytes;
using answer_limits::kInboxItemElements;
using answer_limits::kInboxItemRoom;
using answer_limits::kLogAnswer;
using answer_limits::kMiB;
using answer_limits::kSmallAnswer;
using answer_limits::kVaultListAnswer;

// The detail of the refusal of an answer beyond its limit.
inline constexpr std::string_view kTooLarge = ClientError::kTooLargeDetail;

// True for that refusal (ClientError::too_large(), carried in the error as
// a value) and nothing else: the server answered, but with more than the
// request's kind may carry; asking for less (fewer queued messages, say)
// may fit.
bool too_large(const ClientError& e);

// What a failed request means for the work it asked for; the one rule every
// retry follows.
enum class Failure : std::uint8_t {
  // Not done, and worth another try: nothing was sent (the transport rules
  // refused the address, the server's name did not resolve, no connection
  // or TLS session could be made, or the transfer could not be set up); the
  // server asked for a new sign-in or for a later try (401, 408, 429); or
  // the error is of a kind that this side raises before sending (anything
  // but Network, Server and Io).
  NotDone,
  // The request may have reached the server, so what it asked for may have
  // been done: a connection that broke off, a timeout, a 5xx, an answer not
  // understood or too large, memory or a file that failed meanwhile.
  MaybeDone,
  // Refused for good: any other 4xx. Trying the same request again gets
  // the same answer. A command that recognises a conflict (409) as its own
  // earlier work decides so before it asks this.
  Refused,
};
Failure failure_of(const ClientError& e);

// The limit an answer read as T gets unless the caller names one: the
// record's own (kAnswerLimit), a list's from its element
// (kListAnswerLimit), else kDefaultAnswer.
template <class T>
constexpr AnswerLimit answer_limit() {
  if constexpr (requires { T::kAnswerLimit; }) {
    return T::kAnswerLimit;
  } else if constexpr (requires { T::value_type::kListAnswerLimit; }) {
    return T::value_type::kListAnswerLimit;
  } else {
    return kDefaultAnswer;
  }
}


// The decoded entries of a log answer, in order; Network "bad entry" for
// the first that is not a string of URL-safe unpadded base64.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> log_entries(const LogAnswer& answer);

namespace detail {
class HttpClient;
struct Response;
struct Outgoing;

// Network "error decoding response body: " and the reader's text, except
// that a text quoting a value of the answer (invalid type, invalid value,
// unknown variant) is cut to those words; the position follows. More
// elements than the answer's limit is kTooLarge alone.
ClientError decode_error(const ovra_json::Error& e);
}  // namespace detail

}  // namespace api

// Signs in again after the server refused the session token (401). The
// account layer installs one per profile; it holds what it needs itself
// (device id and key), so it keeps no reference to the object that owns
// the Api and moves with it.
class Reauthenticator {
 public:
  virtual ~Reauthenticator() = default;
  // Runs with the token already cleared; on success the new token has been
  // stored with api.set_token. A failure is handed to the caller as it is.
  [[nodiscard]] virtual Result<void> sign_in_again(Api& api) = 0;
};

class Api {
 public:

  // The largest JSON answer read into memory, of any kind (see
  // api::AnswerLimit for each kind's own).
  static constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

  // Builds the two HTTP clients and the trimmed base (every trailing "/"
  // removed). Fails only when an HTTP client cannot be built
  // (ClientError::Network); the base is not checked here: an unusable one
  // fails every request with ClientError::Network.
  [[nodiscard]] static Result<Api> create(std::string_view base, api::Options options = {});

  Api(Api&&) noexcept;
  Api& operator=(Api&&) noexcept;
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  ~Api();

  // Another Api for transfers that run beside this one: the same base and
  // options, a copy of the session token, HTTP clients of its own and no
  // re-sign-in (a refused token is the caller's error). Fails as create().
  [[nodiscard]] Result<Api> another() const;

  const std::string& base() const noexcept { return base_; }
  bool has_token() const noexcept { return token_.has_value(); }
  // Replaces the session token (the old one is wiped); nothing removes it.
  void set_token(std::optional<std::string_view> token);
  // Installs the re-sign-in run on a refused token (nullptr: none).
  void set_reauth(std::unique_ptr<Reauthenticator> hook) { reauth_ = std::move(hook); }

  // base + "/api/v1" + path; paths begin with "/" and may carry a query.
  std::string url(std::string_view path) const;

  // ----- generic verbs on `http`, with the token ---------------------------
  // T is ovra_json::Value or any type ovra_json::read_value reads (a record
  // with deserialize, a std::vector of records, ...). A 2xx answer must
  // carry a body that decodes as T, else ClientError::Network. The answer
  // may hold at most `limit` (by default what T's kind can hold); beyond
  // it the request fails with ClientError::Network and api::kTooLarge.

  template <class T = ovra_json::Value>
  [[nodiscard]] Result<T> get(std::string_view path, api::AnswerLimit limit = api::answer_limit<T>()) {
    auto body = exchange("GET", path, nullptr, limit);
    if (!body) return std::unexpected(std::move(body.error()));
    return decode<T>(body->bytes(), limit);
  }
  template <class T = ovra_json::Value>
  [[nodiscard]] Result<T> post(std::string_view path, const RequestBody& body,
                               api::AnswerLimit limit = api::answer_limit<T>()) {
    auto answer = exchange("POST", path, &body, limit);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return decode<T>(answer->bytes(), limit);
  }
  template <class T = ovra_json::Value>
  [[nodiscard]] Result<T> put(std::string_view path, const RequestBody& body,
                              api::AnswerLimit limit = api::answer_limit<T>()) {
    auto answer = exchange("PUT", path, &body, limit);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return decode<T>(answer->bytes(), limit);
  }
  // DELETE without a body ("delete" is taken by the language).
  template <class T = ovra_json::Value>
  [[nodiscard]] Result<T> delete_(std::string_view path, api::AnswerLimit limit = api::answer_limit<T>()) {
    auto answer = exchange("DELETE", path, nullptr, limit);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return decode<T>(answer->bytes(), limit);
  }

  // Decodes a whole answer body as T (ClientError::Network on failure),
  // refusing one beyond `limit` as the verbs do.
  template <class T>
  [[nodiscard]] static Result<T> decode(std::span<const std::uint8_t> body,
                                        api::AnswerLimit limit = api::answer_limit<T>());

  // ----- endpoints -----------------------------------------------------------

  // POST "/auth/challenge" {"device_id"}: the answer's "nonce" text,
  // unchanged; "bad challenge" when the answer does not read as a
  // ChallengeAnswer (no string "nonce", or a repeated member).
  [[nodiscard]] Result<std::string> challenge(std::string_view device_id);
  // GET "/accounts/{}/identity-log": the decoded "entries", in order; "bad
  // log" when the answer does not read as a LogAnswer ("entries" not an
  // array, a repeated member), then "bad entry" as api::log_entries.
  [[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> identity_log(std::string_view account_id);
  // POST "/identity-log" {"entries": the texts, in order}.
  [[nodiscard]] Result<ovra_json::Value> append_log(const std::vector<std::string>& entries);
  // GET "/accounts/{}/bundle?suite={}".
  [[nodiscard]] Result<std::vector<DeviceBundle>> bundle(std::string_view account_id, std::uint16_t suite);
  // POST "/push/register" {"provider", "token", "voip_token" (text or
  // null), "sandbox"}.
  [[nodiscard]] Result<ovra_json::Value> register_push(std::string_view provider, std::string_view token,
                                                       std::optional<std::string_view> voip_token, bool sandbox);
  // DELETE "/push/register".
  [[nodiscard]] Result<ovra_json::Value> unregister_push();

  // ----- raw transfers -------------------------------------------------------

  // PUT of raw bytes to a path on `http` with the token, content type
  // "application/octet-stream"; the answer as for the verbs above.
  [[nodiscard]] Result<ovra_json::Value> put_bytes(std::string_view path, std::span<const std::uint8_t> bytes);
  // PUT of raw bytes to an absolute presigned address on `storage`, without
  // the token. Any 2xx is success (the body is not read); any other status
  // is ClientError::Server with it and "upload_failed".
  [[nodiscard]] Result<void> put_url(std::string_view address, std::span<const std::uint8_t> bytes);
  // GET of an absolute presigned address on `storage`, without the token,
  // streamed into the sink; a non-2xx status is ClientError::Server with it
  // and "download_failed".
  [[nodiscard]] Result<void> download_url(std::string_view address, const api::DownloadSink& sink);
  // GET of a path on `http` with the token, streamed into the sink; with a
  // start offset above 0 the header "range: bytes={offset}-" asks for the
  // rest of a partial download. Non-2xx: as download_url.
  [[nodiscard]] Result<void> download(std::string_view path, std::uint64_t offset, const api::DownloadSink& sink);

 private:
  // Tests lower answer_cap_ (api_access.h in this module's tests).
  friend struct ApiTestAccess;

  Api();

  // Sends one request to `http` (token, 401 handling) and returns the body
  // of a 2xx answer, or the error of any other outcome.
  [[nodiscard]] Result<ovra_crypto::SecretBytes> exchange(std::string_view method, std::string_view path,
                                                          const RequestBody* body, api::AnswerLimit limit);
  [[nodiscard]] Result<api::detail::Response> send(const api::detail::Outgoing& out);

  std::string base_;
  api::Options options_;
  std::optional<ovra_crypto::SecretBytes> token_;
  std::unique_ptr<api::detail::HttpClient> http_;
  std::unique_ptr<api::detail::HttpClient> storage_;
  std::unique_ptr<Reauthenticator> reauth_;
  bool in_reauth_ = false;
  // No JSON answer longer than this is read, whatever its kind allows.
  std::size_t answer_cap_ = kMaxAnswerBytes;
};

template <class T>
[[nodiscard]] Result<T> Api::decode(std::span<const std::uint8_t> body, api::AnswerLimit limit) {
  if (body.size() > limit.max_bytes) return std::unexpected(ClientError::too_large());
  auto tree = ovra_json::parse(body, {.max_elements = limit.max_elements});
  if (!tree) return std::unexpected(api::detail::decode_error(tree.error()));
  if constexpr (std::same_as<T, ovra_json::Value>) {
    return std::move(*tree);
  } else {
    T out{};
    if (auto ok = ovra_json::read_value(*tree, out); !ok) {
      return std::unexpected(api::detail::decode_error(ovra_json::locate(std::move(ok.error()), body)));
    }
    return out;
  }
}

}  // namespace ovra_client
