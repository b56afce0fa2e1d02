#include "failing_saves.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
std::string g_name;
std::atomic<int> g_left{0};

// Whether a rename onto `target` is to fail, counting it when it is.
bool take_failure(const char* target) {
  if (g_left.load() <= 0) return false;
  const std::lock_guard lock(g_mutex);
  const std::string_view path(target);
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (g_left.load() <= 0 || base != g_name) return false;
  g_left.fetch_sub(1);
  return true;
}

}  // namespace

namespace messaging_e2e {

void fail_next_replacements(std::string_view name, int count) {
  const std::lock_guard lock(g_mutex);
  g_name = std::string(name);
  g_left.store(count);
}

}  // namespace messaging_e2e

// Every rename of this process passes here; renameat does the work.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (take_failure(to)) {
    errno = ENOSPC;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}
