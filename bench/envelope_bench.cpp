// Envelope streaming: memory that does not grow with the input, throughput
// against the work no envelope can avoid (AES-256-GCM over the plaintext and
// the SHA-384 transcript over the sealed bytes), and sealing one message for
// many recipients.
#include <benchmark/benchmark.h>

#include <chrono>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ovra/crypto/aead.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/sig.h"
#include "ovra/envelope/format.h"

namespace {

using namespace ovra_envelope;
using ovra_crypto::KemSecretKey;
using ovra_crypto::SigningKey;

constexpr std::uint32_t kChunk = 1u << 20;
constexpr std::uint64_t kMiB = 1u << 20;

struct Keys {
  KemSecretKey kem;
  SigningKey sig;
  std::vector<Recipient> to;
  static const Keys& get() {
    static const Keys k = [] {
      auto kem = KemSecretKey::generate(1);
      auto sig = SigningKey::generate(1);
      if (!kem || !sig) std::abort();
      Keys out{*kem, *sig, {}};
      out.to.push_back(Recipient{out.kem.public_key()});
      return out;
    }();
    return k;
  }
};

const Metadata& file_meta() {
  static const Metadata m = [] {
    Metadata x(meta::kFile, "0b7f6c1e-acct", "5d1a2b3c-dev");
    x.name = "data.bin";
    x.mime = "application/octet-stream";
    return x;
  }();
  return m;
}

SignerLookup lookup() {
  const auto vk = Keys::get().sig.verifying_key();
  return [vk](const ovra_crypto::Digest&) -> std::optional<ovra_crypto::VerifyingKey> { return vk; };
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// `total` bytes of generated plaintext, copied from one fixed block.
class GeneratedSource final : public ByteSource {
 public:
  explicit GeneratedSource(std::uint64_t total) : left_(total) {
    static const std::vector<std::uint8_t> block = [] {
      std::vector<std::uint8_t> b(kChunk);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
      return b;
    }();
    block_ = &block;
  }
  ReadResult read(std::span<std::uint8_t> buf) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), left_, block_->size() - off_}));
    std::memcpy(buf.data(), block_->data() + off_, n);
    off_ = (off_ + n) % block_->size();
    left_ -= n;
    return n;
  }

 private:
  const std::vector<std::uint8_t>* block_;
  std::uint64_t left_;
  std::size_t off_ = 0;
};

// A bounded channel of byte pieces between a sealing thread and an opening
// one, so an envelope of any size can be opened without being stored.
class Channel {
 public:
  void push(std::span<const std::uint8_t> d) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return q_.size() < kCapacity; });
    q_.emplace_back(d.begin(), d.end());
    cv_.notify_all();
  }
  void close(bool failed) {
    std::lock_guard lk(mu_);
    closed_ = true;
    failed_ = failed;
    cv_.notify_all();
  }
  ReadResult pop(std::span<std::uint8_t> buf) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) {
      if (failed_) return std::unexpected(IoError{"producer failed", 0});
      return 0;
    }
    auto& front = q_.front();
    const std::size_t n = std::min(buf.size(), front.size() - front_off_);
    std::memcpy(buf.data(), front.data() + front_off_, n);
    front_off_ += n;
    if (front_off_ == front.size()) {
      q_.pop_front();
      front_off_ = 0;
      cv_.notify_all();
    }
    return n;
  }

 private:
  static constexpr std::size_t kCapacity = 8;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> q_;
  std::size_t front_off_ = 0;
  bool closed_ = false;
  bool failed_ = false;
};

class ChannelSink final : public ByteSink {
 public:
  explicit ChannelSink(Channel& c) : c_(c) {}
  IoResult write_all(std::span<const std::uint8_t> d) override {
    c_.push(d);
    return {};
  }
  IoResult flush() override { return {}; }
  void abort(const EnvelopeError&) noexcept override { aborted_ = true; }
  bool aborted() const { return aborted_; }

 private:
  Channel& c_;
  bool aborted_ = false;
};

class ChannelSource final : public ByteSource {
 public:
  explicit ChannelSource(Channel& c) : c_(c) {}
  ReadResult read(std::span<std::uint8_t> buf) override { return c_.pop(buf); }

 private:
  Channel& c_;
};

// ---------------------------------------------------------------------------
// Memory. These run first: the peak only grows, so a later, larger run that
// leaves it unchanged shows the memory does not depend on the input size.

void BM_SealStreamMemory(benchmark::State& state) {
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const Keys& k = Keys::get();
  const EncryptSettings s{k.to, k.sig, file_meta(), kChunk, 1};
  for (auto _ : state) {
    GeneratedSource src(total);
    DiscardSink sink;
    auto r = format::encrypt_stream(s, src, sink);
    if (!r || r->plaintext_len != total) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  std::printf("seal %5llu MiB: peak RSS %.1f MiB\n", static_cast<unsigned long long>(total / kMiB), peak_rss_mib());
}

void BM_OpenStreamMemory(benchmark::State& state) {
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const Keys& k = Keys::get();
  const EncryptSettings s{k.to, k.sig, file_meta(), kChunk, 1};
  const auto policy = ovra_crypto::SuitePolicy::default_policy();
  const auto signer = lookup();
  for (auto _ : state) {
    Channel ch;
    std::thread producer([&] {
      GeneratedSource src(total);
      ChannelSink sink(ch);
      auto r = format::encrypt_stream(s, src, sink);
      ch.close(!r);
    });
    ChannelSource src(ch);
    DiscardSink sink;
    auto r = format::decrypt_stream(src, sink, k.kem, policy, signer);
    producer.join();
    if (!r || r->plaintext_len != total || sink.written() != total) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  std::printf("seal+open %5llu MiB through a pipe: peak RSS %.1f MiB\n", static_cast<unsigned long long>(total / kMiB),
              peak_rss_mib());
}

BENCHMARK(BM_SealStreamMemory)->Arg(64)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenStreamMemory)->Arg(64)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Throughput over 64 MiB in 1 MiB chunks, against the unavoidable work.

constexpr std::uint64_t kThroughputBytes = 64 * kMiB;

// Both the floor and the envelope reuse their chunk buffers, but a run
// still takes and releases buffers of 1 MiB and more (the stream's own, the
// sinks'). With glibc's default, self-adjusting thresholds such buffers may
// be taken from the top of the heap and trimmed back to the kernel on every
// release, paying page faults that depend only on where earlier allocations
// happened to land. The throughput runs fix the thresholds so that both
// sides are measured on the same footing; OVRA_BENCH_DEFAULT_MALLOC=1 keeps
// the defaults. The memory runs above always use the defaults.
void steady_allocator() {
  static const bool done = [] {
    const char* keep = std::getenv("OVRA_BENCH_DEFAULT_MALLOC");
    if (keep != nullptr && keep[0] == '1') return true;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return true;
  }();
  (void)done;
}

const std::vector<std::uint8_t>& sealed_64m() {
  static const std::vector<std::uint8_t> env = [] {
    const Keys& k = Keys::get();
    GeneratedSource src(kThroughputBytes);
    VectorSink sink(kThroughputBytes + kThroughputBytes / 1024);
    auto r = format::encrypt_stream(EncryptSettings{k.to, k.sig, file_meta(), kChunk, 1}, src, sink);
    if (!r) std::abort();
    return sink.take();
  }();
  return env;
}

// Two readings of each run: wall time (throughput: the stream takes its
// transcript in on a second thread, so it may beat the one-thread floor)
// and the process's CPU time (work done, counting that thread too, and not
// how much of the machine other processes left to this one).
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
struct Spent {
  double wall = 0;
  double cpu = 0;
};
struct Stopwatch {
  double wall0 = wall_now();
  double cpu0 = cpu_now();
  void add_to(Spent& s) const {
    s.wall += wall_now() - wall0;
    s.cpu += cpu_now() - cpu0;
  }
};
Spent per_iteration(Spent s, const benchmark::State& state) {
  const auto n = static_cast<double>(state.iterations());
  return Spent{s.wall / n, s.cpu / n};
}
Spent g_seal_floor;  // per 64 MiB of the unavoidable work
Spent g_open_floor;

void floor_ratios(benchmark::State& state, const Spent& floor, const Spent& total) {
  if (floor.wall <= 0) return;
  const Spent it = per_iteration(total, state);
  state.counters["vs_floor"] = floor.wall / it.wall;
  state.counters["vs_floor_cpu"] = floor.cpu / it.cpu;
}

// AES-256-GCM sealing of each 1 MiB chunk (the key set up once, one output
// buffer) and the transcript over what it gives.
void BM_FloorSeal(benchmark::State& state) {
  steady_allocator();
  const ovra_crypto::SecretKey32 key;
  const ovra_crypto::aead::Nonce nonce{};
  const ovra_crypto::Digest aad{};
  std::vector<std::uint8_t> chunk(kChunk, 0x5a), sealed(kChunk + ovra_crypto::aead::kTagBytes);
  auto gcm = ovra_crypto::aead::Context::create(key).value();
  Spent total;
  for (auto _ : state) {
    const Stopwatch watch;
    ovra_crypto::Transcript t("ovra/v1/envelope/sig");
    for (std::uint64_t done = 0; done < kThroughputBytes; done += kChunk) {
      if (!gcm.seal_into(nonce, aad, chunk, sealed)) state.SkipWithError("seal failed");
      t.absorb(sealed);
    }
    benchmark::DoNotOptimize(std::move(t).finish());
    watch.add_to(total);
  }
  g_seal_floor = per_iteration(total, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(kThroughputBytes) * state.iterations());
}

void BM_SealStream(benchmark::State& state) {
  steady_allocator();
  const Keys& k = Keys::get();
  const EncryptSettings s{k.to, k.sig, file_meta(), kChunk, 1};
  Spent total;
  for (auto _ : state) {
    const Stopwatch watch;
    GeneratedSource src(kThroughputBytes);
    DiscardSink sink;
    auto r = format::encrypt_stream(s, src, sink);
    watch.add_to(total);
    if (!r) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kThroughputBytes) * state.iterations());
  floor_ratios(state, g_seal_floor, total);
}

// AES-256-GCM opening of each sealed chunk (the key set up once, one output
// buffer) and the transcript over it.
void BM_FloorOpen(benchmark::State& state) {
  steady_allocator();
  const ovra_crypto::SecretKey32 key;
  const ovra_crypto::aead::Nonce nonce{};
  const ovra_crypto::Digest aad{};
  std::vector<std::uint8_t> plain(kChunk, 0x5a);
  const auto sealed = *ovra_crypto::aead::seal(key, nonce, aad, plain);
  auto gcm = ovra_crypto::aead::Context::create(key).value();
  Spent total;
  for (auto _ : state) {
    const Stopwatch watch;
    ovra_crypto::Transcript t("ovra/v1/envelope/sig");
    for (std::uint64_t done = 0; done < kThroughputBytes; done += kChunk) {
      if (!gcm.open_into(nonce, aad, sealed, plain)) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(plain.data());
      t.absorb(sealed);
    }
    benchmark::DoNotOptimize(std::move(t).finish());
    watch.add_to(total);
  }
  g_open_floor = per_iteration(total, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(kThroughputBytes) * state.iterations());
}

void BM_OpenStream(benchmark::State& state) {
  steady_allocator();
  const Keys& k = Keys::get();
  const auto& env = sealed_64m();
  const auto policy = ovra_crypto::SuitePolicy::default_policy();
  const auto signer = lookup();
  Spent total;
  for (auto _ : state) {
    const Stopwatch watch;
    SpanSource src(env);
    DiscardSink sink;
    auto r = format::decrypt_stream(src, sink, k.kem, policy, signer);
    watch.add_to(total);
    if (!r) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kThroughputBytes) * state.iterations());
  floor_ratios(state, g_open_floor, total);
}

BENCHMARK(BM_FloorSeal)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SealStream)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FloorOpen)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenStream)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// ---------------------------------------------------------------------------
// One 64 KiB message for 1, 10 and 100 suite-1 recipients.

void BM_SealMessage(benchmark::State& state) {
  const Keys& k = Keys::get();
  std::vector<Recipient> to;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    auto kem = KemSecretKey::generate(1);
    to.push_back(Recipient{kem->public_key()});
  }
  const Metadata m(meta::kMessage, "0b7f6c1e-acct", "5d1a2b3c-dev");
  const std::vector<std::uint8_t> body(64 * 1024, 0x42);
  for (auto _ : state) {
    auto env = format::encrypt_bytes(EncryptSettings{to, k.sig, m, 65'536, 1}, body);
    if (!env) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(env->data());
  }
}
BENCHMARK(BM_SealMessage)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
