#include "transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace ovra_account_server {

namespace {

// Whether a head announces a body: a request with neither Content-Length
// nor Transfer-Encoding has none, so nothing after the head is waited for.
bool announces_body(std::string_view head) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto starts = [&](std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (lower(line[i]) != name[i]) return false;
    return true;
  };
  std::size_t i = head.find('\n');
  while (i != std::string_view::npos && i + 1 < head.size()) {
    const std::string_view line = head.substr(i + 1);
    if (starts(line, "content-length:") || starts(line, "transfer-encoding:")) return true;
    i = head.find('\n', i + 1);
  }
  return false;
}

// Takes the "Range" header lines out of a complete request head and returns
// their values. The library would answer a range itself: with 416 before
// any handler for a header it cannot read (which HTTP says to ignore), with
// the range cut out of error answers too, and with a wrong length for a
// range past the end. The blob handlers answer ranges instead, from the
// header put back after the library has read the head.
std::vector<std::string> take_range_headers(std::string& received) {
  std::vector<std::string> values;
  std::size_t head = ovra_http_gate::head_length(received);
  std::size_t at = received.find('\n');  // after the request line
  while (at != std::string::npos && at + 1 < head) {
    const std::size_t start = at + 1;
    const std::size_t end = received.find('\n', start);
    if (end == std::string::npos || end >= head) break;
    std::string_view line(received.data() + start, end - start);
    constexpr std::string_view kName = "range:";
    const bool is_range =
        line.size() >= kName.size() && std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        });
    if (!is_range) {
      at = end;
      continue;
    }
    line.remove_prefix(kName.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    values.emplace_back(line);
    received.erase(start, end + 1 - start);
    head -= end + 1 - start;
    at = start - 1;
  }
  return values;
}

void json_error(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(error_text(text), "application/json");
}

bool identity_encoding(const std::string& v) {
  return v.size() == 8 && std::equal(v.begin(), v.end(), "identity", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

}  // namespace

std::size_t body_limit(const TransportLimits& limits, const httplib::Request& req) {
  if (req.method == "POST" && req.path == "/api/v1/messages")
    return std::max(limits.max_body_bytes, limits.max_message_post_bytes);
  return limits.max_body_bytes;
}

Transport::Transport(const TransportLimits& limits, BodyHandler handler)
    : GatedServer(limits, kMaxWaitingConnections),
      limits_(limits) {
  set_pre_routing_handler([limits](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") &&
        req.get_header_value<std::uint64_t>("Content-Length") > body_limit(limits, req)) {
      json_error(res, 413, "request body too large");
      return HandlerResponse::Handled;
    }
    auto [first, last] = req.headers.equal_range("Content-Encoding");
    for (auto it = first; it != last; ++it) {
      if (!identity_encoding(it->second)) {
        json_error(res, 415, "content encoding not supported");
        return HandlerResponse::Handled;
      }
    }
    if (req.is_multipart_form_data()) {
      json_error(res, 415, "content type not supported");
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  });

  auto with_body = [handler, limits](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    const std::size_t max_body = body_limit(limits, req);
    // Each worker keeps its body buffer: fresh memory for every 8 MiB part
    // costs a page fault per page, far more than the copy itself.
    thread_local std::string body;
    body.clear();
    if (req.has_header("Content-Length"))
      body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(req.get_header_value<std::uint64_t>("Content-Length"), max_body)));
    bool too_large = false;
    const bool read = reader([&](const char* data, std::size_t n) {
      if (n > max_body - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_large) return json_error(res, 413, "request body too large");
    if (!read) return json_error(res, 400, "bad request");
    handler(req, body, res);
  };
  auto without_body = [handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, std::string(), res);
  };
  Get(".*", without_body);
  Post(".*", HandlerWithContentReader(with_body));
  Put(".*", HandlerWithContentReader(with_body));
  Patch(".*", HandlerWithContentReader(with_body));
  Delete(".*", HandlerWithContentReader(with_body));
}

Transport::~Transport() = default;

int Transport::bind_loopback(int port) {
  const int bound = port == 0 ? bind_to_any_port("127.0.0.1") : (bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return -1;
  // The library listens with a backlog of 5; ask again for the largest the
  // system allows (it caps the value at net.core.somaxconn).
  int backlog = SOMAXCONN;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    int v = 0;
    if (std::fscanf(f, "%d", &v) == 1 && v > backlog) backlog = v;
    std::fclose(f);
  }
  if (::listen(svr_sock_, backlog) != 0) return -1;
  return bound;
}

void Transport::serve(ovra_http_gate::Arrival arrival) {
  // Framing of a chunked body can add to its size: a chunk of one byte
  // takes six. Anything larger is no body this server would accept.
  // The path is not known yet: the largest body any request may have.
  const std::size_t largest = std::max(limits_.max_body_bytes, limits_.max_message_post_bytes);
  const std::size_t max_raw = largest * 6 + 64 * 1024;
  const std::vector<std::string> ranges = take_range_headers(arrival.received);
  const std::size_t head = ovra_http_gate::head_length(arrival.received);
  // The body read so far counts the bytes that came in with the head.
  const std::size_t early = arrival.received.size() - head;
  const ovra_http_gate::StreamLimits stream{
      .max_from_socket = early >= max_raw ? 0 : max_raw - early,
      .ends_after_received = !announces_body(std::string_view(arrival.received).substr(0, head))};
  answer(std::move(arrival), stream, 2 * largest, [&ranges](httplib::Request& req) {
    for (const auto& v : ranges) req.headers.emplace("Range", v);
  });
}

}  // namespace ovra_account_server
