// Hostile input: no body, request or path makes the server fail or answer
// anything but a JSON error.
#include <atomic>
#include <thread>

#include <sqlite3.h>

#include "support.h"

namespace ast {
namespace {

using RobustnessTest = ServerTest;

// Sends each of the bodies to each of the routes with a valid token, so a refusal is not merely
// for a missing sign-in. The loop looks only at the status, since request() already checks that
// the answer is JSON and that an error carries a text.
TEST_F(RobustnessTest, HostileBodiesGetJsonErrorsOnEveryRoute) {
  Account a = new_account("alice");
  create_and_login(a);
  const std::string& t = a.devices[0].token;
  const std::string eid = uuid();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/auth/challenge"},  {"POST", "/auth/session"},      {"POST", "/accounts"},
      {"POST", "/identity-log"},    {"POST", "/prekeys"},           {"POST", "/enrollments"},
      {"POST", "/enrollments/" + eid + "/reveal"},                  {"POST", "/enrollments/" + eid + "/manager-nonce"},
      {"POST", "/enrollments/" + eid + "/approve"},                 {"POST", "/enrollments/" + eid + "/reject"},
      {"PUT", "/recovery/kit"},     {"POST", "/recovery/fetch"},    {"POST", "/recovery/log"},
      {"POST", "/recovery/complete"}, {"POST", "/push/register"},
  };
  // The list mixes broken syntax, repeated keys, wrong types, numbers out of range (1e400 does not
  // fit a double), invalid UTF-8, a lone surrogate, 200 nested arrays and a leading byte order
  // mark.
  const std::vector<std::string> bodies = {
      "",
      "null",
      "[]",
      "\"text\"",
      "42",
      "{",
      "{\"a\":1}}",
      "{\"device_id\":\"x\",\"device_id\":\"y\"}",
      "{\"entries\":[\"a\"],\"entries\":[]}",
      "{\"username\":1,\"password\":[],\"entries\":{}}",
      "{\"prekeys\":[1,2,3]}",
      "{\"nonce\":null,\"token\":false}",
      "{\"suite\":1e400}",
      "{\"suite\":-99999999999999999999999}",
      "{\"x\":\"\xff\xfe\"}",
      "{\"x\":\"\\ud800\"}",
      std::string(200, '[') + std::string(200, ']'),
      "\xef\xbb\xbf{}",
      "{\"provisioning\":\"" + std::string(5000, 'A') + "\"}",
  };
  for (const auto& [method, path] : routes) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(method + " " + path + " " + body.substr(0, 40));
      Resp r = request(method, path, body, t);
      // The lower bound also catches a dropped connection, which request() reports as status 0.
      EXPECT_GE(r.status, 400);
      EXPECT_LT(r.status, 500);
    }
  }
  // Still serving.
  EXPECT_EQ(get("/devices", t).status, 200);
}

// A path the server does not know gives 404, a known path with the wrong method 405. The valid
// token keeps 401 from hiding the difference.
TEST_F(RobustnessTest, UnknownPathsAndMethods) {
  Account a = new_account("alice");
  create_and_login(a);
  const std::string& t = a.devices[0].token;
  EXPECT_EQ(get("/nothing", t).status, 404);
  EXPECT_EQ(get("/", t).status, 404);
  EXPECT_EQ(get("/accounts//identity-log", t).status, 404);
  EXPECT_EQ(get("/../api/v1/devices", t).status, 404);
  EXPECT_EQ(request("DELETE", "/devices", "", t).status, 405);
  EXPECT_EQ(request("PATCH", "/devices", "{}", t).status, 405);
  EXPECT_EQ(request("GET", "/auth/challenge", "", t).status, 405);
  // %2e%2e is ".." percent-encoded; it has to end as an ordinary 404.
  EXPECT_EQ(get("/directory/%2e%2e", t).status, 404);
  EXPECT_EQ(get("/accounts/" + std::string(3000, 'a') + "/identity-log", t).status, 404);
}

TEST_F(RobustnessTest, OversizedBodiesAre413) {
  const std::string big = "{\"x\":\"" + std::string(options_.max_body_bytes + 10, 'A') + "\"}";
  Resp r = request("POST", "/accounts", big);
  EXPECT_EQ(r.status, 413);
  // A second request shows that the server still answers after the refusal; without a token the
  // expected answer is 401.
  EXPECT_EQ(get("/devices").status, 401);
}

// Eight clients face the four threads set in SetUp(), so requests have to share them. Each
// request() call opens its own client, and a dropped one has status 0 and leaves the count below 8
// * 10 = 80.
TEST_F(RobustnessTest, ManyParallelClients) {
  Account a = new_account("alice");
  create_and_login(a);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        if (get("/devices", a.devices[0].token).status == 200) ++ok;
      }
    });
  }
  // The threads hold references to `a` and `ok`, so they must be joined before the count is read
  // and before either goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

// Rows of a table, read beside the running server.
std::int64_t rows(const std::filesystem::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  // -1 stands for a failed open or query, which no COUNT(*) can return, so an error is not
  // mistaken for an empty table.
  std::int64_t n = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  // Outside the branch because SQLite usually hands out a handle even when opening fails, and that
  // handle must be closed too; closing null does nothing.
  sqlite3_close(db);
  return n;
}

TEST_F(RobustnessTest, AnonymousAttemptsAreKeptOnlyAsLongAsTheyCount) {
  const auto db = dir_ / "account-server.sqlite3";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(post("/recovery/fetch", {{"username", "nobody"}, {"auth", b64(std::vector<std::uint8_t>(32, 1))}}).status,
              401);
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM attempts"), 3);
  // Past the longest window any limit looks back over (an hour), the next
  // request's purge removes them.
  server_->advance_clock(3600 + 61);
  // This request is what triggers the purge, so it has to come between moving the clock and
  // counting.
  EXPECT_EQ(get("/devices").status, 401);
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM attempts"), 0);
  // The purge finds expired rows through an index on their time.
  for (const char* table : {"attempts", "challenges", "sessions", "recovery_tokens", "prekeys", "enrollments"}) {
    SCOPED_TRACE(table);
    // seqno 0 is an index's leading column. An index with the time further back would not help a
    // search by time alone, so it is not counted.
    EXPECT_EQ(rows(db, std::string("SELECT COUNT(*) FROM pragma_index_list('") + table +
                           "') l, pragma_index_info(l.name) i WHERE i.seqno = 0 AND i.name IN ('at', 'expires_at')"),
              1);
  }
}

}  // namespace
}  // namespace ast
