// Account operations: creating an account end to end against the local
// account server (keys of three suites, the identity log, the profile,
// sign-in, the own log check, 80 one-time and 3 signed prekeys, recovery
// set-up), verifying identity logs of 1, 20 and 200 entries under the
// suite-3 account key real accounts use (and under a suite-1 key for
// comparison), and a prekey upkeep run that finds nothing to make.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "ovra/account_server/server.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/recovery_setup.h"
#include "ovra/client/session.h"
#include "ovra/client/verify.h"
#include "ovra/client/clock.h"
#include "ovra/identity/log.h"

namespace {

namespace fs = std::filesystem;
using ovra_client::Client;
using ovra_client::create_account;
using ovra_client::evaluate_for;
using ovra_client::new_device_secrets;
using ovra_client::replenish_prekeys;
using ovra_client::Protector;

// One local server for the whole run, in a temporary directory.
struct Fixture {
  fs::path root;
  std::unique_ptr<ovra_account_server::AccountServer> server;
  std::string base;
  int next = 0;

  static Fixture& get() {
    static const std::unique_ptr<Fixture> f = [] {
      auto x = std::make_unique<Fixture>();
      std::random_device rd;
      x->root = fs::temp_directory_path() / ("ovra-account-bench-" + std::to_string(rd()));
      fs::create_directories(x->root);
      ovra_account_server::Options o;
      o.argon2_t = 1;
      o.argon2_m_kib = 256;  // the server's password hash is not what is measured
      x->server = std::make_unique<ovra_account_server::AccountServer>(o);
      auto port = x->server->start(0, x->root / "server");
      if (!port) std::abort();
      x->base = "http://127.0.0.1:" + std::to_string(*port);
      return x;
    }();
    return *f;
  }
  ~Fixture() {
    if (server) server->stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  std::string fresh_name() { return "bench" + std::to_string(next++); }
};

// Light key-store parameters: the Argon2id cost of the real protector is a
// fixed 64 MiB per creation and would hide everything else.
Protector protector() { return Protector::passphrase_with("bench passphrase", {1024, 1, 1}); }

void BM_AccountCreation(benchmark::State& state) {
  Fixture& f = Fixture::get();
  for (auto _ : state) {
    const std::string name = f.fresh_name();
    auto made = create_account(f.root / "profiles" / name, protector(), f.base, name, "password-" + name,
                                       "laptop", "desktop");
    if (!made) {
      state.SkipWithError(made.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(made->recovery.code.data());
  }
}
BENCHMARK(BM_AccountCreation)->Unit(benchmark::kMillisecond)->Iterations(10);

// A log of `n` entries: genesis, then devices added (every fifth one later
// revoked), all signed by one account key of the given suite.
const ovra_identity::IdentityLog& log_of(std::uint16_t suite, std::size_t n) {
  static std::map<std::pair<std::uint16_t, std::size_t>, ovra_identity::IdentityLog> cache;
  auto key = std::make_pair(suite, n);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto aik = ovra_crypto::SigningKey::generate(suite);
  auto dev = new_device_secrets();
  if (!aik || !dev) std::abort();
  const std::string account = "6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f";
  const std::int64_t t = ovra_client::now();
  auto log = ovra_identity::IdentityLog::genesis(*aik, account, t);
  if (!log) std::abort();
  std::vector<ovra_identity::DeviceCert> certs;
  std::size_t i = 0;
  while (log->entries.size() < n) {
    if (i % 5 == 4 && !certs.empty()) {
      auto rev = ovra_identity::Revocation::issue(*aik, certs.back(), 3, t);
      if (!rev || !log->append(*aik, ovra_identity::LogEvent::device_revoked(*rev), t)) std::abort();
      certs.pop_back();
    } else {
      // Devices of one suite keep the setup short; the extra key sets do not
      // change what the replay checks.
      char id[37];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
      auto cert = ovra_client::client::issue_cert_at(t, *aik, account, id, "device", 1, 1, false,
                                                     dev->sig.verifying_key(), dev->kem.public_key(), dev->extra);
      if (!cert || !log->append(*aik, ovra_identity::LogEvent::device_added(*cert), t)) std::abort();
      certs.push_back(*cert);
    }
    ++i;
  }
  return cache.emplace(key, std::move(*log)).first->second;
}

void BM_IdentityLogVerify(benchmark::State& state) {
  const auto suite = static_cast<std::uint16_t>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const ovra_identity::IdentityLog& log = log_of(suite, n);
  // What a refresh does: decode the served entries, replay, judge against a pin.
  const auto encoded = log.encode_entries();
  for (auto _ : state) {
    auto decoded = ovra_identity::IdentityLog::decode_entries(encoded);
    if (!decoded) std::abort();
    auto out = evaluate_for(*decoded, std::nullopt, "6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f");
    if (!out.state) std::abort();
    benchmark::DoNotOptimize(out);
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_IdentityLogVerify)
    ->ArgNames({"suite", "entries"})
    ->Args({3, 1})
    ->Args({3, 20})
    ->Args({3, 200})
    ->Args({1, 1})
    ->Args({1, 20})
    ->Args({1, 200})
    ->Unit(benchmark::kMillisecond);

void BM_PrekeyUpkeepNothingNeeded(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::string name = f.fresh_name();
  auto made = create_account(f.root / "profiles" / name, protector(), f.base, name, "password-" + name,
                                     "laptop", "desktop");
  if (!made) {
    state.SkipWithError(made.error().to_string().c_str());
    return;
  }
  Client& c = made->client;
  const auto before = c.state().next_prekey_id;
  for (auto _ : state) {
    // One count request, nothing generated, the key store and state saved.
    if (auto r = replenish_prekeys(c); !r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  if (c.state().next_prekey_id != before) state.SkipWithError("upkeep made prekeys");
}
BENCHMARK(BM_PrekeyUpkeepNothingNeeded)->Unit(benchmark::kMillisecond);

}  // namespace
