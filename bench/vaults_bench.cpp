// Vaults against the local account server:
// - re-keying 100 cloud vault entries of 64 KiB when only their stanzas are
//   rewritten (signed by a current device) and when each is decrypted and
//   sealed again (signed by a revoked device), wall time and peak RSS;
// - adding, exporting and deleting a 1 GiB file in the local vault;
// - the peak memory of a backup of 10,000 stored messages.
// Peak RSS is the process's high-water mark (getrusage), so run one
// benchmark per process (--benchmark_filter) to read it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ovra/account_server/server.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/vaults/backup.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/client/vaults/devices.h"
#include "ovra/client/vaults/local_vault.h"
#include "ovra/client/vaults/rekey.h"

namespace {

namespace fs = std::filesystem;
using namespace ovra_client;

Protector light() { return Protector::passphrase_with("bench passphrase", {256, 1, 1}); }

// On Linux ru_maxrss is in KiB, so 524,288 reads as 512 MiB. The value never falls while the
// process runs, so set-up work counts in it too.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One account on a server object that lives in the benchmark's own process, so the server's memory
// is part of the peak RSS reported. Profiles, server data and test files all lie under root.
struct World {
  fs::path root;
  std::unique_ptr<ovra_account_server::AccountServer> server;
  std::string base;
  std::unique_ptr<Client> manager;

  World() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("ovra-vaults-bench-" + std::to_string(rd()));
    fs::create_directories(root / "files");
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    server = std::make_unique<ovra_account_server::AccountServer>(o);
    // Port 0 lets the system pick a free port; the one returned goes into base, which the clients
    // connect to.
    auto port = server->start(0, root / "server");
    if (!port) std::abort();
    base = "http://127.0.0.1:" + std::to_string(*port);
    auto made = create_account(root / "m", light(), base, "bench", "password-bench", "m", "desktop");
    if (!made) std::abort();
    manager = std::make_unique<Client>(std::move(made->client));
  }
  ~World() {
    // The client goes first, while its server still runs and its profile directory still exists;
    // the files are removed only after both have finished with them.
    manager.reset();
    server->stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Writes size bytes of a fixed pattern in pieces of up to 1 MiB, the last one cut to what
  // remains: 65,536 bytes take one short write, 1 GiB takes 1,024 full ones. The stream closes on
  // return, so the caller finds the data flushed.
  fs::path file(const std::string& name, std::size_t size) {
    const fs::path p = root / "files" / name;
    std::ofstream out(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t done = 0; done < size; done += buf.size())
      out.write(buf.data(), static_cast<std::streamsize>(std::min(buf.size(), size - done)));
    return p;
  }

  // Adds a second device to the manager's account. The order matters: the new device begins, the
  // manager approves the id found in that device's pending enrollment, and the new device then
  // completes.
  Client enroll() {
    auto n = begin_enrollment(root / "n", light(), base, "bench", "password-bench", "n", "desktop");
    if (!n) std::abort();
    (void)enrollment_code(*n);
    (void)pending_enrollments(*manager);
    (void)enrollment_code(*n);
    if (!approve_enrollment(*manager, n->state().pending_enrollment->id, false)) std::abort();
    if (!complete_enrollment(*n)) std::abort();
    // The move must be written out, since *n is not a local variable that return would move by
    // itself, and a Client cannot be copied.
    return std::move(*n);
  }
};

constexpr int kEntries = 100;
constexpr std::size_t kEntryBytes = 65'536;

// The manager uploads the entries and stays a current device, so each of the three passes can
// rewrite the stanzas of the same 100 entries.
void BM_RekeyRewrap(benchmark::State& state) {
  World w;
  const fs::path f = w.file("entry", kEntryBytes);
  for (int i = 0; i < kEntries; ++i)
    if (!cloud_upload(*w.manager, f, "", {})) std::abort();
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto r = cloud_rewrap_with(*w.manager);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    // Each pass overwrites n, so the counter shows what the last call handled, or 0 if it failed.
    n = r.value_or(0);
  }
  state.counters["entries"] = static_cast<double>(n);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
// Wall time is reported because waiting for the server's answers uses no CPU time on the calling
// thread.
BENCHMARK(BM_RekeyRewrap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RekeyReencrypt(benchmark::State& state) {
  World w;
  // Declared after w, so this client is destroyed before World stops the server and removes the
  // directories.
  Client n = w.enroll();
  const fs::path f = w.file("entry", kEntryBytes);
  for (int i = 0; i < kEntries; ++i)
    if (!cloud_upload(n, f, "", {})) std::abort();
  auto list = w.manager->api().get<std::vector<VaultObject>>("/vault");
  std::set<std::string> ids;
  for (const auto& o : *list) ids.insert(o.id);
  // The revocation's own re-keying does the work once; measure exactly that
  // call on the entries listed before it.
  for (auto _ : state) {
    auto r = revoke_device(*w.manager, n.state().device_id, "lost");
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    state.counters["entries"] = static_cast<double>(r.value_or(0));
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
// The device can be revoked only once per set-up, hence a single iteration.
BENCHMARK(BM_RekeyReencrypt)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_LocalVault1GiB(benchmark::State& state) {
  World w;
  const fs::path src = w.file("big", std::size_t{1} << 30);
  using Clock = std::chrono::steady_clock;
  auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto item = vault_add(*w.manager, src, "", {});
    if (!item) std::abort();
    const auto t1 = Clock::now();
    if (!vault_export(*w.manager, item->id, w.root / "out" / "big")) std::abort();
    const auto t2 = Clock::now();
    if (!vault_delete(*w.manager, item->id)) std::abort();
    const auto t3 = Clock::now();
    // Neighbouring steps share a time point, so the three counters add up to t3 - t0 with no gap.
    state.counters["add_s"] = secs(t0, t1);
    state.counters["export_s"] = secs(t1, t2);
    state.counters["delete_s"] = secs(t2, t3);
    // Runs after t3: it counts in the benchmark's total time but in none of the three counters.
    fs::remove(w.root / "out" / "big");
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_LocalVault1GiB)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_BackupPeakMemory(benchmark::State& state) {
  World w;
  Conversation conv;
  conv.id = "bench";
  // Puts 10,000 texts of 200 characters, 2,000,000 in all, straight into the state in memory,
  // without sending or receiving anything.
  for (int i = 0; i < 10'000; ++i) {
    StoredMessage m;
    m.body.id = "m" + std::to_string(i);
    m.body.text = std::string(200, 'x');
    conv.messages.push_back(std::move(m));
  }
  w.manager->state().conversations.emplace("bench", std::move(conv));
  // Read once the messages are in place and before the first backup. The final peak minus this
  // value is what the backups added: 80 before and 110 after means 30 MiB.
  const double before = peak_rss_mib();
  for (auto _ : state) {
    auto id = backup_create(*w.manager);
    if (!id) state.SkipWithError(id.error().to_string().c_str());
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_BackupPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
