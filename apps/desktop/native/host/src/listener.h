// The development bridge's HTTP listener: cpp-httplib's request parsing and
// answers behind the connection gate the local account server uses too
// (ovra/http_gate/gate.h), so that no client can hold the listener.
//
// - At most kMaxWaitingConnections request heads are awaited at once; more
//   connections are answered 503.
// - A head over the gate's head limits is answered 431. A request whose
//   head and body have not both arrived within the request deadline is cut
//   (answered 408 while its head is still missing), and so is a body that
//   does not keep coming at the minimum rate (ListenerLimits).
// - One request per connection.
#pragma once

#include <cstddef>

#include <httplib.h>

#include "host.h"
#include "ovra/http_gate/gate.h"

namespace ovra_bridge_host {

inline constexpr std::size_t kMaxWaitingConnections = 256;

class Listener : public ovra_http_gate::GatedServer {
 public:
  explicit Listener(const ListenerLimits& limits);
  ~Listener() override;

 private:
  // Runs one request whose head has arrived, on a worker, and closes the
  // connection.
  void serve(ovra_http_gate::Arrival arrival) override;

  ListenerLimits limits_;
};

}  // namespace ovra_bridge_host
