#include "work_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "ovra/client/client.h"
#include "ovra/client/keystore.h"
#include "ovra/client/view_files.h"

namespace ovra_client::client {

namespace fs = std::filesystem;

namespace {

// A record is a few hundred bytes at most; anything longer is no record.
constexpr std::size_t kMaxRecord = 8'192;

bool is_regular(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_directory(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the temporary output a record names, when it is one.
void clear_recorded(const fs::path& record) {
  if (!is_regular(record)) return;
  std::ifstream in(record, std::ios::binary);
  std::string text;
  text.resize(kMaxRecord + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.empty() || text.size() > kMaxRecord || text.find('\0') != std::string::npos) return;
  const fs::path named(text);
  if (!named.is_absolute() || !keystore::is_temp_name(named.filename().native())) return;
  if (is_regular(named)) ::unlink(named.c_str());
}

// A view is known by its place under the view directory: the list holds
// full paths, which may spell the profile's directory another way.
bool listed(const fs::path& view_dir, std::span<const ProtectedView> views, const fs::path& p) {
  const fs::path place = p.parent_path().filename() / p.filename();
  return std::any_of(views.begin(), views.end(),
                     [&](const ProtectedView& v) { return view_place(view_dir, v) == place; });
}

void clear_views(const fs::path& view_dir, std::span<const ProtectedView> views) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(view_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path one = it->path();
    if (!is_real_directory(one)) {
      fs::remove(one, ec);  // nothing but view directories belongs here
      ec.clear();
      continue;
    }
    std::error_code e;
    for (auto f = fs::directory_iterator(one, e); !e && f != fs::directory_iterator(); f.increment(e)) {
      std::error_code r;
      if (!listed(view_dir, views, f->path())) fs::remove_all(f->path(), r);  // a link goes, not what it names
    }
    fs::remove(one, e);  // only when left empty
  }
}

void clear_tmp(const fs::path& tmp, std::span<const ProtectedView> views) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  const std::string record_prefix = std::string(kOutputRecord) + "-";
  for (const fs::path& p : entries) {
    const std::string name = p.filename().native();
    std::error_code e;
    if (name == Client::kViewDir) {
      if (is_real_directory(p)) clear_views(p, views);
      continue;
    }
    if (name.starts_with(record_prefix)) clear_recorded(p);
    if (!is_real_directory(p)) fs::remove(p, e);
  }
}

void clear_vault(const fs::path& vault) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(vault, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (keystore::is_temp_name(p.filename().native()) && is_regular(p)) ::unlink(p.c_str());
  }
}

}  // namespace

void clear_work_files(const fs::path& dir, std::span<const ProtectedView> views) {
  if (const fs::path tmp = dir / Client::kTmpDir; is_real_directory(tmp)) clear_tmp(tmp, views);
  // The local vault's directory (its layer, above this one, names it).
  if (const fs::path vault = dir / "vault"; is_real_directory(vault)) clear_vault(vault);
}

}  // namespace ovra_client::client
