/*
 * Tags the contents of a list of files with a keyed MAC and later tells whether the files still
 * give the same tag. Each new digest draws a random salt, from which its own key is derived out of
 * the master key; the salt stands in hex before the tag, so the tag can be recomputed from the
 * text, the files and the master key. BytesDigest is fed sizes and bytes in order and yields that
 * text, while FilesNow takes the salt back out of a text, has the files read again and compares. A
 * failure on the way ends as an empty text, which FilesNow takes for no match.
 */
#include "ovra/client/file_bytes.h"

#include <algorithm>

#include "ovra/crypto/ct.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kdf.h"
#include "ovra/crypto/rand.h"

namespace ovra_client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyLabel = "ovra/v1/file-bytes";

std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two lowercase hex digits make one byte, so "1f" gives 31; uppercase digits are refused. Only the
// leading salt is looked at here, and hold() checks the whole length.
std::optional<std::array<std::uint8_t, kBytesSaltBytes>> salt_of(std::string_view bytes) {
  if (bytes.size() < 2 * kBytesSaltBytes) return std::nullopt;
  std::array<std::uint8_t, kBytesSaltBytes> salt{};
  for (std::size_t i = 0; i < kBytesSaltBytes; ++i) {
    unsigned v = 0;
    for (const char ch : bytes.substr(2 * i, 2)) {
      v <<= 4;
      if (ch >= '0' && ch <= '9') v |= static_cast<unsigned>(ch - '0');
      else if (ch >= 'a' && ch <= 'f') v |= static_cast<unsigned>(ch - 'a' + 10);
      else return std::nullopt;
    }
    salt[i] = static_cast<std::uint8_t>(v);
  }
  return salt;
}

// The files as they are now, tagged under `salt`: "" when one cannot be
// read or the tag fails.
std::string tag_files(std::span<const fs::path> files, const ovra_crypto::SecretKey32& master,
                      std::span<const std::uint8_t, kBytesSaltBytes> salt, ReadFiles read) {
  auto digest = BytesDigest::with_salt(master, salt);
  if (!digest || read == nullptr || !read(files, *digest)) return {};
  return digest->finish();
}

}  // namespace

std::optional<BytesDigest> BytesDigest::with_salt(const ovra_crypto::SecretKey32& master,
                                                  std::span<const std::uint8_t, kBytesSaltBytes> salt) {
  auto key = ovra_crypto::kdf::derive_key(master.bytes(), kKeyLabel, salt);
  if (!key) return std::nullopt;
  // The key is the salt's alone, so one nonce serves.
  const ovra_crypto::aead::Nonce nonce{};
  auto mac = ovra_crypto::aead::Gmac::create(*key, nonce);
  if (!mac) return std::nullopt;
  std::array<std::uint8_t, kBytesSaltBytes> kept{};
  std::copy(salt.begin(), salt.end(), kept.begin());
  return BytesDigest(kept, std::move(*mac));
}

std::optional<BytesDigest> BytesDigest::begin(const ovra_crypto::SecretKey32& master) {
  std::array<std::uint8_t, kBytesSaltBytes> salt{};
  if (!ovra_crypto::rand::fill(salt)) return std::nullopt;
  return with_salt(master, salt);
}

// Eight bytes, the highest first: 258 goes in as six zero bytes, then 1 and 2. Fed ahead of a
// file's bytes, the size keeps "ab" then "c" apart from "a" then "bc".
void BytesDigest::file(std::uint64_t size) {
  std::array<std::uint8_t, 8> be{};
  for (std::size_t i = 0; i < be.size(); ++i) be[i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  update(be);
}

// The first failure sticks: later bytes are ignored and finish() returns "".
void BytesDigest::update(std::span<const std::uint8_t> bytes) {
  if (!failed_ && !mac_.update(bytes)) failed_ = true;
}

std::string BytesDigest::finish() {
  auto tag = mac_.finish();
  if (failed_ || !tag) return {};
  return ovra_crypto::hash::to_hex(salt_) + ovra_crypto::hash::to_hex(*tag);
}

// With no files only the empty text holds. Otherwise the outcome is kept per salt, a failed
// reading included, so a second text with the same salt does not read the files again.
bool FilesNow::hold(std::string_view bytes) {
  if (files_.empty()) return bytes.empty();
  const auto salt = salt_of(bytes);
  if (!salt || bytes.size() != 2 * (kBytesSaltBytes + ovra_crypto::aead::kTagBytes)) return false;
  const std::string key(bytes.substr(0, 2 * kBytesSaltBytes));
  auto it = read_.find(key);
  if (it == read_.end()) it = read_.emplace(key, tag_files(files_, master_, *salt, read_files_)).first;
  if (it->second.empty()) return false;
  return ovra_crypto::ct::equal(as_bytes(it->second), as_bytes(bytes));
}

}  // namespace ovra_client
