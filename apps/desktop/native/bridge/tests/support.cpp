/*
 * Builds what the bridge tests stand on: a profile on disk, a temporary directory and an HTTP
 * server that holds its answers. For the gate, handler threads and the test thread share a counter
 * and a flag under one mutex; a test waits for a request to enter, does its checks, then opens the
 * gate.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include <random>

#include "ovra/client/client.h"
#include "ovra/client/keys.h"
#include "ovra/client/keystore.h"
#include "ovra/client/state.h"
#include "storage_support.h"

namespace ovra_bridge::test {

ovra_json::Value parse(std::string_view text) {
  auto v = ovra_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : ovra_json::Value();
}

// A failed ASSERT leaves only this function, so the caller goes on with an incomplete profile and
// a test already marked as failed.
void make_profile(const std::filesystem::path& dir, std::string_view server,
                  const std::vector<std::filesystem::path>& views, bool enrolling) {
  using namespace ovra_client;
  auto keys = new_device_secrets();
  ASSERT_TRUE(keys) << keys.error();
  // The key store comes first because saving the state below needs it; the fresh secrets are moved
  // into it.
  auto keystore = storage_test::create_keystore(dir / "keystore.json",
                                                Protector::passphrase_with(kPassphrase, {1024, 1, 1}),
                                                std::move(keys->secrets));
  ASSERT_TRUE(keystore) << keystore.error();
  State st;
  st.server = std::string(server);
  st.account_id = std::string(kAccountId);
  st.username = "alice";
  st.device_id = std::string(kDeviceId);
  st.device_name = "alice's laptop";
  st.device_kind = "desktop";
  if (enrolling) st.pending_enrollment = EnrollmentRequest{"e1", "t1"};
  for (const auto& v : views) st.protected_views.push_back({v.string(), 4'000'000'000});
  auto saved = st.save(dir / "state.bin", *keystore);
  ASSERT_TRUE(saved) << saved.error();
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("ovra-bridge-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

struct GateServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
};

GateServer::GateServer() : impl_(std::make_unique<Impl>()) {
  Impl& g = *impl_;
  const auto held = [&g](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(g.m);
    ++g.entered;
    g.cv.notify_all();
    // Waiting releases the mutex, so further requests can enter and open() can take it. Once the
    // gate is open, later requests pass straight through.
    g.cv.wait(lk, [&g] { return g.open; });
    res.set_content(R"({"ice_servers":[{"urls":["stun:127.0.0.1:3478"]}],"b":1.5})", "application/json");
  };
  g.server.Get(".*", held);
  g.server.Post(".*", held);
  // Bound before the thread starts, so base() has the real port as soon as the constructor
  // returns.
  g.port = g.server.bind_to_any_port("127.0.0.1");
  g.thread = std::thread([&g] { g.server.listen_after_bind(); });
}

GateServer::~GateServer() {
  // Handlers still waiting at the gate would keep the server thread from ending, and the join
  // below would hang.
  open();
  impl_->server.stop();
  impl_->thread.join();
}

std::string GateServer::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void GateServer::wait_entered() {
  std::unique_lock lk(impl_->m);
  // The count never goes down, so a request that arrived before this call is enough.
  impl_->cv.wait(lk, [this] { return impl_->entered > 0; });
}

void GateServer::open() {
  std::lock_guard lk(impl_->m);
  impl_->open = true;
  impl_->cv.notify_all();
}

}  // namespace ovra_bridge::test
