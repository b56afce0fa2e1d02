// Files for the transfer and file-envelope operations: an owned descriptor,
// exact positioned reads, and the 8 KiB buffered reader and writer that
// feed the envelope streams. Every failure is a ClientError::Io with the
// system's text; nothing here ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/file_bytes.h"
#include "ovra/envelope/stream.h"

namespace ovra_client::files {

inline constexpr std::size_t kStreamBuffer = 8'192;

// What identifies a file's content, as archivers compare it before and
// after reading: the device and inode, the length, and the modification
// and change times to the nanosecond. A rewrite in place that keeps the
// length still moves the times.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  ~File();
  File(File&& o) noexcept : fd_(o.fd_), opened_(o.opened_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens a regular file for reading and keeps its identity of that moment
  // (identity_at_open()). Anything else (a pipe, a device, a directory, a
  // socket) is refused with InvalidInput "not a regular file" without
  // waiting: the open itself does not block on a pipe with no writer, and
  // nothing is read from it.
  [[nodiscard]] static Result<File> open_read(const std::filesystem::path& p);
  // Creates or truncates for writing (mode 0666 before the umask).
  [[nodiscard]] static Result<File> create(const std::filesystem::path& p);
  // Opens for appending, creating the file when missing.
  [[nodiscard]] static Result<File> open_append(const std::filesystem::path& p);
  // Creates a new file exclusively with owner-only permissions.
  [[nodiscard]] static Result<File> create_private(const std::filesystem::path& p);

  int fd() const noexcept { return fd_; }
  // The identity of the open file now (from its descriptor). Io on failure.
  [[nodiscard]] Result<FileIdentity> identity() const;
  // Its identity when open_read() opened it; all zero for a file opened
  // any other way.
  const FileIdentity& identity_at_open() const noexcept { return opened_; }
  // Reads exactly out.size() bytes at the offset; a file that ends first is
  // an i/o error ("unexpected end of file").
  [[nodiscard]] Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Writes every byte.
  [[nodiscard]] Result<void> write_all(std::span<const std::uint8_t> bytes) const;
  // Pushes written data to the disk.
  [[nodiscard]] Result<void> sync() const;

 private:
  int fd_ = -1;
  FileIdentity opened_{};
};

// The length of a file from the file system (links followed).
[[nodiscard]] Result<std::uint64_t> file_size(const std::filesystem::path& p);

// An i/o error naming what failed, without any path.
ClientError io_error(int err);

// A reader over a file with an 8 KiB buffer; reads of at least the buffer's
// size go straight to the file while the buffer is empty.
class BufferedSource final : public ovra_envelope::ByteSource {
 public:
  explicit BufferedSource(const File& f) : file_(f), buf_(kStreamBuffer) {}
  [[nodiscard]] ovra_envelope::ReadResult read(std::span<std::uint8_t> out) override;

 private:
  const File& file_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The detail of the refusal of a source file that changed while it was
// read (InvalidInput).
inline constexpr std::string_view kFileChanged = "the file changed while it was being read";

// A reader over `inner` that must deliver exactly `announced` bytes: the
// length of a file taken before it is read, which the envelope's metadata
// and an upload's size already hold. A source that ends before that many
// bytes, or offers one byte more, fails the read with an IoError and
// changed() turns true. Over a `file` (opened by File::open_read(), read
// through `inner`), the read that meets its end also compares the file's
// identity with the one it had when opened: a file rewritten at the same
// length fails that read the same way (an fstat that fails is the
// system's IoError). The caller then reports InvalidInput kFileChanged
// (changed_error()), so nothing sealed from a file that was cut, grown or
// rewritten while it was read is kept.
class SizedSource final : public ovra_envelope::ByteSource {
 public:
  // A source that is no file: its length alone is judged.
  SizedSource(ovra_envelope::ByteSource& inner, std::uint64_t announced) noexcept
      : inner_(inner), announced_(announced) {}
  SizedSource(ovra_envelope::ByteSource& inner, std::uint64_t announced, const File& file) noexcept
      : inner_(inner), announced_(announced), file_(&file) {}
  [[nodiscard]] ovra_envelope::ReadResult read(std::span<std::uint8_t> out) override;

  bool changed() const noexcept { return changed_; }

 private:
  ovra_envelope::ReadResult refuse();
  ovra_envelope::ByteSource& inner_;
  std::uint64_t announced_;
  const File* file_ = nullptr;
  std::uint64_t delivered_ = 0;
  bool changed_ = false;
};

// InvalidInput kFileChanged.
ClientError changed_error();

// A reader over `inner` that, given a `digest`, announces a file of `size`
// bytes to it and feeds it every byte it delivers, so that the tag of a
// file's bytes (file_bytes.h) is taken by the reading a sealing makes
// anyway; without one it only passes the bytes on. Over a SizedSource it
// sees exactly the bytes that were sealed.
class DigestingSource final : public ovra_envelope::ByteSource {
 public:
  DigestingSource(ovra_envelope::ByteSource& inner, BytesDigest* digest, std::uint64_t size)
      : inner_(inner), digest_(digest) {
    if (digest_ != nullptr) digest_->file(size);
  }
  [[nodiscard]] ovra_envelope::ReadResult read(std::span<std::uint8_t> out) override {
    auto n = inner_.read(out);
    if (n && digest_ != nullptr) digest_->update(out.first(*n));
    return n;
  }

 private:
  ovra_envelope::ByteSource& inner_;
  BytesDigest* digest_;
};

// Feeds `digest` the bytes of `files` as a sealing reads them (a ReadFiles
// for FilesNow): each opened by File::open_read (a regular file, anything
// else refused without waiting), announced with the length it had when
// opened and read through a SizedSource of that length, so that a file
// cut, grown or rewritten while it is read stops the reading. False on the
// first file that cannot be read so; the digest is then of no use.
bool digest_files(std::span<const std::filesystem::path> files, BytesDigest& digest);

// A writer into a file with an 8 KiB buffer; large writes go straight to the
// file once the buffer is emptied.
class BufferedSink final : public ovra_envelope::ByteSink {
 public:
  explicit BufferedSink(const File& f) : file_(f) { buf_.reserve(kStreamBuffer); }
  [[nodiscard]] ovra_envelope::IoResult write_all(std::span<const std::uint8_t> data) override;
  [[nodiscard]] ovra_envelope::IoResult flush() override;
  // The buffered bytes are dropped: an aborted envelope writes nothing more.
  void abort(const ovra_envelope::EnvelopeError&) noexcept override { buf_.clear(); }

 private:
  ovra_envelope::IoResult push(std::span<const std::uint8_t> data);
  const File& file_;
  std::vector<std::uint8_t> buf_;
};

namespace detail {
struct WriteBehindState;
}

// A writer into a file whose writes run on a second thread, so that the
// caller (an opening, say) goes on while the last bytes reach the file:
// bytes are gathered into blocks of 1 MiB, at most a few waiting. With
// `drop_behind`, past the first 32 MiB the thread also starts each block
// on its way to the disk, waits for the older written bytes to reach it and
// drops them from the page cache, keeping 16 MiB or more behind the end. A
// failed write or write-out stops the thread; the next write_all() or
// flush() reports it.
// flush() returns once every byte is written; abort() drops what waits and
// stops the thread. When no thread can be started, the bytes are written in
// the caller's thread. The file must outlive the object.
class WriteBehindSink final : public ovra_envelope::ByteSink {
 public:
  WriteBehindSink(const File& f, bool drop_behind);
  ~WriteBehindSink() override;
  WriteBehindSink(const WriteBehindSink&) = delete;
  WriteBehindSink& operator=(const WriteBehindSink&) = delete;

  [[nodiscard]] ovra_envelope::IoResult write_all(std::span<const std::uint8_t> data) override;
  [[nodiscard]] ovra_envelope::IoResult flush() override;
  void abort(const ovra_envelope::EnvelopeError&) noexcept override { stop(); }

 private:
  void stop() noexcept;
  ovra_envelope::IoResult failed() const;
  ovra_envelope::IoResult write_here(std::span<const std::uint8_t> data);
  std::unique_ptr<detail::WriteBehindState> st_;
  std::thread writer_;
};

// A temporary output file beside `destination`: ".tmp" and six random
// letters or digits in the destination's directory ("." when it has none),
// created exclusively with owner-only permissions. The file is removed when
// the object goes without commit() having succeeded.
//
// With `record` (a working-file path in the profile), a file there names
// the temporary output by its absolute path from before the temporary file
// is made until it is renamed or removed. A process that ends in between
// leaves the record, and the profile's clearing at its next opening
// removes the temporary file it names: a half-written output, plaintext
// perhaps, never stays for good where nothing else would look for it.
class TempOutput {
 public:
  [[nodiscard]] static Result<TempOutput> beside(const std::filesystem::path& destination,
                                                 std::optional<std::filesystem::path> record = std::nullopt);
  ~TempOutput();
  TempOutput(TempOutput&&) noexcept;
  TempOutput& operator=(TempOutput&&) = delete;
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  const File& file() const noexcept { return file_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // Closes the file and renames it over the destination in one step. An
  // entry at the destination that is not a regular file stays as it is
  // (InvalidInput "the destination is not a regular file") and the
  // temporary file goes.
  [[nodiscard]] Result<void> commit();

 private:
  TempOutput(File f, std::filesystem::path p, std::filesystem::path dest, std::optional<std::filesystem::path> record)
      : file_(std::move(f)), path_(std::move(p)), destination_(std::move(dest)), record_(std::move(record)) {}
  File file_;
  std::filesystem::path path_;
  std::filesystem::path destination_;
  std::optional<std::filesystem::path> record_;
  bool done_ = false;
};

// Whether a directory missing on the way to a destination is made
// (openings) or refused (sealing).
enum class DestinationDir { MustExist, MayBeMade };

// Whether the user's chosen `destination` may receive a file. The file is
// written beside it and renamed over it. The nearest existing directory on
// the way to it must, links resolved, lie outside the profile directory
// `profile_dir`, judged by the identity of that directory and each one
// above it (is_protected_path(): a bind mount of the profile is inside it
// too), else InvalidInput "the destination is inside the profile"; a
// ".." among the missing directories below it is InvalidInput
// "destination". With MustExist the destination's directory must exist
// already (Io "No such file or directory"); with MayBeMade the missing
// directories are left for make_parent(). An entry already at the
// destination must be a regular file, since the rename would put the file
// in place of a link, a device, a pipe or a directory (InvalidInput "the
// destination is not a regular file"); a path without a file name ("",
// "dir/", ".", "..") is InvalidInput "destination". Nothing is created.
[[nodiscard]] Result<void> check_destination(const std::filesystem::path& profile_dir,
                                             const std::filesystem::path& destination,
                                             DestinationDir dir_rule = DestinationDir::MustExist);

// Creates the destination's directory with its missing parents (mode 0777
// before the umask; an existing directory is fine). Io on failure.
[[nodiscard]] Result<void> make_parent(const std::filesystem::path& destination);

// Removes a file, ignoring every failure (clean-up never fails an operation).
void remove_quietly(const std::filesystem::path& p) noexcept;

}  // namespace ovra_client::files
