// Files that change under a reader at a chosen read, and directories
// reached through a bind mount, for tests. Both need root (fanotify's
// permission events, mount(2)); each tells when it cannot be had, so that
// the test can skip with the reason.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace ovra_testing {

// While it lives, the directory `at` (made when missing) shows the
// directory `from`, as `mount --bind from at` does; the mount is detached
// when it goes.
class BindMount {
 public:
  BindMount(const std::filesystem::path& from, const std::filesystem::path& at) : at_(at) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0)
      mounted_ = true;
    else
      err_ = errno;
  }
  ~BindMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const noexcept { return mounted_; }
  // Why the mount could not be made.
  std::string why() const { return "mount --bind: " + std::string(std::strerror(err_)); }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  int err_ = 0;
};

// Rewrites `file` in place with `replacement` (of the file's length, other
// bytes) just before the reader's read numbered `before_read` (1: the
// first) goes ahead, and sets its modification time a day back, so that
// the change shows whatever the file system's clock granularity. Every
// read of the file waits for a thread here to let it through (fanotify
// permission events), which makes the moment exact; the rewrite happens
// once. Reads are let through unchanged once the object goes.
class RewriteBeforeRead {
 public:
  RewriteBeforeRead(const std::filesystem::path& file, int before_read, std::string replacement)
      : file_(file), before_read_(before_read), replacement_(std::move(replacement)) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fan_ < 0) {
      err_ = errno;
      return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0 || ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file_.c_str()) != 0) {
      err_ = errno;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~RewriteBeforeRead() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (fan_ >= 0) ::close(fan_);  // lets through any read still waiting
  }
  RewriteBeforeRead(const RewriteBeforeRead&) = delete;
  RewriteBeforeRead& operator=(const RewriteBeforeRead&) = delete;

  bool watching() const noexcept { return thread_.joinable(); }
  std::string why() const { return "fanotify: " + std::string(std::strerror(err_)); }
  // Whether the rewrite has happened.
  bool rewritten() const noexcept { return rewritten_; }

 private:
  void run() {
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      const ssize_t len = ::read(fan_, buf, sizeof buf);
      if (len <= 0) continue;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = len; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
        if ((m->mask & FAN_ACCESS_PERM) != 0) {
          if (++reads_ == before_read_) rewrite();
          const fanotify_response allow{m->fd, FAN_ALLOW};
          (void)!::write(fan_, &allow, sizeof allow);
        }
        if (m->fd >= 0) ::close(m->fd);
      }
    }
  }
  // Writing neither reads the file nor waits on a permission event.
  void rewrite() {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool whole = ::pwrite(fd, replacement_.data(), replacement_.size(), 0) ==
                       static_cast<ssize_t>(replacement_.size());
    timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 86'400, 0}};
    rewritten_ = whole && ::futimens(fd, times) == 0;
    ::close(fd);
  }

  std::filesystem::path file_;
  int before_read_;
  std::string replacement_;
  int fan_ = -1;
  int stop_ = -1;
  int err_ = 0;
  int reads_ = 0;
  std::atomic<bool> rewritten_{false};
  std::thread thread_;
};

}  // namespace ovra_testing
