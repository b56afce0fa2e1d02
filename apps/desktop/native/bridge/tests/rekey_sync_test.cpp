// A revocation whose cloud re-keying was cut short is finished by the first
// sync after the profile is opened again, with no cloud command and no
// second revocation.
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
};

TEST_F(RekeySync, TheFirstSyncAfterOpeningFinishesAnInterruptedRekeying) {
  Device alice(tmp_.path() / "alice");
  alice.ok("create_account", account("alice"));
  Device laptop(tmp_.path() / "laptop");
  json ask = account("alice");
  ask["device_name"] = "second laptop";
  laptop.ok("begin_enrollment", ask);
  laptop.ok("enrollment_code");
  const json pending = alice.ok("pending_enrollments");
  ASSERT_EQ(pending.size(), 1u);
  laptop.ok("enrollment_code");
  alice.ok("approve_enrollment", {{"id", pending[0]["id"]}});
  const json done = laptop.ok("complete_enrollment");
  ASSERT_EQ(done["done"], true);
  const std::string laptop_device = done["account"]["device_id"];
  const std::string entry = laptop.ok("cloud_upload", {{"path", file("note.txt")}})["id"];

  Faults f;
  f.routes.push_back(
      RouteFault{"PUT", "/api/v1/vault/" + entry, FaultKind::Json, false, 503, R"({"error":"unavailable"})", -1});
  server_->set_faults(f);
  EXPECT_FALSE(alice.call("revoke_device", {{"id", laptop_device}}).ok);
  server_->clear_faults();

  alice.ok("lock");
  alice.ok("unlock", unlock_args());
  server_->clear_request_log();
  alice.ok("sync");
  EXPECT_EQ(replaced(entry), 1u);
  // Finished: later syncs leave the vault alone, and the entry is listed.
  server_->clear_request_log();
  alice.ok("sync");
  EXPECT_EQ(replaced(entry), 0u);
  EXPECT_EQ(alice.ok("cloud_list").size(), 1u);
}

}  // namespace
}  // namespace ovra_bridge::test
