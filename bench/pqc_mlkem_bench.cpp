// ML-KEM-768 and ML-KEM-1024: time of keygen_internal, encaps_internal,
// encaps (with a trivial rng) and decaps (valid and implicitly rejected
// ciphertexts). Compare the means with the liboqs figures measured in the
// same run on the same machine, never with absolute numbers.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "pqc/mlkem.h"
#include "pqc_road.h"

namespace {

using pqc::mlkem::Params;
namespace mlkem = pqc::mlkem;

// Not random: fills with a counter. Only the cost of the arithmetic matters.
class CounterRng final : public pqc::RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = static_cast<std::uint8_t>(n_++);
    return true;
  }

 private:
  std::uint32_t n_ = 0;
};

struct Keys {
  std::vector<std::uint8_t> ek, dk, ct;
};

Keys setup(Params p) {
  Keys k{std::vector<std::uint8_t>(mlkem::ek_bytes(p)), std::vector<std::uint8_t>(mlkem::dk_bytes(p)),
         std::vector<std::uint8_t>(mlkem::ct_bytes(p))};
  std::array<std::uint8_t, 32> d{}, z{}, m{}, ss{};
  d.fill(1);
  z.fill(2);
  m.fill(3);
  if (!mlkem::keygen_internal(p, d, z, k.ek, k.dk) || !mlkem::encaps_internal(p, k.ek, m, k.ct, ss)) {
    std::abort();
  }
  return k;
}

void BM_KeyGen(benchmark::State& state, Params p) {
  std::vector<std::uint8_t> ek(mlkem::ek_bytes(p)), dk(mlkem::dk_bytes(p));
  std::array<std::uint8_t, 32> d{}, z{};
  for (auto _ : state) {
    d[0]++;
    benchmark::DoNotOptimize(mlkem::keygen_internal(p, d, z, ek, dk));
    benchmark::ClobberMemory();
  }
}

void BM_EncapsInternal(benchmark::State& state, Params p) {
  const auto k = setup(p);
  std::vector<std::uint8_t> ct(mlkem::ct_bytes(p));
  std::array<std::uint8_t, 32> m{}, ss{};
  for (auto _ : state) {
    m[0]++;
    benchmark::DoNotOptimize(mlkem::encaps_internal(p, k.ek, m, ct, ss));
    benchmark::ClobberMemory();
  }
}

void BM_Encaps(benchmark::State& state, Params p) {
  const auto k = setup(p);
  std::vector<std::uint8_t> ct(mlkem::ct_bytes(p));
  std::array<std::uint8_t, 32> ss{};
  CounterRng rng;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlkem::encaps(p, k.ek, rng, ct, ss));
    benchmark::ClobberMemory();
  }
}

void BM_Decaps(benchmark::State& state, Params p, bool tamper) {
  auto k = setup(p);
  if (tamper) k.ct[5] ^= 1;  // implicit rejection: must cost the same
  std::array<std::uint8_t, 32> ss{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlkem::decaps(p, k.dk, k.ct, ss));
    benchmark::ClobberMemory();
  }
}

// Decapsulation with a key kept as generated (what hybrid decapsulation
// does after deriving the key from its seed): no re-hash of ek.
void BM_DecapsGenerated(benchmark::State& state, Params p) {
  auto k = setup(p);
  std::array<std::uint8_t, 32> d{}, z{}, ss{};
  d.fill(1);
  z.fill(2);
  mlkem::GeneratedDecapsKey dk;
  if (!mlkem::keygen_internal(p, d, z, k.ek, dk)) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlkem::decaps_generated(p, dk, k.ct, ss));
    benchmark::ClobberMemory();
  }
}

BENCHMARK_CAPTURE(BM_KeyGen, MlKem768, Params::MlKem768)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EncapsInternal, MlKem768, Params::MlKem768)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encaps, MlKem768, Params::MlKem768)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decaps, MlKem768, Params::MlKem768, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decaps, MlKem768_rejected, Params::MlKem768, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KeyGen, MlKem1024, Params::MlKem1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EncapsInternal, MlKem1024, Params::MlKem1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encaps, MlKem1024, Params::MlKem1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decaps, MlKem1024, Params::MlKem1024, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decaps, MlKem1024_rejected, Params::MlKem1024, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecapsGenerated, MlKem768, Params::MlKem768)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecapsGenerated, MlKem1024, Params::MlKem1024)->Unit(benchmark::kMicrosecond);

}  // namespace
