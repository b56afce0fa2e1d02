#pragma once

#include <cstdint>

namespace ovra_account_server {

// Shuts down the accepted connection whose local port is `local_port` and
// whose peer port is `remote_port`. True when one was found.
bool drop_connection(std::uint16_t local_port, int remote_port);

}  // namespace ovra_account_server
