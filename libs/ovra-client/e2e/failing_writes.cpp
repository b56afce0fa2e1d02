#include "failing_writes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex g_mutex;
std::atomic<bool> g_armed{false};
std::string g_prefix;
int g_spared = 0;
std::set<std::string> g_written;  // the files spared so far, by path

// Whether a write into `fd` is to fail: it names a file of the prefix that
// is not among the spared ones, and no place is left among them.
bool take_failure(int fd) {
  if (!g_armed.load()) return false;
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return false;
  const std::string path(target.data(), static_cast<std::size_t>(n));
  const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
  const std::lock_guard lock(g_mutex);
  if (!g_armed.load() || !base.starts_with(g_prefix) || g_written.contains(path)) return false;
  if (static_cast<int>(g_written.size()) < g_spared) {
    g_written.insert(path);
    return false;
  }
  return true;
}

}  // namespace

namespace ovra_e2e {

void fail_writes_into(std::string_view prefix, int spared) {
  const std::lock_guard lock(g_mutex);
  g_prefix = std::string(prefix);
  g_spared = spared;
  g_written.clear();
  g_armed.store(true);
}

void stop_failing_writes() {
  const std::lock_guard lock(g_mutex);
  g_armed.store(false);
}

}  // namespace ovra_e2e

// Every write of this process passes here; the system call does the work.
extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  const int saved = errno;
  if (take_failure(fd)) {
    errno = ENOSPC;
    return -1;
  }
  errno = saved;
  return ::syscall(SYS_write, fd, buf, count);
}
