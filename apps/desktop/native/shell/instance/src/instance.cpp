/*
 * Finds the per-user data directory from the environment and guards it with a `flock` on a file
 * inside. The lock lives exactly as long as the descriptor in `InstanceLock`, so moves hand that
 * descriptor over and the destructor closes it. The lock file itself stays on disk; its presence
 * alone means nothing.
 */
#include "morvex/shell/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace morvex_shell {
namespace {

constexpr std::string_view kUnusable = "the app data directory cannot be used";

// False for an unset variable and for an empty one, whose first character is the NUL.
bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier,
                                                              const EnvLookup& env) {
  if (const char* xdg = env("XDG_DATA_HOME"); absolute(xdg)) {
    return std::filesystem::path(xdg) / identifier;
  }
  if (const char* home = env("HOME"); absolute(home)) {
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  return std::unexpected(std::string("no home directory found"));
}

std::expected<InstanceLock, std::string> InstanceLock::acquire(
    const std::filesystem::path& app_dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(app_dir, ec)) {
    std::filesystem::create_directories(app_dir.parent_path(), ec);
    // Only this last directory gets mode 0700; parents are made with default permissions. EEXIST
    // is accepted because another start may have created it since the check.
    if (mkdir(app_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(std::string(kUnusable));
    }
  }
  std::filesystem::path file = app_dir / kLockFileName;
  // With O_NOFOLLOW, a symbolic link in place of the lock file makes the open fail.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(kUnusable));
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because `close` may overwrite errno.
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(std::string(kAlreadyRunning));
    return std::unexpected(std::string(kUnusable));
  }
  return InstanceLock(fd);
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace morvex_shell
