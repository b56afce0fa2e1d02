#include "listener.h"

#include <utility>

namespace ovra_bridge_host {

Listener::Listener(const ListenerLimits& limits)
    : GatedServer(limits, kMaxWaitingConnections),
      limits_(limits) {
  set_payload_max_length(limits.max_body_bytes);
}

Listener::~Listener() = default;

void Listener::serve(ovra_http_gate::Arrival arrival) {
  // The body with any chunked framing around it: a chunk of one byte takes
  // six. Anything larger is no body this listener would accept.
  const ovra_http_gate::StreamLimits stream{.max_from_socket = limits_.max_body_bytes * 6 + 64 * 1024,
                                            .ends_after_received = false};
  answer(std::move(arrival), stream, 2 * limits_.max_body_bytes, {});
}

}  // namespace ovra_bridge_host
