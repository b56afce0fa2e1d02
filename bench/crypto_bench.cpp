// Symmetric core: AES-256-GCM sealing and opening, the labelled key
// derivation, labelled hashing and the key store's Argon2id setting.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "ovra/crypto/aead.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kdf.h"

namespace {

using namespace ovra_crypto;

// Times each operation alone: keys, nonces and buffers are made before the loop, and results pass
// through DoNotOptimize so the compiler cannot drop the work. For the AES-GCM runs, range(0) is
// the plaintext size, and SetBytesProcessed turns the iteration count into throughput. The
// one-shot seal and open take the key on each call, the Context runs reuse one prepared state, and
// the raw OpenSSL runs give a baseline at the same sizes. Key derivation, hashing and password
// hashing follow with fixed inputs.
void BM_AeadSeal(benchmark::State& state) {
  const auto key = SecretKey32::random().value();
  // The same nonce serves every iteration, which is tolerable only because the output is thrown
  // away: GCM breaks down when a nonce repeats under one key for real data.
  const aead::Nonce nonce{};
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    auto out = aead::seal(key, nonce, {}, pt);
    benchmark::DoNotOptimize(out);
  }
  // Counts plaintext only, not the tag: 1000 iterations at 64 KiB report 65,536,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(64 << 10)->Arg(8 << 20);

void BM_AeadOpen(benchmark::State& state) {
  const auto key = SecretKey32::random().value();
  const aead::Nonce nonce{};
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x42);
  // Sealed once outside the loop, with the key, nonce and empty associated data that open must be
  // given again for the tag to match.
  const auto sealed = aead::seal(key, nonce, {}, pt).value();
  for (auto _ : state) {
    auto out = aead::open(key, nonce, {}, sealed);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(64 << 10)->Arg(8 << 20);

// The bulk form: one context set up once, then chunks sealed and opened
// with fresh nonces into buffers that are reused (what a stream of chunks
// does). Compared with the two OpenSSL references below.
void BM_AeadContextSeal(benchmark::State& state) {
  const auto key = SecretKey32::random().value();
  auto ctx = aead::Context::create(key).value();
  aead::Nonce nonce{};
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x42), out(pt.size() + aead::kTagBytes);
  for (auto _ : state) {
    // Gives each call a different nonce from the one before, at the cost of a single byte
    // increment.
    ++nonce[11];
    benchmark::DoNotOptimize(ctx.seal_into(nonce, {}, pt, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadContextSeal)->Arg(64 << 10)->Arg(8 << 20);

void BM_AeadContextOpen(benchmark::State& state) {
  const auto key = SecretKey32::random().value();
  auto ctx = aead::Context::create(key).value();
  const aead::Nonce nonce{};
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x42), sealed(pt.size() + aead::kTagBytes);
  // Without a valid sealed buffer, the loop would time failing opens, so the process stops here.
  if (!ctx.seal_into(nonce, {}, pt, sealed)) std::abort();
  bool ok = true;
  for (auto _ : state) {
    // &= does not short-circuit, so open_into runs even after a failure, and one bad tag keeps ok
    // false until the check after the loop. The plaintext lands back in pt, which already has the
    // right size.
    ok &= ctx.open_into(nonce, {}, sealed, pt).has_value();
    benchmark::DoNotOptimize(pt.data());
  }
  if (!ok) state.SkipWithError("tag mismatch");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadContextOpen)->Arg(64 << 10)->Arg(8 << 20);

// What `openssl speed -evp aes-256-gcm` measures: one context set up once,
// then encryption of the same buffer over and over. The reference for the
// AES-GCM goal (95% of it), measured in the same run.
void BM_OpenSslGcmReference(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf(n, 0x42), out(n + 16);
  std::uint8_t key[32] = {1}, iv[12] = {2}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  for (auto _ : state) {
    int len = 0;
    // A null cipher and key keep the expanded AES key; setting the IV again starts a new message,
    // which GCM needs after a Final call.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(n));
    // GCM adds no padding, so this writes no ciphertext; it completes the tag, which can be read
    // only afterwards.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslGcmReference)->Arg(64 << 10)->Arg(8 << 20);

// The same for decryption (`openssl speed -decrypt -evp aes-256-gcm`): the
// reference for opening. The tag is set and checked as a real open does.
void BM_OpenSslGcmDecryptReference(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf(n, 0x42), out(n);
  std::uint8_t key[32] = {1}, iv[12] = {2}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(n));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  // The ciphertext becomes the input, leaving out free to take the decrypted bytes.
  buf = out;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  bool ok = true;
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(ctx, out.data(), &len, buf.data(), static_cast<int>(n));
    // The expected tag must be set before the Final call, which returns 1 only when it matches.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    ok &= EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) state.SkipWithError("tag mismatch");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslGcmDecryptReference)->Arg(64 << 10)->Arg(8 << 20);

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
  // Only the part a is counted. At Arg(64) the call also hashes the 48 bytes of b and the label,
  // so the reported throughput understates the hashing done for small inputs.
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
// A fixed count replaces the library's own choice of iterations, because Argon2id is slow by
// design.
BENCHMARK(BM_PasswordKey)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
