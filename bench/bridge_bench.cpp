// The commands the page polls every few seconds, through the bridge's one
// entry point: "conversations" and "messages" over a conversation of 10,000
// stored messages, and "sync" when the server has nothing new (against the
// local account server on loopback; with an empty profile and with the
// 10,000 messages, and the bytes it writes into the profile). Goal for the
// sync with nothing new at 10,000 messages: under 5 ms and no byte written.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "ovra/account_server/server.h"
#include "ovra/bridge/core.h"
#include "ovra/client/client.h"
#include "ovra/client/keystore.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/messaging/conversations.h"

namespace {

namespace fs = std::filesystem;
using namespace ovra_client;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kPeer = "22222222-2222-4222-8222-222222222222";

Protector light() { return Protector::passphrase_with(kPassphrase, {1024, 1, 1}); }

// One account on a loopback account server, its profile under a fresh
// directory, and a Core over that profile, unlocked.
struct World {
  fs::path root;
  std::unique_ptr<ovra_account_server::AccountServer> server;
  std::unique_ptr<ovra_bridge::Core> core;
  std::string conv;

  explicit World(std::size_t messages) {
    std::random_device rd;
    root = fs::temp_directory_path() / ("ovra-bridge-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root);
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    server = std::make_unique<ovra_account_server::AccountServer>(o);
    auto port = server->start(0, root / "server");
    if (!port) std::abort();
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    {
      auto made = create_account(root / "profile", light(), base, "alice", "password-alice", "laptop", "desktop");
      if (!made) std::abort();
      fill(made->client, messages);
    }
    core = std::make_unique<ovra_bridge::Core>(root / "profile", nullptr, true);
    if (!core->call("unlock", R"({"passphrase":"correct horse battery staple"})").ok) std::abort();
  }
  ~World() {
    core.reset();
    server->stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A direct conversation with a peer of `n` messages, alternately sent and
  // received, of about 100 characters each, some with rules that hide them.
  void fill(Client& c, std::size_t n) {
    const std::string account = c.state().account_id;
    Conversation conv_rec;
    conv_rec.members = {account, std::string(kPeer)};
    conv_rec.id = ovra_client::conv_id(conv_rec.members);
    conv = conv_rec.id;
    for (std::size_t i = 0; i < n; ++i) {
      StoredMessage m;
      m.body.id = "m" + std::to_string(i);
      m.body.text = "message " + std::to_string(i) + " " + std::string(90, 'x');
      m.body.sent_at = 1'700'000'000 + static_cast<std::int64_t>(i);
      m.outgoing = i % 2 == 0;
      m.from_account = m.outgoing ? account : std::string(kPeer);
      m.from_device = "d";
      m.at = m.body.sent_at + 1;
      if (i % 10 == 5) m.body.policy.read_once = true;
      conv_rec.messages.push_back(std::move(m));
    }
    if (n > 0) c.state().conversations[conv_rec.id] = std::move(conv_rec);
    if (!c.save()) std::abort();
  }
};

void run(benchmark::State& st, World& w, std::string_view cmd, const std::string& args) {
  for (auto _ : st) {
    auto a = w.core->call(cmd, args);
    if (!a.ok) {
      st.SkipWithError(a.text.c_str());
      return;
    }
    benchmark::DoNotOptimize(a.text);
    st.counters["answer_bytes"] = static_cast<double>(a.text.size());
  }
}

// The files moved into place in a directory (the profile's files are
// written beside their place, then moved over it) and their bytes.
class ProfileWrites {
 public:
  explicit ProfileWrites(fs::path dir) : dir_(std::move(dir)), fd_(inotify_init1(IN_NONBLOCK)) {
    inotify_add_watch(fd_, dir_.c_str(), IN_MOVED_TO | IN_MOVED_FROM);
  }
  ~ProfileWrites() { close(fd_); }
  ProfileWrites(const ProfileWrites&) = delete;
  ProfileWrites& operator=(const ProfileWrites&) = delete;
  void collect() {
    alignas(inotify_event) char buf[65536];
    for (ssize_t got; (got = read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0) {
          std::error_code ec;
          const auto size = fs::file_size(dir_ / e->name, ec);
          ++files;
          bytes += ec ? 0 : size;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  std::size_t files = 0;
  std::uintmax_t bytes = 0;

 private:
  fs::path dir_;
  int fd_;
};

void BM_Conversations10k(benchmark::State& st) {
  World w(10'000);
  run(st, w, "conversations", "{}");
}
BENCHMARK(BM_Conversations10k)->Unit(benchmark::kMillisecond);

void BM_Messages10k(benchmark::State& st) {
  World w(10'000);
  run(st, w, "messages", R"({"conv":")" + w.conv + "\"}");
}
BENCHMARK(BM_Messages10k)->Unit(benchmark::kMillisecond);

// The argument is the number of stored messages.
void BM_SyncNothingNew(benchmark::State& st) {
  World w(static_cast<std::size_t>(st.range(0)));
  if (!w.core->call("sync", "{}").ok) std::abort();  // whatever upkeep is due after the set-up
  ProfileWrites writes(w.root / "profile");
  run(st, w, "sync", "{}");
  writes.collect();
  const auto n = static_cast<double>(st.iterations());
  st.counters["files_written_per_sync"] = static_cast<double>(writes.files) / n;
  st.counters["bytes_written_per_sync"] = static_cast<double>(writes.bytes) / n;
}
BENCHMARK(BM_SyncNothingNew)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
