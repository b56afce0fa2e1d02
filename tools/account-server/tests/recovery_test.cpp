// Recovery: the kit is handed only to the right authenticator, failures are
// limited, and the recovery token is short-lived and spent by completion.
#include "support.h"

namespace ast {
namespace {

// Fixture with one account of two devices whose recovery kit is already stored. The first device
// is a manager and stores the kit; the second is not. Tests fetch the kit with the authenticator
// and use the token they get in place of a login.
class RecoveryTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    create_and_login(a);
    ASSERT_EQ(put("/recovery/kit", {{"kit", b64(kit)}, {"auth", b64(auth)}}, a.devices[0].token).status, 200);
  }
  // The default name has a capital and a trailing space although the account is "alice", so each
  // fetch that succeeds with it also shows that the server normalises names.
  Resp fetch(const std::vector<std::uint8_t>& with, const std::string& name = "Alice ") {
    return post("/recovery/fetch", {{"username", name}, {"auth", b64(with)}});
  }
  // The restore's new entries: a new manager device, then revocations.
  std::vector<std::string> restore_entries(Device& fresh, bool revoke_others) {
    fresh.cert = certify(a, fresh, 1);
    // Taken before anything is appended, so only the new entries are returned. With the 3 entries
    // the log starts with, a full restore returns 3 more: one addition and two revocations.
    const std::size_t from = a.log.entries.size();
    append(a, ovra_identity::LogEvent::device_added(*fresh.cert));
    if (revoke_others) {
      // The fresh device is not in a.devices, so it is not revoked along with the old ones. The
      // addition must stay ahead of this loop, as a completion that begins with a revocation is
      // refused.
      for (auto& d : a.devices) {
        append(a, ovra_identity::LogEvent::device_revoked(*ovra_identity::Revocation::issue(a.aik, *d.cert, 1, wall_now())));
      }
    }
    return entry_texts(a.log, from);
  }
  Account a = new_account("alice", 2);
  std::vector<std::uint8_t> kit = std::vector<std::uint8_t>(80, 0x4b);
  std::vector<std::uint8_t> auth = std::vector<std::uint8_t>(32, 0xa7);
};

TEST_F(RecoveryTest, HonestRestore) {
  Resp f = fetch(auth);
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(f.j["kit"], b64(kit));
  EXPECT_EQ(f.j["account_id"], a.id);
  const std::string token = f.j["recovery_token"];
  Resp log = post("/recovery/log", {{"recovery_token", token}});
  ASSERT_EQ(log.status, 200);
  std::vector<std::string> entries;
  for (const auto& e : log.j["entries"]) entries.push_back(e);
  // The recovery token alone opens the whole log, which the restoring side needs in order to
  // extend it.
  EXPECT_EQ(entries, entry_texts(a.log));

  Device fresh = new_device();
  const auto added = restore_entries(fresh, true);
  Resp c = post("/recovery/complete", {{"recovery_token", token}, {"entries", added}});
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_FALSE(login(fresh).empty());
  // Revoking a device also ends its session, though the token was valid until then.
  for (auto& d : a.devices) EXPECT_EQ(get("/devices", d.token).status, 401);
  // The token is spent.
  EXPECT_EQ(post("/recovery/log", {{"recovery_token", token}}).status, 401);
  EXPECT_EQ(post("/recovery/complete", {{"recovery_token", token}, {"entries", added}}).status, 401);
}

TEST_F(RecoveryTest, WrongAuthenticatorsAreRefusedAndLimited) {
  std::vector<std::uint8_t> wrong = auth;
  wrong[31] ^= 1;
  Resp r1 = fetch(wrong);
  Resp r2 = fetch(auth, "nobody");
  EXPECT_EQ(r1.status, 401);
  EXPECT_EQ(r2.status, 401);
  // A wrong authenticator and an unknown name give the same status and error, so the answer does
  // not tell whether the name exists.
  EXPECT_EQ(r1.error(), r2.error());
  EXPECT_FALSE(r1.j.contains("kit"));
  EXPECT_EQ(fetch(std::vector<std::uint8_t>{}).status, 401);
  EXPECT_EQ(post("/recovery/fetch", {{"username", "alice"}, {"auth", "=="}}).status, 400);
  // These make five failures for the name: one from r1, one from the empty authenticator and three
  // here. The undecodable one and the one for "nobody" do not count, or the last of these would
  // already get 429.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(wrong).status, 401);
  // Even the right authenticator is refused while the limit holds, until the clock moves past the
  // hour.
  EXPECT_EQ(fetch(auth).status, 429);  // five failures for the name
  server_->advance_clock(3601);
  EXPECT_EQ(fetch(auth).status, 200);
}

TEST_F(RecoveryTest, OnlyManagersStoreKitsAndANewKitEndsOldTokens) {
  EXPECT_EQ(put("/recovery/kit", {{"kit", b64(kit)}, {"auth", b64(auth)}}, a.devices[1].token).status, 403);
  EXPECT_EQ(put("/recovery/kit", {{"kit", b64(kit)}, {"auth", b64(auth)}}).status, 401);
  // The authenticator is one byte short of 32 here; in the next line the kit is too short.
  EXPECT_EQ(put("/recovery/kit", {{"kit", b64(kit)}, {"auth", b64(std::vector<std::uint8_t>(31, 1))}}, a.devices[0].token).status, 400);
  EXPECT_EQ(put("/recovery/kit", {{"kit", b64(std::vector<std::uint8_t>(10, 1))}, {"auth", b64(auth)}}, a.devices[0].token).status, 400);
  const std::string token = fetch(auth).j["recovery_token"];
  const std::vector<std::uint8_t> auth2(32, 0x01);
  // Storing the same kit under a new authenticator is enough to void the token fetched before and
  // the old authenticator.
  ASSERT_EQ(put("/recovery/kit", {{"kit", b64(kit)}, {"auth", b64(auth2)}}, a.devices[0].token).status, 200);
  EXPECT_EQ(post("/recovery/log", {{"recovery_token", token}}).status, 401);
  EXPECT_EQ(fetch(auth).status, 401);
  EXPECT_EQ(fetch(auth2).status, 200);
}

TEST_F(RecoveryTest, RecoveryTokensExpire) {
  const std::string token = fetch(auth).j["recovery_token"];
  server_->advance_clock(options_.recovery_token_lifetime + 1);
  EXPECT_EQ(post("/recovery/log", {{"recovery_token", token}}).status, 401);
}

// Each row is a dishonest completion; the token is spent by it all the same.
TEST_F(RecoveryTest, DishonestCompletionsAreRefused) {
  struct Row {
    const char* name;
    int status;
    // Each function gets a copy of the account, so what it appends never reaches the fixture's own
    // log.
    std::function<std::vector<std::string>(Account&)> entries;
  };
  const std::vector<Row> rows = {
      {"a revocation first", 400,
       [](Account& c) {
         append(c, ovra_identity::LogEvent::device_revoked(*ovra_identity::Revocation::issue(c.aik, *c.devices[1].cert, 1, wall_now())));
         return entry_texts(c.log, 3);
       }},
      {"two devices added", 400,
       [](Account& c) {
         Device x = new_device(), y = new_device();
         append(c, ovra_identity::LogEvent::device_added(certify(c, x, 1)));
         append(c, ovra_identity::LogEvent::device_added(certify(c, y, 1)));
         return entry_texts(c.log, 3);
       }},
      {"a device that is not a manager", 400,
       [](Account& c) {
         Device x = new_device();
         append(c, ovra_identity::LogEvent::device_added(certify(c, x, 0)));
         return entry_texts(c.log, 3);
       }},
      {"signed by another key", 400,
       [](Account& c) {
         Account s = new_account("s", 0);
         // The stranger takes over the account's id, and the entry is made on the real log. It
         // names the right account in the right place, and only the signing key is wrong.
         s.id = c.id;
         Device x = new_device();
         auto e = c.log.make_entry(s.aik, ovra_identity::LogEvent::device_added(certify(s, x, 1)), wall_now());
         return std::vector<std::string>{b64(e->encode())};
       }},
      {"does not extend the log", 409,
       [](Account& c) {
         // Cutting the log from 3 entries to 2 makes the new entry follow an older state. It is
         // properly signed but competes with the entry the server already has, hence 409 and not
         // 400.
         c.log.entries.resize(2);
         Device x = new_device();
         append(c, ovra_identity::LogEvent::device_added(certify(c, x, 1)));
         return entry_texts(c.log, 2);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new token for each row, because the refused completion uses it up.
    const std::string token = fetch(auth).j["recovery_token"];
    Account copy = a;
    Resp r = post("/recovery/complete", {{"recovery_token", token}, {"entries", row.entries(copy)}});
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(post("/recovery/log", {{"recovery_token", token}}).status, 401);
    // The old device is still logged in, so the refused entries changed nothing in the account.
    EXPECT_EQ(get("/devices", a.devices[0].token).status, 200);
  }
  // An unknown token gets 401 even though the entry list is empty, so the token is judged first.
  EXPECT_EQ(post("/recovery/complete", {{"recovery_token", "made-up"}, {"entries", json::array()}}).status, 401);
}

}  // namespace
}  // namespace ast
