#include "ovra/client/profile_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ovra_client::client {

std::mutex& profile_creation_mutex() {
  static std::mutex m;
  return m;
}

Result<void> claim_profile(const std::filesystem::path& dir) {
  const std::filesystem::path target = dir / "keystore.json";
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return std::unexpected(ClientError::invalid_input("profile already exists"));
    return std::unexpected(ClientError::io(std::error_code(err, std::generic_category()),
                                           std::error_code(err, std::generic_category()).message()));
  }
  ::close(fd);
  return {};
}

void release_claim(const std::filesystem::path& dir) noexcept {
  std::error_code ec;
  const std::filesystem::path target = dir / "keystore.json";
  // Only the empty placeholder is removed, never a written key store.
  if (std::filesystem::is_regular_file(target, ec) && std::filesystem::file_size(target, ec) == 0 && !ec)
    std::filesystem::remove(target, ec);
}

}  // namespace ovra_client::client
