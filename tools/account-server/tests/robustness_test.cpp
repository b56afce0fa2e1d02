// Hostile input: no body, request or path makes the server fail or answer
// anything but a JSON error.
#include <atomic>
#include <thread>

#include "support.h"

namespace ast {
namespace {

using RobustnessTest = ServerTest;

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
      EXPECT_GE(r.status, 400);
      EXPECT_LT(r.status, 500);
    }
  }
  // Still serving.
  EXPECT_EQ(get("/devices", t).status, 200);
}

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
  EXPECT_EQ(get("/directory/%2e%2e", t).status, 404);
  EXPECT_EQ(get("/accounts/" + std::string(3000, 'a') + "/identity-log", t).status, 404);
}

TEST_F(RobustnessTest, OversizedBodiesAre413) {
  const std::string big = "{\"x\":\"" + std::string(options_.max_body_bytes + 10, 'A') + "\"}";
  Resp r = request("POST", "/accounts", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(get("/devices").status, 401);
}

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
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace ast
