#include "ovra/client/api.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ovra/crypto/secret.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

namespace api::detail {

// The compiled-in root list (generated from the ca-certificates package's
// Mozilla roots by cmake/embed_ca_bundle.cmake).
extern const unsigned char kRootBundle[];
extern const std::size_t kRootBundleSize;
extern const std::size_t kRootBundleCount;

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

namespace {

static_assert(kSmallAnswer.max_bytes <= Api::kMaxAnswerBytes && kErrorAnswer.max_bytes <= Api::kMaxAnswerBytes &&
              kDefaultAnswer.max_bytes <= Api::kMaxAnswerBytes && kLogAnswer.max_bytes <= Api::kMaxAnswerBytes &&
              kVaultListAnswer.max_bytes <= Api::kMaxAnswerBytes && kInboxAnswerBytes <= Api::kMaxAnswerBytes);

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_FAILED_INIT;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Printable ASCII that may stand in a path or query as sent.
bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': case '#':
      return false;
    default:
      return true;
  }
}

// Overwrites and frees a header list (it may hold the bearer token).
void free_headers(curl_slist* list) {
  for (curl_slist* p = list; p != nullptr; p = p->next) {
    if (p->data != nullptr) ovra_crypto::secure_wipe(p->data, std::char_traits<char>::length(p->data));
  }
  curl_slist_free_all(list);
}

struct HeaderList {
  curl_slist* list = nullptr;
  bool failed = false;
  ~HeaderList() { free_headers(list); }
  void add(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) {
      failed = true;
      return;
    }
    list = next;
  }
};

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
};

// What the write callback needs.
struct Sink {
  CURL* easy = nullptr;
  const DownloadSink* stream = nullptr;
  bool discard = false;
  Response* response = nullptr;
  std::size_t max_body = 0;
  bool decided = false;     // the status has been looked at
  bool success = false;     // 2xx
  bool streaming = false;
  bool too_large = false;   // a 2xx body passed max_body
  bool error_cut = false;   // a non-2xx body passed its limit
  bool aborted = false;     // the sink refused a chunk
  bool failed = false;      // an exception in the sink
  bool out_of_memory = false;
};

long status_of(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

void decide(Sink& s) {
  if (s.decided) return;
  s.decided = true;
  const long code = status_of(s.easy);
  s.success = code >= 200 && code <= 299;
  curl_off_t length = -1;
  curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (s.success && s.stream != nullptr) {
    s.streaming = true;
    if (s.stream->start) {
      s.stream->start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                  : std::nullopt);
    }
  } else if (s.success && !s.discard && length >= 0) {
    // A body announced longer than its limit is refused before any of it
    // is kept; one that fits is received into a buffer of its size.
    if (static_cast<std::uint64_t>(length) > s.max_body) {
      s.too_large = true;
    } else {
      s.response->body.reserve(static_cast<std::size_t>(length));
    }
  }
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& s = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  try {
    decide(s);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data), n);
    if (s.discard) return n;
    if (s.streaming) {
      if (!s.stream->chunk || !s.stream->chunk(bytes)) {
        s.aborted = true;
        return 0;
      }
      return n;
    }
    if (!s.success) {
      // Enough of an error answer to find its message; the transfer ends
      // there.
      if (s.response->body.size() + n > kErrorAnswer.max_bytes) {
        s.response->body_overflow = true;
        s.error_cut = true;
        return 0;
      }
    } else if (s.too_large || s.response->body.size() + n > s.max_body) {
      s.too_large = true;
      return 0;
    }
    s.response->body.append(bytes);
    return n;
  } catch (const std::bad_alloc&) {
    s.out_of_memory = true;
    return 0;
  } catch (...) {
    s.failed = true;
    return 0;
  }
}

ClientError network(std::string_view detail) { return ClientError::network(std::string(detail)); }

}  // namespace

// A transfer failure in fixed words. libcurl's own texts (and its error
// buffer) name the host, the port or the address, which an error text must
// not carry.
std::string_view transfer_text(CURLcode rc) noexcept {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not resolve the server's name";
    case CURLE_COULDNT_CONNECT:
      return "could not connect to the server";
    case CURLE_OPERATION_TIMEDOUT:
      return "the request timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the server's certificate was not accepted";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "the TLS handshake failed (certificate or protocol)";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "the connection broke off";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "refused: malformed address";
    case CURLE_OUT_OF_MEMORY:
      return "http client: out of memory";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "the server's reply was not understood";
    default:
      return "the transfer failed";
  }
}

ClientError decode_error(const ovra_json::Error& e) {
  using K = ovra_json::Error::Kind;
  std::string text = "error decoding response body: ";
  switch (e.kind) {
    // These texts quote the value that was read: a piece of the answer.
    case K::InvalidType: text += "invalid type"; break;
    case K::InvalidValue: text += "invalid value"; break;
    case K::UnknownVariant: text += "unknown variant"; break;
    // More than the answer's kind can hold, told apart by its fixed text.
    case K::ElementLimit: return ClientError::network(std::string(kTooLarge));
    // The others name only what the record declares, counts and positions.
    default: text += e.message; break;
  }
  if (e.line != 0) text += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  return ClientError::network(std::move(text));
}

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

  static Result<std::unique_ptr<HttpClient>> create(Config config) {
    std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curl_init != CURLE_OK) return std::unexpected(network("http client: libcurl did not initialise"));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < 0x075500) {  // 7.85: protocol lists as text
      return std::unexpected(network("http client: libcurl 7.85 or later is required"));
    }
    if ((info->features & CURL_VERSION_SSL) == 0) {
      return std::unexpected(network("http client: libcurl has no TLS support"));
    }
    std::unique_ptr<HttpClient> c(new HttpClient(std::move(config)));
    if (c->easy_ == nullptr) return std::unexpected(network("http client: no transfer handle"));
    // Every setting is applied once now, so that one the library refuses
    // fails here rather than at the first request.
    if (auto ok = c->configure(); !ok) return std::unexpected(std::move(ok.error()));
    return c;
  }

  ~HttpClient() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<Response> perform(const Outgoing& out, const ovra_crypto::SecretBytes* token) {
    // The address must pass the transport rules before anything is sent.
    const auto address = parse_address(out.address);
    if (!address) return std::unexpected(network("refused: malformed address"));
    const std::string scheme = lower(address->scheme);
    if (scheme == "http") {
      if (!config_.loopback_http) return std::unexpected(network("refused: not an https address"));
      if (address->scheme != "http" || !is_loopback_host(address->host)) {
        return std::unexpected(network("refused: plain http is allowed only to a loopback host"));
      }
    } else if (scheme != "https") {
      return std::unexpected(network("refused: not an https address"));
    }
    // curl is handed the address it parsed itself, after checking that it
    // found the same host, so the check above is about what is sent.
    UrlHandle url;
    if (url.u == nullptr) return std::unexpected(network("http client: out of memory"));
    if (curl_url_set(url.u, CURLUPART_URL, out.address.c_str(), 0) != CURLUE_OK) {
      return std::unexpected(network("refused: malformed address"));
    }
    {
      char* host = nullptr;
      char* user = nullptr;
      const bool host_ok = curl_url_get(url.u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
                           lower(host) == lower(address->host);
      const bool has_user = curl_url_get(url.u, CURLUPART_USER, &user, 0) == CURLUE_OK;
      curl_free(host);
      curl_free(user);
      if (!host_ok || has_user) return std::unexpected(network("refused: malformed address"));
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (auto ok = configure(); !ok) return std::unexpected(std::move(ok.error()));

    Response response;
    Sink sink;
    sink.easy = easy_;
    sink.stream = out.sink;
    sink.discard = out.discard_body;
    sink.response = &response;
    sink.max_body = out.limit.max_bytes;

    HeaderList headers;
    if (token != nullptr && out.authorized) {
      static constexpr std::string_view kPrefix = "Authorization: Bearer ";
      ovra_crypto::SecretBytes line;
      line.reserve(kPrefix.size() + token->size() + 1);
      line.append({reinterpret_cast<const std::uint8_t*>(kPrefix.data()), kPrefix.size()});
      line.append(token->bytes());
      line.push_back(0);
      headers.add(reinterpret_cast<const char*>(line.data()));
    }
    if (!out.content_type.empty()) {
      headers.add(("Content-Type: " + std::string(out.content_type)).c_str());
    } else if (out.method == "POST" || out.method == "PUT") {
      headers.add("Content-Type:");  // not libcurl's default form type
    }
    if (out.range_from > 0) {
      headers.add(("Range: bytes=" + std::to_string(out.range_from) + "-").c_str());
    }
    headers.add("Expect:");  // no 100-continue round trip before a body
    if (headers.failed) return std::unexpected(ClientError::from_errno(ENOMEM));

    static const char kEmpty[] = "";
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode r) {
      if (rc == CURLE_OK) rc = r;
    };
    set(curl_easy_setopt(easy_, CURLOPT_CURLU, url.u));
    set(curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.list));
    set(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_write));
    set(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink));
    if (out.method == "GET") {
      set(curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L));
    } else if (out.method == "DELETE") {
      set(curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "DELETE"));
    } else {
      // POST and PUT carry a body (possibly empty).
      const void* data = out.body.empty() ? static_cast<const void*>(kEmpty) : out.body.data();
      set(curl_easy_setopt(easy_, CURLOPT_POST, 1L));
      set(curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body.size())));
      set(curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, data));
      if (out.method == "PUT") set(curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PUT"));
    }
    if (rc != CURLE_OK) return std::unexpected(network("http client: the transfer could not be set up"));

    rc = curl_easy_perform(easy_);
    // Nothing of this request stays with the handle.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy_, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    if (rc != CURLE_OK && !sink.error_cut) {
      if (sink.too_large) return std::unexpected(network(kTooLarge));
      if (sink.aborted) return std::unexpected(network("download stopped by its receiver"));
      // Memory ran out on this side (the i/o error ENOMEM): nothing is wrong
      // with the network or the answer, and calling it a network failure
      // would say so.
      if (sink.out_of_memory) return std::unexpected(ClientError::from_errno(ENOMEM));
      if (sink.failed) return std::unexpected(network("response body could not be received"));
      return std::unexpected(network(transfer_text(rc)));
    }
    try {
      decide(sink);  // an answer without a body
    } catch (const std::bad_alloc&) {
      return std::unexpected(ClientError::from_errno(ENOMEM));
    } catch (...) {
      return std::unexpected(network("response body could not be received"));
    }
    const long code = status_of(easy_);
    if (code < 100 || code > 999) return std::unexpected(network("invalid HTTP status"));
    response.status = static_cast<std::uint16_t>(code);
    return response;
  }

 private:
  explicit HttpClient(Config config) : config_(std::move(config)), easy_(curl_easy_init()) {}

  // The settings every request starts from.
  Result<void> configure() {
    curl_easy_reset(easy_);
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode r) {
      if (rc == CURLE_OK) rc = r;
    };
    const char* protocols = config_.loopback_http ? "http,https" : "https";
    set(curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    set(curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count())));
    set(curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.request_timeout.count())));
    set(curl_easy_setopt(easy_, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1"));
    // Answers are received in pieces of up to 256 KiB rather than the
    // default 16 KiB: a blob download takes far fewer reads and callbacks.
    set(curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 262'144L));
    // TLS: 1.2 or 1.3, peer and host name checked, the compiled-in roots
    // and nothing else: the default bundle file and directory are cleared.
    set(curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    set(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(easy_, CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
    set(curl_easy_setopt(easy_, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
    curl_blob roots{};
    if (config_.roots) {
      roots.data = config_.roots->data();
      roots.len = config_.roots->size();
    } else {
      roots.data = const_cast<unsigned char*>(kRootBundle);  // NOLINT: curl's blob type is not const
      roots.len = kRootBundleSize;
    }
    roots.flags = CURL_BLOB_NOCOPY;
    set(curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &roots));
    if (rc != CURLE_OK) return std::unexpected(network("http client: the transfer could not be set up"));
    return {};
  }

  Config config_;
  CURL* easy_ = nullptr;
  std::mutex mutex_;
};

}  // namespace api::detail

namespace api {

std::optional<Address> parse_address(std::string_view text) {
  Address a;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  if (!detail::is_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!detail::is_alpha(c) && !detail::is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  a.scheme = std::string(scheme);

  const std::string_view rest = text.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  for (char c : target) {
    if (!detail::is_target_char(c)) return std::nullopt;
  }
  a.target = std::string(target);

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : authority.substr(1, close - 1)) {
      if (!detail::is_hex(c) && c != ':' && c != '.') return std::nullopt;
    }
    a.host = std::string(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!detail::is_alpha(c) && !detail::is_digit(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
    }
    a.host = std::string(host);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (!detail::is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

bool too_large(const ClientError& e) {
  return e.kind() == ClientError::Kind::Network && e.detail() == kTooLarge;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool is_loopback_http(std::string_view text) {
  const auto a = parse_address(text);
  return a && a->scheme == "http" && is_loopback_host(a->host);
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = detail::is_alpha(c) || detail::is_digit(c) || c == '-' || c == '_' || c == '~' ||
                       (c == '.' && !only_dots);
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    }
  }
  return out;
}

TlsConfig tls_config() {
  return {std::span<const std::uint8_t>(detail::kRootBundle, detail::kRootBundleSize), detail::kRootBundleCount};
}

}  // namespace api

namespace {

// The message of an error answer: the body's "error" text when the body
// reads as an ErrorAnswer that carries one, else "unknown". It is the
// server's own text, kept as the error's message beside the status.
std::string error_message(const api::detail::Response& r) {
  if (r.body_overflow) return "unknown";
  auto answer = Api::decode<ErrorAnswer>(r.body.bytes(), api::kErrorAnswer);
  if (!answer || !answer->error) return "unknown";
  return std::move(*answer->error);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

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
  if (path.empty() || (path.front() != '/' && path.front() != '?')) {
    return std::unexpected(ClientError::invalid_input("request path"));
  }
  if (body != nullptr && !body->writable()) {
    return std::unexpected(ClientError::invalid_input("request body is not valid UTF-8"));
  }
  api::detail::Outgoing out;
  out.method = method;
  out.address = url(path);
  out.has_body = body != nullptr;
  if (body != nullptr) out.body = body->bytes();
  out.content_type = body != nullptr ? "application/json" : "";
  out.authorized = true;
  out.limit = limit;
  out.limit.max_bytes = std::min(limit.max_bytes, answer_cap_);
  auto r = send(out);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!is_success(r->status)) return std::unexpected(ClientError::server(r->status, error_message(*r)));
  return std::move(r->body);
}

Result<std::string> Api::challenge(std::string_view device_id) {
  auto answer = post("/auth/challenge", to_body(to_tree(ChallengeRequest{std::string(device_id)})), api::kSmallAnswer);
  if (!answer) return std::unexpected(std::move(answer.error()));
  ChallengeAnswer read;
  if (!ovra_json::read_value(*answer, read)) return std::unexpected(ClientError::network("bad challenge"));
  return std::move(read.nonce);
}

namespace api {

Result<std::vector<std::vector<std::uint8_t>>> log_entries(const LogAnswer& answer) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(answer.entries.size());
  for (const LogText& e : answer.entries) {
    if (!e.text) return std::unexpected(ClientError::network("bad entry"));
    auto bytes = ovra_identity::b64::dec(*e.text);
    if (!bytes) return std::unexpected(ClientError::network("bad entry"));
    out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace api

Result<std::vector<std::vector<std::uint8_t>>> Api::identity_log(std::string_view account_id) {
  auto answer = get("/accounts/" + api::escape(account_id) + "/identity-log", api::kLogAnswer);
  if (!answer) return std::unexpected(std::move(answer.error()));
  LogAnswer read;
  if (!ovra_json::read_value(*answer, read)) return std::unexpected(ClientError::network("bad log"));
  return api::log_entries(read);
}

Result<ovra_json::Value> Api::append_log(const std::vector<std::string>& entries) {
  return post("/identity-log", to_body(to_tree(LogAppendRequest{entries})));
}

Result<std::vector<DeviceBundle>> Api::bundle(std::string_view account_id, std::uint16_t suite) {
  return get<std::vector<DeviceBundle>>("/accounts/" + api::escape(account_id) +
                                        "/bundle?suite=" + std::to_string(suite));
}

Result<ovra_json::Value> Api::register_push(std::string_view provider, std::string_view token,
                                            std::optional<std::string_view> voip_token, bool sandbox) {
  PushRegisterRequest request{std::string(provider), std::string(token), std::nullopt, sandbox};
  if (voip_token) request.voip_token = std::string(*voip_token);
  return post("/push/register", to_body(to_tree(request)));
}

Result<ovra_json::Value> Api::unregister_push() { return delete_("/push/register"); }

Result<ovra_json::Value> Api::put_bytes(std::string_view path, std::span<const std::uint8_t> bytes) {
  if (path.empty() || (path.front() != '/' && path.front() != '?')) {
    return std::unexpected(ClientError::invalid_input("request path"));
  }
  api::detail::Outgoing out;
  out.method = "PUT";
  out.address = url(path);
  out.has_body = true;
  out.body = bytes;
  out.content_type = "application/octet-stream";
  out.authorized = true;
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
  if (path.empty() || (path.front() != '/' && path.front() != '?')) {
    return std::unexpected(ClientError::invalid_input("request path"));
  }
  api::detail::Outgoing out;
  out.method = "GET";
  out.address = url(path);
  out.authorized = true;
  out.range_from = offset;
  out.sink = &sink;
  auto r = send(out);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!is_success(r->status)) return std::unexpected(ClientError::server(r->status, "download_failed"));
  return {};
}

}  // namespace ovra_client
