// Identity-log appends must extend the stored head and verify; stored
// entries are never rewritten; additions and revocations take effect.
#include <sqlite3.h>

#include "support.h"

namespace ast {
namespace {

using IdentityLogTest = ServerTest;

// Unlike a lookup on a changeable json value, this one goes through a const Resp and cannot add a
// missing key, so call it only on an answer that has "entries". An entry that is not a string
// throws.
std::vector<std::string> served(const Resp& r) {
  std::vector<std::string> out;
  for (const auto& e : r.j["entries"]) out.push_back(e.get<std::string>());
  return out;
}

TEST_F(IdentityLogTest, AppendedDeviceIsServedAndCanSignIn) {
  Account a = new_account("alice");
  create_and_login(a);
  Device d = new_device();
  d.cert = certify(a, d);
  append(a, ovra_identity::LogEvent::device_added(*d.cert));
  // A new account with one device has its genesis at 0 and that device at 1, so pushing from 2
  // sends just the new entry and the length becomes 3.
  Resp r = push_log(a, 2, a.devices[0].token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.j["len"], 3);
  Resp log = get("/accounts/" + a.id + "/identity-log", a.devices[0].token);
  ASSERT_EQ(log.status, 200);
  EXPECT_EQ(served(log), entry_texts(a.log));
  // Device d was never registered any other way; the log entry alone lets it sign in.
  EXPECT_FALSE(login(d).empty());
  // Another account's device may read the log too.
  Account b = new_account("bob");
  create_and_login(b);
  EXPECT_EQ(served(get("/accounts/" + a.id + "/identity-log", b.devices[0].token)), entry_texts(a.log));
  // A signed-in caller gets 404 for an account that does not exist, while a caller without a token
  // gets 401 even for one that does.
  EXPECT_EQ(get("/accounts/" + uuid() + "/identity-log", b.devices[0].token).status, 404);
  EXPECT_EQ(get("/accounts/" + a.id + "/identity-log").status, 401);
}

// Each row is a dishonest append; none changes the stored log.
TEST_F(IdentityLogTest, DishonestAppendsAreRefusedAndChangeNothing) {
  Account a = new_account("alice");
  create_and_login(a);
  const auto before = entry_texts(a.log);
  struct Row {
    const char* name;
    int status;
    std::function<json(Account&)> body;  // works on a copy of the account
  };
  // The stored log has two entries, so an honest append starts at seq 2. In these rows 409 means
  // that the entries do not continue from there, and 400 that they do but fail a check, or that
  // there are none. Each bad entry is wrong in one respect, so that the intended rule is what
  // refuses it.
  const std::vector<Row> rows = {
      {"rewrite the device entry", 409,
       [](Account& c) {
         // A different entry at seq 1 (the stored one is replaced in the copy).
         c.log.entries.resize(1);
         Device d = new_device();
         append(c, ovra_identity::LogEvent::device_added(certify(c, d, 1)));
         return json{{"entries", entry_texts(c.log, 1)}};
       }},
      {"resend the stored entries", 409, [](Account& c) { return json{{"entries", entry_texts(c.log)}}; }},
      {"skip a sequence number", 409,
       [](Account& c) {
         Device d1 = new_device(), d2 = new_device();
         append(c, ovra_identity::LogEvent::device_added(certify(c, d1)));
         append(c, ovra_identity::LogEvent::device_added(certify(c, d2)));
         // Entry 2 is left out and entry 3 is sent alone, which leaves a gap after the stored
         // head.
         return json{{"entries", entry_texts(c.log, 3)}};
       }},
      {"entry signed by a stranger", 400,
       [](Account& c) {
         Account s = new_account("s", 0);
         Device d = new_device();
         // Made directly from the log so that the signing key can be the stranger's, while the
         // position and the certificate inside are right for this account.
         auto e = c.log.make_entry(s.aik, ovra_identity::LogEvent::device_added(certify(c, d)), wall_now());
         return json{{"entries", json::array({b64(e->encode())})}};
       }},
      {"certificate signed by a stranger", 400,
       [](Account& c) {
         Account s = new_account("s", 0);
         // With the same account id, the certificate differs from a good one only in the key that
         // signed it.
         s.id = c.id;
         Device d = new_device();
         append(c, ovra_identity::LogEvent::device_added(certify(s, d)));
         return json{{"entries", entry_texts(c.log, 2)}};
       }},
      {"second genesis", 400,
       [](Account& c) {
         append(c, ovra_identity::LogEvent::genesis(c.id, c.aik.verifying_key()));
         return json{{"entries", entry_texts(c.log, 2)}};
       }},
      {"revocation of an unknown device", 400,
       [](Account& c) {
         Device d = new_device();
         // The device has a valid certificate, but no entry ever added it to the log, so there is
         // nothing to revoke.
         auto rev = ovra_identity::Revocation::issue(c.aik, certify(c, d), 1, wall_now());
         append(c, ovra_identity::LogEvent::device_revoked(*rev));
         return json{{"entries", entry_texts(c.log, 2)}};
       }},
      {"certificate for another account", 400,
       [](Account& c) {
         Account other = new_account("o", 0);
         // The key is shared, so the signatures hold and only the account id in the certificate is
         // wrong.
         other.aik = c.aik;
         Device d = new_device();
         append(c, ovra_identity::LogEvent::device_added(certify(other, d)));
         return json{{"entries", entry_texts(c.log, 2)}};
       }},
      {"no entries", 400, [](Account&) { return json{{"entries", json::array()}}; }},
      {"too many entries", 413,
       [](Account&) { return json{{"entries", std::vector<std::string>(65, "AAAA")}}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row edits its own copy, so entries added by one row do not shift the sequence numbers
    // of the next.
    Account copy = a;
    // All ten rows are posted by one device. FailedAppendsAreLimitedPerDevice shows a device being
    // held off with 429 after ten failures, so further rows here may meet that limit.
    Resp r = post("/identity-log", row.body(copy), a.devices[0].token);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(served(get("/accounts/" + a.id + "/identity-log", a.devices[0].token)), before);
  }
}

TEST_F(IdentityLogTest, AppendsGoToTheCallersOwnAccount) {
  Account a = new_account("alice");
  Account b = new_account("bob");
  create_and_login(a);
  create_and_login(b);
  Device d = new_device();
  // Both logs hold two entries, so by number alone this one would fit Bob's log as well. It is
  // refused because it follows Alice's head, and the same push then works from her session.
  append(a, ovra_identity::LogEvent::device_added(certify(a, d)));
  // Bob's session posting Alice's next entry: it does not extend Bob's log.
  Resp r = push_log(a, 2, b.devices[0].token);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(push_log(a, 2, a.devices[0].token).status, 200);
}

TEST_F(IdentityLogTest, StoredEntriesCannotBeRewrittenEvenInTheDatabase) {
  Account a = new_account("alice");
  // SQLite triggers run once per affected row, so the table needs entries before a forbidden
  // UPDATE or DELETE can be stopped.
  ASSERT_EQ(create(a).status, 201);
  server_->stop();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "account-server.sqlite3").c_str(), &db), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "UPDATE log_entries SET entry = x'00'", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "DELETE FROM log_entries", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(IdentityLogTest, RevocationTakesEffect) {
  Account a = new_account("alice", 2);
  create_and_login(a);
  Device& victim = a.devices[1];
  const std::int64_t exp = wall_now() + 86400;
  // The victim gets prekeys first, so that its absence from the bundle later comes from the
  // revocation and not from having nothing to offer.
  ASSERT_EQ(post("/prekeys", {{"prekeys", {prekey_text(victim, 1, 1, exp), prekey_text(victim, 2, 2, exp)}}}, victim.token).status, 200);
  ASSERT_EQ(post("/push/register", {{"provider", "fcm"}, {"token", "push-token"}}, victim.token).status, 200);
  // Kept as a copy to show that a token issued before the revocation stops working.
  const std::string old_token = victim.token;

  auto rev = ovra_identity::Revocation::issue(a.aik, *victim.cert, 2, wall_now());
  ASSERT_TRUE(rev.has_value());
  append(a, ovra_identity::LogEvent::device_revoked(*rev));
  // The genesis and the two devices take 0 to 2, so the revocation is entry 3.
  ASSERT_EQ(push_log(a, 3, a.devices[0].token).status, 200);

  EXPECT_EQ(get("/devices", old_token).status, 401);          // its tokens are gone
  EXPECT_EQ(post("/auth/challenge", {{"device_id", victim.id}}).status, 401);  // it cannot sign in again
  Account b = new_account("bob");
  create_and_login(b);
  Resp bundle = get("/accounts/" + a.id + "/bundle?suite=1", b.devices[0].token);
  ASSERT_EQ(bundle.status, 200);
  for (const auto& e : bundle.j) EXPECT_NE(e["device_id"], victim.id);  // nor reachable
  Resp list = get("/devices", a.devices[0].token);
  // A revoked device stays in the list, with its status and time changed; it is not removed.
  for (const auto& d : list.j) {
    if (d["id"] == victim.id) {
      EXPECT_EQ(d["status"], "revoked");
      EXPECT_TRUE(d["revoked_at"].is_number_integer());
    } else {
      EXPECT_EQ(d["status"], "active");
    }
  }
  // Re-adding a revoked device is refused by the log rules.
  Device again = victim;
  // The certificate is new, correctly signed and within its dates, with the same id and keys, so
  // what stands against it is the earlier revocation.
  auto cert2 = ovra_identity::DeviceCert::issue_with_suites(a.aik, a.id, victim.id, "again", 1, 2, wall_now() - 10,
                                                           wall_now() + 1000, 0, victim.sig.verifying_key(),
                                                           victim.kem.public_key(), {});
  append(a, ovra_identity::LogEvent::device_added(*cert2));
  EXPECT_EQ(push_log(a, 4, a.devices[0].token).status, 400);
}

TEST_F(IdentityLogTest, AnAppendVerifiesOnlyWhatItAdds) {
  Account a = new_account("alice");
  create_and_login(a);
  // Spoil the stored genesis entry behind the server's back: had the
  // append replayed the stored log, it would now fail.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "account-server.sqlite3").c_str(), &db), SQLITE_OK);
    // The trigger has to go first or the UPDATE would be refused. The last byte of the genesis is
    // then overwritten with zero, which keeps its length. The server is running all the while, and
    // the test's own copy of the log stays intact.
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TRIGGER log_entries_no_update; "
                           "UPDATE log_entries SET entry = substr(entry, 1, length(entry) - 1) || x'00' WHERE seq = 0",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  Device d = new_device();
  append(a, ovra_identity::LogEvent::device_added(certify(a, d)));
  EXPECT_EQ(push_log(a, 2, a.devices[0].token).status, 200);
  // A bad new entry is still refused.
  Device e = new_device();
  ovra_identity::LogEntry bad = append(a, ovra_identity::LogEvent::device_added(certify(a, e)));
  // Flipping one bit always changes the byte, so the signature is the only thing wrong with an
  // entry that otherwise follows the head.
  bad.signature.back() ^= 1;
  EXPECT_EQ(post("/identity-log", {{"entries", {b64(bad.encode())}}}, a.devices[0].token).status, 400);
}

TEST_F(IdentityLogTest, FailedAppendsAreLimitedPerDevice) {
  Account a = new_account("alice");
  create_and_login(a);
  const std::string& t = a.devices[0].token;
  // Pushing from 0 resends both stored entries, which fails in the same way each time and uses up
  // the ten allowed failures.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(push_log(a, 0, t).status, 409);  // entries already stored
  Device d = new_device();
  append(a, ovra_identity::LogEvent::device_added(certify(a, d)));
  // This append is a good one, so the 429 comes from the earlier failures and not from its
  // contents.
  EXPECT_EQ(push_log(a, 2, t).status, 429);
  server_->advance_clock(61);
  // The same push now fits at seq 2, which also shows that the refused attempt stored nothing.
  EXPECT_EQ(push_log(a, 2, t).status, 200);
}

TEST_F(IdentityLogTest, LogsStayWithinTheSizeClientsDownload) {
  Account a = new_account("alice");
  std::vector<ovra_identity::LogEntry> more;
  for (int i = 0; i < 3; ++i) {
    Device d = new_device();
    // The entries are made before the account exists on the server, because their sizes decide the
    // limit it is started with.
    more.push_back(append(a, ovra_identity::LogEvent::device_added(certify(a, d))));
  }
  std::size_t first_two = 0;
  for (std::size_t i = 0; i < 2; ++i) first_two += a.log.entries[i].encode().size();
  // Room for the first two entries and two of the three added.
  options_.max_log_bytes = first_two + more[0].encode().size() + more[1].encode().size() + more[2].encode().size() - 1;
  // The changed limit needs a restart to apply, and this comes before the account is created.
  restart();
  // The same account cut back to its genesis and first device. The server stores only these two,
  // while a keeps all five to push from; the sign-in token belongs to small.
  Account small = a;
  small.log.entries.resize(2);
  create_and_login(small);
  const std::string& t = small.devices[0].token;
  EXPECT_EQ(push_log(a, 2, t).status, 507);  // all three at once do not fit
  // Accepted at seq 2, so the refused batch left nothing behind, not even the entries that would
  // have fitted.
  EXPECT_EQ(post("/identity-log", {{"entries", {b64(more[0].encode())}}}, t).status, 200);
  EXPECT_EQ(post("/identity-log", {{"entries", {b64(more[1].encode())}}}, t).status, 200);
  EXPECT_EQ(post("/identity-log", {{"entries", {b64(more[2].encode())}}}, t).status, 507);
  Resp got = get("/accounts/" + a.id + "/identity-log", t);
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(got.j["entries"].size(), 4u);
  std::size_t served = 0;
  // The limit was worked out from encoded entry bytes, so the base64 text, about a third longer,
  // is decoded before it is counted.
  for (const auto& e : got.j["entries"]) served += unb64(e.get<std::string>()).size();
  EXPECT_LE(served, options_.max_log_bytes);
}

}  // namespace
}  // namespace ast
