// Symmetric core: AES-256-GCM sealing and opening, the labelled key
// derivation, labelled hashing and the key store's Argon2id setting.
#include <benchmark/benchmark.h>

#include <vector>

#include "ovra/crypto/aead.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kdf.h"

namespace {

using namespace ovra_crypto;

void BM_AeadSeal(benchmark::State& state) {
  const auto key = SecretKey32::random().value();
  const aead::Nonce nonce{};
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    auto out = aead::seal(key, nonce, {}, pt);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(64 << 10)->Arg(8 << 20);

void BM_AeadOpen(benchmark::State& state) {
  const auto key = SecretKey32::random().value();
  const aead::Nonce nonce{};
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x42);
  const auto sealed = aead::seal(key, nonce, {}, pt).value();
  for (auto _ : state) {
    auto out = aead::open(key, nonce, {}, sealed);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(64 << 10)->Arg(8 << 20);

void BM_DeriveKey(benchmark::State& state) {
  const std::vector<std::uint8_t> ikm(32, 7), ctx(48, 9);
  for (auto _ : state) {
    auto k = kdf::derive_key(ikm, "ovra/v1/envelope/payload-key", ctx);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_DeriveKey);

void BM_Sha384Parts(benchmark::State& state) {
  const std::vector<std::uint8_t> a(static_cast<std::size_t>(state.range(0)), 1), b(48, 2);
  for (auto _ : state) {
    auto d = hash::sha384_parts("ovra/v1/fp/kem", {b, a});
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha384Parts)->Arg(64)->Arg(1600)->Arg(64 << 10);

void BM_PasswordKey(benchmark::State& state) {
  const std::vector<std::uint8_t> pw{'p', 'a', 's', 's'};
  const std::array<std::uint8_t, 16> salt{};
  for (auto _ : state) {
    auto k = kdf::password_key(pw, salt, {65536, 3, 1});
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_PasswordKey)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
