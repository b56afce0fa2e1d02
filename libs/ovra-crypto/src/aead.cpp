/*
 * Seals and opens data with AES-256-GCM through OpenSSL and computes a GCM tag over data that is
 * only authenticated. A Context is keyed once by create, and each seal or open then restarts it
 * with its own nonce, so one key setup serves many messages. A Gmac takes key and nonce together
 * and runs create, update, finish, after which it is spent. The free functions build a Context for
 * a single call and add allocation, and some also draw a random nonce. Size limits, allocation
 * failures and OpenSSL errors are all reported as authentication_failed; only a failed nonce draw
 * passes on its own error.
 */
#include "ovra/crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "ovra/crypto/rand.h"

namespace ovra_crypto::aead {
namespace {

// GCM numbers its 16-byte blocks with a 32-bit counter, and two values are not available for text:
// (2^32 - 2) * 16 = 2^36 - 32 bytes. Beyond that the counter would wrap and reuse keystream.
constexpr std::uint64_t kMaxPlaintext = (1ull << 36) - 32;
// GCM records the associated data's length in bits in a 64-bit field, and 2^61 bytes are 2^64
// bits, one too many. Hence the strict comparison below, while the text limit itself is allowed.
constexpr std::uint64_t kMaxAad = 1ull << 61;

bool within_limits(std::uint64_t plaintext, std::uint64_t aad) noexcept {
  return plaintext <= kMaxPlaintext && aad < kMaxAad;
}

void zero(std::span<std::uint8_t> out) noexcept { std::fill(out.begin(), out.end(), std::uint8_t{0}); }

}  // namespace

void Context::Free::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

// The direction and the null nonce given here are placeholders; start sets both for each message.
// The fetched cipher is shared by all contexts and never freed. If that one fetch fails, the
// pointer stays null and every later call fails too.
Result<Context> Context::create(const SecretKey32& key) noexcept {
  // Fetched once: an implicit fetch on every call costs a provider lookup.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // Owned from here on, so the early return below frees it.
  Context c(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || c.ctx_ == nullptr ||
      EVP_CipherInit_ex2(c.ctx_.get(), cipher, key.bytes().data(), nullptr, 1, nullptr) != 1) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  return c;
}

void Gmac::Free::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

Result<Gmac> Gmac::create(const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce) noexcept {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  Gmac g(EVP_CIPHER_CTX_new());
  // Unlike Context::create, this sets the nonce at once, because no later step of Gmac supplies
  // one.
  if (cipher == nullptr || g.ctx_ == nullptr ||
      EVP_CipherInit_ex2(g.ctx_.get(), cipher, key.bytes().data(), nonce.data(), 1, nullptr) != 1)
    return std::unexpected(CryptoError::authentication_failed());
  return g;
}

// Successive calls continue one message, so splitting the input differently gives the same tag. A
// null ctx_ marks a failed or finished object, and even an empty update then reports an error.
Result<void> Gmac::update(std::span<const std::uint8_t> bytes) noexcept {
  // OpenSSL takes lengths as int: long inputs go in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (ctx_ && !bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kPiece);
    int len = 0;
    // The null output pointer makes OpenSSL treat the input as associated data. Dropping the
    // context on failure ends the loop and makes the error permanent, so finish cannot return a
    // tag over partial input.
    if (EVP_EncryptUpdate(ctx_.get(), nullptr, &len, bytes.data(), static_cast<int>(n)) != 1) ctx_.reset();
    bytes = bytes.subspan(n);
  }
  if (!ctx_) return std::unexpected(CryptoError::authentication_failed());
  return {};
}

Result<std::array<std::uint8_t, kTagBytes>> Gmac::finish() noexcept {
  std::array<std::uint8_t, kTagBytes> tag{};
  int len = 0;
  std::uint8_t none[1];
  // The tag exists only after the final step, so the order of these two calls matters.
  const bool ok = ctx_ && EVP_EncryptFinal_ex(ctx_.get(), none, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1;
  // Released on success as well: a second finish, or an update after it, fails instead of
  // continuing a completed message.
  ctx_.reset();
  if (!ok) return std::unexpected(CryptoError::authentication_failed());
  return tag;
}

// A new nonce and direction on the set-up key (OpenSSL keeps the key
// schedule when the key argument is null), then the associated data.
bool Context::start(bool encrypt, std::span<const std::uint8_t, kNonceBytes> nonce,
                    std::span<const std::uint8_t> aad) noexcept {
  // The associated data must go in before any text. When it is empty, feed makes no OpenSSL call
  // and succeeds.
  return EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) == 1 &&
         feed(aad, nullptr);
}

// Processes in into out (or into the associated data when out is null), in
// pieces below INT_MAX.
bool Context::feed(std::span<const std::uint8_t> in, std::uint8_t* out) noexcept {
  constexpr std::size_t kStep = 1u << 30;
  // 2,500,000,000 bytes go in as 1,073,741,824 twice and then 352,516,352. The count in outl is
  // not needed: GCM writes as many bytes as it reads, so out + off stays aligned with the input.
  for (std::size_t off = 0; off < in.size(); off += kStep) {
    const std::size_t n = std::min(kStep, in.size() - off);
    int outl = 0;
    if (EVP_CipherUpdate(ctx_.get(), out == nullptr ? nullptr : out + off, &outl, in.data() + off,
                         static_cast<int>(n)) != 1) {
      return false;
    }
  }
  return true;
}

// OpenSSL encrypts in place when input and output are the same bytes.
bool Context::seal_parts(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> in, std::span<std::uint8_t> text_out,
                         std::span<std::uint8_t, kTagBytes> tag) noexcept {
  int fl = 0;
  std::uint8_t final_block[16];  // GCM writes nothing here
  // text_out must hold at least in.size() bytes; both callers ensure this. An empty text may bring
  // a null pointer, which feed would take to mean associated data, but its loop does not run for
  // zero bytes.
  const bool ok = within_limits(in.size(), aad.size()) && start(true, nonce, aad) && feed(in, text_out.data()) &&
                  EVP_CipherFinal_ex(ctx_.get(), final_block, &fl) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1;
  // When sealing in place, text_out is the caller's plaintext, so a failure destroys it, even one
  // caused only by the size limits.
  if (!ok) {
    zero(text_out);
    zero(tag);
  }
  return ok;
}

Result<void> Context::seal_into(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) noexcept {
  if (out.size() != plaintext.size() + kTagBytes) {
    zero(out);
    return std::unexpected(CryptoError::authentication_failed());
  }
  const std::size_t n = plaintext.size();
  // The ciphertext fills the first n bytes and the tag follows directly, the layout open_into
  // expects.
  if (!seal_parts(nonce, aad, plaintext, out.first(n), out.subspan(n).first<kTagBytes>()))
    return std::unexpected(CryptoError::authentication_failed());
  return {};
}

Result<void> Context::seal_in_place(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
                                    std::span<std::uint8_t> text, std::span<std::uint8_t, kTagBytes> tag) noexcept {
  if (!seal_parts(nonce, aad, text, text, tag)) return std::unexpected(CryptoError::authentication_failed());
  return {};
}

// OpenSSL decrypts before it checks the tag: out holds unverified plaintext
// until the final check, and is zeroed when that fails.
Result<void> Context::open_into(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept {
  // The length test comes first because the subtractions after it are unsigned and would wrap for
  // data shorter than a tag.
  bool ok = data.size() >= kTagBytes && within_limits(data.size() - kTagBytes, aad.size()) &&
            out.size() == data.size() - kTagBytes;
  if (ok) {
    const std::size_t n = out.size();
    std::uint8_t tag[kTagBytes];
    // Copied because the OpenSSL control call takes a non-const pointer.
    std::copy(data.end() - kTagBytes, data.end(), tag);
    int fl = 0;
    std::uint8_t final_block[16];
    // The expected tag must be set before the final step, which does the comparison; a mismatch
    // shows up as that step's failure.
    ok = start(false, nonce, aad) && feed(data.first(n), out.data()) &&
         EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
         EVP_CipherFinal_ex(ctx_.get(), final_block, &fl) == 1;
  }
  if (!ok) {
    zero(out);
    return std::unexpected(CryptoError::authentication_failed());
  }
  return {};
}

// The caller chooses the nonce and must never repeat it under the same key, since two texts would
// then share a keystream. Limits are tested before allocating, so an oversized request costs no
// memory.
Result<std::vector<std::uint8_t>> seal(const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) noexcept {
  if (!within_limits(plaintext.size(), aad.size())) return std::unexpected(CryptoError::authentication_failed());
  auto ctx = Context::create(key);
  if (!ctx) return std::unexpected(ctx.error());
  std::vector<std::uint8_t> out;
  // The function is noexcept, so an escaping allocation failure would end the process.
  try {
    out.resize(plaintext.size() + kTagBytes);
  } catch (...) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  if (auto r = ctx->seal_into(nonce, aad, plaintext, out); !r) return std::unexpected(r.error());
  return out;
}

Result<SecretBytes> open(const SecretKey32& key, std::span<const std::uint8_t, kNonceBytes> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> data) noexcept {
  if (data.size() < kTagBytes || !within_limits(data.size() - kTagBytes, aad.size())) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  auto ctx = Context::create(key);
  if (!ctx) return std::unexpected(ctx.error());
  // Decryption writes every byte of the wiping buffer, so it is not
  // zero-filled first; a failed open zeroes it and it is dropped.
  SecretBytes plain;
  try {
    plain.resize_for_overwrite(data.size() - kTagBytes);
  } catch (...) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  if (auto r = ctx->open_into(nonce, aad, data, plain.mutable_bytes()); !r) return std::unexpected(r.error());
  return plain;
}

// Returns nonce, ciphertext and tag in one buffer, the form open_random_nonce reads.
Result<std::vector<std::uint8_t>> seal_random_nonce(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                                    std::span<const std::uint8_t> plaintext) noexcept {
  auto nonce = rand::bytes<kNonceBytes>();
  if (!nonce) return std::unexpected(nonce.error());
  if (!within_limits(plaintext.size(), aad.size())) return std::unexpected(CryptoError::authentication_failed());
  auto ctx = Context::create(key);
  if (!ctx) return std::unexpected(ctx.error());
  // Sealed in place behind the nonce: a large text (the state file) is not
  // held a second time to be copied behind it.
  std::vector<std::uint8_t> out;
  try {
    out.resize(kNonceBytes + plaintext.size() + kTagBytes);
  } catch (...) {
    return std::unexpected(CryptoError::authentication_failed());
  }
  std::copy(nonce->begin(), nonce->end(), out.begin());
  // The span behind the nonce is exactly text plus tag long, as seal_into requires.
  if (auto r = ctx->seal_into(*nonce, aad, plaintext, std::span(out).subspan(kNonceBytes)); !r)
    return std::unexpected(r.error());
  return out;
}

// If the nonce draw or the key setup fails, text is still the untouched plaintext; if the sealing
// itself fails, it has been zeroed. The caller must keep the returned nonce and tag, as neither is
// written to text.
Result<SealedInPlace> seal_random_nonce_in_place(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                                 std::span<std::uint8_t> text) noexcept {
  auto nonce = rand::bytes<kNonceBytes>();
  if (!nonce) return std::unexpected(nonce.error());
  auto ctx = Context::create(key);
  if (!ctx) return std::unexpected(ctx.error());
  SealedInPlace out{*nonce, {}};
  if (auto r = ctx->seal_in_place(out.nonce, aad, text, out.tag); !r) return std::unexpected(r.error());
  return out;
}

Result<SecretBytes> open_random_nonce(const SecretKey32& key, std::span<const std::uint8_t> aad,
                                      std::span<const std::uint8_t> data) noexcept {
  // Checked before slicing, because first and subspan require that many bytes to be present.
  // Equality is allowed: it is the sealed form of an empty text.
  if (data.size() < kNonceBytes + kTagBytes) return std::unexpected(CryptoError::authentication_failed());
  return open(key, data.first<kNonceBytes>(), aad, data.subspan(kNonceBytes));
}

}  // namespace ovra_crypto::aead
