// Push registration.
#include "support.h"

namespace ast {
namespace {

using PushTest = ServerTest;

TEST_F(PushTest, RegisterAndUnregister) {
  Account a = new_account("alice");
  create_and_login(a);
  const std::string& t = a.devices[0].token;
  struct Row {
    json body;
    int status;
  };
  // The rows run in order on one device, so a later registration is accepted over an earlier one.
  // Provider names are matched by exact case, a null voip_token is as good as none, and optional
  // fields of the wrong type are refused even with fcm.
  const std::vector<Row> rows = {
      {{{"provider", "fcm"}, {"token", "tok"}}, 200},
      {{{"provider", "apns"}, {"token", "tok"}, {"voip_token", "v"}, {"sandbox", true}}, 200},
      {{{"provider", "apns"}, {"token", "tok"}, {"voip_token", nullptr}, {"sandbox", false}}, 200},
      {{{"provider", "APNS"}, {"token", "tok"}}, 400},
      {{{"provider", "mail"}, {"token", "tok"}}, 400},
      {{{"provider", "fcm"}, {"token", ""}}, 400},
      {{{"provider", "fcm"}}, 400},
      {{{"provider", "fcm"}, {"token", "tok"}, {"sandbox", "yes"}}, 400},
      {{{"provider", "fcm"}, {"token", "tok"}, {"voip_token", 5}}, 400},
  };
  for (const auto& row : rows) {
    // Rows have no name, so the body itself marks a failure.
    SCOPED_TRACE(row.body.dump());
    Resp r = post("/push/register", row.body, t);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 200) {
      EXPECT_EQ(r.j["push_enabled"], true);
    }
  }
  Resp d = del("/push/register", t);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.j["push_enabled"], false);
  // The same body was accepted with a token in the first row, so only the session is missing.
  EXPECT_EQ(post("/push/register", {{"provider", "fcm"}, {"token", "tok"}}).status, 401);
}

}  // namespace
}  // namespace ast

namespace ast {
namespace {

using VaultTest = ServerTest;

TEST_F(VaultTest, ListingIsTheAccountsOwnAndEmptyWithoutUploads) {
  Account a = new_account("alice");
  create_and_login(a);
  Resp r = get("/vault", a.devices[0].token);
  ASSERT_EQ(r.status, 200);
  // An account without uploads gets an empty array, not null or a 404.
  EXPECT_EQ(r.j, json::array());
  EXPECT_EQ(get("/vault").status, 401);
}

}  // namespace
}  // namespace ast
