// Bridges over profiles against the local account server, in this process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ovra/account_server/server.h"
#include "ovra/bridge/core.h"
#include "support.h"

namespace ovra_bridge::test {

namespace fs = std::filesystem;
using nlohmann::json;

// Opens nothing and returns a text for whatever path it is given.
inline std::optional<std::string> no_opener(const fs::path&) { return std::string("no opener"); }

// One profile's bridge.
class Device {
 public:
  explicit Device(const fs::path& dir) : core_(dir, no_opener, true) {}
  Answer call(const std::string& cmd, const json& args = json::object()) { return core_.call(cmd, args.dump()); }
  // A refused command fails the test without stopping it, and the caller gets a null value. Use
  // call() where the refusal itself is expected.
  json ok(const std::string& cmd, const json& args = json::object()) {
    const Answer a = call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
    return a.ok ? json::parse(a.text) : json();
  }
  Core& core() { return core_; }

 private:
  Core core_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovra_account_server::Options o;
    // Low Argon2 costs, one pass over 256 KiB, keep creating accounts quick.
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    // Made before anything can fail, because TearDown runs even after a failed SetUp and uses the
    // pointer.
    server_ = std::make_unique<ovra_account_server::AccountServer>(o);
    auto port = server_->start(0, tmp_.path() / "server");
    ASSERT_TRUE(port.has_value()) << port.error();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override { server_->stop(); }

  // The values follow from the name: "bob" gets the password "password-bob" and the device name
  // "bob's laptop".
  json account(const std::string& name) const {
    return {{"passphrase", std::string(kPassphrase)}, {"server", base_}, {"username", name},
            {"password", "password-" + name}, {"device_name", name + "'s laptop"}};
  }
  std::string file(const std::string& name) const {
    const fs::path p = tmp_.path() / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary) << "contents of " << name;
    return p.string();
  }
  static json unlock_args() { return {{"passphrase", std::string(kPassphrase)}}; }

  // Declared before server_, so it is destroyed after it and the server's directory outlasts the
  // server.
  test::TempDir tmp_;
  std::unique_ptr<ovra_account_server::AccountServer> server_;
  std::string base_;
};

}  // namespace ovra_bridge::test
