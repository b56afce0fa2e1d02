// AES-256-GCM (NIST SP 800-38D): 12-byte nonce, 16-byte tag after the
// ciphertext. Opening never releases plaintext whose tag did not verify.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ovra/crypto/error.h"
#include "ovra/crypto/secret.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace ovra_crypto::aead {

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// One key set up once (AES key schedule and GHASH key) for any number of
// seals and opens under it with distinct nonces, writing into buffers the
// caller owns and may reuse: the form for streams of chunks. The set-up key
// lives in the OpenSSL context, which is cleansed when the Context goes.
// Not for concurrent use from several threads.
class Context {
 public:
  // AuthenticationFailed when OpenSSL cannot set the key up.
  [[nodiscard]] static Result<Context> create(const SecretKey32& key) noexcept;

  // Writes ciphertext || tag to out, which must be exactly
  // plaintext.size() + kTagBytes long. AuthenticationFailed for another
  // length or above the GCM limits; out is then zeroed.
  [[nodiscard]] Result<void> seal_into(std::span<const std::uint8_t, kNonceBytes> nonce,
                                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> out) noexcept;

  // Seals `text` where it lies (it then holds the ciphertext) and writes
  // the tag to `tag`: ciphertext || tag as seal_into makes them, without
  // an output as long as the text. AuthenticationFailed above the GCM
  // limits; text and tag are then zeroed.
  [[nodiscard]] Result<void> seal_in_place(std::span<const std::uint8_t, kNonceBytes> nonce,
                                           std::span<const std::uint8_t> aad, std::span<std::uint8_t> text,
                                           std::span<std::uint8_t, kTagBytes> tag) noexcept;

  // Writes the plaintext of ciphertext || tag to out, which must be exactly
  // data.size() - kTagBytes long. AuthenticationFailed for a short input,
  // another length, over the limits or a tag mismatch; out is then zeroed,
  // so no unverified plaintext stays in it. The caller owns out and wipes
  // it when it held secrets.
  [[nodiscard]] Result<void> open_into(std::span<const std::uint8_t, kNonceBytes> nonce,
                                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data,
                                       std::span<std::uint8_t> out) noexcept;

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };
  explicit Context(evp_cipher_ctx_st* ctx) noexcept : ctx_(ctx) {}
  // Start of one operation under the set-up key.
  bool start(bool encrypt, std::span<const std::uint8_t, kNonceBytes> nonce,
             std::span<const std::uint8_t> aad) noexcept;
  bool feed(std::span<const std::uint8_t> in, std::uint8_t* out) noexcept;
  // Seals in into text_out (the same bytes or as long) and writes the tag;
  // both are zeroed when it fails.
  bool seal_parts(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> in, std::span<std::uint8_t> text_out,
                  std::span<std::uint8_t, kTagBytes> tag) noexcept;
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
};

// GMAC (NIST SP 800-38D, GCM with associated data only): a tag over bytes
// fed in pieces of any size, under a key and nonce that the caller keeps
// for this one purpose. Fast where the processor multiplies carry-less, so
// that a stream can be tagged beside its sealing at little cost. The key
// schedule lives in the OpenSSL context, cleansed when the object goes.
class Gmac {
 public:
  // AuthenticationFailed when OpenSSL cannot set the key up.
  [[nodiscard]] static Result<Gmac> create(const SecretKey32& key,
                                           std::span<const std::uint8_t, kNonceBytes> nonce) noexcept;
  // Takes `bytes` after everything taken before. AuthenticationFailed when
  // OpenSSL refuses them (past 2^61 bytes in all); the object is then spent.
  [[nodiscard]] Result<void> update(std::span<const std::uint8_t> bytes) noexcept;
  // The tag of every byte taken; the object is spent after.
  [[nodiscard]] Result<std::array<std::uint8_t, kTagBytes>> finish() noexcept;

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };
  explicit Gmac(evp_cipher_ctx_st* ctx) noexcept : ctx_(ctx) {}
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
};

// ciphertext || tag. AuthenticationFailed above the GCM limits
// (plaintext over 2^36 - 32 bytes).
[[nodiscard]] Result<std::vector<std::uint8_t>> seal(const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> plaintext) noexcept;

// Plaintext of ciphertext || tag, or AuthenticationFailed (short input, over
// the limits, or a tag mismatch). On failure nothing of the plaintext leaves.
[[nodiscard]] Result<SecretBytes> open(const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data) noexcept;

// nonce || ciphertext || tag with a fresh random nonce (RngFailure when none
// can be drawn).
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_random_nonce(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> plaintext) noexcept;

// The random-nonce form without a second buffer for a large text: `text`
// is sealed where it lies under a fresh random nonce, so that nonce || text
// || tag afterwards is what seal_random_nonce gives. RngFailure when no
// nonce can be drawn (text untouched); AuthenticationFailed above the GCM
// limits (text zeroed).
struct SealedInPlace {
  Nonce nonce;
  std::array<std::uint8_t, kTagBytes> tag;
};
[[nodiscard]] Result<SealedInPlace> seal_random_nonce_in_place(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                                               std::span<std::uint8_t> text) noexcept;

// Opens nonce || ciphertext || tag; under 28 bytes is AuthenticationFailed.
[[nodiscard]] Result<SecretBytes> open_random_nonce(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                                    std::span<const std::uint8_t> data) noexcept;

}  // namespace ovra_crypto::aead
