// The HTTP transport: cpp-httplib's request parsing and answers behind the
// shared connection gate (ovra/http_gate/gate.h), so that no client can hold
// the server.
//
// - The gate awaits at most kMaxWaitingConnections request heads at once;
//   heads over the gate's head limits are answered 431. A request whose
//   head and body have not both arrived within the request deadline is cut
//   (answered 408 while its head is still missing), and so is a body that
//   does not keep coming at the minimum rate.
// - Bodies are collected by the transport and refused with 413 as soon as
//   more than the body limit has arrived, whatever the transfer encoding.
//   Content encodings, which no client of this server uses, are refused with
//   415 before any body is read, and so is a multipart body.
// - One request per connection; the listen backlog is the system's maximum.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <httplib.h>

#include "ovra/http_gate/gate.h"

namespace ovra_account_server {

// The gate's server limits (workers, deadlines, a body's pace) and the
// bodies this server takes.
struct TransportLimits : ovra_http_gate::ServerLimits {
  std::size_t max_body_bytes = 8 * 1024 * 1024;          // after any transfer encoding is undone
  std::size_t max_message_post_bytes = 8 * 1024 * 1024;  // the same, for "POST /api/v1/messages"
};

// The body limit of one request: the message post's for a message post,
// else the general one.
std::size_t body_limit(const TransportLimits& limits, const httplib::Request& req);

inline constexpr std::size_t kMaxWaitingConnections = 1024;  // heads awaited at once; more are answered 503

// One request with its whole body.
using BodyHandler = std::function<void(const httplib::Request&, const std::string& body, httplib::Response&)>;

class Transport : public ovra_http_gate::GatedServer {
 public:
  // Routes every method and path to `handler`.
  Transport(const TransportLimits& limits, BodyHandler handler);
  ~Transport() override;

  // Binds 127.0.0.1:port (0 picks a free port) and listens with the
  // system's largest backlog. Returns the port, or -1.
  int bind_loopback(int port);

 private:
  // Runs one request whose head has arrived, on a worker, and closes the
  // connection.
  void serve(ovra_http_gate::Arrival arrival) override;

  TransportLimits limits_;
};

}  // namespace ovra_account_server
