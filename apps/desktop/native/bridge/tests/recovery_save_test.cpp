// Against the local account server: a recovery set-up whose backup key
// cannot be saved is reported, not handed out as if it had worked.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "server_fixture.h"

namespace ovra_bridge {
namespace {

namespace fs = std::filesystem;
using test::Device;
using test::json;

// "state.bin" of a profile made impossible to replace (a directory stands in
// its way) until it is put back.
class BlockedState {
 public:
  explicit BlockedState(const fs::path& profile) : file_(profile / "state.bin"), kept_(profile / "state.kept") {}
  // Once only, however often it is asked.
  void block() {
    if (blocked_.exchange(true)) return;
    std::error_code ec;
    fs::rename(file_, kept_, ec);
    fs::create_directories(file_ / "blocker", ec);
  }
  void restore() {
    fs::remove_all(file_);
    fs::rename(kept_, file_);
    blocked_ = false;
  }

 private:
  fs::path file_;
  fs::path kept_;
  std::atomic<bool> blocked_{false};
};

using RecoverySave = test::ServerTest;

TEST_F(RecoverySave, RotationThatCannotBeSavedIsReported) {
  const fs::path profile = tmp_.path() / "alice";
  Device alice(profile);
  alice.ok("create_account", account("alice"));
  alice.ok("ack_recovery");
  BlockedState state(profile);
  state.block();
  const Answer rotated = alice.call("rotate_recovery");
  EXPECT_FALSE(rotated.ok) << rotated.text;
  EXPECT_TRUE(rotated.text.starts_with("i/o: ")) << rotated.text;
  state.restore();
  // The reminder stays until a code that was saved is acknowledged.
  EXPECT_EQ(alice.ok("status")["account"]["recovery_acknowledged"], false);
  const json again = alice.ok("rotate_recovery");
  EXPECT_TRUE(again["recovery_code"].is_string());
}

// The new kit reaches the server but its answer is lost: the code the
// person acknowledged no longer works, and the account record says so, in
// memory and in the profile's files, until a new code is made.
TEST_F(RecoverySave, RotationWhoseAnswerIsLostLeavesTheReminderUp) {
  const fs::path profile = tmp_.path() / "alice";
  Device alice(profile);
  alice.ok("create_account", account("alice"));
  alice.ok("ack_recovery");
  ASSERT_EQ(alice.ok("status")["account"]["recovery_acknowledged"], true);
  ovra_account_server::Faults f;
  f.routes.push_back(ovra_account_server::RouteFault{"PUT", "/api/v1/recovery/kit",
                                                     ovra_account_server::FaultKind::Drop, true, 500, "", 1});
  server_->set_faults(f);
  const Answer lost = alice.call("rotate_recovery");
  server_->clear_faults();
  EXPECT_FALSE(lost.ok) << lost.text;
  EXPECT_TRUE(lost.text.starts_with("network: ")) << lost.text;
  EXPECT_EQ(alice.ok("status")["account"]["recovery_acknowledged"], false);
  alice.ok("lock");
  EXPECT_EQ(alice.ok("unlock", unlock_args())["account"]["recovery_acknowledged"], false);

  // A new rotation gives a code that recovers the account.
  const std::string code = alice.ok("rotate_recovery")["recovery_code"];
  Device phone(tmp_.path() / "phone");
  const json restored = phone.ok("recover", {{"passphrase", std::string(test::kPassphrase)},
                                             {"server", base_},
                                             {"username", "alice"},
                                             {"recovery_code", code},
                                             {"device_name", "phone"}});
  EXPECT_EQ(restored["account"]["username"], "alice");
}

TEST_F(RecoverySave, AccountWhoseRecoveryCannotBeSavedIsReported) {
  const fs::path profile = tmp_.path() / "bob";
  BlockedState state(profile);
  // The profile is written before the recovery set-up: its state file is
  // blocked as the new kit reaches the server, before the set-up saves.
  server_->set_body_tap([&](std::string_view method, std::string_view path, std::string_view) {
    if (method == "PUT" && path.ends_with("/recovery/kit")) state.block();
  });
  Device bob(profile);
  const Answer made = bob.call("create_account", account("bob"));
  server_->set_body_tap({});
  EXPECT_FALSE(made.ok) << made.text;
  EXPECT_TRUE(made.text.starts_with("i/o: ")) << made.text;
  EXPECT_EQ(bob.ok("status"), json::parse(R"({"account":null,"profile_exists":true,"unlocked":false})"));
  // The profile stays and unlocks; it asks for a recovery code again.
  state.restore();
  const json account = bob.ok("unlock", unlock_args())["account"];
  EXPECT_EQ(account["username"], "bob");
  EXPECT_EQ(account["recovery_acknowledged"], false);
  EXPECT_TRUE(bob.ok("rotate_recovery")["recovery_code"].is_string());
}

}  // namespace
}  // namespace ovra_bridge
