// Receiving and sending against the local account server: a sync of 200
// and of 1,000 queued messages into a state that already holds 10,000
// stored messages (wall time, requests made, state saves and bytes written
// to "state.bin"), on loopback and with every answer held back 30 ms as a
// real network between client and server would; 100 direct text messages
// sent from a profile holding 100 and 10,000 messages (per send: wall and
// CPU time, state saves, bytes written); and one message to a group of 100
// member accounts.
//
// Saves and bytes are counted from outside the library, so that the same
// file measures any version of it: the replacements of "state.bin" seen by
// inotify, and the bytes the client's thread wrote (its write calls, sockets
// included), while the server works on threads of its own.
//
// The queued items are sealed by the sending account to the receiver's
// device key and queued as that account posted them; each sync run drains
// the queue with as many syncs as it takes (200 items each).
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ovra/account_server/server.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/clock.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/messaging/send.h"
#include "ovra/client/uuid.h"
#include "ovra/envelope/format.h"

namespace {

namespace fs = std::filesystem;
using namespace ovra_client;

struct World {
  fs::path root;
  std::unique_ptr<ovra_account_server::AccountServer> server;
  std::string base;
  int next = 0;

  World() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("ovra-messaging-bench-" + std::to_string(rd()));
    fs::create_directories(root);
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    server = std::make_unique<ovra_account_server::AccountServer>(o);
    auto port = server->start(0, root / "server");
    if (!port) std::abort();
    base = "http://127.0.0.1:" + std::to_string(*port);
  }
  ~World() {
    server->stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Client create() {
    const std::string name = "user" + std::to_string(next++);
    auto made = create_account(root / name, Protector::passphrase_with("pass", {256, 1, 1}), base, name,
                                       "password-" + name, "laptop", "desktop");
    if (!made) std::abort();
    return std::move(made->client);
  }
};

// Counts the replacements of "state.bin" in a profile directory.
class SaveCounter {
 public:
  explicit SaveCounter(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    // Each replacement is a move from a uniquely named temporary file; with
    // the move-from events queued between them, the kernel cannot merge two
    // moves onto "state.bin" into one event.
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_MOVED_FROM);
  }
  ~SaveCounter() { close(fd_); }
  std::size_t count() {
    std::size_t n = 0;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t got = read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && std::string_view(e->name) == "state.bin") ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  int fd_;
};

// What the calling thread has used so far: CPU time and the bytes and
// calls of its writes.
struct ThreadUse {
  double cpu_s = 0;
  double written = 0;
  double write_calls = 0;

  static ThreadUse now() {
    ThreadUse u;
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    u.cpu_s = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
              static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
      if (key == "wchar:") u.written = value;
      if (key == "syscw:") u.write_calls = value;
    }
    return u;
  }
  // The use since `before`, divided by `n`, as counters.
  void report_since(const ThreadUse& before, double n, benchmark::State& st) const {
    st.counters["cpu_ms_per_op"] = (cpu_s - before.cpu_s) * 1e3 / n;
    st.counters["MB_written_per_op"] = (written - before.written) / 1e6 / n;
    st.counters["write_calls_per_op"] = (write_calls - before.write_calls) / n;
  }
};

void fill_history(Client& c, const std::string& peer, std::size_t n) {
  std::vector<std::string> members{c.state().account_id, peer};
  Conversation conv{conv_id(members), members, {}};
  for (std::size_t i = 0; i < n; ++i) {
    StoredMessage m;
    m.body.id = *uuid::v4();
    m.body.conv = conv.id;
    m.body.members = members;
    m.body.text = "an earlier message of about the length people write, number " + std::to_string(i);
    m.body.sent_at = now();
    m.from_account = peer;
    m.from_device = peer;
    m.at = now();
    conv.messages.push_back(std::move(m));
  }
  c.state().conversations.insert_or_assign(conv.id, std::move(conv));
  if (!c.save()) std::abort();
}

void queue_messages(World& w, Client& from, Client& to, std::size_t n) {
  auto identity = identity_for(from, to.state().account_id);
  if (!identity) std::abort();
  const ovra_envelope::Recipient r{identity->devices.at(to.state().device_id).keys_for(1)->kem_pk};
  auto keys = device_keys(from, 1);
  if (!keys) std::abort();
  for (std::size_t i = 0; i < n; ++i) {
    MessageBody b;
    b.id = *uuid::v4();
    b.members = {from.state().account_id, to.state().account_id};
    b.conv = conv_id(b.members);
    b.text = "queued message " + std::to_string(i);
    b.sent_at = now();
    const auto plain = b.to_bytes();
    const auto meta = from.metadata(1);
    auto env = ovra_envelope::format::encrypt_bytes(
        ovra_envelope::EncryptSettings{std::span(&r, 1), keys->first, meta, 65'536, 1}, plain.bytes());
    if (!env) std::abort();
    w.server->inject_message({to.state().device_id, from.state().account_id, from.state().device_id, *env});
  }
}

// A sender and a receiver on a server of their own.
struct Pair {
  World w;
  Client a = w.create();
  Client b = w.create();
};

void sync_into_large_state(benchmark::State& st, std::chrono::milliseconds latency) {
  const auto queued = static_cast<std::size_t>(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    auto pair = std::make_unique<Pair>();
    World& w = pair->w;
    Client& a = pair->a;
    Client& b = pair->b;
    if (!add_contact(a, b.state().username) || !add_contact(b, a.state().username)) std::abort();
    fill_history(b, a.state().account_id, 10'000);
    queue_messages(w, a, b, queued);
    const auto state_size = fs::file_size(b.dir() / "state.bin");
    w.server->clear_request_log();
    ovra_account_server::Faults slow;
    slow.answer_delay = latency;
    w.server->set_faults(slow);
    SaveCounter saves(b.dir());
    const ThreadUse before = ThreadUse::now();
    st.ResumeTiming();
    std::size_t got = 0;
    while (got < queued) {
      auto r = sync(b);
      if (!r || r->messages.empty()) std::abort();
      got += r->messages.size();
    }
    st.PauseTiming();
    ThreadUse::now().report_since(before, static_cast<double>(queued), st);
    const std::size_t n = saves.count();
    st.counters["requests"] = static_cast<double>(w.server->request_log().size());
    st.counters["state_saves"] = static_cast<double>(n);
    st.counters["state_MB_written"] = static_cast<double>(n * state_size) / 1e6;
    st.counters["state_MB"] = static_cast<double>(state_size) / 1e6;
    w.server->clear_faults();
    // The profiles and the server go before the clock runs again: only the
    // syncs are timed.
    pair.reset();
    st.ResumeTiming();
  }
}

void BM_SyncIntoLargeState(benchmark::State& st) { sync_into_large_state(st, std::chrono::milliseconds(0)); }
BENCHMARK(BM_SyncIntoLargeState)->Arg(200)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with every answer of the server held back 30 ms. Goal: 200
// messages from one contact in at most 5 requests plus the acknowledgement,
// under 1 s.
void BM_SyncIntoLargeStateAt30ms(benchmark::State& st) { sync_into_large_state(st, std::chrono::milliseconds(30)); }
BENCHMARK(BM_SyncIntoLargeStateAt30ms)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 100 direct text messages to a contact whose identity does not change,
// from a profile holding range(0) earlier messages. The first send, which
// meets the contact's identity for the first time, is not counted.
void BM_SendDirect(benchmark::State& st) {
  constexpr int kSends = 100;
  const auto history = static_cast<std::size_t>(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    auto pair = std::make_unique<Pair>();
    Client& a = pair->a;
    Client& b = pair->b;
    if (!add_contact(a, b.state().username) || !add_contact(b, a.state().username)) std::abort();
    fill_history(a, b.state().account_id, history);
    const std::vector<std::string> to{b.state().account_id};
    auto send = [&](int i) {
      auto sent = send_message_with(a, std::nullopt, to, "message number " + std::to_string(i), {}, {}, {});
      if (!sent) {
        std::fprintf(stderr, "send: %s\n", sent.error().to_string().c_str());
        std::abort();
      }
    };
    send(-1);
    SaveCounter saves(a.dir());
    const ThreadUse before = ThreadUse::now();
    const auto started = std::chrono::steady_clock::now();
    st.ResumeTiming();
    for (int i = 0; i < kSends; ++i) {
      // The server lets one device fetch an account's bundles 60 times a
      // minute: its clock moves a minute on halfway (a counter's add).
      if (i == kSends / 2) pair->w.server->advance_clock(61);
      send(i);
    }
    st.PauseTiming();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    ThreadUse::now().report_since(before, kSends, st);
    const auto state_size = static_cast<double>(fs::file_size(a.dir() / "state.bin"));
    const auto n = static_cast<double>(saves.count());
    st.counters["ms_per_send"] = took.count() / kSends;
    st.counters["state_saves_per_send"] = n / kSends;
    st.counters["state_MB_written_per_send"] = n * state_size / 1e6 / kSends;
    st.counters["state_MB"] = state_size / 1e6;
    pair.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_SendDirect)->Arg(100)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendToGroupOf100(benchmark::State& st) {
  World w;
  Client a = w.create();
  std::vector<std::string> members;
  for (int i = 0; i < 99; ++i) {
    Client m = w.create();
    if (!add_contact(a, m.state().username)) std::abort();
    members.push_back(m.state().account_id);
  }
  auto gid = create_group(a, "Hundred", members, 1, false);
  if (!gid) std::abort();
  for (auto _ : st) {
    const GroupMeta& g = a.state().groups.at(*gid);
    MessageBody b;
    b.id = *uuid::v4();
    b.conv = *gid;
    b.members = g.members;
    b.group = g.clone();
    b.text = "hello, everyone";
    b.sent_at = now();
    w.server->clear_request_log();
    auto to = message_recipients(a, g.members, 1);
    if (!to) std::abort();
    const auto json = b.to_bytes();
    if (!seal_and_post(a, *to, json.bytes(), 1, std::nullopt, "message")) std::abort();
    st.counters["recipients"] = static_cast<double>(to->recipients.size());
    st.counters["requests"] = static_cast<double>(w.server->request_log().size());
  }
}
BENCHMARK(BM_SendToGroupOf100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
