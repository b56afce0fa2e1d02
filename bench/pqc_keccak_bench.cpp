// Keccak: the single-stream permutation, the four- and eight-way ones, and
// SHA3-256 over an ML-KEM-768 encapsulation key (the H(ek) of encapsulation). Run it on each
// road (OVRA_PQC_ISA=best, avx2, portable; pqc_roads.py does) to compare the
// processor-specific forms with the baseline one in the same session.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "../libs/pqc/src/keccak_x4.h"
#include "pqc/keccak.h"
#include "pqc_road.h"

namespace {

void BM_KeccakF1600(benchmark::State& state) {
  std::uint64_t s[25] = {1};
  for (auto _ : state) {
    pqc::keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

// Four and eight states a call; compare time per state (items).
template <std::size_t W>
void BM_KeccakF1600Wide(benchmark::State& state) {
  if (W == 8 && !pqc::detail::x8_available()) {
    state.SkipWithError("no AVX-512 on this road");
    return;
  }
  std::uint64_t s[25][W] = {{1}};
  for (auto _ : state) {
    if constexpr (W == 8) {
      pqc::detail::keccak_f1600_x8(s);
    } else {
      pqc::detail::keccak_f1600_x4(s);
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(W));
}
BENCHMARK(BM_KeccakF1600Wide<4>);
BENCHMARK(BM_KeccakF1600Wide<8>);

// The four-way permutation in each instruction-set form the processor has
// (0 generic, 1 AVX2, 2 AVX-512VL): what a machine without AVX-512 runs.
void BM_KeccakF1600X4Using(benchmark::State& state) {
  const auto impl = static_cast<pqc::detail::X4Impl>(state.range(0));
  if (!pqc::detail::x4_impl_available(impl)) {
    state.SkipWithError("not on this processor");
    return;
  }
  std::uint64_t s[25][4] = {{1}};
  for (auto _ : state) {
    (void)pqc::detail::keccak_f1600_x4_using(impl, s);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 4);
}
BENCHMARK(BM_KeccakF1600X4Using)->Arg(0)->Arg(1)->Arg(2);

void BM_Sha3_256(benchmark::State& state) {
  const std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    pqc::sha3_256(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha3_256)->Arg(1184);

}  // namespace
