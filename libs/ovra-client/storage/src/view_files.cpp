#include "ovra/client/view_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ovra_client {

namespace fs = std::filesystem;

namespace {

// An open directory, closed on release.
class Dir {
 public:
  explicit Dir(int fd) noexcept : fd_(fd) {}
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool plain_name(const fs::path& name) { return !name.empty() && name != "." && name != ".." && name != "/"; }

// An errno that says nothing of this profile is at the place: missing, no
// directory where one is needed, or a link on the way (O_NOFOLLOW).
bool means_absent(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; }

// The place split into its names; view_place has made sure there is one.
std::vector<std::string> names_of(const fs::path& place) {
  std::vector<std::string> out;
  for (const auto& part : place) out.push_back(part.native());
  return out;
}

// The directory that holds the place's last name, opened by going down from
// view_dir's parent without following a link; the errno otherwise.
std::expected<Dir, int> open_holder(const fs::path& view_dir, const std::vector<std::string>& names) {
  Dir at(::open(view_dir.parent_path().c_str(), kDirFlags));
  if (at.fd() < 0) return std::unexpected(errno);
  std::vector<std::string> way{view_dir.filename().native()};
  way.insert(way.end(), names.begin(), names.end() - 1);
  for (const std::string& name : way) {
    Dir next(::openat(at.fd(), name.c_str(), kDirFlags));
    if (next.fd() < 0) return std::unexpected(errno);
    at = std::move(next);
  }
  return at;
}

}  // namespace

std::optional<fs::path> view_place(const fs::path& view_dir, const ProtectedView& v) {
  const fs::path recorded(v.path);
  const fs::path marker = view_dir.filename();
  std::vector<fs::path> parts(recorded.begin(), recorded.end());
  if (parts.size() < 2 || marker.empty()) return std::nullopt;
  // The last directory of that name, the file name itself left out (a file
  // may be called "view").
  std::size_t at = parts.size() - 1;
  while (at > 0 && parts[at - 1] != marker) --at;
  if (at == 0) return std::nullopt;
  fs::path place;
  for (std::size_t i = at; i < parts.size(); ++i) {
    if (!plain_name(parts[i])) return std::nullopt;
    place /= parts[i];
  }
  return place;
}

bool view_file_gone(const fs::path& view_dir, const ProtectedView& v) {
  const auto place = view_place(view_dir, v);
  if (!place) return true;
  const auto names = names_of(*place);
  auto holder = open_holder(view_dir, names);
  if (!holder) return means_absent(holder.error());
  struct stat st{};
  if (::fstatat(holder->fd(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  return means_absent(errno);
}

bool remove_view_file(const fs::path& view_dir, const ProtectedView& v) {
  const auto place = view_place(view_dir, v);
  if (!place) return true;
  const auto names = names_of(*place);
  auto holder = open_holder(view_dir, names);
  if (!holder) return means_absent(holder.error());
  const char* name = names.back().c_str();
  if (::unlinkat(holder->fd(), name, 0) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR && ::unlinkat(holder->fd(), name, AT_REMOVEDIR) == 0) return true;
  return false;
}

void remove_view_dir(const fs::path& view_dir) {
  struct stat st{};
  if (::lstat(view_dir.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  fs::remove_all(view_dir, ec);  // never follows a link, view_dir's own included
}

}  // namespace ovra_client
