// Signed prekeys: KEM public keys a device publishes so that others can seal
// to it without asking it first, each signed by the owning device.
//
// To-be-signed bytes (big-endian): u8 version 1, u8 kind, str device_id,
// u64 prekey_id, i64 expires_at, u16 suite of kem_pk, bytes kem_pk.
// Encoded: bytes tbs, bytes signature. Signed with context "ovra-prekey-v1".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/crypto/kem.h"
#include "ovra/crypto/sig.h"
#include "ovra/identity/error.h"

namespace ovra_identity {

inline constexpr std::string_view kPrekeyContext = "ovra-prekey-v1";

// Prekey kinds.
inline constexpr std::uint8_t kPrekeyOneTime = 1;  // used for one message, then deleted
inline constexpr std::uint8_t kPrekeySigned = 2;   // medium-term

struct SignedPrekey {
  std::uint8_t kind = kPrekeySigned;
  std::string device_id;
  std::uint64_t prekey_id = 0;
  std::int64_t expires_at = 0;  // last second of validity, inclusive
  ovra_crypto::KemPublicKey kem_pk;  // its suite is the prekey's suite
  std::vector<std::uint8_t> signature;

  // Signs a prekey with the owning device's key. Refused with Malformed
  // "prekey kind" for a kind other than 1 or 2, with the decoder's error for
  // a device id that is not UTF-8 or a key whose bytes do not parse, and with
  // a signing error as Crypto. A prekey signed here always decodes again.
  [[nodiscard]] static Result<SignedPrekey> sign(const ovra_crypto::SigningKey& device_key, std::uint8_t kind,
                                                 std::string_view device_id, std::uint64_t prekey_id,
                                                 std::int64_t expires_at, ovra_crypto::KemPublicKey kem_pk);

  std::vector<std::uint8_t> tbs() const;
  std::vector<std::uint8_t> encode() const;

  // Signature carried, not verified. Errors: the reader's; "trailing bytes"
  // (as CryptoError::Malformed); Malformed "prekey version", "prekey kind";
  // UnsupportedSuite; the key parser's.
  [[nodiscard]] static Result<SignedPrekey> decode(std::span<const std::uint8_t> bytes);

  // Success when the prekey belongs to `device_id` (else Malformed "prekey
  // device mismatch"), its signature verifies under `vk` (else BadSignature
  // "prekey") and it has not expired at `now` (else NotValidNow), checked in
  // that order. The caller picks `vk` by the prekey's suite.
  [[nodiscard]] Result<void> verify(const ovra_crypto::VerifyingKey& vk, std::string_view device_id,
                                    std::int64_t now) const;

  friend bool operator==(const SignedPrekey&, const SignedPrekey&) = default;
};

}  // namespace ovra_identity
