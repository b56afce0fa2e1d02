/*
 * Hands each caller the same process-wide mutex, constructed on first use.
 */
#include "ovra/client/profile_claim.h"

namespace ovra_client::client {

std::mutex& profile_creation_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace ovra_client::client
