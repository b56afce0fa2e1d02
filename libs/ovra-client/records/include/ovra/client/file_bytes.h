// The bytes of the files a request names, as a repeat of the request
// compares them: a tag taken while the first attempt reads each file
// anyway, and the same tag of the files as they are when the request comes
// again. Two files are the same argument only when their bytes are: no
// file time or inode number decides it, since file systems differ in what
// they keep (FAT keeps no change time of its own, kernels before 6.13 stamp
// times by the tick, inode numbers are reused).
//
// The tag is a GMAC (AES-256-GCM over the bytes as associated data) under
// a key derived from the profile's master key and a salt drawn for the
// request: nobody without the master key can make two different files
// compare equal, and the record keeps no secret, only the salt and the
// tag. It costs a fraction of the sealing it rides on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ovra/crypto/aead.h"
#include "ovra/crypto/secret.h"

namespace ovra_client {

inline constexpr std::size_t kBytesSaltBytes = 16;

// Tags the bytes of a request's files, fed in order: each file announced
// with its length (file()), then its bytes in pieces of any size.
class BytesDigest {
 public:
  // A tag under a fresh salt and the key that `master` (the profile's
  // master key) gives with it. Nothing when the salt or the key cannot be
  // had: the request then keeps no bytes, and no repeat of it with files
  // is answered from its work.
  [[nodiscard]] static std::optional<BytesDigest> begin(const ovra_crypto::SecretKey32& master);
  // The same under a given salt: how a repeat tags its files to compare.
  [[nodiscard]] static std::optional<BytesDigest> with_salt(const ovra_crypto::SecretKey32& master,
                                                            std::span<const std::uint8_t, kBytesSaltBytes> salt);

  // The next file begins; it is `size` bytes long.
  void file(std::uint64_t size);
  // Adds `bytes` after everything added before.
  void update(std::span<const std::uint8_t> bytes);
  // What a record keeps as the request's "bytes": the salt and the tag, as
  // 64 lower-case hex digits; empty when the tag failed. Nothing may be
  // added after it.
  std::string finish();

 private:
  BytesDigest(std::array<std::uint8_t, kBytesSaltBytes> salt, ovra_crypto::aead::Gmac mac) noexcept
      : salt_(salt), mac_(std::move(mac)) {}
  std::array<std::uint8_t, kBytesSaltBytes> salt_;
  ovra_crypto::aead::Gmac mac_;
  bool failed_ = false;
};

// Feeds `digest` the bytes of `files` in order, each announced with its
// length (BytesDigest::file), through the same reader that sealing reads
// them with: true once every file was read whole as announced, false when
// one could not be (not a regular file, cut, grown or rewritten while
// read), never waiting on anything but the file's own bytes. The reader
// lives with the files a command seals (files::digest_files); this layer
// only names it.
using ReadFiles = bool (*)(std::span<const std::filesystem::path> files, BytesDigest& digest);

// The files of a request as a repeat compares them with remembered work:
// read only when a record asks (all else about it matched), and then once
// for each salt however many records ask, by `read`.
class FilesNow {
 public:
  FilesNow(std::span<const std::filesystem::path> files, const ovra_crypto::SecretKey32& master,
           ReadFiles read) noexcept
      : files_(files), master_(master), read_files_(read) {}

  // Whether the files hold now the bytes that `bytes` (BytesDigest::finish
  // of what the first attempt read) was taken of, compared in constant
  // time. A request without files holds only empty bytes; with files,
  // empty bytes (work whose bytes were never taken) hold nothing, and so
  // does a file that cannot be read.
  bool hold(std::string_view bytes);

 private:
  std::span<const std::filesystem::path> files_;
  const ovra_crypto::SecretKey32& master_;
  ReadFiles read_files_;
  std::map<std::string, std::string> read_;  // by salt: what the files give now, empty when unreadable
};

}  // namespace ovra_client
