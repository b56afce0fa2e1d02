// A client over a profile in a temporary directory with no server behind
// it: for the messaging operations that only touch the state, the key
// store and the profile's files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "client_access.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/keystore.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/state.h"
#include "storage_support.h"

namespace messaging_test {

namespace fs = std::filesystem;

inline constexpr const char* kMe = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kMyDevice = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kBob = "33333333-3333-4333-8333-333333333333";
inline constexpr const char* kCarol = "44444444-4444-4444-8444-444444444444";

class LocalProfile {
 public:
  // `server`: the address the client's Api talks to (nothing listens on the
  // default one).
  explicit LocalProfile(std::string server = "http://127.0.0.1:9") {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("ovra-messaging-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    const fs::path dir = root_ / "profile";
    fs::create_directories(dir);
    auto keys = ovra_client::new_device_secrets();
    EXPECT_TRUE(keys);
    auto ks = storage_test::create_keystore(dir / "keystore.json",
                                            ovra_client::Protector::passphrase_with("pass", {256, 1, 1}),
                                            std::move(keys->secrets));
    EXPECT_TRUE(ks);
    ovra_client::State s;
    s.server = std::move(server);
    s.account_id = kMe;
    s.device_id = kMyDevice;
    s.username = "me";
    auto api = ovra_client::Api::create(s.server);
    EXPECT_TRUE(api);
    client_.emplace(account_test::assemble(dir, std::move(*ks), std::move(s), std::move(*api)));
    EXPECT_TRUE(client_->save());
  }
  ~LocalProfile() {
    client_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  LocalProfile(const LocalProfile&) = delete;
  LocalProfile& operator=(const LocalProfile&) = delete;

  ovra_client::Client& client() { return *client_; }
  ovra_client::State& state() { return client_->state(); }
  const fs::path& root() const { return root_; }
  fs::path dir() const { return root_ / "profile"; }
  // The state as the file holds it now.
  ovra_client::State saved() const {
    auto s = ovra_client::State::load(dir() / "state.bin", client_->keystore());
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  void add_contact(const std::string& id, const std::string& name) {
    ovra_client::Contact c;
    c.account_id = id;
    c.username = name;
    state().contacts.insert_or_assign(id, c);
  }

 private:
  fs::path root_;
  std::optional<ovra_client::Client> client_;
};

// A valid group description by `creator` (version 1, name "Crew").
inline ovra_client::GroupMeta group_of(std::string creator, std::vector<std::string> members,
                                       std::string nonce = std::string(32, 'a')) {
  ovra_client::GroupMeta g;
  g.creator = creator;
  g.nonce = std::move(nonce);
  g.id = ovra_client::group_id(g.creator, g.nonce);
  g.name = "Crew";
  g.owners = {std::move(creator)};
  g.members = std::move(members);
  g.version = 1;
  return g;
}

}  // namespace messaging_test
