// HQC-5 (HQC specification 2025-08-22): key generation, encapsulation and
// decapsulation, with the multiplier chosen at run time (PCLMULQDQ where
// present) and, for comparison, with the portable multiplier forced.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "../libs/pqc/src/hqc/hqc_internal.h"  // force_portable (internal switch)
#include "pqc/hqc.h"
#include "pqc_road.h"

namespace {

namespace hqc = pqc::hqc;

// Deterministic stand-in for the system generator (a counter); the
// benchmark measures the KEM, not the randomness source.
class CounterRng final : public pqc::RandomSource {
 public:
  // Steps the counter once per byte and keeps the low 8 bits: counter 1 gives 0x9D + 0x3B = 0xD8,
  // counter 2 gives 0x75. The multiplier is odd, so 256 bytes in a row all differ before the
  // pattern repeats.
  bool fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = static_cast<std::uint8_t>(ctr_++ * 0x9Du + 0x3Bu);
    return true;
  }

 private:
  std::uint32_t ctr_ = 1;
};

// One key pair from a fixed seed (1, 8, 15 and so on, modulo 256), so every run measures the same
// key.
struct Keys {
  std::vector<std::uint8_t> pk = std::vector<std::uint8_t>(hqc::kPublicKeyBytes);
  std::vector<std::uint8_t> sk = std::vector<std::uint8_t>(hqc::kSecretKeyBytes);
  Keys() {
    std::array<std::uint8_t, hqc::kSeedBytes> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    hqc::keygen(seed, std::span<std::uint8_t, hqc::kPublicKeyBytes>(pk.data(), hqc::kPublicKeyBytes),
                std::span<std::uint8_t, hqc::kSecretKeyBytes>(sk.data(), hqc::kSecretKeyBytes));
  }
};

// The label is read after the switch and names the multiplier really in use: without PCLMULQDQ,
// argument 0 is labelled "portable" too.
void set_mode(benchmark::State& state) {
  pqc::hqc::detail::force_portable(state.range(0) != 0);
  state.SetLabel(pqc::hqc::detail::using_clmul() ? "pclmul" : "portable");
}

void BM_Hqc5_Keygen(benchmark::State& state) {
  set_mode(state);
  std::array<std::uint8_t, hqc::kSeedBytes> seed{};
  std::vector<std::uint8_t> pk(hqc::kPublicKeyBytes), sk(hqc::kSecretKeyBytes);
  // Wraps after 255, so the passes cycle through 256 seeds that differ in their first byte.
  std::uint8_t i = 0;
  for (auto _ : state) {
    seed[0] = i++;
    hqc::keygen(seed, std::span<std::uint8_t, hqc::kPublicKeyBytes>(pk.data(), hqc::kPublicKeyBytes),
                std::span<std::uint8_t, hqc::kSecretKeyBytes>(sk.data(), hqc::kSecretKeyBytes));
    benchmark::DoNotOptimize(pk.data());
  }
  pqc::hqc::detail::force_portable(false);
}

void BM_Hqc5_Encaps(benchmark::State& state) {
  set_mode(state);
  // Built on the first call, outside the timed loop, then shared by later calls and both
  // multiplier modes.
  static const Keys keys;
  CounterRng rng;
  std::array<std::uint8_t, hqc::kCiphertextBytes> ct{};
  std::array<std::uint8_t, hqc::kSharedSecretBytes> ss{};
  for (auto _ : state) {
    auto r = hqc::encaps(keys.pk, rng, ct, ss);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(ss.data());
  }
  // Puts the run-time choice back, so a forced portable multiplier does not outlast this
  // benchmark.
  pqc::hqc::detail::force_portable(false);
}

void BM_Hqc5_Decaps(benchmark::State& state) {
  set_mode(state);
  static const Keys keys;
  CounterRng rng;
  std::array<std::uint8_t, hqc::kCiphertextBytes> ct{};
  std::array<std::uint8_t, hqc::kSharedSecretBytes> ss{};
  // No return is needed here: after SkipWithError the loop below makes no passes, and the
  // multiplier reset at the end still runs.
  if (!hqc::encaps(keys.pk, rng, ct, ss)) state.SkipWithError("encaps failed");
  for (auto _ : state) {
    auto r = hqc::decaps(keys.sk, ct, ss);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(ss.data());
  }
  pqc::hqc::detail::force_portable(false);
}

// Argument 0: run-time choice (PCLMULQDQ when present); 1: portable forced.
BENCHMARK(BM_Hqc5_Keygen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hqc5_Encaps)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hqc5_Decaps)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
