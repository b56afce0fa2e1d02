/*
 * Keeps a profile's secrets in one JSON file, sealed under a random master key that is itself
 * sealed under a key derived from a passphrase. Making a store builds it in memory only; saving
 * seals the secrets and replaces the file in one step. Opening reads the record, checks it,
 * derives the passphrase key, unwraps the master key and then unseals the secrets, while rereading
 * skips the derivation by reusing the master key already held. The atomic writer serves any
 * target: it fills a temporary file beside it, flushes it, renames it over the target and flushes
 * the directory.
 */
#include "ovra/client/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>
#include <vector>

#include "ovra/crypto/aead.h"
#include "ovra/crypto/ct.h"
#include "ovra/crypto/rand.h"
#include "ovra/identity/b64.h"
#include "ovra/json/write.h"
#include "read_file.h"

namespace ovra_client {

using ovra_crypto::SecretBytes;
using ovra_crypto::SecretKey32;
namespace aead = ovra_crypto::aead;
namespace kdf = ovra_crypto::kdf;
namespace b64 = ovra_identity::b64;

namespace {

// These labels are bound into the derivation and the two seals, so neither sealed value can stand
// in for the other. Changing one makes every existing file impossible to open.
constexpr std::string_view kKekLabel = "ovra/v1/keystore/kek";
constexpr std::string_view kDmkAad = "ovra/v1/keystore/dmk";
constexpr std::string_view kSecretsAad = "ovra/v1/keystore/secrets";
constexpr std::string_view kPassphrase = "passphrase";

// The span only borrows the text, which must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Has to run right after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// ----- Protector -----------------------------------------------------------------

Protector Protector::passphrase(std::string_view text) { return passphrase_with(text, kDefaultParams); }

// The costs are not checked here, but open refuses a file whose costs exceed the kMaxOpen limits,
// so larger ones must not be passed.
Protector Protector::passphrase_with(std::string_view text, kdf::Argon2Params params) {
  return Protector(Passphrase{SecretBytes(as_bytes(text)), params});
}

Protector Protector::keychain(std::string name) { return Protector(Keychain{std::move(name)}); }

// ----- KeystoreFile ----------------------------------------------------------------

ovra_json::Result<KeystoreFile> KeystoreFile::deserialize(const ovra_json::Value& v) {
  KeystoreFile f;
  // Read as a list of any length first, so that a wrong count gets its own error before the values
  // go into the fixed array of three.
  std::optional<std::vector<std::uint32_t>> params;
  ovra_json::ObjectReader r("KeystoreFile");
  r.required("version", f.version)
      .required("protector", f.protector)
      .optional("salt", f.salt)
      .optional("params", params)
      .optional("wrapped_dmk", f.wrapped_dmk)
      .optional("keychain_account", f.keychain_account)
      .required("secrets", f.secrets);
  if (auto ok = r.read(v); !ok) return std::unexpected(ok.error());
  if (params) {
    if (params->size() != 3) {
      return std::unexpected(ovra_json::Error::invalid_length(params->size(), "an array of 3 parameters", v));
    }
    f.params = std::array<std::uint32_t, 3>{(*params)[0], (*params)[1], (*params)[2]};
  }
  return f;
}

// Lays the record out by hand, in fixed order with two-space indentation. An absent optional is
// written as null rather than left out.
std::string KeystoreFile::to_text() const {
  ovra_json::Writer w(512 + secrets.size());
  auto key = [&w](std::string_view k, bool first) {
    w.raw(first ? "{\n  " : ",\n  ");
    w.string(k);
    w.raw(": ");
  };
  auto opt_string = [&w](const std::optional<std::string>& s) {
    if (s) {
      w.string(*s);
    } else {
      w.null();
    }
  };
  key("version", true);
  w.number(static_cast<std::uint64_t>(version));
  key("protector", false);
  w.string(protector);
  key("salt", false);
  opt_string(salt);
  key("params", false);
  if (params) {
    w.raw("[\n    ");
    w.number(static_cast<std::uint64_t>((*params)[0]));
    w.raw(",\n    ");
    w.number(static_cast<std::uint64_t>((*params)[1]));
    w.raw(",\n    ");
    w.number(static_cast<std::uint64_t>((*params)[2]));
    w.raw("\n  ]");
  } else {
    w.null();
  }
  key("wrapped_dmk", false);
  opt_string(wrapped_dmk);
  key("keychain_account", false);
  opt_string(keychain_account);
  key("secrets", false);
  w.string(secrets);
  w.raw("\n}");
  const auto bytes = w.bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ----- Keystore ----------------------------------------------------------------------

Result<Keystore> Keystore::make(const std::filesystem::path& path, const Protector& protector, Secrets secrets) {
  // The master key is random and the passphrase merely wraps it, so the secrets are never sealed
  // under anything derived from the passphrase directly.
  auto dmk = SecretKey32::random();
  if (!dmk) return std::unexpected(ClientError(dmk.error()));
  const Protector::Passphrase* pass = protector.passphrase_form();
  if (pass == nullptr) return std::unexpected(ClientError::invalid_input("built without os-keychain support"));

  // The length is part of the format: open refuses a salt that is not 16 bytes.
  std::array<std::uint8_t, 16> salt{};
  if (auto ok = ovra_crypto::rand::fill(salt); !ok) return std::unexpected(ClientError(ok.error()));

  std::string wrapped;
  {
    // The password key and the key-encryption key are wiped when they leave
    // this block.
    auto pk = kdf::password_key(pass->text.bytes(), salt, pass->params);
    if (!pk) return std::unexpected(ClientError(pk.error()));
    auto kek = kdf::derive_key(pk->bytes(), kKekLabel, {});
    if (!kek) return std::unexpected(ClientError(kek.error()));
    auto sealed = aead::seal_random_nonce(*kek, as_bytes(kDmkAad), dmk->bytes());
    if (!sealed) return std::unexpected(ClientError(sealed.error()));
    wrapped = b64::enc(*sealed);
  }

  Keystore ks;
  ks.path = path;
  ks.dmk = *dmk;
  ks.file.version = 1;
  ks.file.protector = std::string(kPassphrase);
  ks.file.salt = b64::enc(salt);
  // Memory, passes, lanes: open reads them back by position, so the order must stay.
  ks.file.params = std::array<std::uint32_t, 3>{pass->params.m_kib, pass->params.t, pass->params.p};
  ks.file.wrapped_dmk = std::move(wrapped);
  ks.file.keychain_account.reset();
  // Stays empty until save seals the secrets; nothing has been written to disk at this point.
  ks.file.secrets.clear();
  ks.secrets = std::move(secrets);
  return ks;
}

// Seals the current secrets under a fresh nonce and changes no other field of the record. Salt,
// costs and wrapped key therefore stay as they were, which is what lets reread accept the file
// afterwards.
Result<void> Keystore::save() {
  std::vector<std::uint8_t> sealed;
  {
    SecretBytes json;
    // Running out of memory while serializing becomes an ordinary error result, so the caller sees
    // ENOMEM instead of an exception.
    try {
      json = ovra_json::to_bytes(secrets);
    } catch (const std::bad_alloc&) {
      return std::unexpected(ClientError::from_errno(ENOMEM));
    }
    auto s = aead::seal_random_nonce(dmk, as_bytes(kSecretsAad), json.bytes());
    json.clear();  // wipes the plaintext, spare capacity included
    if (!s) return std::unexpected(ClientError(s.error()));
    sealed = std::move(*s);
  }
  file.secrets = b64::enc(sealed);
  const std::string text = file.to_text();
  return keystore::atomic_write(path, as_bytes(text));
}

namespace {

// Steps 1 to 3 of opening: the whole file, its record and its version.
Result<KeystoreFile> read_record(const std::filesystem::path& path) {
  auto read = detail::read_file(path);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string text = std::move(*read);
  auto parsed = ovra_json::from_bytes<KeystoreFile>(text);
  if (!parsed) return std::unexpected(ClientError::invalid_input("keystore format"));
  // Checked before any other field is used, since another version could give the fields another
  // meaning.
  if (parsed->version != 1) return std::unexpected(ClientError::invalid_input("keystore version"));
  return std::move(*parsed);
}

// The last step of opening: the Secrets of `file` under its master key.
Result<Keystore> unseal(const std::filesystem::path& path, const SecretKey32& dmk, KeystoreFile file) {
  // Bad base64, a failed authentication and unreadable JSON all give the same locked error, so the
  // caller cannot tell them apart.
  const auto sealed = b64::dec(file.secrets);
  if (!sealed) return std::unexpected(ClientError::keystore_locked());
  auto plain = aead::open_random_nonce(dmk, as_bytes(kSecretsAad), *sealed);
  if (!plain) return std::unexpected(ClientError::keystore_locked());
  auto secrets = ovra_json::from_bytes<Secrets>(plain->bytes());
  // Cleared before the parse result is looked at, so a failed parse leaves no plaintext behind
  // either.
  plain->clear();
  if (!secrets) return std::unexpected(ClientError::keystore_locked());

  Keystore ks;
  ks.path = path;
  ks.dmk = dmk;
  ks.file = std::move(file);
  ks.secrets = std::move(*secrets);
  return ks;
}

}  // namespace

// The cheap checks on form, salt and costs come first, so a malformed record fails before the
// expensive derivation starts.
Result<Keystore> Keystore::open(const std::filesystem::path& path, const Protector& protector) {
  // 1, 2, 3. The whole file, the record and its version.
  auto record = read_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  KeystoreFile file = std::move(*record);

  // 5. Anything but the passphrase form cannot be opened by this build.
  if (file.protector != kPassphrase) return std::unexpected(ClientError::keystore_locked());

  // 4. The passphrase form.
  const Protector::Passphrase* pass = protector.passphrase_form();
  if (pass == nullptr) return std::unexpected(ClientError::keystore_locked());
  if (!file.salt) return std::unexpected(ClientError::keystore_locked());
  const auto salt = b64::dec(*file.salt);
  // The exact size matters below, where a fixed 16-byte span is laid over this data.
  if (!salt || salt->size() != 16) return std::unexpected(ClientError::keystore_locked());
  if (!file.params) return std::unexpected(ClientError::keystore_locked());
  const kdf::Argon2Params params{(*file.params)[0], (*file.params)[1], (*file.params)[2]};
  // Costs beyond any this system writes are refused like the parameters
  // Argon2id itself refuses, before any memory is taken.
  if (params.m_kib > Protector::kMaxOpenMemoryKib ||
      std::uint64_t{params.m_kib} * params.t > Protector::kMaxOpenWork || params.p > Protector::kMaxOpenLanes) {
    // The product above is taken in 64 bits because 32 would wrap: 1048576 KiB times 4096 passes
    // is 2^32, which would become 0 and slip under the limit.
    return std::unexpected(ClientError(ovra_crypto::CryptoError::kdf_failure()));
  }

  SecretKey32 dmk;
  {
    auto pk = kdf::password_key(pass->text.bytes(), std::span<const std::uint8_t, 16>(salt->data(), 16), params);
    if (!pk) return std::unexpected(ClientError(pk.error()));
    auto kek = kdf::derive_key(pk->bytes(), kKekLabel, {});
    if (!kek) return std::unexpected(ClientError(kek.error()));
    if (!file.wrapped_dmk) return std::unexpected(ClientError::keystore_locked());
    const auto wrapped = b64::dec(*file.wrapped_dmk);
    if (!wrapped) return std::unexpected(ClientError::keystore_locked());
    // A wrong passphrase shows up here: it yields a different kek, and the seal does not
    // authenticate.
    auto plain = aead::open_random_nonce(*kek, as_bytes(kDmkAad), *wrapped);
    if (!plain || plain->size() != SecretKey32::kSize) return std::unexpected(ClientError::keystore_locked());
    dmk = SecretKey32(std::span<const std::uint8_t, SecretKey32::kSize>(plain->data(), SecretKey32::kSize));
  }  // the opened plaintext, the password key and the kek are wiped here

  return unseal(path, dmk, std::move(file));
}

// Picks up what another writer saved, without the passphrase or its slow derivation. The result is
// a new Keystore; this one keeps its own secrets.
Result<Keystore> Keystore::reread() const {
  auto record = read_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  // The master key held is the one sealed in `wrapped_dmk` under the key
  // derived with this salt and these parameters: a file with other values
  // is another key store, which only the passphrase opens.
  if (record->protector != file.protector || record->salt != file.salt || record->params != file.params ||
      record->wrapped_dmk != file.wrapped_dmk) {
    return std::unexpected(ClientError::keystore_locked());
  }
  return unseal(path, dmk, std::move(*record));
}

// Compares master keys alone, in constant time. Path and secrets do not count, so two states of
// one store, before and after a save, are still the same store.
bool Keystore::same_store(const Keystore& other) const noexcept {
  return ovra_crypto::ct::equal(dmk.bytes(), other.dmk.bytes());
}

// ----- atomic replacement ------------------------------------------------------------

namespace keystore {

// temp_name's rejection bound depends on there being exactly 62 characters here.
constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// ".tmp" and six characters from A-Z, a-z, 0-9, evenly drawn.
Result<std::string> temp_name() {
  std::string name = ".tmp";
  while (name.size() < 10) {
    std::array<std::uint8_t, 16> r{};
    if (auto ok = ovra_crypto::rand::fill(r); !ok) return std::unexpected(ClientError(ok.error()));
    for (std::uint8_t b : r) {
      if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
      // Byte 0 gives 'A', 62 gives 'A' again, and 247 gives index 61, '9'.
      name.push_back(kNameChars[b % kNameChars.size()]);
      if (name.size() == 10) break;
    }
  }
  return name;
}

// Must accept just what temp_name produces, because remove_stale_temporaries deletes by this test:
// ".tmpAb3xY9" passes, ".tmp-b3xY9" and ".tmpAb3" do not.
bool is_temp_name(std::string_view name) {
  return name.size() == 10 && name.starts_with(".tmp") &&
         name.find_first_not_of(kNameChars, 4) == std::string_view::npos;
}

namespace {

// The failure of a step on the temporary file: the operating system's text,
// then the file's path.
ClientError temp_failure(std::error_code err, const std::filesystem::path& tmp) {
  return ClientError::io(err, err.message() + " at path \"" + tmp.string() + "\"");
}

// Writes the parts in order with as few calls as the kernel allows, taking
// up after a short write where it stopped.
Result<void> write_all(int fd, std::span<const std::span<const std::uint8_t>> parts) {
  std::vector<iovec> left;
  // Empty parts are dropped, so with nothing to write no call is made at all.
  for (const auto& part : parts)
    if (!part.empty()) left.push_back(iovec{const_cast<std::uint8_t*>(part.data()), part.size()});
  std::size_t first = 0;
  while (first < left.size()) {
    // writev refuses more than IOV_MAX pieces in one call; the rest go in later rounds.
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, left.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ClientError(last_error()));
    }
    // With parts of 5 and 10 bytes and 8 written, the first part is passed over, 3 remain, and the
    // second resumes at offset 3 with 7 bytes left.
    auto done = static_cast<std::size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (done > 0) {
      left[first].iov_base = static_cast<std::uint8_t*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return {};
}

// Flushes a directory's entries (a rename within it) to the storage device.
// A file system that cannot flush directories says EINVAL: there is nothing
// more to do there.
Result<void> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ClientError(last_error()));
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const std::error_code err = rc != 0 ? last_error() : std::error_code{};
  ::close(fd);
  if (rc != 0 && err != std::errc::invalid_argument) return std::unexpected(ClientError(err));
  return {};
}

// One observer for the whole process. The release store pairs with the acquire load, so whatever
// was set up before registering is visible to the thread that calls it.
std::atomic<ReplaceObserver> g_replace_observer{nullptr};

// Runs on the writing thread: with false once the new file is complete but not yet in place, with
// true only after the rename succeeded.
void observe(const std::filesystem::path& target, bool replaced) {
  if (auto f = g_replace_observer.load(std::memory_order_acquire)) f(target, replaced);
}

}  // namespace

// A null observer turns the calls off.
void set_replace_observer(ReplaceObserver observer) noexcept {
  g_replace_observer.store(observer, std::memory_order_release);
}

Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> whole[] = {bytes};
  return atomic_write(target, whole);
}

// An error before the rename leaves the old target untouched and removes the temporary. An error
// from the final directory flush is different: the new content is already in place, only its
// durability is unconfirmed.
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::span<const std::uint8_t>> parts) {
  // 1, 2. The directory, made when missing.
  const std::filesystem::path dir = target.parent_path();
  // A bare file name such as "keys.json" has no parent path and is refused.
  if (dir.empty()) return std::unexpected(ClientError::invalid_input("path"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ClientError(ec));

  // 3. A new temporary file beside the target, never an existing one.
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto name = temp_name();
    if (!name) return std::unexpected(std::move(name.error()));
    tmp = dir / *name;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is retried, up to 101 tries in all; any other failure ends at once.
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return std::unexpected(ClientError(last_error()));
  }

  // 4. Contents, flush, owner-only permissions.
  auto fail = [&](ClientError e) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto ok = write_all(fd, parts); !ok) return fail(temp_failure(ok.error().io_code(), tmp));
  // The contents must reach the device before the rename, or a crash could leave the target's name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail(temp_failure(last_error(), tmp));
  // The mode given to open is narrowed by the umask; this sets it exactly.
  if (::fchmod(fd, 0600) != 0) return fail(temp_failure(last_error(), tmp));

  // 5. One step from the old content to the new.
  observe(target, false);
  // The last point where fail may be used: after the rename the temporary name no longer exists.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(ClientError(last_error()));
  ::close(fd);
  observe(target, true);

  // 6. The rename lives in the directory; until the directory is flushed a
  // power loss can undo it, and with it a change already acknowledged.
  return sync_directory(dir);
}

// The age limit spares files another writer may still be filling: with 3600 seconds, one written
// two hours ago goes and one written ten minutes ago stays.
void remove_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds min_age) {
  std::error_code ec;
  const auto before = std::filesystem::file_time_type::clock::now() - min_age;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Separate from ec, so trouble with one entry does not end the walk.
    std::error_code e;
    // is_regular_file follows links, hence the extra test that leaves a symbolic link alone.
    if (!is_temp_name(it->path().filename().string()) || !it->is_regular_file(e) || it->is_symlink(e)) continue;
    const auto written = it->last_write_time(e);
    // A file whose time cannot be read is kept.
    if (!e && written < before) std::filesystem::remove(it->path(), e);
  }
}

}  // namespace keystore

}  // namespace ovra_client
