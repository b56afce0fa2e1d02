// Against the local account server: opening a sealed file whose sender's
// log cannot be fetched says so, and keeps the signature warning for a
// signer nobody vouches for.
#include <gtest/gtest.h>

#include <string>

#include "server_fixture.h"

namespace ovra_bridge {
namespace {

using test::Device;
using test::json;

using DecryptFile = test::ServerTest;

constexpr const char* kSignature = "The sender's signature could not be verified. The item was not opened.";

TEST_F(DecryptFile, ACutSendersLogIsANetworkFailureNotASignatureWarning) {
  Device alice(tmp_.path() / "alice");
  Device bob(tmp_.path() / "bob");
  const std::string alice_id = alice.ok("create_account", account("alice"))["account"]["account_id"];
  const std::string bob_id = bob.ok("create_account", account("bob"))["account"]["account_id"];
  alice.ok("add_contact", {{"username", "bob"}});
  bob.ok("add_contact", {{"username", "alice"}});
  const std::string sealed = (tmp_.path() / "note.morvex").string();
  alice.ok("encrypt_file", {{"input", file("note.txt")}, {"output", sealed}, {"for", {bob_id}}});
  const std::string out = (tmp_.path() / "out.txt").string();

  ovra_account_server::Faults cut;
  cut.routes.push_back({"GET", "/api/v1/accounts/" + alice_id + "/identity-log",
                        ovra_account_server::FaultKind::Drop, false, 0, "", -1});
  server_->set_faults(cut);
  const Answer refused = bob.call("decrypt_file", {{"input", sealed}, {"output", out}});
  server_->clear_faults();
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("network: ")) << refused.text;

  EXPECT_EQ(bob.ok("decrypt_file", {{"input", sealed}, {"output", out}})["signed_by"], "alice");

  // A file from someone who is no contact of Bob's, every log fetched: the
  // warning stays.
  Device carol(tmp_.path() / "carol");
  carol.ok("create_account", account("carol"));
  carol.ok("add_contact", {{"username", "bob"}});
  const std::string stranger = (tmp_.path() / "stranger.morvex").string();
  carol.ok("encrypt_file", {{"input", file("note.txt")}, {"output", stranger}, {"for", {bob_id}}});
  const Answer warned = bob.call("decrypt_file", {{"input", stranger}, {"output", out + ".2"}});
  EXPECT_FALSE(warned.ok);
  EXPECT_EQ(warned.text, kSignature);
}

}  // namespace
}  // namespace ovra_bridge
