// Test access to the client: one assembled from parts, and what it keeps
// for the modules above.
#pragma once

#include <filesystem>
#include <utility>

#include "ovra/client/client.h"

namespace ovra_client {

struct ClientTestAccess {
  // The memory of the modules above, or null while none of them has kept
  // anything there.
  static const ModuleMemory* upper_memory(const Client& c) noexcept { return c.upper_.get(); }
};

}  // namespace ovra_client

namespace account_test {

// Client::assemble taking the profile's lock here; when it cannot be had
// the client holds none (for tests that build profiles from parts).
inline ovra_client::Client assemble(std::filesystem::path dir, ovra_client::Keystore keystore,
                                    ovra_client::State state, ovra_client::Api api) {
  auto hold = ovra_client::ProfileHold::take(dir);
  return ovra_client::Client::assemble(std::move(dir), std::move(keystore), std::move(state), std::move(api),
                                       hold ? std::move(*hold) : ovra_client::ProfileHold());
}

}  // namespace account_test
