// Device keys: the key set of a new device, keys rebuilt from stored seeds,
// certificates, fingerprints and the default protection level.
#include <utility>

#include "ovra/client/keys.h"

#include <algorithm>
#include "ovra/client/clock.h"
#include "ovra/crypto/hash.h"
#include "ovra/identity/b64.h"
#include "ovra/identity/safety.h"

namespace ovra_client {

using ovra_crypto::KemSecretKey;
using ovra_crypto::SigningKey;

namespace {

// The encoded seed is as secret as the seed, so it stays in SecretBytes rather than a plain
// string.
ovra_crypto::SecretBytes seed_text(const ovra_crypto::SecretBytes& seed) {
  return ovra_identity::b64::enc_secret(seed.bytes());
}

}  // namespace

// Makes fresh keys for suites 1, 2 and 3 and returns the stored seeds together with the live suite
// 1 keys and the public keys of the others. A failed generation returns at once, so no partial set
// gets out.
Result<NewDeviceKeys> new_device_secrets() {
  auto sig = SigningKey::generate(1);
  if (!sig) return std::unexpected(ClientError(sig.error()));
  auto kem = KemSecretKey::generate(1);
  if (!kem) return std::unexpected(ClientError(kem.error()));
  Secrets secrets;
  // A new device starts without an aik, and suite 0 goes with that empty field.
  secrets.aik.reset();
  secrets.aik_suite = 0;
  secrets.device_sig = seed_text(sig->to_seed_bytes());
  secrets.device_kem = seed_text(kem->to_seed_bytes());
  std::vector<ovra_identity::SuiteKeys> extra;
  // Suite 1 has its own fields above, so only 2 and 3 land in suite_keys. Both lists grow in the
  // same pass and keep the same order: index 0 is suite 2, index 1 is suite 3.
  for (std::uint16_t suite : {std::uint16_t{2}, std::uint16_t{3}}) {
    auto s = SigningKey::generate(suite);
    if (!s) return std::unexpected(ClientError(s.error()));
    auto k = KemSecretKey::generate(suite);
    if (!k) return std::unexpected(ClientError(k.error()));
    extra.push_back(ovra_identity::SuiteKeys{s->verifying_key(), k->public_key()});
    SuiteSecret entry;
    entry.suite = suite;
    entry.sig = seed_text(s->to_seed_bytes());
    entry.kem = seed_text(k->to_seed_bytes());
    secrets.suite_keys.push_back(std::move(entry));
  }
  return NewDeviceKeys{std::move(secrets), std::move(*sig), std::move(*kem), std::move(extra)};
}

// Rebuilds the whole suite 1 pair from its seeds on each call and drops the KEM half; a caller
// that needs both halves does better with device_keys.
Result<SigningKey> device_sig(const Client& c) {
  auto keys = client::device_keys(c.keystore().secrets, 1);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return std::move(keys->first);
}

Result<KemSecretKey> device_kem(const Client& c) {
  auto keys = client::device_keys(c.keystore().secrets, 1);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return std::move(keys->second);
}

Result<std::pair<SigningKey, KemSecretKey>> device_keys(const Client& c, std::uint16_t suite) {
  return client::device_keys(c.keystore().secrets, suite);
}

std::vector<std::uint16_t> device_suites(const Client& c) { return client::device_suites(c.keystore().secrets); }

// Encodes public keys only, in the order device_suites gives, with suite 1 left out.
Result<std::vector<std::uint8_t>> own_extra_keys_bytes(const Client& c) {
  auto sets = client::extra_suite_keys(c.keystore().secrets);
  if (!sets) return std::unexpected(std::move(sets.error()));
  return ovra_identity::cert::encode_suite_keys(*sets);
}

Result<SigningKey> aik(const Client& c) { return client::aik(c.keystore().secrets); }

// The digest comes from the pin in the state, not from the key store, so a device that holds no
// aik secret can answer too. Without a pin the identity has not been loaded; a pin that is not a
// valid digest is an error of its own.
Result<ovra_crypto::Digest> own_aik_fp(const Client& c) {
  if (!c.state().own_pin) return std::unexpected(ClientError::invalid_input("identity not loaded"));
  auto fp = ovra_identity::digest_from_hex(c.state().own_pin->aik_fp);
  if (!fp) return std::unexpected(ClientError::invalid_input("pin"));
  return *fp;
}

// Covers the suite 1 signing key alone, so the extra suites do not change it.
Result<std::string> device_fingerprint(const Client& c) {
  auto sig = device_sig(c);
  if (!sig) return std::unexpected(std::move(sig.error()));
  const ovra_crypto::Digest fp = sig->verifying_key().fingerprint();
  return ovra_crypto::hash::short_fingerprint(fp);
}

// Dates the certificate by the current clock; issue_cert_at takes the time as an argument.
Result<ovra_identity::DeviceCert> issue_cert(const SigningKey& aik_key, std::string_view account_id,
                                             std::string_view device_id, std::string_view device_name,
                                             std::uint8_t kind, std::uint64_t serial, bool manager,
                                             const ovra_crypto::VerifyingKey& sig_pk,
                                             const ovra_crypto::KemPublicKey& kem_pk,
                                             const std::vector<ovra_identity::SuiteKeys>& extra) {
  return client::issue_cert_at(now(), aik_key, account_id, device_id, device_name, kind, serial, manager, sig_pk,
                               kem_pk, extra);
}

Result<void> set_default_suite(Client& c, std::uint16_t suite) {
  const auto suites = device_suites(c);
  // Checked before the state is touched, so a refusal leaves the old default in place. If the
  // device has suites 1, 2 and 3, asking for 4 ends here.
  if (std::find(suites.begin(), suites.end(), suite) == suites.end())
    return std::unexpected(client::no_keys_error(suite));
  c.state().default_suite = suite;
  return c.save();
}

namespace client {

// One suite that fails to rebuild fails the whole call, so a shortened list is never mistaken for
// the full one. A device with suite 1 alone gets an empty list.
Result<std::vector<ovra_identity::SuiteKeys>> extra_suite_keys(const Secrets& secrets) {
  std::vector<ovra_identity::SuiteKeys> sets;
  for (std::uint16_t suite : device_suites(secrets)) {
    if (suite == 1) continue;
    auto keys = device_keys(secrets, suite);
    if (!keys) return std::unexpected(std::move(keys.error()));
    sets.push_back(ovra_identity::SuiteKeys{keys->first.verifying_key(), keys->second.public_key()});
  }
  return sets;
}

}  // namespace client

}  // namespace ovra_client
