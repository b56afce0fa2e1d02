// ML-DSA-65 and ML-DSA-87: time of keygen_internal, sign (deterministic,
// pure, empty context) and verify. Signing time depends on the number of
// rejected attempts, so the message changes on every iteration and the mean
// covers the spread. Compare the means with the liboqs figures measured in
// the same run on the same machine, never with absolute numbers.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pqc/mldsa.h"
#include "pqc_road.h"

namespace {

using pqc::mldsa::Params;
namespace mldsa = pqc::mldsa;

using Bytes = std::vector<std::uint8_t>;

struct Keys {
  Bytes pk, sk;
};

Keys make_keys(Params p) {
  Keys k{Bytes(mldsa::pk_bytes(p)), Bytes(mldsa::sk_bytes(p))};
  std::array<std::uint8_t, 32> xi{};
  xi.fill(7);
  if (!mldsa::keygen_internal(p, xi, k.pk, k.sk)) std::abort();
  return k;
}

// A 32-byte message numbered n.
Bytes message(std::uint32_t n) {
  Bytes m(32, 0x4D);
  for (int i = 0; i < 4; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return m;
}

void BM_KeyGen(benchmark::State& state, Params p) {
  Bytes pk(mldsa::pk_bytes(p)), sk(mldsa::sk_bytes(p));
  std::array<std::uint8_t, 32> xi{};
  for (auto _ : state) {
    xi[0]++;
    benchmark::DoNotOptimize(mldsa::keygen_internal(p, xi, pk, sk));
    benchmark::ClobberMemory();
  }
}

void BM_Sign(benchmark::State& state, Params p) {
  const Keys k = make_keys(p);
  Bytes sig(mldsa::sig_bytes(p));
  Bytes msg = message(0);
  std::uint32_t n = 0;
  for (auto _ : state) {
    msg[0] = static_cast<std::uint8_t>(n);
    msg[1] = static_cast<std::uint8_t>(n >> 8);
    ++n;
    benchmark::DoNotOptimize(mldsa::sign(p, k.sk, msg, {}, sig));
    benchmark::ClobberMemory();
  }
}

void BM_Verify(benchmark::State& state, Params p) {
  const Keys k = make_keys(p);
  constexpr std::uint32_t kCount = 16;
  std::vector<Bytes> msgs, sigs;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    msgs.push_back(message(i));
    sigs.emplace_back(mldsa::sig_bytes(p));
    if (!mldsa::sign(p, k.sk, msgs.back(), {}, sigs.back())) std::abort();
  }
  std::uint32_t n = 0;
  for (auto _ : state) {
    const std::uint32_t i = n++ % kCount;
    auto r = mldsa::verify(p, k.pk, msgs[i], {}, sigs[i]);
    if (!r) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK_CAPTURE(BM_KeyGen, MlDsa65, Params::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign, MlDsa65, Params::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Verify, MlDsa65, Params::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KeyGen, MlDsa87, Params::MlDsa87)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sign, MlDsa87, Params::MlDsa87)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Verify, MlDsa87, Params::MlDsa87)->Unit(benchmark::kMicrosecond);

}  // namespace
