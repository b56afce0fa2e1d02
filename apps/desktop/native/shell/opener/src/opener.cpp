#include "morvex/shell/opener.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

extern char** environ;

namespace ovra_desktop {
namespace {

// The first executable "xdg-open" on PATH; empty when there is none. Looked
// up before forking, since only async-signal-safe calls may follow a fork in
// a process with threads.
std::string find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

void open_with_os(const std::filesystem::path& file) {
  std::string program = find_program("xdg-open");
  if (program.empty()) return;
  std::string arg = file.string();
  std::vector<char*> argv = {program.data(), arg.data(), nullptr};

  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    _exit(0);
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<std::string> open_for_bridge(const std::filesystem::path& file) {
  open_with_os(file);
  return std::nullopt;
}

}  // namespace ovra_desktop
