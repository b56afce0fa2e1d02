#include "ovra/client/messaging/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "ovra/client/keystore.h"
#include "ovra/client/messaging/block_queue.h"
#include "ovra/client/messaging/rules.h"

namespace ovra_client::files {

namespace fs = std::filesystem;

namespace {

Result<File> open_with(const fs::path& p, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io_error(errno));
  return File(fd);
}

ovra_envelope::IoError envelope_io(int err) {
  return ovra_envelope::IoError{std::error_code(err, std::generic_category()).message(), err};
}

FileIdentity identity_of(const struct stat& st) noexcept {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),   static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),   static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                      static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

ClientError io_error(int err) { return ClientError::from_errno(err); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    opened_ = o.opened_;
    o.fd_ = -1;
  }
  return *this;
}

Result<File> File::open_read(const fs::path& p) {
  // Without O_NONBLOCK the open of a pipe waits for a writer that may never
  // come; the test of the type follows on the descriptor itself, so the
  // file cannot change between the two.
  auto f = open_with(p, O_RDONLY | O_NONBLOCK, 0);
  if (!f) return f;
  struct stat st{};
  if (::fstat(f->fd(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ClientError::invalid_input("not a regular file"));
  const int flags = ::fcntl(f->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(f->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(io_error(errno));
  f->opened_ = identity_of(st);
  return f;
}

Result<FileIdentity> File::identity() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return std::unexpected(io_error(errno));
  return identity_of(st);
}
Result<File> File::create(const fs::path& p) { return open_with(p, O_WRONLY | O_CREAT | O_TRUNC, 0666); }
Result<File> File::open_append(const fs::path& p) { return open_with(p, O_WRONLY | O_CREAT | O_APPEND, 0666); }
Result<File> File::create_private(const fs::path& p) { return open_with(p, O_WRONLY | O_CREAT | O_EXCL, 0600); }

Result<void> File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) return std::unexpected(ClientError::io(std::make_error_code(std::errc::io_error), "unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> File::write_all(std::span<const std::uint8_t> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> File::sync() const {
  if (::fsync(fd_) != 0) return std::unexpected(io_error(errno));
  return {};
}

Result<std::uint64_t> file_size(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(io_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

ovra_envelope::ReadResult BufferedSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (pos_ == len_) {
    // Nothing buffered: a large read goes straight to the file.
    std::span<std::uint8_t> target = out.size() >= buf_.size() ? out : std::span<std::uint8_t>(buf_);
    ssize_t n = 0;
    do {
      n = ::read(file_.fd(), target.data(), target.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(envelope_io(errno));
    if (target.data() == out.data()) return static_cast<std::size_t>(n);
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    if (len_ == 0) return 0;
  }
  const std::size_t n = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

ovra_envelope::ReadResult SizedSource::refuse() {
  changed_ = true;
  return std::unexpected(ovra_envelope::IoError{std::string(kFileChanged), 0});
}

ovra_envelope::ReadResult SizedSource::read(std::span<std::uint8_t> out) {
  auto n = inner_.read(out);
  if (!n) return n;
  const std::uint64_t left = announced_ - delivered_;
  const bool ended = *n == 0 && !out.empty();
  if ((ended && left > 0) || *n > left) return refuse();
  if (ended && file_ != nullptr) {
    // Every byte is read: what was read is the file as it was opened only
    // if nothing that identifies its content moved in between.
    auto now = file_->identity();
    if (!now) return std::unexpected(envelope_io(now.error().io_code().value()));
    if (*now != file_->identity_at_open()) return refuse();
  }
  delivered_ += *n;
  return n;
}

ClientError changed_error() { return ClientError::invalid_input(std::string(kFileChanged)); }

bool digest_files(std::span<const fs::path> files, BytesDigest& digest) {
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  for (const auto& f : files) {
    auto in = File::open_read(f);
    if (!in) return false;
    const auto size = static_cast<std::uint64_t>(in->identity_at_open().size);
    BufferedSource raw(*in);
    SizedSource sized(raw, size, *in);
    DigestingSource read(sized, &digest, size);
    for (;;) {
      auto n = read.read(buf);
      if (!n) return false;
      if (*n == 0) break;
    }
  }
  return true;
}

ovra_envelope::IoResult BufferedSink::push(std::span<const std::uint8_t> data) {
  if (auto ok = file_.write_all(data); !ok) return std::unexpected(envelope_io(ok.error().io_code().value()));
  return {};
}

ovra_envelope::IoResult BufferedSink::write_all(std::span<const std::uint8_t> data) {
  if (buf_.size() + data.size() <= kStreamBuffer) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  if (auto ok = flush(); !ok) return ok;
  if (data.size() >= kStreamBuffer) return push(data);
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

ovra_envelope::IoResult BufferedSink::flush() {
  if (buf_.empty()) return {};
  auto ok = push(buf_);
  buf_.clear();
  return ok;
}

namespace {
constexpr std::size_t kWriteBlock = 1'048'576;
}

namespace detail {

// Writes a long output out to the disk as it goes and drops what is written
// from the page cache a window behind the end: a file of gigabytes then
// holds no more of the cache than the window instead of pushing out what
// the user works with, and the pages dropped are the ones the next writes
// take. An output within twice the window is left as written. A file the
// system cannot write out this way (not a regular file, say) is written as
// usual; a write-out that fails is a failed write.
class DropBehind {
 public:
  DropBehind(int fd, bool on) noexcept : fd_(fd) {
    const off_t at = on ? ::lseek(fd, 0, SEEK_CUR) : -1;
    on_ = at >= 0;
    start_ = written_ = dropped_ = on_ ? static_cast<std::uint64_t>(at) : 0;
  }
  // After `n` more bytes were written at the end; 0, or the errno of a
  // write-out that failed.
  int wrote(std::size_t n) noexcept {
    if (!on_) return 0;
    const std::uint64_t from = written_;
    written_ += n;
    if (written_ - start_ <= 2 * kWindow) return 0;
    if (::sync_file_range(fd_, offset(from), offset(n), SYNC_FILE_RANGE_WRITE) != 0) return settle(errno);
    if (written_ - dropped_ < 2 * kWindow) return 0;
    const std::uint64_t len = written_ - dropped_ - kWindow;
    constexpr unsigned kWhole = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fd_, offset(dropped_), offset(len), kWhole) != 0) return settle(errno);
    (void)::posix_fadvise(fd_, offset(dropped_), offset(len), POSIX_FADV_DONTNEED);
    dropped_ += len;
    return 0;
  }

 private:
  static constexpr std::uint64_t kWindow = std::uint64_t{16} << 20;
  static off_t offset(std::uint64_t v) noexcept { return static_cast<off_t>(v); }
  // Not supported here: written as usual from now on.
  int settle(int err) noexcept {
    if (err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP) {
      on_ = false;
      return 0;
    }
    return err;
  }
  int fd_;
  bool on_ = false;
  std::uint64_t start_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
};

struct WriteBehindState {
  WriteBehindState(const File& f, bool behind) : file(f), drop_behind(behind) {}
  const File& file;
  const bool drop_behind;
  transfer::BlockQueue queue{4};
  transfer::BlockCutter cutter{queue, kWriteBlock};
  std::optional<int> error;  // errno of the failed write; set before `failed`
  std::atomic<bool> failed{false};

  void run() {
    DropBehind behind(file.fd(), drop_behind);
    while (auto block = queue.pop()) {
      int err = 0;
      if (auto ok = file.write_all(*block); !ok)
        err = ok.error().io_code().value();
      else
        err = behind.wrote(block->size());
      if (err != 0) {
        error = err;
        failed = true;
        queue.cancel();
        return;
      }
      queue.recycle(std::move(*block));
    }
  }
};
}  // namespace detail

WriteBehindSink::WriteBehindSink(const File& f, bool drop_behind)
    : st_(std::make_unique<detail::WriteBehindState>(f, drop_behind)) {
  try {
    writer_ = std::thread([st = st_.get()] { st->run(); });
  } catch (const std::system_error&) {
    // No thread to be had (threads or memory exhausted): the bytes are
    // written in the caller's thread instead, slower but all the same.
  }
}

WriteBehindSink::~WriteBehindSink() { stop(); }

void WriteBehindSink::stop() noexcept {
  st_->queue.cancel();
  if (writer_.joinable()) writer_.join();
}

ovra_envelope::IoResult WriteBehindSink::failed() const {
  return std::unexpected(envelope_io(st_->error.value_or(EIO)));
}

ovra_envelope::IoResult WriteBehindSink::write_all(std::span<const std::uint8_t> data) {
  if (!writer_.joinable()) return write_here(data);
  if (!st_->cutter.take(data)) return failed();
  return {};
}

ovra_envelope::IoResult WriteBehindSink::write_here(std::span<const std::uint8_t> data) {
  if (st_->failed) return failed();
  if (auto ok = st_->file.write_all(data); !ok) {
    st_->error = ok.error().io_code().value();
    st_->failed = true;
    return failed();
  }
  return {};
}

ovra_envelope::IoResult WriteBehindSink::flush() {
  if (!writer_.joinable()) return st_->failed ? failed() : ovra_envelope::IoResult{};
  if (!st_->cutter.flush()) return failed();
  st_->queue.finish();
  if (writer_.joinable()) writer_.join();
  if (st_->failed) return failed();
  return {};
}

namespace {

// The record of a temporary output: its absolute path, nothing else.
Result<void> write_record(const fs::path& record, const fs::path& temporary) {
  std::error_code ec;
  const fs::path whole = fs::absolute(temporary, ec);
  if (ec) return std::unexpected(ClientError(ec));
  auto f = File::create_private(record);
  if (!f) return std::unexpected(std::move(f.error()));
  const std::string& text = whole.native();
  auto ok = f->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!ok) remove_quietly(record);
  return ok;
}

}  // namespace

Result<TempOutput> TempOutput::beside(const fs::path& destination, std::optional<fs::path> record) {
  fs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  auto name = keystore::temp_name();
  if (!name) return std::unexpected(std::move(name.error()));
  fs::path p = dir / *name;
  if (record) {
    if (auto ok = write_record(*record, p); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto f = File::create_private(p);
  if (!f) {
    if (record) remove_quietly(*record);
    return std::unexpected(std::move(f.error()));
  }
  return TempOutput(std::move(*f), std::move(p), destination, std::move(record));
}

TempOutput::TempOutput(TempOutput&& o) noexcept
    : file_(std::move(o.file_)),
      path_(std::move(o.path_)),
      destination_(std::move(o.destination_)),
      record_(std::move(o.record_)),
      done_(o.done_) {
  o.record_.reset();
  o.done_ = true;
}

TempOutput::~TempOutput() {
  if (!done_) remove_quietly(path_);
  // The record goes only after the file it names.
  if (record_) remove_quietly(*record_);
}

namespace {

// InvalidInput for an entry at `p` that is not a regular file (a link
// counts as what it is, not as what it names); nothing there is fine.
Result<void> regular_or_absent(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ClientError::invalid_input("the destination is not a regular file"));
  return {};
}

}  // namespace

namespace {

// The nearest entry at or above `dir` that exists (a link counts as
// existing), with the components below it that do not.
struct NearestExisting {
  fs::path base;
  std::vector<fs::path> missing;
};

Result<NearestExisting> nearest_existing(const fs::path& dir) {
  NearestExisting out{dir, {}};
  for (;;) {
    struct stat st{};
    if (::lstat(out.base.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(io_error(errno));
    fs::path up = out.base.parent_path();
    if (up.empty()) up = ".";
    if (up == out.base) return std::unexpected(io_error(ENOENT));
    out.missing.push_back(out.base.filename());
    out.base = std::move(up);
  }
  return out;
}

}  // namespace

Result<void> check_destination(const fs::path& profile_dir, const fs::path& destination, DestinationDir dir_rule) {
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(ClientError::invalid_input("destination"));
  fs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  auto found = nearest_existing(dir);
  if (!found) return std::unexpected(std::move(found.error()));
  // A ".." below the existing part would lead out of the directory checked.
  if (std::ranges::find(found->missing, fs::path("..")) != found->missing.end())
    return std::unexpected(ClientError::invalid_input("destination"));
  std::error_code ec;
  const fs::path real_dir = fs::canonical(found->base, ec);
  if (ec) return std::unexpected(ClientError(ec));
  if (is_protected_path(profile_dir, real_dir))
    return std::unexpected(ClientError::invalid_input("the destination is inside the profile"));
  if (!found->missing.empty()) {
    if (dir_rule == DestinationDir::MustExist) return std::unexpected(io_error(ENOENT));
    return {};
  }
  return regular_or_absent(destination);
}

Result<void> make_parent(const fs::path& destination) {
  const fs::path dir = destination.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ClientError(ec));
  return {};
}

Result<void> TempOutput::commit() {
  if (auto ok = regular_or_absent(destination_); !ok) return ok;
  file_ = File();
  if (::rename(path_.c_str(), destination_.c_str()) != 0) return std::unexpected(io_error(errno));
  done_ = true;
  return {};
}

void remove_quietly(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace ovra_client::files
