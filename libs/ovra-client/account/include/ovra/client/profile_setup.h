// The operations that make a profile from nothing: account creation and
// account restore. Both refuse a directory that already holds a key store,
// talk to the server before anything is written, then write the first state
// file and the key store under the profile's lock, and sign in.
#pragma once

#include <filesystem>
#include <string_view>

#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/error.h"

namespace ovra_client {

// What account creation hands back: the ready client and the recovery code
// (with a failed save of the recovery set-up, if any; see RecoverySetup).
struct NewAccount {
  Client client;
  RecoverySetup recovery;
};

[[nodiscard]] Result<NewAccount> create_account(const std::filesystem::path& dir, const Protector& protector,
                                                std::string_view server, std::string_view username,
                                                std::string_view password,
                                                std::string_view device_name, std::string_view device_kind);
[[nodiscard]] Result<Client> recover(const std::filesystem::path& dir, const Protector& protector,
                                     std::string_view server,
                                     std::string_view username, std::string_view code, std::string_view device_name,
                                     bool revoke_others, std::string_view kind);

}  // namespace ovra_client
