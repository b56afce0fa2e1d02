// A revocation whose cloud re-keying was cut short, or an approval whose
// answer was lost, is finished by the first sync after the profile is
// opened again, with no cloud command and no second revocation or approval.
#include <algorithm>
#include <string>

#include "server_fixture.h"

namespace ovra_bridge::test {
namespace {

using ovra_account_server::FaultKind;
using ovra_account_server::Faults;
using ovra_account_server::RouteFault;

class RekeySync : public ServerTest {
 protected:
  // Successful replacements of one cloud vault entry since the log was cleared.
  std::size_t replaced(const std::string& entry) const {
    const auto log = server_->request_log();
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& r) {
      return r.method == "PUT" && r.path == "/api/v1/vault/" + entry && r.status == 200;
    }));
  }
  // The laptop asks to join Alice's account and both show the code: the
  // request's id.
  std::string laptop_asks(Device& alice, Device& laptop) {
    json ask = account("alice");
    ask["device_name"] = "second laptop";
    laptop.ok("begin_enrollment", ask);
    laptop.ok("enrollment_code");
    const json pending = alice.ok("pending_enrollments");
    EXPECT_EQ(pending.size(), 1u);
    laptop.ok("enrollment_code");
    return pending.at(0)["id"];
  }
  // Alice's command fails on `fault`; the profile is opened again with the
  // fault gone and syncs once, the request log cleared before.
  void fails_then_first_sync(Device& alice, const RouteFault& fault, const std::string& cmd, const json& args) {
    Faults f;
    f.routes.push_back(fault);
    server_->set_faults(f);
    EXPECT_FALSE(alice.call(cmd, args).ok);
    server_->clear_faults();
    alice.ok("lock");
    alice.ok("unlock", unlock_args());
    server_->clear_request_log();
    alice.ok("sync");
  }
};

TEST_F(RekeySync, TheFirstSyncAfterOpeningFinishesAnInterruptedRekeying) {
  Device alice(tmp_.path() / "alice");
  alice.ok("create_account", account("alice"));
  Device laptop(tmp_.path() / "laptop");
  alice.ok("approve_enrollment", {{"id", laptop_asks(alice, laptop)}});
  const json done = laptop.ok("complete_enrollment");
  ASSERT_EQ(done["done"], true);
  const std::string laptop_device = done["account"]["device_id"];
  const std::string entry = laptop.ok("cloud_upload", {{"path", file("note.txt")}})["id"];

  fails_then_first_sync(
      alice, RouteFault{"PUT", "/api/v1/vault/" + entry, FaultKind::Json, false, 503, R"({"error":"unavailable"})", -1},
      "revoke_device", {{"id", laptop_device}});
  EXPECT_EQ(replaced(entry), 1u);
  // Finished: later syncs leave the vault alone, and the entry is listed.
  server_->clear_request_log();
  alice.ok("sync");
  EXPECT_EQ(replaced(entry), 0u);
  EXPECT_EQ(alice.ok("cloud_list").size(), 1u);
}

// The approval reached the server and its answer was lost. The sync learns
// that it stands from what the server lists (the request gone from the open
// ones, the new device active), re-keys the vault for the new device, and
// the person's repeat of the approval then answers ok with nothing to do.
TEST_F(RekeySync, TheFirstSyncAfterOpeningFinishesAnApprovalWhoseAnswerWasLost) {
  Device alice(tmp_.path() / "alice");
  alice.ok("create_account", account("alice"));
  const std::string entry = alice.ok("cloud_upload", {{"path", file("note.txt")}})["id"];
  Device laptop(tmp_.path() / "laptop");
  const std::string id = laptop_asks(alice, laptop);

  fails_then_first_sync(alice,
                        RouteFault{"POST", "/api/v1/enrollments/" + id + "/approve", FaultKind::Drop, true, 0, "", -1},
                        "approve_enrollment", {{"id", id}});
  EXPECT_EQ(replaced(entry), 1u);
  ASSERT_EQ(laptop.ok("complete_enrollment")["done"], true);
  EXPECT_EQ(laptop.ok("cloud_list").size(), 1u);
  server_->clear_request_log();
  alice.ok("approve_enrollment", {{"id", id}});
  EXPECT_EQ(replaced(entry), 0u);
}

// An approval whose re-keying the server refused for good (403) is not
// tried again by any sync, the first after the profile is opened again
// included: automatic tries wait their turn, and a refused one has none.
TEST_F(RekeySync, NoSyncRetriesARekeyingRefusedForGood) {
  Device alice(tmp_.path() / "alice");
  alice.ok("create_account", account("alice"));
  const std::string entry = alice.ok("cloud_upload", {{"path", file("note.txt")}})["id"];
  Device laptop(tmp_.path() / "laptop");
  const std::string id = laptop_asks(alice, laptop);

  fails_then_first_sync(
      alice, RouteFault{"PUT", "/api/v1/vault/" + entry, FaultKind::Json, false, 403, R"({"error":"no"})", -1},
      "approve_enrollment", {{"id", id}});
  alice.ok("sync");
  const auto log = server_->request_log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.method == "PUT"; }), 0);
  EXPECT_EQ(replaced(entry), 0u);
}

}  // namespace
}  // namespace ovra_bridge::test
