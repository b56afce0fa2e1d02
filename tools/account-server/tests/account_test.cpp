// Account creation, user names, password storage, the directory and the
// device list.
#include <sqlite3.h>


#include "support.h"
#include "ovra/crypto/hash.h"

namespace ast {
namespace {

using AccountTest = ServerTest;

TEST_F(AccountTest, UserNamesAreTrimmedAndLowerCased) {
  // Spaces in front, a space and a tab behind, and capitals: the stored name must lose all of
  // them.
  Account a = new_account("  Alice.Smith \t");
  Resp r = create(a);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.j["username"], "alice.smith");
  // Signing in also leaves the token in the device, and the lookups below send it.
  ASSERT_FALSE(login(a.devices[0]).empty());
  for (const std::string& q : std::vector<std::string>{"alice.smith", "ALICE.SMITH", "Alice.Smith"}) {
    SCOPED_TRACE(q);
    Resp d = get("/directory/" + q, a.devices[0].token);
    ASSERT_EQ(d.status, 200) << d.body;
    EXPECT_EQ(d.j["account_id"], a.id);
    EXPECT_EQ(d.j["username"], "alice.smith");
  }
  Resp missing = get("/directory/bob", a.devices[0].token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.error().empty());
}

// Name, account id and device id are each made to clash on their own, with the rest of the request
// new and valid, so each 409 has one cause.
TEST_F(AccountTest, TakenNamesAndIdsAre409) {
  Account a = new_account("alice");
  ASSERT_EQ(create(a).status, 201);
  // The same name in another form.
  for (const std::string& name : std::vector<std::string>{"alice", "ALICE", " alice\u00a0"}) {
    SCOPED_TRACE(name);
    // The third form ends in a no-break space, two bytes in UTF-8, so it clashes only if trimming
    // works on code points.
    Account b = new_account(name);
    Resp r = create(b);
    EXPECT_EQ(r.status, 409) << r.body;
  }
  // The same account id under another name: the log names that id, so it verifies.
  Account same_id = new_account("other");
  same_id.id = a.id;
  same_id.log = *ovra_identity::IdentityLog::genesis(same_id.aik, same_id.id, wall_now());
  // The rebuilt log holds nothing but its genesis entry, and a log with no device is refused with
  // 400. A device has to be added for the request to reach the id clash.
  Device d = new_device();
  d.cert = certify(same_id, d, 1);
  append(same_id, ovra_identity::LogEvent::device_added(*d.cert));
  EXPECT_EQ(create(same_id).status, 409);
  // A device id already certified in another account.
  Account c = new_account("carol", 0);
  Device reused = new_device();
  // The id is replaced before certifying so that the certificate and the log entry both carry the
  // taken id; the keys remain the new device's own.
  reused.id = a.devices[0].id;
  reused.cert = certify(c, reused, 1);
  append(c, ovra_identity::LogEvent::device_added(*reused.cert));
  EXPECT_EQ(create(c).status, 409);
}

TEST_F(AccountTest, BadUserNamesAndPasswordsAre400) {
  // Two letters fall below the minimum of 3 and 65 exceed the maximum of 64. U+0430 is a Cyrillic
  // letter that looks like "a", and U+200B is not in the white-space list, so it is not trimmed
  // and fails the character check.
  for (const std::string& name : std::vector<std::string>{"", "  ", "ab", "a b", "al/ice", "al%ice", std::string(65, 'a'), "\u0430lice", "alice\u200b"}) {
    SCOPED_TRACE(name);
    Account a = new_account(name);
    EXPECT_EQ(create(a).status, 400);
  }
  for (const std::string& pw : std::vector<std::string>{std::string(""), std::string("short"), std::string(1025, 'p')}) {
    // The name is a good one and stays free after each refusal, so the 400 can only come from the
    // password.
    Account a = new_account("alice");
    a.password = pw;
    EXPECT_EQ(create(a).status, 400);
  }
}

TEST_F(AccountTest, PasswordsAreKeptOnlyAsArgon2idHashes) {
  Account a = new_account("alice");
  Account b = new_account("bob");
  // Both accounts share a password, so that different hashes at the end can only come from the
  // salts.
  b.password = a.password;
  ASSERT_EQ(create(a).status, 201);
  ASSERT_EQ(create(b).status, 201);
  // Stopped first, so that the file is read directly with no server still writing to it.
  server_->stop();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "account-server.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT password_hash FROM accounts ORDER BY username", -1, &st, nullptr), SQLITE_OK);
  std::vector<std::string> hashes;
  while (sqlite3_step(st) == SQLITE_ROW) hashes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  // The statement goes before the connection: sqlite3_close refuses to close while a prepared
  // statement is still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  ASSERT_EQ(hashes.size(), 2u);
  for (const auto& h : hashes) {
    EXPECT_TRUE(h.starts_with("$argon2id$v=19$")) << h;
    EXPECT_EQ(h.find(a.password), std::string::npos);
  }
  EXPECT_NE(hashes[0], hashes[1]);  // random salts
  // Nowhere in the database file does the password appear.
  const std::string all = read_file(dir_ / "account-server.sqlite3") + read_file(dir_ / "account-server.sqlite3-wal");
  // The write-ahead log is searched too, since committed pages can stay there until a checkpoint
  // moves them into the main file.
  EXPECT_EQ(all.find(a.password), std::string::npos);
}

// Each row is a dishonest account request whose log does not stand.
TEST_F(AccountTest, CreationWithABadLogIs400) {
  // Each spoil function gets the new account and the honest request built from it, and damages the
  // request before it is posted.
  struct Row {
    const char* name;
    std::function<void(Account&, json&)> spoil;
  };
  // In the honest request entry 0 is the genesis and entry 1 adds the device; the rows pick
  // entries by these positions.
  const std::vector<Row> rows = {
      {"no entries", [](Account&, json& b) { b["entries"] = json::array(); }},
      {"entry not base64", [](Account&, json& b) { b["entries"][1] = "***"; }},
      {"padded base64", [](Account&, json& b) { b["entries"][0] = b["entries"][0].get<std::string>() + "="; }},
      {"entry bytes garbage", [](Account&, json& b) { b["entries"][1] = b64(std::vector<std::uint8_t>{1, 2, 3}); }},
      {"genesis only (no device)", [](Account&, json& b) { b["entries"].erase(1); }},
      {"device entry first", [](Account&, json& b) { b["entries"].erase(0); }},
      {"log of another account id", [](Account&, json& b) { b["account_id"] = uuid(); }},
      {"account id not a UUID", [](Account&, json& b) { b["account_id"] = "account-1"; }},
      {"entries not an array", [](Account&, json& b) { b["entries"] = "x"; }},
      {"entries of numbers", [](Account&, json& b) { b["entries"] = json::array({1, 2}); }},
      {"tampered signature",
       [](Account& a, json& b) {
         auto e = a.log.entries[1];
         // One flipped bit leaves the entry well formed, so the refusal has to come from checking
         // the signature and not from decoding.
         e.signature[5] ^= 1;
         b["entries"][1] = b64(e.encode());
       }},
      {"certificate signed by another key",
       [](Account& a, json& b) {
         Account other = new_account("x", 0);
         // With the borrowed id the certificate names the right account; only the key that signed
         // it is wrong.
         other.id = a.id;
         Device d = new_device();
         auto cert = certify(other, d, 1);
         auto log = *ovra_identity::IdentityLog::genesis(a.aik, a.id, wall_now());
         (void)log.append(a.aik, ovra_identity::LogEvent::device_added(cert), wall_now());
         b["entries"] = entry_texts(log);
       }},
      {"entries out of order",
       [](Account& a, json& b) {
         Device d = new_device();
         // A second device gives two entries that can change places. All three are genuine, and
         // only their order is false.
         append(a, ovra_identity::LogEvent::device_added(certify(a, d)));
         auto t = entry_texts(a.log);
         b["entries"] = json::array({t[0], t[2], t[1]});
       }},
      {"device id not a UUID",
       [](Account& a, json& b) {
         Device d = new_device();
         // Set before certifying, so the bad id is properly signed and only its form is at fault.
         d.id = "Device-One";
         auto log = *ovra_identity::IdentityLog::genesis(a.aik, a.id, wall_now());
         (void)log.append(a.aik, ovra_identity::LogEvent::device_added(certify(a, d, 1)), wall_now());
         b["entries"] = entry_texts(log);
       }},
      {"only device already expired",
       [](Account& a, json& b) {
         // The last argument to certify is the validity in seconds from now, so -100 makes a
         // certificate that ended 100 seconds ago.
         Device d = new_device();
         auto log = *ovra_identity::IdentityLog::genesis(a.aik, a.id, wall_now());
         (void)log.append(a.aik, ovra_identity::LogEvent::device_added(certify(a, d, 1, -100)), wall_now());
         b["entries"] = entry_texts(log);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Account a = new_account("alice");
    json body = {{"account_id", a.id}, {"username", a.username}, {"password", a.password}, {"entries", entry_texts(a.log)}};
    // Runs after the body is built: a row that changes the account's log must also write the
    // entries into the body again.
    row.spoil(a, body);
    Resp r = post("/accounts", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_FALSE(r.error().empty());
  }
  // Nothing of the refused requests was kept: the name is still free.
  Account ok = new_account("alice");
  EXPECT_EQ(create(ok).status, 201);
}

TEST_F(AccountTest, DeviceListReflectsTheLog) {
  Account a = new_account("alice", 2);
  create_and_login(a);
  // Asked with the second device's token, so that one must be marked current and the first must
  // not.
  Resp r = get("/devices", a.devices[1].token);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.j.is_array());
  ASSERT_EQ(r.j.size(), 2u);
  for (const auto& d : r.j) {
    // Entries are matched by id, so the test does not depend on the order of the list.
    const bool is0 = d["id"] == a.devices[0].id;
    const Device& dev = is0 ? a.devices[0] : a.devices[1];
    EXPECT_EQ(d["current"], !is0);
    EXPECT_EQ(d["status"], "active");
    EXPECT_EQ(d["kind"], "desktop");
    EXPECT_EQ(d["serial"], 1);
    EXPECT_EQ(d["suite"], 1);
    EXPECT_EQ(d["sig_fp"], ovra_crypto::hash::to_hex(dev.sig.verifying_key().fingerprint()));
    EXPECT_TRUE(d["revoked_at"].is_null());
    EXPECT_TRUE(d["last_seen"].is_number_integer());
    for (const char* k : {"name", "enrolled_at", "not_after"}) EXPECT_TRUE(d.contains(k)) << k;
  }
}

TEST_F(AccountTest, DirectoryLookupsAreRateLimited) {
  Account a = new_account("alice");
  create_and_login(a);
  int limited = 0;
  for (int i = 0; i < 125; ++i) {
    if (get("/directory/nobody" + std::to_string(i), a.devices[0].token).status == 429) ++limited;
  }
  // 125 lookups with 120 let through leave 5 refused. The names do not exist, so misses use up the
  // allowance as well. The exact count also needs the loop to end before any allowance comes back.
  EXPECT_EQ(limited, 5);
}

}  // namespace
}  // namespace ast
