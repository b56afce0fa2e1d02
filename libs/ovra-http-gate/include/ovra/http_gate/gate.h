// The connection handling of a loopback HTTP server on cpp-httplib: the
// library parses requests and writes answers, the gate decides when a
// connection gets a worker, so that no client can hold the server.
//
// - A connection gets no worker until its whole request head has arrived:
//   one gate thread waits for the heads of every new connection at once, so
//   idle or slowly typing clients cost a socket, never a worker. At most
//   `max_waiting_connections` heads are awaited at once; more connections
//   are answered 503.
// - A head longer than `max_head_bytes` or with more than
//   `max_header_lines` header lines is answered 431 as soon as that much has
//   arrived. A request whose head has not arrived within the request
//   deadline is answered 408; the worker's reads stop at the same deadline.
// - A body must keep coming once a worker has the request: the worker waits
//   for it no longer than `body_grace`, plus one second for every
//   `min_body_rate` bytes that have arrived since. A body that falls behind
//   is cut as one past the deadline is, and what a client still sends after
//   an early answer is dropped at the same pace, so a slow client cannot
//   hold a worker for long.
// - One request per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "ovra/http_gate/limits.h"

namespace ovra_http_gate {

using Clock = std::chrono::steady_clock;

// The limits the gate keeps: the server's own, and on request heads the
// gate's, which every server shares.
struct GateLimits : ServerLimits {
  std::size_t max_head_bytes = 64 * 1024;      // request line, headers and the blank line
  std::size_t max_header_lines = 100;
  std::size_t max_waiting_connections = 1024;  // heads awaited at once
};

// How a worker reads the rest of one request (each write of its answer
// waits at most the server's `write_timeout`).
struct StreamLimits {
  std::size_t max_from_socket = 0;  // bytes read from the socket after what the gate received
  bool ends_after_received = false;  // nothing follows the received bytes (a request without a body)
};

// One request whose head the gate has received.
struct Arrival {
  int fd = -1;
  std::string received;  // the head and whatever followed it
  Clock::time_point deadline;
};

// The length of the head (request line, headers and the blank line that
// ends them) when all of it is in `s`, else 0. The library ends the head at
// the first line that is exactly CR LF.
std::size_t head_length(std::string_view s);

class GatedServer : public httplib::Server {
 public:
  // A server with `limits` that awaits at most `max_waiting_connections`
  // request heads at once, with the gate's head limits.
  GatedServer(const ServerLimits& limits, std::size_t max_waiting_connections);
  ~GatedServer() override;

  struct Gate;
  class Queue;

 protected:
  // Runs one request whose head has arrived, on a worker; must close the
  // connection (answer() does).
  virtual void serve(Arrival arrival) = 0;

  // Lets the library read and answer the request (`setup` sees the request
  // once its head is read), then drops what the client still sends, up to
  // `linger_limit` bytes at a body's pace, and closes the connection.
  void answer(Arrival arrival, const StreamLimits& stream, std::size_t linger_limit,
              const std::function<void(httplib::Request&)>& setup);

 private:
  // The library calls this for each accepted socket; it only hands the
  // socket to the gate.
  bool process_and_close_socket(socket_t sock) override;

  GateLimits limits_;
  std::atomic<Gate*> gate_{nullptr};
};

}  // namespace ovra_http_gate
