/*
 * Derives keys with HKDF over HMAC-SHA-384 and, for passwords, with Argon2id. derive_key builds a
 * labelled info string and hands it to hkdf_sha384, which extracts a 48-byte key and then expands
 * it block by block, with a new Hmac384 for each HMAC. password_key stands apart and fills its key
 * straight from libargon2. Failures come back as the same kdf_failure error, whichever step
 * failed.
 */
#include "ovra/crypto/kdf.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <vector>

namespace ovra_crypto::kdf {
namespace {

constexpr std::size_t kHashLen = 48;

// One HMAC-SHA-384 computation over several pieces. The context is freed
// (and cleansed by OpenSSL) before returning.
class Hmac384 {
 public:
  Hmac384() {
    // The fetch happens once and later objects share it. A failed fetch or allocation leaves ctx_
    // null, which init() reports as false, so init() must succeed before update() or final() is
    // called.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) ctx_ = EVP_MAC_CTX_new(mac);
  }
  ~Hmac384() { EVP_MAC_CTX_free(ctx_); }
  Hmac384(const Hmac384&) = delete;
  Hmac384& operator=(const Hmac384&) = delete;

  bool init(std::span<const std::uint8_t> key) noexcept {
    if (ctx_ == nullptr) return false;
    char digest[] = "SHA384";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // HMAC treats an empty key as 48 zero bytes; OpenSSL wants a non-null pointer.
    static const std::uint8_t kEmpty[1] = {0};
    return EVP_MAC_init(ctx_, key.empty() ? kEmpty : key.data(), key.size(), params) == 1;
  }
  bool update(std::span<const std::uint8_t> b) noexcept {
    // Empty pieces are skipped, so a span with a null pointer never reaches OpenSSL here.
    return b.empty() || EVP_MAC_update(ctx_, b.data(), b.size()) == 1;
  }
  bool final(std::uint8_t* out) noexcept {
    std::size_t n = 0;
    return EVP_MAC_final(ctx_, out, &n, kHashLen) == 1 && n == kHashLen;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

Result<void> hkdf_sha384(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept {
  // The one-byte counter below can number 255 blocks, or 12240 bytes, so the output length needs a
  // cap.
  if (out.size() > kHkdfMaxOutput) return std::unexpected(CryptoError::kdf_failure());
  if (out.empty()) return {};

  std::uint8_t prk[kHashLen];
  std::uint8_t t[kHashLen];
  bool ok = true;
  {
    Hmac384 h;
    ok = h.init(salt) && h.update(ikm) && h.final(prk);
  }
  std::size_t done = 0;
  // Each block covers the previous block, info and the counter; block 1 has no previous one. A
  // 100-byte output takes three rounds, which copy 48, 48 and 4 bytes.
  for (std::uint8_t i = 1; ok && done < out.size(); ++i) {
    Hmac384 h;
    const std::uint8_t counter[1] = {i};
    ok = h.init(prk) && (i == 1 || h.update(std::span<const std::uint8_t>(t, kHashLen))) && h.update(info) &&
         h.update(counter) && h.final(t);
    if (!ok) break;
    const std::size_t take = std::min(kHashLen, out.size() - done);
    std::copy_n(t, take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  secure_wipe(prk, sizeof prk);
  secure_wipe(t, sizeof t);
  if (!ok) {
    // Blocks already copied are wiped too, so a failed call leaves no partial key in the caller's
    // buffer.
    secure_wipe(out.data(), out.size());
    return std::unexpected(CryptoError::kdf_failure());
  }
  return {};
}

Result<SecretKey32> derive_key(std::span<const std::uint8_t> ikm, std::string_view label,
                               std::span<const std::uint8_t> context) noexcept {
  const auto label_bytes = std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  std::vector<std::uint8_t> info;
  try {
    // The whole size is reserved up front, so the appends below cannot reallocate and throw out of
    // this noexcept function.
    info.reserve(2 + label.size() + context.size());
  } catch (...) {
    return std::unexpected(CryptoError::kdf_failure());
  }
  // The length prefix marks where the label ends and the context begins: a 3-byte label starts
  // info with 00 03.
  info.push_back(static_cast<std::uint8_t>(label.size() >> 8));
  info.push_back(static_cast<std::uint8_t>(label.size()));
  info.insert(info.end(), label_bytes.begin(), label_bytes.end());
  info.insert(info.end(), context.begin(), context.end());
  SecretKey32 key;
  // The label serves twice, as the salt and inside info, so it separates keys in both the extract
  // and the expand step.
  if (auto r = hkdf_sha384(label_bytes, ikm, info, key.mutable_bytes()); !r) return std::unexpected(r.error());
  return key;
}

Result<SecretKey32> password_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, 16> salt,
                                 Argon2Params prm) noexcept {
  // Argon2 needs at least 8 KiB of memory per lane, so p = 4 requires m_kib of 32 or more.
  if (prm.t == 0 || prm.m_kib < 8 || prm.p < 1 || prm.p > 16'777'215 ||
      static_cast<std::uint64_t>(prm.m_kib) < 8ull * prm.p) {
    return std::unexpected(CryptoError::kdf_failure());
  }
  SecretKey32 key;
  std::uint8_t salt_copy[16];
  std::copy(salt.begin(), salt.end(), salt_copy);
  // Value initialisation leaves the optional secret, the associated data and the callbacks null,
  // so none of them takes part.
  argon2_context ctx{};
  ctx.out = key.mutable_bytes().data();
  ctx.outlen = 32;
  // libargon2 does not modify the password unless ARGON2_FLAG_CLEAR_PASSWORD is set.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt_copy;
  ctx.saltlen = sizeof salt_copy;
  ctx.t_cost = prm.t;
  ctx.m_cost = prm.m_kib;
  ctx.lanes = prm.p;
  // The output does not depend on the number of threads.
  ctx.threads = std::min<std::uint32_t>(prm.p, 4);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Checked before the hash runs, because pwdlen above holds just the low 32 bits of a longer
  // size.
  if (password.size() > 0xFFFFFFFFu) return std::unexpected(CryptoError::kdf_failure());
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return std::unexpected(CryptoError::kdf_failure());
  return key;
}

}  // namespace ovra_crypto::kdf
