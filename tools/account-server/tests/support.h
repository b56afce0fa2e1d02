// Test support: a server on a free loopback port in a fresh data directory,
// an HTTP client for it, and accounts and devices built from real keys and
// signed records (suite 1, which signs fastest).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovra/account_server/server.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/sig.h"
#include "ovra/identity/cert.h"
#include "ovra/identity/log.h"
#include "ovra/identity/prekey.h"

namespace ast {

using json = nlohmann::json;

struct Resp {
  int status = 0;  // 0: no answer (connection failed or dropped)
  std::string body;
  std::string content_type;
  json j;          // the body as JSON, or discarded when it is not JSON
  bool is_json() const { return !j.is_discarded(); }
  std::string error() const { return is_json() && j.is_object() && j.contains("error") ? j["error"].get<std::string>() : ""; }
};

struct Device {
  std::string id;
  ovra_crypto::SigningKey sig;
  ovra_crypto::KemSecretKey kem;
  std::optional<ovra_identity::DeviceCert> cert;
  std::string token;
};

struct Account {
  std::string id;
  std::string username;
  std::string password = "correct horse battery";
  ovra_crypto::SigningKey aik;
  ovra_identity::IdentityLog log;
  std::vector<Device> devices;
};

std::string uuid();
std::string b64(std::span<const std::uint8_t> b);
std::vector<std::uint8_t> unb64(std::string_view t);
std::int64_t wall_now();
// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);

// A device with fresh suite-1 keys, not yet certified.
Device new_device();
// A certificate for `d` issued by the account's key.
ovra_identity::DeviceCert certify(const Account& a, const Device& d, std::uint32_t manager = 0,
                                  std::int64_t not_after_offset = 365 * 86400);
// An account with a genesis entry and `n` certified devices (the first a
// manager), not yet sent to the server.
Account new_account(const std::string& username, std::size_t n = 1);
// Appends an event to the account's local log and returns the new entry.
ovra_identity::LogEntry append(Account& a, ovra_identity::LogEvent ev);
// Base64 of the encoded entries from index `from` on.
std::vector<std::string> entry_texts(const ovra_identity::IdentityLog& log, std::size_t from = 0);
// A signed prekey of suite 1 for `d`.
std::string prekey_text(const Device& d, std::uint8_t kind, std::uint64_t id, std::int64_t expires_at,
                        const std::string& device_id = "");

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Resp request(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& token = "", const std::string& content_type = "application/json");
  Resp get(const std::string& path, const std::string& token = "") { return request("GET", path, "", token); }
  Resp post(const std::string& path, const json& body, const std::string& token = "") {
    return request("POST", path, body.dump(), token);
  }
  Resp put(const std::string& path, const json& body, const std::string& token = "") {
    return request("PUT", path, body.dump(), token);
  }
  Resp del(const std::string& path, const std::string& token = "") { return request("DELETE", path, "", token); }

  // POST "/accounts" for the account.
  Resp create(const Account& a);
  // Signs in; returns the token, or "" (and records a failure) when refused.
  std::string login(Device& d);
  // Creates the account and signs its devices in.
  void create_and_login(Account& a);
  // POST "/identity-log" with the entries of the local log from `from` on.
  Resp push_log(Account& a, std::size_t from, const std::string& token);

  // Stops the server and starts it again on the same data directory with
  // the current options_ (the port may change).
  void restart();

  // Every answer must be JSON (errors as {"error": text}); the fault tests
  // turn this off.
  bool expect_json_ = true;
  ovra_account_server::Options options_;
  std::unique_ptr<ovra_account_server::AccountServer> server_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
};

}  // namespace ast
