// The development bridge's HTTP listener: cpp-httplib's request parsing and
// answers, with the connection handling replaced so that no client can hold
// the listener (the local account server handles its connections the same
// way).
//
// - A connection gets no worker until its whole request head has arrived:
//   one gate thread waits for the heads of every new connection at once, so
//   idle or slowly typing clients cost a socket, never a worker. At most
//   kMaxWaitingConnections heads are awaited at once; more connections are
//   answered 503.
// - A head longer than kMaxHeadBytes or with more than kMaxHeaderLines
//   header lines is answered 431. A request whose head and body have not
//   both arrived within the request deadline is cut (answered 408 while its
//   head is still missing).
// - One request per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

#include "host.h"

namespace ovra_bridge_host {

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;  // request line, headers and the blank line
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxWaitingConnections = 256;

class Listener : public httplib::Server {
 public:
  explicit Listener(const ListenerLimits& limits);
  ~Listener() override;

  struct Gate;
  class Queue;

 private:
  // The library calls this for each accepted socket; it only hands the
  // socket to the gate.
  bool process_and_close_socket(socket_t sock) override;
  // Runs one request whose head has arrived, on a worker, and closes the
  // connection.
  void serve(int fd, std::string received, std::chrono::steady_clock::time_point deadline);

  ListenerLimits limits_;
  std::atomic<Gate*> gate_{nullptr};
};

}  // namespace ovra_bridge_host
