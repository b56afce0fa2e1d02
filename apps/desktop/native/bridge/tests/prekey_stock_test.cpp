// Against the local account server: how many prekeys a new device puts on
// the server. A core with the light parameters of tests keeps a few a suite
// (each prekey of the highest level costs a slow signature, and tests make
// hundreds of accounts); the program's core keeps the full stock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "server_fixture.h"

namespace ovra_bridge {
namespace {

using test::json;
using test::no_opener;
using test::ServerTest;

// The prekeys of every upload made while it lives.
class UploadedPrekeys {
 public:
  explicit UploadedPrekeys(ovra_account_server::AccountServer& server) : server_(server) {
    server_.set_body_tap([this](std::string_view method, std::string_view path, std::string_view body) {
      if (method == "POST" && path.ends_with("/prekeys")) count_ += json::parse(body).at("prekeys").size();
    });
  }
  ~UploadedPrekeys() { server_.set_body_tap({}); }
  std::size_t count() const { return count_; }

 private:
  ovra_account_server::AccountServer& server_;
  std::atomic<std::size_t> count_{0};
};

TEST_F(ServerTest, ANewAccountStocksTheLightPrekeysOnlyWithTheLightParameters) {
  struct Case {
    const char* name;
    bool light;
    std::size_t uploaded;
  };
  // Three suites, each with its one-time prekeys up to the target and one
  // signed prekey.
  const Case cases[] = {
      {"light", true, 3 * (2 + 1)},
      {"full", false, (50 + 1) + (20 + 1) + (10 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadedPrekeys uploads(*server_);
    Core core(tmp_.path() / c.name, no_opener, c.light);
    const Answer made = core.call("create_account", account(c.name).dump());
    ASSERT_TRUE(made.ok) << made.text;
    EXPECT_EQ(uploads.count(), c.uploaded);
  }
}

}  // namespace
}  // namespace ovra_bridge
