// Bridge calls through the worker dispatch with the real Core: a command the
// bridge does not know is answered while "sync" still waits on the server,
// and every call is answered exactly once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvex/shell/commands.h"
#include "ovra/bridge/core.h"
#include "support.h"

using namespace morvex_shell;
namespace test = ovra_bridge::test;

namespace {

std::optional<std::string> no_opener(const std::filesystem::path&) { return std::string("no opener"); }

struct Answered {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, BridgeAnswer>> list;

  std::function<void(BridgeAnswer)> slot(std::string name) {
    return [this, name](BridgeAnswer a) {
      std::lock_guard lock(m);
      list.emplace_back(name, std::move(a));
      cv.notify_all();
    };
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return list.size() >= n; });
  }
};

}  // namespace

TEST(RealCoreCalls, UnknownCommandIsAnsweredWhileSyncWaitsOnTheServer) {
  test::TempDir tmp;
  test::GateServer server;
  test::make_profile(tmp.path() / "profile", server.base());
  ovra_bridge::Core core(tmp.path() / "profile", no_opener, true);
  const std::string unlock = R"({"passphrase":")" + std::string(test::kPassphrase) + "\"}";
  ASSERT_TRUE(core.call("unlock", unlock).ok);

  BridgeCall bridge = [&core](std::string_view cmd, std::string_view args) {
    ovra_bridge::Answer a = core.call(cmd, args);
    return BridgeAnswer{a.ok, std::move(a.text)};
  };
  Answered answered;
  run_bridge_call(bridge, {"sync", "{}"}, answered.slot("sync"));
  // "sync" has reached the server and holds the client until the gate opens.
  server.wait_entered();
  run_bridge_call(bridge, {"xyz", "{}"}, answered.slot("xyz"));
  answered.wait_for(1);
  {
    std::lock_guard lock(answered.m);
    ASSERT_EQ(answered.list.size(), 1u);
    EXPECT_EQ(answered.list[0].first, "xyz");
    EXPECT_FALSE(answered.list[0].second.ok);
    EXPECT_EQ(answered.list[0].second.text, "unknown command xyz");
  }
  server.open();
  answered.wait_for(2);
  // The server's answer is no session, so "sync" ends in one sentence; a
  // later command still gets the client, which shows "sync" let it go.
  const ovra_bridge::Answer contacts = core.call("contacts", "{}");
  EXPECT_TRUE(contacts.ok) << contacts.text;
  std::lock_guard lock(answered.m);
  ASSERT_EQ(answered.list.size(), 2u);
  EXPECT_EQ(answered.list[1].first, "sync");
  EXPECT_FALSE(answered.list[1].second.ok);
  EXPECT_FALSE(answered.list[1].second.text.empty());
  EXPECT_EQ(answered.list[1].second.text.find('{'), std::string::npos) << answered.list[1].second.text;
}
