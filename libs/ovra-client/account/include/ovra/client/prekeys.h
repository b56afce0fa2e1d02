// Prekey upkeep: keeps the server's stock of one-time and signed prekeys of
// every suite this device holds between its low-water mark and its target,
// keeps their secrets in the key store, drops expired signed-prekey secrets,
// saves, then uploads in bounded batches.
#pragma once

#include <cstdint>

#include "ovra/client/client.h"
#include "ovra/client/error.h"

namespace ovra_client {

Result<void> replenish_prekeys(Client& c);
// The same with the clock read given (tests move time on).
Result<void> replenish_prekeys_at(Client& c, std::int64_t now);

}  // namespace ovra_client
