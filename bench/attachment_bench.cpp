// One attachment from A to B through the loopback account server: A sends
// a message with the file (sealed while its 8 MiB parts upload, completed
// with the server's digest check, granted), B syncs and saves the
// attachment (opened while it downloads). Sizes of 64 MiB, 256 MiB and
// 1 GiB, through the server and through storage addresses. Each run starts
// with the page cache written back (the source file and earlier runs' files
// are not left dirty to throttle this run's writes) and freed memory
// returned, so that the peak resident size is this run's own.
//
// Counters:
//   e2e_MBps       file bytes / wall time of send + sync + save
//   base_MBps      AES-256-GCM sealing plus SHA-384 over the same number of
//                  bytes in 1 MiB pieces, in the same run: the mean of one
//                  measurement right before the transfer and one right after,
//                  as the machine's speed drifts within seconds (the goal:
//                  e2e at least half of it: ratio >= 0.5)
//   base_spread    the two measurements' difference over their mean
//   peak_rss_MiB   the process's peak resident size during the run, the
//                  peak reset before it (server and both clients share the
//                  process): flat in the file size when it does not grow
//                  with the size
//   tmp_peak_MiB   the sender's "tmp" while its upload runs (0: no work
//                  file is written on either side)
//   send_s, receive_s  the wall time of the two sides
//   tmp_left       files left in either profile's "tmp" afterwards (0)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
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
#include "ovra/client/messaging/attachments.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/send.h"
#include "ovra/client/profile_setup.h"

namespace {

namespace fs = std::filesystem;
using namespace ovra_client;

constexpr std::size_t kPiece = std::size_t{1} << 20;

struct World {
  fs::path root;
  std::unique_ptr<ovra_account_server::AccountServer> server;
  std::unique_ptr<Client> a;
  std::unique_ptr<Client> b;

  explicit World(bool presigned) {
    std::random_device rd;
    root = fs::temp_directory_path() / ("ovra-attachment-bench-" + std::to_string(rd()));
    fs::create_directories(root);
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    o.presigned_blobs = presigned;
    server = std::make_unique<ovra_account_server::AccountServer>(o);
    auto port = server->start(0, root / "server");
    if (!port) std::abort();
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    auto make = [&](const std::string& name) {
      auto made = create_account(root / name, Protector::passphrase_with("pass", {256, 1, 1}), base, name,
                                 "password-" + name, "laptop", "desktop");
      if (!made) std::abort();
      return std::make_unique<Client>(std::move(made->client));
    };
    a = make("alice");
    b = make("bob");
    if (!add_contact(*a, "bob") || !add_contact(*b, "alice")) std::abort();
  }
  ~World() {
    a.reset();
    b.reset();
    server->stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void write_source(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<char> piece(kPiece);
  std::mt19937_64 rng(7);
  for (auto& c : piece) c = static_cast<char>(rng());
  for (std::uint64_t done = 0; done < size; done += kPiece) {
    piece[0] = static_cast<char>(done >> 20);
    out.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(kPiece, size - done)));
  }
}

// AES-256-GCM and SHA-384 over `size` bytes in 1 MiB pieces; seconds.
double baseline_seconds(std::uint64_t size) {
  std::vector<unsigned char> in(kPiece, 0x5a);
  std::vector<unsigned char> out(kPiece + 16);
  unsigned char key[32] = {1};
  unsigned char iv[12] = {2};
  unsigned char tag[16];
  unsigned char md[48];
  EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  const auto start = std::chrono::steady_clock::now();
  EVP_DigestInit_ex(sha, EVP_sha384(), nullptr);
  EVP_EncryptInit_ex(aes, EVP_aes_256_gcm(), nullptr, key, iv);
  for (std::uint64_t done = 0; done < size; done += kPiece) {
    int len = 0;
    const int n = static_cast<int>(std::min<std::uint64_t>(kPiece, size - done));
    iv[0] = static_cast<unsigned char>(done >> 20);
    EVP_EncryptInit_ex(aes, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(aes, out.data(), &len, in.data(), n);
    EVP_EncryptFinal_ex(aes, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(aes, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DigestUpdate(sha, in.data(), static_cast<std::size_t>(n));
  }
  unsigned int mdlen = 0;
  EVP_DigestFinal_ex(sha, md, &mdlen);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(tag);
  benchmark::DoNotOptimize(md);
  EVP_CIPHER_CTX_free(aes);
  EVP_MD_CTX_free(sha);
  return s;
}

// The process's peak resident size since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

void BM_AttachmentEndToEnd(benchmark::State& st) {
  const auto size = static_cast<std::uint64_t>(st.range(0)) << 20;
  const bool presigned = st.range(1) != 0;
  World w(presigned);
  const fs::path source = w.root / "source.bin";
  write_source(source, size);
  const std::vector<std::string> to = {w.b->state().account_id};
  const std::vector<fs::path> files = {source};
  std::uint64_t tmp_peak = 0;
  double e2e_seconds = 0;
  double send_s = 0;
  double receive_s = 0;
  long rss = 0;
  const double base_before = baseline_seconds(size);
  for (auto _ : st) {
    ::sync();
    ::malloc_trim(0);
    reset_peak_rss();
    const auto start = std::chrono::steady_clock::now();
    auto sent = send_message_with(*w.a, std::nullopt, to, "here", files, SendOptions{},
                                  [&](std::uint64_t, std::uint64_t) {
                                    tmp_peak = std::max(tmp_peak, tree_bytes(w.a->dir() / "tmp"));
                                  });
    if (!sent) {
      st.SkipWithError(sent.error().to_string().c_str());
      return;
    }
    const auto sent_at = std::chrono::steady_clock::now();
    send_s = std::chrono::duration<double>(sent_at - start).count();
    auto got = sync(*w.b);
    if (!got || got->messages.size() != 1) {
      st.SkipWithError("not received");
      return;
    }
    const StoredMessage& m = w.b->state().conversations.at(sent->body.conv).messages.back();
    auto saved = download_attachment(*w.b, m, w.root / "received.bin", 0);
    if (!saved || *saved != size) {
      st.SkipWithError(saved ? "short" : saved.error().to_string().c_str());
      return;
    }
    e2e_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    receive_s = e2e_seconds - send_s;
    st.SetIterationTime(e2e_seconds);
    rss = peak_rss_kib();
  }
  const double base_after = baseline_seconds(size);
  const double base = (base_before + base_after) / 2;
  const double mb = static_cast<double>(size) / 1e6;
  st.counters["e2e_MBps"] = mb / e2e_seconds;
  st.counters["base_MBps"] = mb / base;
  st.counters["ratio"] = base / e2e_seconds;
  st.counters["base_spread"] = std::abs(base_before - base_after) / base;
  st.counters["send_s"] = send_s;
  st.counters["receive_s"] = receive_s;
  st.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  st.counters["tmp_peak_MiB"] = static_cast<double>(tmp_peak) / 1048576.0;
  st.counters["tmp_left"] =
      static_cast<double>(files_in(w.a->dir() / "tmp") + files_in(w.b->dir() / "tmp"));
  st.SetBytesProcessed(static_cast<std::int64_t>(size));
}

BENCHMARK(BM_AttachmentEndToEnd)
    ->ArgNames({"MiB", "storage"})
    ->ArgsProduct({{64, 256, 1024}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
