// Helpers of the account operations: device keys from stored seeds, device
// kinds, certificates and the sign-in message.
#include "ovra/client/account.h"

#include "ovra/identity/b64.h"

namespace ovra_client::client {

using ovra_crypto::KemPublicKey;
using ovra_crypto::KemSecretKey;
using ovra_crypto::SecretBytes;
using ovra_crypto::SigningKey;

namespace {

// Seconds taken off the start of a certificate's validity, so a checker whose clock runs up to
// five minutes behind still finds it begun.
constexpr std::int64_t kCertBackdate = 300;
// 365 days of 86,400 seconds, counted from now and not from the backdated start, so a normal
// window spans 31,536,300 seconds.
constexpr std::int64_t kCertLifetime = 31'536'000;

// A stored seed decoded; a text that is not base64 means a damaged key store.
Result<SecretBytes> decode_seed(const SecretBytes& text) {
  auto seed = ovra_identity::b64::dec_secret(text.bytes());
  if (!seed) return std::unexpected(ClientError::keystore_locked());
  return std::move(*seed);
}

// Two failures stay apart here: text that does not decode reports a locked key store, while a
// decoded seed the suite does not accept passes on the crypto error.
Result<SigningKey> signing_from(const SecretBytes& text, std::uint16_t suite) {
  auto seed = decode_seed(text);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto key = SigningKey::from_seed_bytes(suite, seed->bytes());
  if (!key) return std::unexpected(ClientError(key.error()));
  return std::move(*key);
}

Result<KemSecretKey> kem_from(const SecretBytes& text, std::uint16_t suite) {
  auto seed = decode_seed(text);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto key = KemSecretKey::from_seed_bytes(suite, seed->bytes());
  if (!key) return std::unexpected(ClientError(key.error()));
  return std::move(*key);
}

}  // namespace

// ----- device keys -------------------------------------------------------------

std::string_view level_name(std::uint16_t suite) noexcept { return ovra_crypto::SuiteId(suite).level(); }

ClientError no_keys_error(std::uint16_t suite) {
  std::string text = "this device has no ";
  text.append(level_name(suite)).append(" keys");
  return ClientError::invalid_input(std::move(text));
}

// The seed length matters only when the suite is 0, meaning none was stated: 160 bytes select
// suite 3, any other length suite 1. A valid suite is returned whatever the length, so a mismatch
// is left for from_seed_bytes to judge. A nonzero unknown suite is an error and never falls back
// to 1.
Result<std::uint16_t> aik_suite_for(std::size_t seed_len, std::uint16_t suite) {
  if (ovra_crypto::SuiteId(suite).valid()) return suite;
  if (suite == 0) return static_cast<std::uint16_t>(seed_len == 160 ? 3 : 1);
  return std::unexpected(ClientError(ovra_crypto::CryptoError::unsupported_suite(suite)));
}

// Takes raw seed bytes, unlike signing_from, which takes the stored base64 text and needs an exact
// suite.
Result<SigningKey> signing_key_from_seed(std::span<const std::uint8_t> seed, std::uint16_t suite) {
  auto s = aik_suite_for(seed.size(), suite);
  if (!s) return std::unexpected(std::move(s.error()));
  auto key = SigningKey::from_seed_bytes(*s, seed);
  if (!key) return std::unexpected(ClientError(key.error()));
  return std::move(*key);
}

// The length alone tells the suite, which works only while no two suites share a public key size.
// 1600 bytes are read as suite 2; 1601 bytes are refused before any parsing.
Result<KemPublicKey> kem_pk_any(std::span<const std::uint8_t> bytes) {
  std::uint16_t suite = 0;
  switch (bytes.size()) {
    case 1216: suite = 1; break;
    case 1600: suite = 2; break;
    case 30357: suite = 3; break;
    default: return std::unexpected(ClientError::invalid_input("public key"));
  }
  auto pk = KemPublicKey::from_bytes(suite, bytes);
  if (!pk) return std::unexpected(ClientError(pk.error()));
  return std::move(*pk);
}

namespace {
// The position is the number: index plus one goes into certificates as the kind. Reordering or
// inserting in the middle would change what existing certificates say, so new kinds belong at the
// end.
constexpr std::string_view kKinds[] = {"desktop", "mobile", "tablet", "web", "cli"};
}

// The match is exact, case included: "web" at index 3 gives 4. 0 is never returned, and unknown
// text is repeated in the error.
Result<std::uint8_t> kind_parse(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == text) return static_cast<std::uint8_t>(i + 1);
  std::string detail = "device kind ";
  detail.append(text);
  return std::unexpected(ClientError::invalid_input(std::move(detail)));
}

std::string_view kind_name(std::uint8_t kind) noexcept {
  // Checked before the subtraction, since kind 0 would index before the array.
  if (kind < 1 || kind > std::size(kKinds)) return "";
  return kKinds[kind - 1];
}

std::vector<std::uint16_t> device_suites(const Secrets& secrets) {
  // Suite 1 comes first without a lookup because its keys have their own fields in the secrets,
  // outside suite_keys.
  std::vector<std::uint16_t> out{1};
  for (const auto& s : secrets.suite_keys)
    if (ovra_crypto::SuiteId(s.suite).valid()) out.push_back(s.suite);
  return out;
}

Result<std::pair<SigningKey, KemSecretKey>> device_keys(const Secrets& secrets, std::uint16_t suite) {
  // Both pointers borrow from secrets and are set together, so the null check on sig below covers
  // kem too. If a suite is listed twice, the first entry wins.
  const SecretBytes* sig = nullptr;
  const SecretBytes* kem = nullptr;
  if (suite == 1) {
    sig = &secrets.device_sig;
    kem = &secrets.device_kem;
  } else {
    for (const auto& s : secrets.suite_keys) {
      if (s.suite == suite) {
        sig = &s.sig;
        kem = &s.kem;
        break;
      }
    }
  }
  if (sig == nullptr) return std::unexpected(no_keys_error(suite));
  auto sk = signing_from(*sig, suite);
  if (!sk) return std::unexpected(std::move(sk.error()));
  auto kk = kem_from(*kem, suite);
  if (!kk) return std::unexpected(std::move(kk.error()));
  return std::pair<SigningKey, KemSecretKey>(std::move(*sk), std::move(*kk));
}

// Without a stored account seed the device cannot sign for the account, hence not_manager. It goes
// through signing_key_from_seed because aik_suite may be 0, which the seed length then resolves.
Result<SigningKey> aik(const Secrets& secrets) {
  if (!secrets.aik) return std::unexpected(ClientError::not_manager());
  auto seed = decode_seed(*secrets.aik);
  if (!seed) return std::unexpected(std::move(seed.error()));
  return signing_key_from_seed(seed->bytes(), secrets.aik_suite);
}

Result<ovra_identity::DeviceCert> issue_cert_at(std::int64_t now, const SigningKey& aik_key, std::string_view account_id,
                                                std::string_view device_id, std::string_view device_name,
                                                std::uint8_t kind, std::uint64_t serial, bool manager,
                                                const ovra_crypto::VerifyingKey& sig_pk, const KemPublicKey& kem_pk,
                                                const std::vector<ovra_identity::SuiteKeys>& extra) {
  // A clock before 1970 reads 0 and no lower bound can be formed: the
  // window is then refused as empty.
  const std::int64_t not_before = now >= kCertBackdate ? now - kCertBackdate : now;
  // Tests the same bound as not_before so that both ends collapse together: now = 300 gives 0 to
  // 31,536,300, while now = 299 gives 299 to 299.
  const std::int64_t not_after = now >= kCertBackdate ? now + kCertLifetime : now;
  auto cert = ovra_identity::DeviceCert::issue_with_suites(aik_key, account_id, device_id, device_name, kind, serial,
                                                           not_before, not_after, manager ? 1u : 0u, sig_pk, kem_pk,
                                                           extra);
  if (!cert) return std::unexpected(ClientError(cert.error()));
  return std::move(*cert);
}

// ----- sign-in -------------------------------------------------------------------

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t, 16> device_id) {
  // The fixed prefix keeps a signature over this message from serving as one over other data. No
  // length fields are needed: the prefix is 12 bytes and the device id 16, so whatever lies
  // between is the nonce. A 32-byte nonce makes 60 bytes.
  constexpr std::string_view kPrefix = "ovra/v1/auth";
  std::vector<std::uint8_t> m(kPrefix.size() + nonce.size() + device_id.size());
  std::size_t at = 0;
  for (char c : kPrefix) m[at++] = static_cast<std::uint8_t>(c);
  for (std::uint8_t b : nonce) m[at++] = b;
  for (std::uint8_t b : device_id) m[at++] = b;
  return m;
}

}  // namespace ovra_client::client
