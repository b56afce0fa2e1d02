// The key store "keystore.json": a random 32-byte master key (`dmk`) seals
// the device's Secrets; the master key is sealed under a key derived from
// the user's passphrase with Argon2id. Opening it with the right passphrase
// yields the master key (from which the state file's key is also derived)
// and the decrypted Secrets.
//
// The file is one JSON object, indented by two spaces, one key per line,
// each Argon2id parameter on a line of its own, no newline after the closing
// brace, owner-only permissions:
//
//   {
//     "version": 1,
//     "protector": "passphrase",
//     "salt": "<16 bytes, base64url>",
//     "params": [
//       65536,
//       3,
//       1
//     ],
//     "wrapped_dmk": "<12-byte nonce, sealed dmk, tag; base64url>",
//     "keychain_account": null,
//     "secrets": "<12-byte nonce, sealed compact JSON of Secrets, tag; base64url>"
//   }
//
// password key = Argon2id(passphrase bytes as given, salt, params)
// kek          = derive_key(password key, "ovra/v1/keystore/kek")
// wrapped_dmk  = seal_random_nonce(kek, "ovra/v1/keystore/dmk", dmk)
// secrets      = seal_random_nonce(dmk, "ovra/v1/keystore/secrets", JSON)
#pragma once

#include <array>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ovra/client/error.h"
#include "ovra/client/secrets.h"
#include "ovra/crypto/kdf.h"
#include "ovra/crypto/secret.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"

namespace ovra_client {

// How the master key is protected. Lives in memory only.
class Protector {
 public:
  // The Argon2id cost of new key stores: 64 MiB, 3 passes, 1 lane.
  static constexpr ovra_crypto::kdf::Argon2Params kDefaultParams{65536, 3, 1};

  // The most a key store file may ask of the machine when it is opened: a
  // file's parameters are read back from disk, and a damaged or planted
  // file must not make an unlock take the whole memory (the process would
  // be killed) or hang for hours. 1 GiB, 32 times the default work (memory
  // times passes) and 16 lanes (Argon2id runs a thread per lane); files this
  // system writes ask for far less.
  static constexpr std::uint64_t kMaxOpenMemoryKib = 1u << 20;
  static constexpr std::uint64_t kMaxOpenWork = 32ull * 65536 * 3;
  static constexpr std::uint32_t kMaxOpenLanes = 16;

  struct Passphrase {
    ovra_crypto::SecretBytes text;  // the passphrase's bytes exactly as given
    ovra_crypto::kdf::Argon2Params params;
  };
  // The operating-system keychain form. It can be represented, but this
  // build has no keychain support: creating a key store with it fails and
  // a keychain-protected file cannot be opened.
  struct Keychain {
    std::string name;
  };

  // The passphrase form with the default parameters.
  static Protector passphrase(std::string_view text);
  // The passphrase form with other parameters (light ones for tests). The
  // parameters are used only when a key store is created; opening always
  // uses the parameters stored in the file.
  static Protector passphrase_with(std::string_view text, ovra_crypto::kdf::Argon2Params params);
  static Protector keychain(std::string name);

  bool is_keychain() const noexcept { return std::holds_alternative<Keychain>(form_); }
  // The passphrase form, or nullptr for the keychain form.
  const Passphrase* passphrase_form() const noexcept { return std::get_if<Passphrase>(&form_); }

 private:
  explicit Protector(std::variant<Passphrase, Keychain> form) : form_(std::move(form)) {}
  std::variant<Passphrase, Keychain> form_;
};

// The JSON record of "keystore.json". Unknown keys are skipped when reading
// and not written back; optional keys read null or absent as missing.
//
// Read and written by hand rather than from a json_members() description: the
// writer keeps the file's frozen layout above (indented, a fixed key order,
// each parameter on a line of its own), which the compact writer of a
// description cannot give; the reader takes "params" as a list of any length
// and checks for 3 only after the last member, its error placed at the whole
// record ("invalid length 2, expected an array of 3 parameters"), where a
// member's own reader would place it at the list and report it before later
// members.
struct KeystoreFile {
  std::uint8_t version = 1;                                   // "version", required
  std::string protector;                                      // "protector", required
  std::optional<std::string> salt;                            // "salt"
  std::optional<std::array<std::uint32_t, 3>> params;         // "params": [m_kib, t, p]
  std::optional<std::string> wrapped_dmk;                     // "wrapped_dmk"
  std::optional<std::string> keychain_account;                // "keychain_account"
  std::string secrets;                                        // "secrets", required

  [[nodiscard]] static ovra_json::Result<KeystoreFile> deserialize(const ovra_json::Value& v);
  // The file's exact text (indented form above).
  std::string to_text() const;
  friend bool operator==(const KeystoreFile&, const KeystoreFile&) = default;
};

// The opened key store. Its fields are used directly by the client: the
// state file derives its key from `dmk`, the device-key and prekey code
// reads and changes `secrets`, then saves. Releasing it wipes the master
// key and the Secrets.
struct Keystore {
  std::filesystem::path path;
  ovra_crypto::SecretKey32 dmk;
  KeystoreFile file;
  Secrets secrets;

  // Makes a new key store for `path` holding `secrets` under a fresh master
  // key, without writing anything: the key store in memory, for a caller
  // that writes other files under its master key first and the key store
  // last (save, which replaces any file there). On failure the secrets are
  // released, and so wiped.
  [[nodiscard]] static Result<Keystore> make(const std::filesystem::path& path, const Protector& protector,
                                             Secrets secrets);
  // Opens the key store at `path`; the first failing step decides the error.
  // A wrong passphrase shows only as ClientError::KeystoreLocked.
  [[nodiscard]] static Result<Keystore> open(const std::filesystem::path& path, const Protector& protector);
  // Opens the file at `path` again with the master key held, without the
  // passphrase and its key derivation: for the same key store saved since
  // (its Secrets sealed anew). The file's read, format and version errors
  // are those of open(); KeystoreLocked when it now holds another key store
  // (another salt, parameters or sealed master key) or its Secrets do not
  // open under the master key. This key store is left as it was.
  [[nodiscard]] Result<Keystore> reread() const;
  // Whether `other` holds the same master key, and so is the same key store
  // (a master key is drawn afresh for every key store made). Compared in
  // constant time.
  bool same_store(const Keystore& other) const noexcept;
  // Seals the Secrets again (fresh nonce) and replaces the file. After a
  // failure the file on disk is as it was.
  [[nodiscard]] Result<void> save();
};

namespace keystore {

// The file name of the key store inside the profile directory.
inline constexpr std::string_view kFileName = "keystore.json";

// Replaces `target` with `bytes` so that the target always holds either its
// old or its new content, complete: a uniquely named temporary file
// (".tmp" and six random letters or digits, created exclusively, 0600) in
// the target's directory is written, flushed to disk and renamed over the
// target, and the directory is then flushed so that the rename itself
// survives a power loss. Missing directories are created. No reported
// failure leaves a temporary file behind, and every failure but the last
// step leaves the target as it was. When only the flush of the directory
// fails, the new content is in place but not yet known to be durable: that
// is reported as an i/o error rather than as success.
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
// The same with the content given in parts, written one after another in
// one go: a caller that holds its content in pieces (nonce, sealed text,
// tag) need not join them into one buffer first.
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& target,
                                        std::span<const std::span<const std::uint8_t>> parts);

// Tests only: called by atomic_write just before its rename (false) and just
// after it (true), so that a test can end a child process at a chosen step
// of an operation and look at what a crash there leaves. None by default.
using ReplaceObserver = void (*)(const std::filesystem::path& target, bool replaced);
void set_replace_observer(ReplaceObserver observer) noexcept;

// A temporary file name: ".tmp" and six characters drawn evenly from A-Z,
// a-z, 0-9. Fails only when no randomness can be had.
[[nodiscard]] Result<std::string> temp_name();
// True for a name of temp_name's form.
bool is_temp_name(std::string_view name);

// Removes from `dir` the temporary files of atomic_write that a process
// ended mid-write left behind (each a sealed copy of what was being saved),
// when last written more than `min_age` ago: a younger one may belong to a
// save running now. Only regular files with atomic_write's name form are
// touched, never followed links; failures are ignored (a file left is
// removed by a later call).
void remove_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds min_age);

}  // namespace keystore

}  // namespace ovra_client
