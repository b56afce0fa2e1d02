// The development host of one bridge Core: the line form on standard input
// and output, and the loopback HTTP form the page uses outside the desktop
// program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "ovra/bridge/core.h"
#include "ovra/http_gate/limits.h"

namespace ovra_bridge_host {

// The most requests of the line form that run at once.
inline constexpr std::size_t kMaxLinesInFlight = 16;

// The most bytes a request may hold, in either form (a line without its
// newline, or an HTTP body), and the most elements of a line's JSON (every
// value and every member key counts one).
inline constexpr std::size_t kMaxRequestBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxLineElements = std::size_t{1} << 16;

// The line form: each input line is one object {"cmd": NAME, "args": VALUE,
// "id": VALUE}; "args" and "id" may be left out. Each request runs on a
// thread of its own, so answers are written in the order they complete, one
// line each: {"ok": RESULT} or {"error": SENTENCE}, with "id" copied back
// when the request carried one. A line that is not such an object is
// answered {"error": "invalid request"} (or "missing field cmd"). A line of
// more than kMaxRequestBytes bytes or kMaxLineElements elements is answered
// {"error": "request too large"}, without its "id": a longer line is read
// to its end and dropped, never kept whole; the lines after it are served
// as usual. At most kMaxLinesInFlight requests run at once: the next line
// is read only when one of them has ended, and each thread is joined once
// it has ended. When no thread can be started while other requests run,
// the request waits for one of them to end; one for which no thread can be
// started while none runs is answered {"error": "no thread could be
// started for this request"}. Returns when the input ends and every answer
// has been written.
void serve_lines(ovra_bridge::Core& core, std::istream& in, std::ostream& out);

// One line's answer (the line form, without the newline).
std::string answer_line(ovra_bridge::Core& core, std::string_view line);

// True when `token` is usable as a development token: one or more of
// A-Z a-z 0-9 "_" "-".
bool valid_token(std::string_view token) noexcept;

// The HTTP form: POST "/rpc/" followed by the command name, with the header
// "authorization: Bearer TOKEN" and the JSON argument object as body. A
// success answers 200 with the result; a command's failure 400 with
// {"error": SENTENCE}; a missing or wrong token 401 {"error": "unauthorized"}
// (compared in constant time); any other path 404 and any other method 405
// with an "error" text; a body over 8 MiB 413. A request whose Host header
// is not this host's own address ("127.0.0.1:" and the bound port) is
// answered 421 {"error": "misdirected request"} before anything else, so a
// page that reaches the port under another name gets nowhere. Answers to
// the page served from its development address (kPageOrigin) carry that
// origin in access-control-allow-origin, and its preflight is answered, so
// the page can read them; other origins get no such header.
//
// Connections are handled as listener.h says: slow or idle clients wait
// for their request head on one gate thread, never on a worker, and every
// request has a deadline.
//
// Listens on 127.0.0.1 only, on `port` (0 picks a free one), calls
// `on_listening` with the bound port, and serves until `stop` is called
// from another thread (or a signal handler thread). Returns a message when
// the port cannot be bound.
inline constexpr std::string_view kPageOrigin = "http://127.0.0.1:1420";

// The gate's server limits (workers, deadlines, a body's pace) and what a
// body may hold.
struct ListenerLimits : ovra_http_gate::ServerLimits {
  std::size_t max_body_bytes = kMaxRequestBytes;
};

class HttpHost {
 public:
  HttpHost(ovra_bridge::Core& core, std::string token, const ListenerLimits& limits = {});
  ~HttpHost();
  HttpHost(const HttpHost&) = delete;
  HttpHost& operator=(const HttpHost&) = delete;

  std::expected<void, std::string> run(std::uint16_t port, const std::function<void(std::uint16_t)>& on_listening);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra_bridge_host
