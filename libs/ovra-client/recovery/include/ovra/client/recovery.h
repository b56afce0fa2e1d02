// The account's recovery secret and what derives from it.
//
// A RecoveryKey is 32 random bytes. It is shown to a person only as the
// recovery code (Crockford base 32, 56 characters in 14 groups of 4 joined
// by "-"), and from it the device derives, with derive_key and an empty
// context:
//   "ovra/v1/recovery/kek"                  the kit key (AES-256-GCM)
//   "ovra/v1/recovery/auth"                 the authenticator the server checks
//   "ovra/v1/recovery/backup-kem/x"         X25519 secret of the backup key pair
//   "ovra/v1/recovery/backup-kem/mlkem-d"   ML-KEM seed d
//   "ovra/v1/recovery/backup-kem/mlkem-z"   ML-KEM seed z
//   "ovra/v1/recovery/backup-kem/frodo"     FrodoKEM seed (suite 3)
//   "ovra/v1/recovery/backup-kem/hqc"       HQC seed (suite 3)
// The code's last four characters are a checksum: the low five bits of the
// first four bytes of sha384_parts("ovra/v1/recovery/checksum", [key]).
//
// The Kit carries the account identity key to a device that has lost
// everything; it travels only sealed under the kit key:
//   nonce(12) || AES-256-GCM(kit key, aad "ovra/v1/recovery/kit",
//                            {"v":1,"account_id":..,"username":..,"aik":..,"aik_suite":N}) || tag(16)
//
// Everything here is a local computation; nothing touches the network, the
// disk or a Client.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/secret.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_client {

namespace recovery {

// Crockford's base 32: the digits, then the capitals without I, L, O, U.
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeChars = 56;       // without separators
inline constexpr std::size_t kCodeGroups = 14;      // of 4 characters
inline constexpr std::size_t kShownChars = 69;      // with the 13 hyphens
inline constexpr std::size_t kKeyChars = 52;        // characters that carry the key

inline constexpr std::string_view kLabelKek = "ovra/v1/recovery/kek";
inline constexpr std::string_view kLabelAuth = "ovra/v1/recovery/auth";
inline constexpr std::string_view kLabelBackupX = "ovra/v1/recovery/backup-kem/x";
inline constexpr std::string_view kLabelBackupMlkemD = "ovra/v1/recovery/backup-kem/mlkem-d";
inline constexpr std::string_view kLabelBackupMlkemZ = "ovra/v1/recovery/backup-kem/mlkem-z";
inline constexpr std::string_view kLabelBackupFrodo = "ovra/v1/recovery/backup-kem/frodo";
inline constexpr std::string_view kLabelBackupHqc = "ovra/v1/recovery/backup-kem/hqc";
inline constexpr std::string_view kLabelChecksum = "ovra/v1/recovery/checksum";
inline constexpr std::string_view kKitAad = "ovra/v1/recovery/kit";

// The error details of reading a code and opening a kit.
inline constexpr std::string_view kErrLength = "recovery key must be 56 characters";
inline constexpr std::string_view kErrCharacter = "invalid character";
inline constexpr std::string_view kErrChecksum = "recovery key checksum mismatch (typo?)";
inline constexpr std::string_view kErrKitKey = "recovery key does not match this account";
inline constexpr std::string_view kErrKitFormat = "kit format";

// The typo-tolerant form of a typed code: every character that is not an
// ASCII letter or digit dropped (separators, blanks, punctuation, anything
// non-ASCII), lower case raised, then "I" and "L" read as "1" and "O" as
// "0". "U" stays (and is refused later). The result lives in a wiping
// buffer.
ovra_crypto::SecretBytes normalise_code(std::string_view typed);

}  // namespace recovery

// The record sealed under the kit key. The texts are wiped when it is
// released, a record read in part included; "aik" stays in a wiping buffer
// from reading to writing.
struct Kit {
  std::uint8_t v = 1;              // "v", required; written as 1, never checked
  std::string account_id;          // "account_id", required
  std::string username;            // "username", required
  ovra_crypto::SecretBytes aik;    // "aik", required: base64 of the AIK seed
  // "aik_suite", default 0: the suite then follows from the seed length.
  // An absent key keeps the field's initial value, so that value must stay 0.
  std::uint16_t aik_suite = 0;

  Kit() = default;
  Kit(const Kit&) = default;
  Kit(Kit&&) noexcept = default;
  Kit& operator=(const Kit&) = default;
  Kit& operator=(Kit&&) noexcept = default;
  ~Kit() { wipe(); }
  void wipe() noexcept;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Kit>("Kit", required("v", &Kit::v), required("account_id", &Kit::account_id),
                                  required("username", &Kit::username), required("aik", &Kit::aik),
                                  defaulted("aik_suite", &Kit::aik_suite));
  }
};

class RecoveryKey {
 public:
  static constexpr std::size_t kSize = 32;

  // 32 bytes of operating-system randomness; Crypto on a randomness failure.
  [[nodiscard]] static Result<RecoveryKey> generate();
  // The key behind a typed code; InvalidInput with recovery::kErrLength,
  // kErrCharacter or kErrChecksum.
  [[nodiscard]] static Result<RecoveryKey> from_code(std::string_view code);
  // A key of given bytes (tests and benchmarks).
  static RecoveryKey from_bytes(std::span<const std::uint8_t, kSize> bytes) noexcept;

  // The code as shown: 14 groups of 4 characters joined by "-". The caller
  // holds a secret: it should wipe the text (wipe_text) when done.
  std::string to_code() const;

  // The authenticator the server stores with the kit and checks at a fetch.
  [[nodiscard]] Result<ovra_crypto::SecretKey32> auth() const;
  // The backup key pair of suite 1, and of any suite (1, 2, 3; others are
  // refused by the KEM layer as Crypto).
  [[nodiscard]] Result<ovra_crypto::KemSecretKey> backup_kem() const;
  [[nodiscard]] Result<ovra_crypto::KemSecretKey> backup_kem_for(std::uint16_t suite) const;

  // nonce || ciphertext || tag of the kit's compact JSON.
  [[nodiscard]] Result<std::vector<std::uint8_t>> seal_kit(const Kit& kit) const;
  // The kit; InvalidInput recovery::kErrKitKey when it does not open under
  // this key (wrong key, altered, too short), kErrKitFormat when the opened
  // text is not a kit.
  [[nodiscard]] Result<Kit> open_kit(std::span<const std::uint8_t> sealed) const;

  std::span<const std::uint8_t, kSize> bytes() const noexcept { return key_.bytes(); }

 private:
  RecoveryKey() = default;
  [[nodiscard]] Result<ovra_crypto::SecretKey32> derive(std::string_view label) const;

  ovra_crypto::SecretKey32 key_;
};

}  // namespace ovra_client
