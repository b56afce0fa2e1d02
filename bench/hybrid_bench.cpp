// Hybrid KEM and signatures per suite, beside the component operations each
// hybrid operation must run (keys are derived again from seeds every time),
// so the overhead of the hybrid layer can be read off one run.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <vector>

#include "ovra/crypto/kem.h"
#include "ovra/crypto/rand.h"
#include "ovra/crypto/sig.h"
#include "pqc/frodokem.h"
#include "pqc/hqc.h"
#include "pqc/mldsa.h"
#include "pqc/mlkem.h"
#include "pqc/slhdsa.h"

namespace {

using namespace ovra_crypto;

// Measures the hybrid key and signature operations, then calls the underlying primitives directly
// to give a cost to compare them with. The benchmark argument is the suite number, read here and
// registered as 1, 2 and 3 by SUITES. In the component runs suite 1 picks ML-KEM-768 or ML-DSA-65,
// suites 2 and 3 pick ML-KEM-1024 or ML-DSA-87, and suite 3 adds FrodoKEM and HQC, or SLH-DSA. A
// hybrid run and its component run must be compared at the same suite.
std::uint16_t suite_of(const benchmark::State& s) { return static_cast<std::uint16_t>(s.range(0)); }

// Has no component run below, and neither have BM_SigGenerate and BM_SigVerifyingKey.
void BM_KemGenerate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(KemSecretKey::generate(suite_of(state)));
}
void BM_KemPublicKey(benchmark::State& state) {
  const auto sk = KemSecretKey::generate(suite_of(state)).value();
  for (auto _ : state) benchmark::DoNotOptimize(sk.public_key());
}
void BM_KemEncapsulate(benchmark::State& state) {
  // The secret key is a temporary that is gone after this statement; pk is a copy of its own, so
  // the loop can go on using it.
  const auto pk = KemSecretKey::generate(suite_of(state)).value().public_key();
  const std::vector<std::uint8_t> info(96, 1);
  for (auto _ : state) benchmark::DoNotOptimize(pk.encapsulate(info));
}
void BM_KemDecapsulate(benchmark::State& state) {
  const auto sk = KemSecretKey::generate(suite_of(state)).value();
  const std::vector<std::uint8_t> info(96, 1);
  // Made once, with the same info the loop hands to decapsulate, so that both sides work on
  // matching input.
  const auto e = sk.public_key().encapsulate(info).value();
  for (auto _ : state) benchmark::DoNotOptimize(sk.decapsulate(e.ciphertext, info));
}
void BM_SigGenerate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SigningKey::generate(suite_of(state)));
}
void BM_SigVerifyingKey(benchmark::State& state) {
  const auto sk = SigningKey::generate(suite_of(state)).value();
  for (auto _ : state) benchmark::DoNotOptimize(sk.verifying_key());
}
void BM_SigSign(benchmark::State& state) {
  const auto sk = SigningKey::generate(suite_of(state)).value();
  const std::vector<std::uint8_t> msg(256, 7);
  for (auto _ : state) benchmark::DoNotOptimize(sk.sign("ovra-envelope-v1", msg));
}
void BM_SigVerify(benchmark::State& state) {
  const auto sk = SigningKey::generate(suite_of(state)).value();
  const auto vk = sk.verifying_key();
  const std::vector<std::uint8_t> msg(256, 7);
  // Signing stays outside the loop; the context string and message here must equal those given to
  // verify.
  const auto s = sk.sign("ovra-envelope-v1", msg).value();
  for (auto _ : state) benchmark::DoNotOptimize(vk.verify("ovra-envelope-v1", msg, s));
}

// Starts with an arrow because it continues the expression that BENCHMARK opens: BENCHMARK(X)
// SUITES registers X for suites 1, 2 and 3. The shared unit lets hybrid and component times be
// read side by side.
#define SUITES ->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_KemGenerate) SUITES;
BENCHMARK(BM_KemPublicKey) SUITES;
BENCHMARK(BM_KemEncapsulate) SUITES;
BENCHMARK(BM_KemDecapsulate) SUITES;
BENCHMARK(BM_SigGenerate) SUITES;
BENCHMARK(BM_SigVerifyingKey) SUITES;
BENCHMARK(BM_SigSign) SUITES;
BENCHMARK(BM_SigVerify) SUITES;

// ---- The component work of each hybrid operation, for the ratio.
// public key:  X25519 base + ML-KEM keygen [+ FrodoKEM keygen + HQC keygen]
// encapsulate: ML-KEM encaps [+ Frodo encaps + HQC encaps] + 2 X25519
// decapsulate: public key + ML-KEM keygen + decaps [+ Frodo keygen+decaps + HQC keygen+decaps] + X25519
// sign:        Ed25519 keypair+sign + ML-DSA keygen+sign [+ SLH-DSA keygen+sign]
// verify:      Ed25519 verify + ML-DSA verify [+ SLH-DSA verify]

void BM_ComponentsKemEncapsulate(benchmark::State& state) {
  const auto suite = suite_of(state);
  const auto pk = KemSecretKey::generate(suite).value().public_key();
  // Anything but suite 1 takes the larger parameter set, so suites 2 and 3 share it.
  const auto p = suite == 1 ? pqc::mlkem::Params::MlKem768 : pqc::mlkem::Params::MlKem1024;
  OsRng rng;
  // The Frodo and HQC buffers are allocated for every suite but used in suite 3 alone. Being
  // outside the loop, their allocation does not count in the timing.
  std::vector<std::uint8_t> ct(pqc::mlkem::ct_bytes(p)), fct(pqc::frodo::kCiphertextBytes), hct(pqc::hqc::kCiphertextBytes);
  std::array<std::uint8_t, 32> ss{}, eph{}, epk{}, dh{};
  for (auto _ : state) {
    (void)pqc::mlkem::encaps(p, pk.mlkem, rng, ct, ss);
    // Each encapsulation overwrites ss. The secrets are never combined here, so the cost of
    // combining them shows up as overhead of the hybrid run.
    if (suite == 3) {
      (void)pqc::frodo::encaps(pk.frodo, rng, std::span<std::uint8_t, pqc::frodo::kCiphertextBytes>(fct), ss);
      (void)pqc::hqc::encaps(pk.hqc, rng, std::span<std::uint8_t, pqc::hqc::kCiphertextBytes>(hct), ss);
    }
    (void)rand::fill(eph);
    // First of the two X25519 operations: the ephemeral public key. libsodium clamps the scalar
    // itself, so 32 random bytes will do as a private key.
    crypto_scalarmult_curve25519_base(epk.data(), eph.data());
    // Second operation: the shared secret with the recipient's public key.
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519(dh.data(), eph.data(), pk.x25519.data()));
  }
}
BENCHMARK(BM_ComponentsKemEncapsulate) SUITES;

void BM_ComponentsSigSign(benchmark::State& state) {
  const auto suite = suite_of(state);
  const auto p = suite == 1 ? pqc::mldsa::Params::MlDsa65 : pqc::mldsa::Params::MlDsa87;
  // 288 bytes, 32 more than the message BM_SigSign passes in.
  const std::vector<std::uint8_t> msg(256 + 32, 7);
  std::array<std::uint8_t, 32> seed{};
  std::vector<std::uint8_t> pk(pqc::mldsa::pk_bytes(p)), sk(pqc::mldsa::sk_bytes(p)), sg(pqc::mldsa::sig_bytes(p));
  std::array<std::uint8_t, pqc::slhdsa::kSecretKeyBytes> ssk{};
  std::array<std::uint8_t, pqc::slhdsa::kPublicKeyBytes> spk{};
  std::vector<std::uint8_t> ssig(pqc::slhdsa::kSignatureBytes);
  std::uint8_t edpk[32], edsk[64], edsig[64];
  // 16 bytes, the length of the context string "ovra-envelope-v1" used by the hybrid runs.
  const std::uint8_t ctx[16] = {};
  for (auto _ : state) {
    // Key generation belongs inside the loop, and before signing, since edsk is filled here. The
    // null length pointer below is allowed because an Ed25519 signature is always 64 bytes.
    crypto_sign_seed_keypair(edpk, edsk, seed.data());
    crypto_sign_detached(edsig, nullptr, msg.data(), msg.size(), edsk);
    (void)pqc::mldsa::keygen_internal(p, seed, pk, sk);
    (void)pqc::mldsa::sign(p, sk, msg, ctx, sg);
    if (suite == 3) {
      // The one 32-byte array serves as all three seed inputs; ssk must be filled before the sign
      // call reads it.
      pqc::slhdsa::keygen_internal(seed, seed, seed, ssk, spk);
      (void)pqc::slhdsa::sign(ssk, msg, ctx, std::span<std::uint8_t, pqc::slhdsa::kSignatureBytes>(ssig));
    }
    benchmark::DoNotOptimize(sg.data());
  }
}
BENCHMARK(BM_ComponentsSigSign) SUITES;

void BM_ComponentsSigVerify(benchmark::State& state) {
  const auto suite = suite_of(state);
  const auto sk = SigningKey::generate(suite).value();
  const auto vk = sk.verifying_key();
  const std::vector<std::uint8_t> msg(256, 7);
  const auto s = sk.sign("ovra-envelope-v1", msg).value();
  // The component verifiers receive this message, built from the suite, the context string and
  // msg, and not msg itself. It is built once, so its cost stays out of the component time.
  const auto m = sig::domain_message(SuiteId(suite), "ovra-envelope-v1", msg).value();
  const auto p = suite == 1 ? pqc::mldsa::Params::MlDsa65 : pqc::mldsa::Params::MlDsa87;
  const std::size_t ml = pqc::mldsa::sig_bytes(p);
  const std::string_view c = "ovra-envelope-v1";
  // Views the characters as bytes without copying or a terminating zero. The string literal lives
  // for the whole program, so the span stays valid.
  const auto ctx = std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(s.data(), m.data(), m.size(), vk.ed25519.data()));
    // The hybrid signature is a plain concatenation: 64 bytes of Ed25519, then ml bytes of ML-DSA,
    // then SLH-DSA to the end. With ML-DSA-87, ml is 4627, so the ML-DSA part covers bytes 64 to
    // 4690 and SLH-DSA starts at 4691.
    benchmark::DoNotOptimize(pqc::mldsa::verify(p, vk.mldsa, m, ctx, std::span(s).subspan(64, ml)));
    if (suite == 3) benchmark::DoNotOptimize(pqc::slhdsa::verify(vk.slhdsa, m, ctx, std::span(s).subspan(64 + ml)));
  }
}
BENCHMARK(BM_ComponentsSigVerify) SUITES;

void BM_ComponentsKemPublicKey(benchmark::State& state) {
  const auto suite = suite_of(state);
  const auto p = suite == 1 ? pqc::mlkem::Params::MlKem768 : pqc::mlkem::Params::MlKem1024;
  std::array<std::uint8_t, 32> d{}, z{}, x{}, xp{};
  std::vector<std::uint8_t> ek(pqc::mlkem::ek_bytes(p)), dk(pqc::mlkem::dk_bytes(p));
  std::vector<std::uint8_t> fpk(pqc::frodo::kPublicKeyBytes), fsk(pqc::frodo::kSecretKeyBytes);
  std::vector<std::uint8_t> hpk(pqc::hqc::kPublicKeyBytes), hsk(pqc::hqc::kSecretKeyBytes);
  for (auto _ : state) {
    crypto_scalarmult_curve25519_base(xp.data(), x.data());
    (void)pqc::mlkem::keygen_internal(p, d, z, ek, dk);
    if (suite == 3) {
      // Created anew in each iteration, so its set-up is timed and key generation starts from the
      // same state every time.
      SeedRng rng("frodokem1344shake-keygen", d);
      (void)pqc::frodo::keygen(rng, std::span<std::uint8_t, pqc::frodo::kPublicKeyBytes>(fpk),
                               std::span<std::uint8_t, pqc::frodo::kSecretKeyBytes>(fsk));
      // HQC key generation takes the seed bytes directly, where Frodo draws from a generator
      // seeded with them.
      pqc::hqc::keygen(d, std::span<std::uint8_t, pqc::hqc::kPublicKeyBytes>(hpk),
                       std::span<std::uint8_t, pqc::hqc::kSecretKeyBytes>(hsk));
    }
    benchmark::DoNotOptimize(ek.data());
  }
}
BENCHMARK(BM_ComponentsKemPublicKey) SUITES;

// Decapsulation derives every component key pair once (the public key for
// the combiner and the secret keys), decapsulates each, then one X25519.
void BM_ComponentsKemDecapsulate(benchmark::State& state) {
  const auto suite = suite_of(state);
  const auto p = suite == 1 ? pqc::mlkem::Params::MlKem768 : pqc::mlkem::Params::MlKem1024;
  std::array<std::uint8_t, 32> d{}, z{}, x{}, xp{}, ss{};
  std::vector<std::uint8_t> ek(pqc::mlkem::ek_bytes(p)), dk(pqc::mlkem::dk_bytes(p)), ct(pqc::mlkem::ct_bytes(p));
  std::vector<std::uint8_t> fpk(pqc::frodo::kPublicKeyBytes), fsk(pqc::frodo::kSecretKeyBytes), fct(pqc::frodo::kCiphertextBytes);
  std::vector<std::uint8_t> hpk(pqc::hqc::kPublicKeyBytes), hsk(pqc::hqc::kSecretKeyBytes), hct(pqc::hqc::kCiphertextBytes);
  OsRng os;
  (void)pqc::mlkem::keygen_internal(p, d, z, ek, dk);
  (void)pqc::mlkem::encaps(p, ek, os, ct, ss);
  // The ciphertexts are made before timing, against keys from the same seeds and label that the
  // loop uses. Derivation is deterministic, so the keys rebuilt in each iteration still fit these
  // ciphertexts.
  if (suite == 3) {
    SeedRng rng("frodokem1344shake-keygen", d);
    (void)pqc::frodo::keygen(rng, std::span<std::uint8_t, pqc::frodo::kPublicKeyBytes>(fpk),
                             std::span<std::uint8_t, pqc::frodo::kSecretKeyBytes>(fsk));
    (void)pqc::frodo::encaps(fpk, os, std::span<std::uint8_t, pqc::frodo::kCiphertextBytes>(fct), ss);
    pqc::hqc::keygen(d, std::span<std::uint8_t, pqc::hqc::kPublicKeyBytes>(hpk),
                     std::span<std::uint8_t, pqc::hqc::kSecretKeyBytes>(hsk));
    (void)pqc::hqc::encaps(hpk, os, std::span<std::uint8_t, pqc::hqc::kCiphertextBytes>(hct), ss);
  }
  for (auto _ : state) {
    crypto_scalarmult_curve25519_base(xp.data(), x.data());
    (void)pqc::mlkem::keygen_internal(p, d, z, ek, dk);
    if (suite == 3) {
      // Must be a new generator with the same label and seed as in the set-up; one that carried on
      // its stream would yield an fsk that does not belong to fct.
      SeedRng rng("frodokem1344shake-keygen", d);
      (void)pqc::frodo::keygen(rng, std::span<std::uint8_t, pqc::frodo::kPublicKeyBytes>(fpk),
                               std::span<std::uint8_t, pqc::frodo::kSecretKeyBytes>(fsk));
      pqc::hqc::keygen(d, std::span<std::uint8_t, pqc::hqc::kPublicKeyBytes>(hpk),
                       std::span<std::uint8_t, pqc::hqc::kSecretKeyBytes>(hsk));
    }
    (void)pqc::mlkem::decaps(p, dk, ct, ss);
    // Uses the fsk and hsk just derived in this iteration, so these calls have to follow the key
    // generation above.
    if (suite == 3) {
      (void)pqc::frodo::decaps(fsk, fct, ss);
      (void)pqc::hqc::decaps(hsk, hct, ss);
    }
    // The run's own public key serves as the peer's point. X25519 takes constant time, so this
    // costs the same as a sender's ephemeral key would.
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519(ss.data(), x.data(), xp.data()));
  }
}
BENCHMARK(BM_ComponentsKemDecapsulate) SUITES;

}  // namespace
