// Recovery kits of the recovery tests, made from fixed values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovra/client/recovery.h"
#include "ovra/identity/b64.h"
#include "ovra/testing/bytes.h"

namespace ovra_client {

// Alice's kit for `account_id`: her identity seed of `suite` as the recovery
// kit keeps it (base64url).
inline Kit alice_kit(std::string account_id, const std::vector<std::uint8_t>& seed, std::uint16_t suite) {
  Kit k;
  k.account_id = std::move(account_id);
  k.username = "alice";
  k.aik = ovra_testing::secret(ovra_identity::b64::enc(seed));
  k.aik_suite = suite;
  return k;
}

}  // namespace ovra_client
