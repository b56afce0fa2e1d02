/*
 * Signs KEM public keys with a device's key and checks them on receipt. sign() reads its own bytes
 * back through the decoder before signing, so a prekey that cannot be decoded is not issued.
 * decode() checks form only; a receiver must call verify() next, which rebuilds the signed bytes
 * from the fields with tbs() and checks them against the device's key.
 */
#include "ovra/identity/prekey.h"

#include "codec.h"

namespace ovra_identity {

using ovra_crypto::CryptoError;
using ovra_crypto::KemPublicKey;
using ovra_crypto::Reader;
using ovra_crypto::Writer;

namespace {

// Follows the field order of SignedPrekey::tbs() and leaves the signature empty.
Result<SignedPrekey> decode_prekey_tbs(std::span<const std::uint8_t> tbs) {
  Reader r(tbs);
  SignedPrekey p;
  auto version = r.u8();
  if (!version) return crypto_failure(version.error());
  if (*version != 1) return std::unexpected(IdentityError::malformed("prekey version"));
  auto kind = r.u8();
  if (!kind) return crypto_failure(kind.error());
  if (*kind != kPrekeyOneTime && *kind != kPrekeySigned) return std::unexpected(IdentityError::malformed("prekey kind"));
  p.kind = *kind;
  auto device = r.str();
  if (!device) return crypto_failure(device.error());
  p.device_id.assign(*device);
  auto id = r.u64();
  if (!id) return crypto_failure(id.error());
  p.prekey_id = *id;
  auto expires = r.i64();
  if (!expires) return crypto_failure(expires.error());
  p.expires_at = *expires;
  auto suite = r.u16();
  if (!suite) return crypto_failure(suite.error());
  // The suite is checked before the key, whose bytes are parsed under it.
  if (!detail::valid_suite(*suite)) return crypto_failure(CryptoError::unsupported_suite(*suite));
  auto key_bytes = r.bytes();
  if (!key_bytes) return crypto_failure(key_bytes.error());
  auto key = KemPublicKey::from_bytes(*suite, *key_bytes);
  if (!key) return crypto_failure(key.error());
  p.kem_pk = std::move(*key);
  if (auto f = r.finish(); !f) return crypto_failure(f.error());
  return p;
}

}  // namespace

Result<SignedPrekey> SignedPrekey::sign(const ovra_crypto::SigningKey& device_key, std::uint8_t kind,
                                        std::string_view device_id, std::uint64_t prekey_id, std::int64_t expires_at,
                                        KemPublicKey kem_pk) {
  // The decoder refuses any other kind; a peer could never read such a prekey.
  if (kind != kPrekeyOneTime && kind != kPrekeySigned) return std::unexpected(IdentityError::malformed("prekey kind"));
  SignedPrekey p;
  p.kind = kind;
  p.device_id.assign(device_id);
  p.prekey_id = prekey_id;
  p.expires_at = expires_at;
  p.kem_pk = std::move(kem_pk);
  const std::vector<std::uint8_t> tbs = p.tbs();
  // Catches a device id or key that would not read back.
  if (auto back = decode_prekey_tbs(tbs); !back) return std::unexpected(back.error());
  auto sig = device_key.sign(kPrekeyContext, tbs);
  if (!sig) return crypto_failure(sig.error());
  p.signature = std::move(*sig);
  return p;
}

// Starts with 1, the only version the decoder accepts. A change to the order must be made in
// decode_prekey_tbs as well.
std::vector<std::uint8_t> SignedPrekey::tbs() const {
  Writer w;
  w.u8(1).u8(kind).str(device_id).u64(prekey_id).i64(expires_at).u16(kem_pk.suite.value()).bytes(kem_pk.to_bytes());
  return w.into_bytes();
}

std::vector<std::uint8_t> SignedPrekey::encode() const { return detail::join_signed(tbs(), signature); }

Result<SignedPrekey> SignedPrekey::decode(std::span<const std::uint8_t> bytes) {
  auto parts = detail::split_signed(bytes);
  if (!parts) return std::unexpected(parts.error());
  auto p = decode_prekey_tbs(parts->tbs);
  if (!p) return p;
  p->signature.assign(parts->signature.begin(), parts->signature.end());
  return p;
}

// The signature is checked before the expiry, so the time compared is one the device signed. The
// expiry time itself still counts as valid: with expires_at 500 the prekey passes at 500 and fails
// at 501. The expected device must come from the caller's own knowledge, not from the prekey, or
// the first check proves nothing.
Result<void> SignedPrekey::verify(const ovra_crypto::VerifyingKey& vk, std::string_view expected_device,
                                  std::int64_t now) const {
  if (expected_device != device_id) return std::unexpected(IdentityError::malformed("prekey device mismatch"));
  if (auto ok = vk.verify(kPrekeyContext, tbs(), signature); !ok) {
    return std::unexpected(IdentityError::bad_signature("prekey"));
  }
  if (expires_at < now) return std::unexpected(IdentityError::not_valid_now());
  return {};
}

}  // namespace ovra_identity
