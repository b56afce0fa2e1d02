#include "listener.h"

#include <utility>

namespace ovra_bridge_host {

Listener::Listener(const ListenerLimits& limits)
    : GatedServer(ovra_http_gate::GateLimits{.threads = limits.threads,
                                             .request_deadline = limits.request_deadline,
                                             .max_head_bytes = kMaxHeadBytes,
                                             .max_header_lines = kMaxHeaderLines,
                                             .max_waiting_connections = kMaxWaitingConnections,
                                             .body_grace = limits.body_grace,
                                             .min_body_rate = limits.min_body_rate}),
      limits_(limits) {
  set_payload_max_length(limits.max_body_bytes);
}

Listener::~Listener() = default;

void Listener::serve(ovra_http_gate::Arrival arrival) {
  // The body with any chunked framing around it: a chunk of one byte takes
  // six. Anything larger is no body this listener would accept.
  const ovra_http_gate::StreamLimits stream{.max_from_socket = limits_.max_body_bytes * 6 + 64 * 1024,
                                            .ends_after_received = false,
                                            .write_timeout = limits_.write_timeout};
  answer(std::move(arrival), stream, 2 * limits_.max_body_bytes, {});
}

}  // namespace ovra_bridge_host
