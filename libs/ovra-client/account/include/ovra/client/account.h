// Helpers of the account operations that stand on their own: device keys
// from stored seeds, device kinds, the prekey stock rules, text forms of
// user names and account ids, and the guard that keeps two profile
// creations from running into each other. The operations themselves are
// free functions on the Client, one header a unit (client.h names them).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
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
#include "ovra/json/value.h"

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
Result<ovra_crypto::SigningKey> signing_key_from_seed(std::span<const std::uint8_t> seed, std::uint16_t suite);

// The suite the AIK of a seed of this length has under `suite` (as above),
// or Crypto unsupported suite.
Result<std::uint16_t> aik_suite_for(std::size_t seed_len, std::uint16_t suite);

// A KEM public key of any suite, told by its length (1,216 / 1,600 /
// 30,357 bytes); InvalidInput "public key" for any other length.
Result<ovra_crypto::KemPublicKey> kem_pk_any(std::span<const std::uint8_t> bytes);

// Device kind code of "desktop" 1, "mobile" 2, "tablet" 3, "web" 4, "cli" 5
// (exact, case-sensitive); InvalidInput "device kind {}" otherwise.
Result<std::uint8_t> kind_parse(std::string_view text);
// The kind's text, or "" for an unknown code.
std::string_view kind_name(std::uint8_t kind) noexcept;

// The device's suites from its secrets: 1, then every "suite_keys" entry of
// suite 1, 2 or 3 in stored order.
std::vector<std::uint16_t> device_suites(const Secrets& secrets);
// The device signing and KEM key of a suite from stored seeds. A seed that
// is not base64 is KeystoreLocked; a wrong length Crypto; no keys of the
// suite InvalidInput "this device has no {} keys".
Result<std::pair<ovra_crypto::SigningKey, ovra_crypto::KemSecretKey>> device_keys(const Secrets& secrets,
                                                                                 std::uint16_t suite);
// The account identity key from stored secrets, or NotManager.
Result<ovra_crypto::SigningKey> aik(const Secrets& secrets);

// A certificate with the validity window [now - 300, now + 31,536,000].
Result<ovra_identity::DeviceCert> issue_cert_at(std::int64_t now, const ovra_crypto::SigningKey& aik,
                                                std::string_view account_id, std::string_view device_id,
                                                std::string_view device_name, std::uint8_t kind, std::uint64_t serial,
                                                bool manager, const ovra_crypto::VerifyingKey& sig_pk,
                                                const ovra_crypto::KemPublicKey& kem_pk,
                                                const std::vector<ovra_identity::SuiteKeys>& extra);

// ----- sign-in -------------------------------------------------------------------

// "ovra/v1/auth" || nonce || the 16 bytes of the device id.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t, 16> device_id);

// ----- prekey stock ----------------------------------------------------------------

inline constexpr std::int64_t kOneTimeLifetime = 7'776'000;    // 90 days
inline constexpr std::int64_t kSignedLifetime = 1'814'400;     // 21 days, also when its secret goes
inline constexpr std::int64_t kSignedRotation = 604'800;       // 7 days
// How long a one-time prekey's secret is kept after the prekey was made:
// its lifetime, then 30 days more for messages sealed to it before it
// expired that are still on their way. No sender can use it afterwards.
inline constexpr std::int64_t kOneTimeSecretKept = kOneTimeLifetime + 2'592'000;  // 120 days
inline constexpr std::size_t kUploadMaxItems = 100;
inline constexpr std::size_t kUploadMaxBytes = 1'000'000;

struct StockLevel {
  std::int64_t low;
  std::int64_t target;
};
// 1: 20/50, 2: 8/20, 3: 4/10; any other number the suite-1 row.
StockLevel stock_level(std::uint16_t suite) noexcept;

struct PrekeyCount {
  std::int64_t one_time = 0;
  std::int64_t signed_ = 0;
};
// The counts the server reports for a suite, read as a PrekeyCountAnswer:
// answer["suites"]["{suite}"] when present and not null, else the whole
// answer; a missing value or one that is not an integer within the signed
// 64-bit range counts as 0. The counts are then held to 0..target of the
// suite: a server cannot make the device generate without end, nor skip a
// top-up with a negative count. An answer with a repeated member (or
// "suites" that is not an object) fails as api::detail::decode_error.
Result<PrekeyCount> prekey_count(const ovra_json::Value& answer, std::uint16_t suite);

// The upload batches of a list of base64 texts, as index ranges [first,
// last) in order: an item joins the open batch while it holds fewer than 100
// items and its text length plus the item's stays at or under 1,000,000.
std::vector<std::pair<std::size_t, std::size_t>> upload_batches(const std::vector<std::string>& items);

// ----- texts -----------------------------------------------------------------------

// A UUID in any of the accepted forms (hyphenated, 32 plain hex digits, in
// braces, "urn:uuid:" prefix; either letter case) as its 16 bytes.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);
// The canonical lower-case hyphenated text of 16 bytes.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

// Leading and trailing Unicode White_Space removed.
std::string trim_unicode(std::string_view text);
// Lower case: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic, Armenian
// and the full-width Latin capitals (the scripts user names are written
// in); other characters are kept as they are.
std::string lower_unicode(std::string_view text);
// The stored form of a user name: trimmed, then lower-cased.
std::string normalise_username(std::string_view text);
// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// A contact user name of at least 8 bytes that begins with "unknown-".
bool is_placeholder_username(std::string_view name) noexcept;

// ----- profile creation --------------------------------------------------------------

// Held for the whole of every operation that makes a profile (account
// creation, restore, enrollment), so that two of them cannot interleave
// their files in one process.
std::mutex& profile_creation_mutex();

// Claims dir/"keystore.json" by creating it exclusively (empty, 0600), so
// that of two creators only one goes on; InvalidInput "profile already
// exists" when it is there. The key store written afterwards replaces the
// empty file atomically; `release_claim` removes it again when the key store
// could not be written.
Result<void> claim_profile(const std::filesystem::path& dir);
void release_claim(const std::filesystem::path& dir) noexcept;

}  // namespace client

}  // namespace ovra_client
