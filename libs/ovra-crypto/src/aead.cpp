#include "ovra/crypto/aead.h"

#include <openssl/evp.h>

#include <limits>

#include "ovra/crypto/rand.h"

namespace ovra_crypto::aead {
namespace {

constexpr std::uint64_t kMaxPlaintext = (1ull << 36) - 32;
constexpr std::uint64_t kMaxAad = 1ull << 61;

// One AES-256-GCM operation. The cipher context (expanded key and GHASH
// key) lives for one call and is cleansed by EVP_CIPHER_CTX_free.
class Gcm {
 public:
  Gcm() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~Gcm() { EVP_CIPHER_CTX_free(ctx_); }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  bool init(bool encrypt, const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce) noexcept {
    if (ctx_ == nullptr) return false;
    // Fetched once: an implicit fetch on every call costs a provider lookup.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) return false;
    return EVP_CipherInit_ex2(ctx_, cipher, key.bytes().data(), nonce.data(), encrypt ? 1 : 0, nullptr) == 1;
  }
  bool aad(std::span<const std::uint8_t> a) noexcept {
    return feed(a, nullptr);
  }
  // Processes in = out (no aliasing requirement), in pieces below INT_MAX.
  bool feed(std::span<const std::uint8_t> in, std::uint8_t* out) noexcept {
    constexpr std::size_t kStep = 1u << 30;
    for (std::size_t off = 0; off < in.size(); off += kStep) {
      const std::size_t n = std::min(kStep, in.size() - off);
      int outl = 0;
      if (EVP_CipherUpdate(ctx_, out == nullptr ? nullptr : out + off, &outl, in.data() + off, static_cast<int>(n)) != 1) {
        return false;
      }
    }
    return true;
  }
  EVP_CIPHER_CTX* get() noexcept { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace

Result<std::vector<std::uint8_t>> seal(const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) noexcept {
  if (plaintext.size() > kMaxPlaintext || aad.size() >= kMaxAad) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  std::vector<std::uint8_t> out;
  try {
    out.resize(plaintext.size() + kTagBytes);
  } catch (...) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  Gcm gcm;
  int fl = 0;
  const bool ok = gcm.init(true, key, nonce) && gcm.aad(aad) && gcm.feed(plaintext, out.data()) &&
                  EVP_CipherFinal_ex(gcm.get(), out.data() + plaintext.size(), &fl) == 1 &&
                  EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + plaintext.size()) == 1;
  if (!ok) return std::unexpected(CryptoError::authentication_failed());
  return out;
}

Result<SecretBytes> open(const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data) noexcept {
  if (data.size() < kTagBytes) return std::unexpected(CryptoError::authentication_failed());
  if (data.size() > kMaxPlaintext + kTagBytes || aad.size() >= kMaxAad) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  const std::size_t n = data.size() - kTagBytes;
  // OpenSSL decrypts before it checks the tag, so the plaintext goes into a
  // wiping buffer that is discarded when the tag does not match. Decryption
  // writes every byte of it, so it is not zero-filled first.
  SecretBytes plain;
  try {
    plain.resize_for_overwrite(n);
  } catch (...) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  Gcm gcm;
  std::uint8_t tag[kTagBytes];
  std::copy(data.end() - kTagBytes, data.end(), tag);
  int fl = 0;
  std::uint8_t final_block[16];
  const bool ok = gcm.init(false, key, nonce) && gcm.aad(aad) && gcm.feed(data.first(n), plain.data()) &&
                  EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
                  EVP_CipherFinal_ex(gcm.get(), final_block, &fl) == 1;
  if (!ok) {
    plain.clear();
    return std::unexpected(CryptoError::authentication_failed());
  }
  return plain;
}

Result<std::vector<std::uint8_t>> seal_random_nonce(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                                    std::span<const std::uint8_t> plaintext) noexcept {
  auto nonce = rand::bytes<kNonceBytes>();
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = seal(key, *nonce, aad, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  std::vector<std::uint8_t> out;
  try {
    out.reserve(kNonceBytes + sealed->size());
  } catch (...) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<SecretBytes> open_random_nonce(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                      std::span<const std::uint8_t> data) noexcept {
  if (data.size() < kNonceBytes + kTagBytes) return std::unexpected(CryptoError::authentication_failed());
  return open(key, data.first<kNonceBytes>(), aad, data.subspan(kNonceBytes));
}

}  // namespace ovra_crypto::aead
