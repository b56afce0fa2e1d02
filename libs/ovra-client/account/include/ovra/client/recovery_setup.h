// Recovery set-up: a manager device makes a new recovery key, stores the
// account identity key sealed under it on the server, keeps the public half
// of the backup key pair and hands the code back.
#pragma once

#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/error.h"

namespace ovra_client {

[[nodiscard]] Result<RecoverySetup> setup_recovery(Client& c);
// Notes that the person has kept the code.
[[nodiscard]] Result<void> acknowledge_recovery(Client& c);

}  // namespace ovra_client
