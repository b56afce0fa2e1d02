/*
 * Builds, writes and reads back the signed records that bind a device's keys to an account and
 * that later withdraw them. Issuing fills the fields, writes the to-be-signed bytes, runs them
 * through the same decoder a reader uses and only then signs them with the account key. Decoding
 * splits off the signature and checks the form of the rest, but does not verify the signature; the
 * log replay does that over bytes rebuilt by tbs(). Writers and decoders must therefore agree
 * field by field, and one content must have one encoding.
 */
#include "ovra/identity/cert.h"

#include <algorithm>

#include "codec.h"

namespace ovra_identity {

using ovra_crypto::CryptoError;
using ovra_crypto::KemPublicKey;
using ovra_crypto::Reader;
using ovra_crypto::SigningKey;
using ovra_crypto::SuiteId;
using ovra_crypto::VerifyingKey;
using ovra_crypto::Writer;

namespace {

// Sets certificate fingerprints apart from other labelled hashes, such as the log's entry hash.
// Changing it changes every fingerprint, so cert_fp in existing revocations would no longer match.
constexpr std::string_view kCertFpLabel = "ovra/v1/fp/cert";

// Reads a signing key and a KEM key, each as a bytes field, of one suite.
Result<SuiteKeys> read_key_pair(Reader& r, std::uint16_t suite) {
  // The signature key comes first, as in write_set and in DeviceCert::tbs(). The suite is a
  // parameter because a version 1 certificate has no separate suite field in front of its keys.
  auto sig_bytes = r.bytes();
  if (!sig_bytes) return crypto_failure(sig_bytes.error());
  auto sig_pk = VerifyingKey::from_bytes(suite, *sig_bytes);
  if (!sig_pk) return crypto_failure(sig_pk.error());
  auto kem_bytes = r.bytes();
  if (!kem_bytes) return crypto_failure(kem_bytes.error());
  auto kem_pk = KemPublicKey::from_bytes(suite, *kem_bytes);
  if (!kem_pk) return crypto_failure(kem_pk.error());
  return SuiteKeys{std::move(*sig_pk), std::move(*kem_pk)};
}

// Writes the suite once for both keys, so a pair of two different suites could not be read back;
// check_keys() refuses such pairs before a certificate is signed.
void write_set(Writer& w, const SuiteKeys& set) {
  w.u16(set.suite()).bytes(set.sig_pk.to_bytes()).bytes(set.kem_pk.to_bytes());
}

// Steps after the outer framing: everything a certificate's to-be-signed
// bytes must satisfy. The signature is left empty.
Result<DeviceCert> decode_cert_tbs(std::span<const std::uint8_t> tbs) {
  Reader r(tbs);
  DeviceCert c;
  auto version = r.u8();
  if (!version) return crypto_failure(version.error());
  if (*version != 1 && *version != 2) return std::unexpected(IdentityError::malformed("cert version"));
  auto suite = r.u16();
  if (!suite) return crypto_failure(suite.error());
  if (!detail::valid_suite(*suite)) return crypto_failure(CryptoError::unsupported_suite(*suite));
  c.suite = SuiteId(*suite);
  // The three texts must be read in the order tbs() writes them. All have the same string form, so
  // a swap would decode without an error.
  for (std::string* field : {&c.account_id, &c.device_id, &c.device_name}) {
    auto s = r.str();
    if (!s) return crypto_failure(s.error());
    field->assign(*s);
  }
  auto kind = r.u8();
  if (!kind) return crypto_failure(kind.error());
  if (*kind < kDeviceKindMin || *kind > kDeviceKindMax) return std::unexpected(IdentityError::malformed("device kind"));
  c.kind = *kind;
  auto serial = r.u64();
  if (!serial) return crypto_failure(serial.error());
  c.serial = *serial;
  auto not_before = r.i64();
  if (!not_before) return crypto_failure(not_before.error());
  c.not_before = *not_before;
  auto not_after = r.i64();
  if (!not_after) return crypto_failure(not_after.error());
  c.not_after = *not_after;
  auto manager = r.u32();
  if (!manager) return crypto_failure(manager.error());
  c.manager = *manager;

  // Version 1 has no suite field for the keys: they use the certificate's own suite, which is that
  // of the signing account key. Version 2 states it, so a certificate of suite 1 can carry primary
  // keys of suite 2.
  std::uint16_t key_suite = *suite;
  if (*version == 2) {
    auto ks = r.u16();
    if (!ks) return crypto_failure(ks.error());
    if (!detail::valid_suite(*ks)) return crypto_failure(CryptoError::unsupported_suite(*ks));
    key_suite = *ks;
  }
  auto primary = read_key_pair(r, key_suite);
  if (!primary) return std::unexpected(primary.error());
  c.sig_pk = std::move(primary->sig_pk);
  c.kem_pk = std::move(primary->kem_pk);

  if (*version == 2) {
    auto count = r.u8();
    if (!count) return crypto_failure(count.error());
    if (*count > kMaxExtraKeySets) return std::unexpected(IdentityError::malformed("too many suite key sets"));
    for (std::uint8_t i = 0; i < *count; ++i) {
      auto set_suite = r.u16();
      if (!set_suite) return crypto_failure(set_suite.error());
      if (!detail::valid_suite(*set_suite)) return crypto_failure(CryptoError::unsupported_suite(*set_suite));
      auto set = read_key_pair(r, *set_suite);
      if (!set) return std::unexpected(set.error());
      c.extra_keys.push_back(std::move(*set));
    }
  }
  if (auto f = r.finish(); !f) return crypto_failure(f.error());
  if (auto k = c.check_keys(); !k) return std::unexpected(k.error());
  // Each content has one valid version. Bytes marked version 2 whose key suite equals the
  // certificate suite and whose extra count is 0 parse up to here, but version() gives 1 for them.
  // Accepting them would make tbs() produce other bytes than those received, and the signature
  // check and fingerprint are computed from tbs().
  if (c.version() != *version) return std::unexpected(IdentityError::malformed("non-canonical cert version"));
  return c;
}

Result<Revocation> decode_revocation_tbs(std::span<const std::uint8_t> tbs) {
  Reader r(tbs);
  Revocation rv;
  auto version = r.u8();
  if (!version) return crypto_failure(version.error());
  if (*version != 1) return std::unexpected(IdentityError::malformed("revocation version"));
  auto account = r.str();
  if (!account) return crypto_failure(account.error());
  rv.account_id.assign(*account);
  auto device = r.str();
  if (!device) return crypto_failure(device.error());
  rv.device_id.assign(*device);
  auto fp = r.fixed<ovra_crypto::kDigestBytes>();
  if (!fp) return crypto_failure(fp.error());
  rv.cert_fp = *fp;
  auto reason = r.u8();
  if (!reason) return crypto_failure(reason.error());
  if (*reason > kRevocationReasonMax) return std::unexpected(IdentityError::malformed("revocation reason"));
  rv.reason = *reason;
  auto time = r.i64();
  if (!time) return crypto_failure(time.error());
  rv.time = *time;
  if (auto f = r.finish(); !f) return crypto_failure(f.error());
  return rv;
}

}  // namespace

// ----- DeviceCert ------------------------------------------------------------

Result<DeviceCert> DeviceCert::issue_with_suites(const SigningKey& aik, std::string_view account_id,
                                                 std::string_view device_id, std::string_view device_name,
                                                 std::uint8_t kind, std::uint64_t serial, std::int64_t not_before,
                                                 std::int64_t not_after, std::uint32_t manager, VerifyingKey sig_pk,
                                                 KemPublicKey kem_pk, std::vector<SuiteKeys> extra_keys) {
  // The limits count bytes, not characters, and a text of exactly kMaxCertFieldBytes still fits.
  // decode_cert_tbs has no such check of its own.
  if (account_id.size() > kMaxCertFieldBytes || device_id.size() > kMaxCertFieldBytes ||
      device_name.size() > kMaxCertFieldBytes) {
    return std::unexpected(IdentityError::malformed("field too long"));
  }
  // An empty window is refused too: with not_before 100, not_after must be at least 101.
  if (not_after <= not_before) return std::unexpected(IdentityError::malformed("validity window"));
  // The decoder refuses any other kind, and one such certificate would make
  // the whole log that carries it unreadable.
  if (kind < kDeviceKindMin || kind > kDeviceKindMax) return std::unexpected(IdentityError::malformed("device kind"));

  DeviceCert c;
  c.suite = aik.suite();
  c.account_id.assign(account_id);
  c.device_id.assign(device_id);
  c.device_name.assign(device_name);
  c.kind = kind;
  c.serial = serial;
  c.not_before = not_before;
  c.not_after = not_after;
  c.manager = manager;
  c.sig_pk = std::move(sig_pk);
  c.kem_pk = std::move(kem_pk);
  c.extra_keys = std::move(extra_keys);
  // Must come before tbs(), which narrows the number of extra sets to one byte and writes one
  // suite per pair.
  if (auto k = c.check_keys(); !k) return std::unexpected(k.error());

  const std::vector<std::uint8_t> tbs = c.tbs();
  // Only what reads back is signed: texts must be UTF-8 and keys must parse.
  if (auto back = decode_cert_tbs(tbs); !back) return std::unexpected(back.error());
  auto sig = aik.sign(kCertContext, tbs);
  if (!sig) return crypto_failure(sig.error());
  c.signature = std::move(*sig);
  return c;
}

// Derives the version from the content, so it need not be stored. With suite 1 throughout and no
// extra sets it is 1; primary keys of suite 2 or a single extra set make it 2, because only that
// layout has room for them.
std::uint8_t DeviceCert::version() const noexcept {
  const bool v1 = extra_keys.empty() && sig_pk.suite == suite && kem_pk.suite == suite;
  return v1 ? 1 : 2;
}

// Rebuilds the signed bytes from the fields, so changing a field after signing invalidates the
// signature. decode_cert_tbs must follow each change of order or width made here.
std::vector<std::uint8_t> DeviceCert::tbs() const {
  const std::uint8_t v = version();
  Writer w;
  w.u8(v).u16(suite.value()).str(account_id).str(device_id).str(device_name);
  w.u8(kind).u64(serial).i64(not_before).i64(not_after).u32(manager);
  if (v == 2) w.u16(sig_pk.suite.value());
  w.bytes(sig_pk.to_bytes()).bytes(kem_pk.to_bytes());
  if (v == 2) {
    w.u8(static_cast<std::uint8_t>(extra_keys.size()));
    for (const SuiteKeys& set : extra_keys) write_set(w, set);
  }
  return w.into_bytes();
}

std::vector<std::uint8_t> DeviceCert::encode() const { return detail::join_signed(tbs(), signature); }

// Hashes the full encoding, signature included, so two certificates with equal fields but
// different signatures have different fingerprints.
ovra_crypto::Digest DeviceCert::fingerprint() const {
  const std::vector<std::uint8_t> enc = encode();
  return ovra_crypto::hash::sha384_parts(kCertFpLabel, {std::span<const std::uint8_t>(enc)});
}

// Checks form only. A caller must still verify the signature against the account key, as the log
// replay does, before relying on the result.
Result<DeviceCert> DeviceCert::decode(std::span<const std::uint8_t> bytes) {
  auto parts = detail::split_signed(bytes);
  if (!parts) return std::unexpected(parts.error());
  auto c = decode_cert_tbs(parts->tbs);
  if (!c) return c;
  c->signature.assign(parts->signature.begin(), parts->signature.end());
  return c;
}

// Requires both primary keys to share a suite and each suite to occur once, which lets keys_for()
// stop at the first match. With a primary pair of suite 2, seen starts as {2}, so one extra set
// for suite 2 is already a repeat.
Result<void> DeviceCert::check_keys() const {
  if (sig_pk.suite != kem_pk.suite) return std::unexpected(IdentityError::malformed("cert key suites differ"));
  if (extra_keys.size() > kMaxExtraKeySets) return std::unexpected(IdentityError::malformed("too many suite key sets"));
  std::vector<SuiteId> seen{sig_pk.suite};
  for (const SuiteKeys& set : extra_keys) {
    const bool mixed = set.sig_pk.suite != set.kem_pk.suite;
    const bool repeated = std::find(seen.begin(), seen.end(), set.sig_pk.suite) != seen.end();
    if (mixed || repeated) return std::unexpected(IdentityError::malformed("cert suite key sets"));
    seen.push_back(set.sig_pk.suite);
  }
  return {};
}

std::optional<SuiteKeys> DeviceCert::keys_for(std::uint16_t s) const {
  if (sig_pk.suite.value() == s) return SuiteKeys{sig_pk, kem_pk};
  for (const SuiteKeys& set : extra_keys) {
    if (set.suite() == s) return set;
  }
  return std::nullopt;
}

std::vector<VerifyingKey> DeviceCert::signing_keys() const {
  std::vector<VerifyingKey> keys;
  keys.reserve(1 + extra_keys.size());
  keys.push_back(sig_pk);
  for (const SuiteKeys& set : extra_keys) keys.push_back(set.sig_pk);
  return keys;
}

// ----- Revocation ----------------------------------------------------------

Result<Revocation> Revocation::issue(const SigningKey& aik, const DeviceCert& cert, std::uint8_t reason,
                                     std::int64_t time) {
  // The decoder refuses other reasons; such a revocation would make the log
  // that carries it unreadable.
  if (reason > kRevocationReasonMax) return std::unexpected(IdentityError::malformed("revocation reason"));
  Revocation rv;
  rv.account_id = cert.account_id;
  rv.device_id = cert.device_id;
  // The fingerprint names this exact certificate, while the log replay finds the device by account
  // and device id.
  rv.cert_fp = cert.fingerprint();
  rv.reason = reason;
  rv.time = time;
  const std::vector<std::uint8_t> tbs = rv.tbs();
  if (auto back = decode_revocation_tbs(tbs); !back) return std::unexpected(back.error());
  auto sig = aik.sign(kRevocationContext, tbs);
  if (!sig) return crypto_failure(sig.error());
  rv.signature = std::move(*sig);
  return rv;
}

std::vector<std::uint8_t> Revocation::tbs() const {
  Writer w;
  w.u8(1).str(account_id).str(device_id).fixed(cert_fp).u8(reason).i64(time);
  return w.into_bytes();
}

std::vector<std::uint8_t> Revocation::encode() const { return detail::join_signed(tbs(), signature); }

Result<Revocation> Revocation::decode(std::span<const std::uint8_t> bytes) {
  auto parts = detail::split_signed(bytes);
  if (!parts) return std::unexpected(parts.error());
  auto rv = decode_revocation_tbs(parts->tbs);
  if (!rv) return rv;
  rv->signature.assign(parts->signature.begin(), parts->signature.end());
  return rv;
}

// ----- extra key set list ------------------------------------------------------

namespace cert {

// Writes a count byte and then the sets, the same layout that ends a version 2 certificate. An
// empty span gives a lone zero count.
std::vector<std::uint8_t> encode_suite_keys(std::span<const SuiteKeys> sets) {
  Writer w;
  w.u8(static_cast<std::uint8_t>(sets.size()));
  for (const SuiteKeys& set : sets) write_set(w, set);
  return w.into_bytes();
}

// Reads what encode_suite_keys writes. A count of 0 gives an empty list, but empty input fails
// because the count is missing.
Result<std::vector<SuiteKeys>> decode_suite_keys(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto count = r.u8();
  if (!count) return crypto_failure(count.error());
  if (*count > kMaxExtraKeySets) return std::unexpected(IdentityError::malformed("too many suite key sets"));
  std::vector<SuiteKeys> sets;
  for (std::uint8_t i = 0; i < *count; ++i) {
    auto suite = r.u16();
    if (!suite) return crypto_failure(suite.error());
    // Suite 1 is refused as malformed and unknown numbers as unsupported. With only 2 and 3 left
    // and repeats refused below, at most two sets can pass, whatever the count allows.
    if (*suite == 1) return std::unexpected(IdentityError::malformed("suite key sets"));
    if (*suite != 2 && *suite != 3) return crypto_failure(CryptoError::unsupported_suite(*suite));
    for (const SuiteKeys& earlier : sets) {
      if (earlier.suite() == *suite) return std::unexpected(IdentityError::malformed("suite key sets"));
    }
    auto set = read_key_pair(r, *suite);
    if (!set) return std::unexpected(set.error());
    sets.push_back(std::move(*set));
  }
  if (auto f = r.finish(); !f) return crypto_failure(f.error());
  return sets;
}

}  // namespace cert

}  // namespace ovra_identity
