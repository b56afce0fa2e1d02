// FrodoKEM-1344-SHAKE (salted): key generation, encapsulation and
// decapsulation. Reference figures (liboqs optimized build, same machine
// class): keygen 1,648 us, encaps 1,851 us, decaps 1,812 us; the goal is at
// most those.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "pqc/frodokem.h"
#include "pqc/keccak.h"
#include "pqc_road.h"

namespace {

namespace frodo = pqc::frodo;

// Deterministic stream for the benchmark only (SHAKE128 of a counter).
class BenchSource : public pqc::RandomSource {
 public:
  // Hashes the 8-byte counter into as many bytes as asked and steps it once per call, not per
  // byte. Each call thus gets a stream of its own, starting from counter 1, and a new BenchSource
  // repeats the same sequence.
  bool fill(std::span<std::uint8_t> out) noexcept override {
    std::array<std::uint8_t, 8> c{};
    std::memcpy(c.data(), &ctr_, sizeof ctr_);
    ++ctr_;
    pqc::shake128(c, out);
    return true;
  }

 private:
  std::uint64_t ctr_ = 1;
};

// The buffers are sized once to the scheme's constants and must keep those sizes: the span
// accessors below have a fixed extent, and building one from a vector of another length is
// undefined behaviour.
struct Fixture {
  std::vector<std::uint8_t> pk = std::vector<std::uint8_t>(frodo::kPublicKeyBytes);
  std::vector<std::uint8_t> sk = std::vector<std::uint8_t>(frodo::kSecretKeyBytes);
  std::vector<std::uint8_t> ct = std::vector<std::uint8_t>(frodo::kCiphertextBytes);
  std::array<std::uint8_t, frodo::kSharedSecretBytes> ss{};
  BenchSource rng;

  std::span<std::uint8_t, frodo::kPublicKeyBytes> pks() {
    return std::span<std::uint8_t, frodo::kPublicKeyBytes>(pk);
  }
  std::span<std::uint8_t, frodo::kSecretKeyBytes> sks() {
    return std::span<std::uint8_t, frodo::kSecretKeyBytes>(sk);
  }
  std::span<std::uint8_t, frodo::kCiphertextBytes> cts() {
    return std::span<std::uint8_t, frodo::kCiphertextBytes>(ct);
  }

  // The order matters: encaps reads the pk that keygen has just written, and && skips it when
  // keygen fails. On success sk and ct match, which the decapsulation benchmark relies on.
  bool setup() {
    return frodo::keygen(rng, pks(), sks()).has_value() && frodo::encaps(pk, rng, cts(), ss).has_value();
  }
};

// Needs no setup(), since each pass overwrites pk and sk. The generator runs on between passes, so
// successive key pairs come from different random bytes.
void BM_FrodoKem1344_Keygen(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto r = frodo::keygen(f.rng, f.pks(), f.sks());
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(f.pk.data());
  }
}
BENCHMARK(BM_FrodoKem1344_Keygen)->Unit(benchmark::kMicrosecond);

void BM_FrodoKem1344_Encaps(benchmark::State& state) {
  Fixture f;
  if (!f.setup()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto r = frodo::encaps(f.pk, f.rng, f.cts(), f.ss);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(f.ss.data());
  }
}
BENCHMARK(BM_FrodoKem1344_Encaps)->Unit(benchmark::kMicrosecond);

// Times the accepting path: every pass opens the same valid ciphertext from setup() with the
// matching sk, and only ss is rewritten.
void BM_FrodoKem1344_Decaps(benchmark::State& state) {
  Fixture f;
  if (!f.setup()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto r = frodo::decaps(f.sk, f.ct, f.ss);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(f.ss.data());
  }
}
BENCHMARK(BM_FrodoKem1344_Decaps)->Unit(benchmark::kMicrosecond);

}  // namespace
