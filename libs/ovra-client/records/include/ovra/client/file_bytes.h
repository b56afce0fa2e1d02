// The bytes of the files a request names, as a repeat of the request
// compares them: a digest taken while the first attempt reads each file
// anyway, and the same digest of the files as they are when the request
// comes again. Two files are the same argument only when their bytes are:
// no file time or inode number decides it, since file systems differ in
// what they keep (FAT keeps no change time of its own, kernels before 6.13
// stamp times by the tick, inode numbers are reused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/crypto/hash.h"

namespace ovra_client {

// The digest of a file's bytes is a tree of SHA-384: each block of
// kBytesBlock bytes (the last one shorter, none for an empty file) is
// hashed on its own under the label "ovra/v1/file-bytes/block", and the
// blocks' digests in order under "ovra/v1/file-bytes". Blocks are hashed on
// threads aside, so that taking the digest keeps pace with the reading it
// rides on.
inline constexpr std::size_t kBytesBlock = std::size_t{1} << 20;

// Takes the digest of bytes fed to it in order, in pieces of any size.
// At most a few blocks are hashed at once; a block's bytes are copied out
// of the caller's buffer, which is the caller's again when update returns.
// Buffers are wiped before they are freed: the bytes may be the plaintext
// of a file being sealed.
class BytesDigest {
 public:
  BytesDigest();
  ~BytesDigest();
  BytesDigest(const BytesDigest&) = delete;
  BytesDigest& operator=(const BytesDigest&) = delete;

  // Adds `bytes` after everything added before.
  void update(std::span<const std::uint8_t> bytes);
  // The digest of every byte added, as 96 lower-case hex digits; nothing
  // may be added after it.
  std::string finish();

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    std::future<ovra_crypto::Digest> digest;
  };
  void start_block();
  void take_oldest();

  std::vector<std::uint8_t> current_;
  std::deque<std::unique_ptr<Block>> hashing_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<ovra_crypto::Digest> done_;
};

// The digest of a file's bytes as they are now (BytesDigest), read from the
// start to its end; nothing when it cannot be opened or read.
std::optional<std::string> file_bytes(const std::filesystem::path& file);

// The digest of a request's files from their digests in the request's
// order: what a record of remembered work keeps as its "bytes". Empty for a
// request without files.
std::string files_digest(std::span<const std::string> each);

// The files of a request as a repeat compares them with remembered work:
// read only when a record asks (all else about it matched), and then once
// however many records ask.
class FilesNow {
 public:
  explicit FilesNow(std::span<const std::filesystem::path> files) noexcept : files_(files) {}

  // Whether the files hold now the bytes that `bytes` (files_digest) was
  // taken of, compared in constant time. A request without files holds
  // only the empty digest; with files, an empty digest (work whose bytes
  // were never taken) holds nothing, and so does a file that cannot be read.
  bool hold(std::string_view bytes);

 private:
  std::span<const std::filesystem::path> files_;
  bool read_ = false;
  std::optional<std::string> now_;
};

}  // namespace ovra_client
