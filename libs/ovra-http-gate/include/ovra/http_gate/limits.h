// ServerLimits: what the owner of a gated loopback server chooses (gate.h
// says how each limit is kept). The limits on request heads are the gate's
// own, the same for every server, and are not chosen here.
#pragma once

#include <chrono>
#include <cstddef>

namespace ovra_http_gate {

struct ServerLimits {
  std::size_t threads = 8;                            // workers that run requests
  std::chrono::milliseconds request_deadline{20000};  // from accept to the last body byte
  std::chrono::milliseconds write_timeout{30000};     // for each write of the answer
  std::chrono::milliseconds body_grace{2000};         // a body's first allowance
  std::size_t min_body_rate = 256 * 1024;             // bytes a second a body must arrive at after that; 0: only the deadline
};

}  // namespace ovra_http_gate
