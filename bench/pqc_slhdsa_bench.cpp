// SLH-DSA-SHAKE-256f: key generation, deterministic signing, verification.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "pqc/slhdsa.h"
#include "pqc_road.h"

namespace {

namespace slh = pqc::slhdsa;

// The constructor fills three seeds with the bytes 0 to 31, 32 to 63 and 64 to 95, so the signing
// and verifying benchmarks use the same key pair on every run.
struct Keys {
  std::array<std::uint8_t, slh::kSecretKeyBytes> sk{};
  std::array<std::uint8_t, slh::kPublicKeyBytes> pk{};
  Keys() {
    std::array<std::uint8_t, 32> a{}, b{}, c{};
    for (std::size_t i = 0; i < 32; ++i) {
      a[i] = static_cast<std::uint8_t>(i);
      b[i] = static_cast<std::uint8_t>(i + 32);
      c[i] = static_cast<std::uint8_t>(i + 64);
    }
    slh::keygen_internal(a, b, c, sk, pk);
  }
};

const std::array<std::uint8_t, 32> kMsg = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_SlhDsa256f_Keygen(benchmark::State& state) {
  std::array<std::uint8_t, 32> a{}, b{}, c{};
  std::array<std::uint8_t, slh::kSecretKeyBytes> sk{};
  std::array<std::uint8_t, slh::kPublicKeyBytes> pk{};
  for (auto _ : state) {
    // Each iteration gets another seed; the byte wraps after 255, so inputs repeat every 256
    // iterations.
    ++a[0];
    slh::keygen_internal(a, b, c, sk, pk);
    benchmark::DoNotOptimize(pk.data());
  }
}
BENCHMARK(BM_SlhDsa256f_Keygen)->Unit(benchmark::kMicrosecond);

void BM_SlhDsa256f_Sign(benchmark::State& state) {
  const Keys k;
  std::vector<std::uint8_t> sig(slh::kSignatureBytes);
  std::array<std::uint8_t, 32> msg = kMsg;
  for (auto _ : state) {
    // kMsg ends in zero bytes, so the first message signed ends in 1, the next in 2, and no two
    // consecutive signatures cover the same message.
    ++msg[31];
    auto r = slh::sign(k.sk, msg, {},
                       std::span<std::uint8_t, slh::kSignatureBytes>(sig.data(), sig.size()));
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_SlhDsa256f_Sign)->Unit(benchmark::kMicrosecond);

// Key generation and the one signature are done before the loop, so the time covers verification
// alone, with the same key, message and signature in each pass.
void BM_SlhDsa256f_Verify(benchmark::State& state) {
  const Keys k;
  std::vector<std::uint8_t> sig(slh::kSignatureBytes);
  (void)slh::sign(k.sk, kMsg, {}, std::span<std::uint8_t, slh::kSignatureBytes>(sig.data(), sig.size()));
  for (auto _ : state) {
    auto r = slh::verify(k.pk, kMsg, {}, sig);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SlhDsa256f_Verify)->Unit(benchmark::kMicrosecond);

}  // namespace
