// The per-user application data directory and the lock that keeps a second
// start from running over the same profile.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace morvex_shell {

// Reads one environment variable; nothing for an unset one.
using EnvLookup = std::function<const char*(const char*)>;

// "$XDG_DATA_HOME/<identifier>" when XDG_DATA_HOME is an absolute path, else
// "$HOME/.local/share/<identifier>" when HOME is an absolute path. Neither:
// "no home directory found". The directory is neither created nor checked.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier,
                                                              const EnvLookup& env);

inline constexpr std::string_view kLockFileName = "instance.lock";
inline constexpr std::string_view kAlreadyRunning = "Morvex is already running.";

// An exclusive lock on "instance.lock" in the application data directory,
// held until the object goes. The lock descriptor is closed on exec, so a
// restarted program takes the lock afresh.
class InstanceLock {
 public:
  // Creates the directory (owner-only) when missing, then takes the lock
  // without waiting. Another process holding it: kAlreadyRunning. A directory
  // or lock file that cannot be made or opened: "the app data directory
  // cannot be used".
  [[nodiscard]] static std::expected<InstanceLock, std::string> acquire(
      const std::filesystem::path& app_dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace morvex_shell
