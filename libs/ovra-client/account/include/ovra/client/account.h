// Helpers of the account operations that stand on their own: device keys
// from stored seeds, device kinds, certificates and the sign-in message.
// The operations themselves are free functions on the Client, one header a
// unit (client.h names them). Text forms of names live in
// ovra/client/text.h, UUID forms in ovra/client/uuid.h, the prekey stock
// rules in ovra/client/prekeys.h, the profile-creation guard in
// ovra/client/profile_claim.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/secrets.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/sig.h"
#include "ovra/identity/cert.h"

namespace ovra_client {

// A new device's keys (new_device_secrets in keys.h): the secrets to store,
// the suite-1 signing and KEM keys, and the public key sets of suites 2 and
// 3, suite 2 first.
struct NewDeviceKeys {
  Secrets secrets;
  ovra_crypto::SigningKey sig;
  ovra_crypto::KemSecretKey kem;
  std::vector<ovra_identity::SuiteKeys> extra;
};

// What a recovery set-up leaves for the caller: the new code, and, when the
// server accepted the new kit but the state could not be written, the
// failed save. The code is valid either way (the old one is not); the
// state in memory already holds the new backup key and the next successful
// save writes it.
struct RecoverySetup {
  std::string code;
  std::optional<ClientError> save_error;

  RecoverySetup() = default;
  RecoverySetup(const RecoverySetup&) = delete;
  RecoverySetup& operator=(const RecoverySetup&) = delete;
  RecoverySetup(RecoverySetup&&) noexcept = default;
  RecoverySetup& operator=(RecoverySetup&&) noexcept = default;
  ~RecoverySetup() { wipe_text(code); }
};

namespace client {

// ----- device keys -------------------------------------------------------------

// "base", "strong", "ultra", or "unknown" for any other number.
std::string_view level_name(std::uint16_t suite) noexcept;

// The error "this device has no {} keys" for a suite.
ClientError no_keys_error(std::uint16_t suite);

// The signing key of a stored AIK seed: suite 1 to 3 as given; 0 means 3 for
// a 160-byte seed, else 1; any other suite is Crypto unsupported suite.
[[nodiscard]] Result<ovra_crypto::SigningKey> signing_key_from_seed(std::span<const std::uint8_t> seed,
                                                                    std::uint16_t suite);

// The suite the AIK of a seed of this length has under `suite` (as above),
// or Crypto unsupported suite.
[[nodiscard]] Result<std::uint16_t> aik_suite_for(std::size_t seed_len, std::uint16_t suite);

// A KEM public key of any suite, told by its length (1,216 / 1,600 /
// 30,357 bytes); InvalidInput "public key" for any other length.
[[nodiscard]] Result<ovra_crypto::KemPublicKey> kem_pk_any(std::span<const std::uint8_t> bytes);

// Device kind code of "desktop" 1, "mobile" 2, "tablet" 3, "web" 4, "cli" 5
// (exact, case-sensitive); InvalidInput "device kind {}" otherwise.
[[nodiscard]] Result<std::uint8_t> kind_parse(std::string_view text);
// The kind's text, or "" for an unknown code.
std::string_view kind_name(std::uint8_t kind) noexcept;

// The device's suites from its secrets: 1, then every "suite_keys" entry of
// suite 1, 2 or 3 in stored order.
std::vector<std::uint16_t> device_suites(const Secrets& secrets);
// The device signing and KEM key of a suite from stored seeds. A seed that
// is not base64 is KeystoreLocked; a wrong length Crypto; no keys of the
// suite InvalidInput "this device has no {} keys".
[[nodiscard]] Result<std::pair<ovra_crypto::SigningKey, ovra_crypto::KemSecretKey>> device_keys(const Secrets& secrets,
                                                                                 std::uint16_t suite);
// The account identity key from stored secrets, or NotManager.
[[nodiscard]] Result<ovra_crypto::SigningKey> aik(const Secrets& secrets);

// A certificate with the validity window [now - 300, now + 31,536,000].
[[nodiscard]] Result<ovra_identity::DeviceCert> issue_cert_at(std::int64_t now, const ovra_crypto::SigningKey& aik,
                                                              std::string_view account_id, std::string_view device_id,
                                                              std::string_view device_name, std::uint8_t kind,
                                                              std::uint64_t serial,
                                                              bool manager, const ovra_crypto::VerifyingKey& sig_pk,
                                                              const ovra_crypto::KemPublicKey& kem_pk,
                                                              const std::vector<ovra_identity::SuiteKeys>& extra);

// ----- sign-in -------------------------------------------------------------------

// "ovra/v1/auth" || nonce || the 16 bytes of the device id.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t, 16> device_id);

}  // namespace client

}  // namespace ovra_client
