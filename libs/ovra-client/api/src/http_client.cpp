// The HTTP client under Api: libcurl's transfer handle, the transport rules
// checked before anything is sent, and the reading of an answer within its
// limit. Its errors are ClientError values of fixed texts that name no host,
// port or address.
#include "http_client.h"

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "tls.h"

namespace ovra_client::api::detail {

namespace {

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_FAILED_INIT;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
      if (s.response->body.size() + n > answer_limit<ErrorAnswer>().max_bytes) {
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

// The failures after which nothing of the request was sent: the address
// refused by the transport rules (kRefused and what follows), and a
// transfer that could not be set up or found no server to talk to.
constexpr std::string_view kRefused = "refused: ";
constexpr std::string_view kMalformed = "refused: malformed address";
constexpr std::string_view kNotHttps = "refused: not an https address";
constexpr std::string_view kNotSetUp = "http client: the transfer could not be set up";
constexpr std::string_view kNoName = "could not resolve the server's name";
constexpr std::string_view kNoConnection = "could not connect to the server";
constexpr std::string_view kCertificateRefused = "the server's certificate was not accepted";
constexpr std::string_view kNoHandshake = "the TLS handshake failed (certificate or protocol)";

bool sent_nothing(std::string_view detail) {
  return detail.starts_with(kRefused) || detail == kNotSetUp || detail == kNoName || detail == kNoConnection ||
         detail == kCertificateRefused || detail == kNoHandshake;
}

}  // namespace

// A transfer failure in fixed words. libcurl's own texts (and its error
// buffer) name the host, the port or the address, which an error text must
// not carry.
std::string_view transfer_text(CURLcode rc) noexcept {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kNoName;
    case CURLE_COULDNT_CONNECT:
      return kNoConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return "the request timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
      return kCertificateRefused;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return kNoHandshake;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "the connection broke off";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return kMalformed;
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

Result<std::unique_ptr<HttpClient>> HttpClient::create(Config config) {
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

HttpClient::~HttpClient() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
}

Result<Response> HttpClient::perform(const Outgoing& out, const ovra_crypto::SecretBytes* token) {
  // The address must pass the transport rules before anything is sent.
  const auto address = parse_address(out.address);
  if (!address) return std::unexpected(network(kMalformed));
  const std::string scheme = lower(address->scheme);
  if (scheme == "http") {
    if (!config_.loopback_http) return std::unexpected(network(kNotHttps));
    if (address->scheme != "http" || !is_loopback_host(address->host)) {
      return std::unexpected(network("refused: plain http is allowed only to a loopback host"));
    }
  } else if (scheme != "https") {
    return std::unexpected(network(kNotHttps));
  }
  // curl is handed the address it parsed itself, after checking that it
  // found the same host, so the check above is about what is sent.
  UrlHandle url;
  if (url.u == nullptr) return std::unexpected(network("http client: out of memory"));
  if (curl_url_set(url.u, CURLUPART_URL, out.address.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(network(kMalformed));
  }
  {
    char* host = nullptr;
    char* user = nullptr;
    const bool host_ok = curl_url_get(url.u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
                         lower(host) == lower(address->host);
    const bool has_user = curl_url_get(url.u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    curl_free(host);
    curl_free(user);
    if (!host_ok || has_user) return std::unexpected(network(kMalformed));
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
  if (rc != CURLE_OK) return std::unexpected(network(kNotSetUp));

  rc = curl_easy_perform(easy_);
  // Nothing of this request stays with the handle.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  if (rc != CURLE_OK && !sink.error_cut) {
    if (sink.too_large) return std::unexpected(ClientError::too_large());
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

HttpClient::HttpClient(Config config) : config_(std::move(config)), easy_(curl_easy_init()) {}

// The settings every request starts from.
Result<void> HttpClient::configure() {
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
  // TLS: 1.2 or 1.3, peer and host name checked, the compiled-in roots only.
  set(apply_tls(easy_, config_.roots));
  if (rc != CURLE_OK) return std::unexpected(network(kNotSetUp));
  return {};
}

}  // namespace ovra_client::api::detail

namespace ovra_client::api {

Failure failure_of(const ClientError& e) {
  switch (e.kind()) {
    case ClientError::Kind::Server:
      if (e.status() >= 500) return Failure::MaybeDone;
      if (e.status() == 401 || e.status() == 408 || e.status() == 429) return Failure::NotDone;
      return Failure::Refused;
    case ClientError::Kind::Network:
      return detail::sent_nothing(e.detail()) ? Failure::NotDone : Failure::MaybeDone;
    case ClientError::Kind::Io:
      return Failure::MaybeDone;
    default:
      return Failure::NotDone;
  }
}

}  // namespace ovra_client::api
