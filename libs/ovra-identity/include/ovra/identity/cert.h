// Device certificates and revocations: the records by which an account
// identity key vouches for, and withdraws, each device of the account.
//
// Both are a to-be-signed part and a signature, each written as a counted
// byte field. Decoding checks the form only; the signatures are checked when
// an identity log is replayed (ovra/identity/log.h).
//
// Certificate to-be-signed bytes (big-endian; str and bytes carry a u32
// length):
//   u8 version (1 or 2), u16 suite (issuer's), str account_id, str device_id,
//   str device_name, u8 kind, u64 serial, i64 not_before, i64 not_after,
//   u32 manager, [v2: u16 key suite], bytes sig_pk, bytes kem_pk,
//   [v2: u8 n, then n times: u16 set suite, bytes sig_pk, bytes kem_pk]
// Version 1 is written exactly when there are no extra key sets and the
// primary keys are of the issuer's suite; a certificate decodes only in the
// version its fields call for. Signed with context "ovra-device-cert-v1".
//
// Revocation to-be-signed bytes: u8 version 1, str account_id, str device_id,
// fixed 48 cert_fp, u8 reason, i64 time. Signed with "ovra-revocation-v1".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/crypto/hash.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/sig.h"
#include "ovra/crypto/suite.h"
#include "ovra/identity/error.h"

namespace ovra_identity {

inline constexpr std::string_view kCertContext = "ovra-device-cert-v1";
inline constexpr std::string_view kRevocationContext = "ovra-revocation-v1";

// Longest account id, device id or device name a certificate is issued with.
inline constexpr std::size_t kMaxCertFieldBytes = 128;
// Most extra key sets a certificate carries.
inline constexpr std::size_t kMaxExtraKeySets = 4;

// Device kinds: 1 "desktop", 2 "mobile", 3 "tablet", 4 "web", 5 "cli".
inline constexpr std::uint8_t kDeviceKindMin = 1;
inline constexpr std::uint8_t kDeviceKindMax = 5;

// Revocation reasons: 0 none stated, 1 lost, 2 compromised, 3 retired,
// 4 superseded.
inline constexpr std::uint8_t kRevocationReasonMax = 4;

// One extra key set of a certificate: a signing and a KEM key of one suite,
// the suite of `sig_pk`.
struct SuiteKeys {
  ovra_crypto::VerifyingKey sig_pk;
  ovra_crypto::KemPublicKey kem_pk;

  std::uint16_t suite() const noexcept { return sig_pk.suite.value(); }
  friend bool operator==(const SuiteKeys&, const SuiteKeys&) = default;
};

struct DeviceCert {
  ovra_crypto::SuiteId suite{0};  // suite of the issuing account identity key
  std::string account_id;
  std::string device_id;
  std::string device_name;
  std::uint8_t kind = 0;          // device kind code, 1 to 5
  std::uint64_t serial = 0;       // grows strictly per device within a log
  std::int64_t not_before = 0;    // first second of validity
  std::int64_t not_after = 0;     // last second of validity, inclusive
  std::uint32_t manager = 0;      // 1 for a manager device, else 0
  ovra_crypto::VerifyingKey sig_pk;
  ovra_crypto::KemPublicKey kem_pk;  // same suite as sig_pk
  std::vector<SuiteKeys> extra_keys;  // at most 4, each of a suite of its own
  std::vector<std::uint8_t> signature;

  // Builds and signs a certificate with the account identity key `aik`; the
  // certificate's suite is aik's. Refused, in this order, with Malformed:
  // "field too long" (a text over 128 bytes), "validity window" (not_after
  // not after not_before), "device kind" (outside 1 to 5), the check_keys
  // texts; then whatever the decoder would refuse in the to-be-signed bytes
  // (text that is not UTF-8, key bytes its parsers refuse), with the
  // decoder's error; then a signing error as Crypto. A certificate issued
  // here always decodes again.
  [[nodiscard]] static Result<DeviceCert> issue_with_suites(
      const ovra_crypto::SigningKey& aik, std::string_view account_id, std::string_view device_id,
      std::string_view device_name, std::uint8_t kind, std::uint64_t serial, std::int64_t not_before,
      std::int64_t not_after, std::uint32_t manager, ovra_crypto::VerifyingKey sig_pk,
      ovra_crypto::KemPublicKey kem_pk, std::vector<SuiteKeys> extra_keys);

  // 1 or 2, by the version rule above.
  std::uint8_t version() const noexcept;
  std::vector<std::uint8_t> tbs() const;
  // bytes tbs, bytes signature.
  std::vector<std::uint8_t> encode() const;
  // The certificate fingerprint: sha384_parts("ovra/v1/fp/cert", [encode()]).
  ovra_crypto::Digest fingerprint() const;

  // The certificate, signature carried but not verified. Errors: the
  // reader's; "trailing bytes" (as CryptoError::Malformed); Malformed "cert
  // version", "device kind", "too many suite key sets", the check_keys texts,
  // "non-canonical cert version"; UnsupportedSuite; the key parsers' errors.
  [[nodiscard]] static Result<DeviceCert> decode(std::span<const std::uint8_t> bytes);

  // Success when the primary keys share a suite ("cert key suites differ"),
  // there are at most 4 extra sets ("too many suite key sets"), and every set
  // has keys of one suite not used by the primary keys or an earlier set
  // ("cert suite key sets"). The issuer's suite is not compared.
  [[nodiscard]] Result<void> check_keys() const;

  // The primary pair when sig_pk has `suite`, else the first extra set of
  // that suite, else nothing.
  std::optional<SuiteKeys> keys_for(std::uint16_t suite) const;
  // Every verifying key of the device: primary first, then the extra sets.
  std::vector<ovra_crypto::VerifyingKey> signing_keys() const;

  friend bool operator==(const DeviceCert&, const DeviceCert&) = default;
};

struct Revocation {
  std::string account_id;
  std::string device_id;
  ovra_crypto::Digest cert_fp{};  // fingerprint of the revoked certificate
  std::uint8_t reason = 0;        // 0 to 4
  std::int64_t time = 0;
  std::vector<std::uint8_t> signature;

  // Revokes `cert`: ids copied from it, cert_fp its fingerprint, signed by
  // `aik`. Refused with Malformed "revocation reason" for a reason above 4,
  // with the decoder's error for ids that are not UTF-8, and with a signing
  // error as Crypto. A revocation issued here always decodes again.
  [[nodiscard]] static Result<Revocation> issue(const ovra_crypto::SigningKey& aik, const DeviceCert& cert,
                                                std::uint8_t reason, std::int64_t time);

  std::vector<std::uint8_t> tbs() const;
  std::vector<std::uint8_t> encode() const;
  // Signature carried, not verified. Errors: the reader's; "trailing bytes";
  // Malformed "revocation version", "revocation reason".
  [[nodiscard]] static Result<Revocation> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Revocation&, const Revocation&) = default;
};

namespace cert {

// u8 count, then per set: u16 suite, bytes sig_pk, bytes kem_pk.
std::vector<std::uint8_t> encode_suite_keys(std::span<const SuiteKeys> sets);

// The extra key sets a device beside suite-1 primary keys offers: at most one
// set each of suites 2 and 3. Errors: Malformed "too many suite key sets"
// (count 5 or more), "suite key sets" (suite 1 or a repeated suite);
// UnsupportedSuite (any other suite outside 2 and 3); the key parsers';
// "trailing bytes".
[[nodiscard]] Result<std::vector<SuiteKeys>> decode_suite_keys(std::span<const std::uint8_t> bytes);

}  // namespace cert

}  // namespace ovra_identity
