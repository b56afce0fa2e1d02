/*
 * Keeps sealed copies of files in one directory under the client's own, with an index of items in
 * the client state. Adding seals a source file and then records it; listing and updating work on
 * the index alone; exporting reads the sealed file's head to find the keys, then decrypts to a
 * destination. Every operation that changes the index ends by saving the state, so index and
 * directory have to be kept in step.
 */
#include "ovra/client/vaults/local_vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ovra/client/account.h"
#include "ovra/client/clock.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/text.h"
#include "ovra/client/uuid.h"
#include "ovra/client/vaults/cloud_vault.h"

namespace ovra_client {

namespace fs = std::filesystem;

// Strips slashes from both ends and keeps inner ones: for "//a/b/" first is 2 and last is 4, so
// three characters remain, "a/b". An empty string or one of slashes alone gives the empty folder.
std::string vault_folder(std::string_view folder) {
  const auto first = folder.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const auto last = folder.find_last_not_of('/');
  return std::string(folder.substr(first, last - first + 1));
}

namespace {

fs::path vault_dir(const Client& c) { return c.dir() / kVaultDir; }

ClientError not_found(std::string_view id) { return ClientError::not_found(std::string(id)); }

// The query must already be in lower case, as vault_list makes it; only the item's side is lowered
// here.
bool matches(const VaultItem& item, const std::string& query) {
  if (client::lower_unicode(item.name).find(query) != std::string::npos) return true;
  if (client::lower_unicode(item.folder).find(query) != std::string::npos) return true;
  return std::any_of(item.tags.begin(), item.tags.end(),
                     [&](const std::string& t) { return client::lower_unicode(t).find(query) != std::string::npos; });
}

// Zeros over the whole file, written piece by piece; a failing piece or
// flush does not stop the wipe, and removal is tried whatever happened.
void overwrite_with_zeros(const fs::path& path, std::uint64_t length) {
  // Without O_TRUNC the zeros go over the existing bytes instead of into an emptied file.
  // O_NOFOLLOW makes the open fail on a symbolic link, so a link's target is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const std::vector<std::uint8_t> zeros(kWipePiece, 0);
  std::uint64_t done = 0;
  while (done < length) {
    // The last piece is cut to what remains, so the file does not grow: a length of two and a half
    // pieces takes two full writes and a half one.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWipePiece, length - done));
    (void)::pwrite(fd, zeros.data(), n, static_cast<off_t>(done));
    done += n;
  }
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<VaultItem> vault_add(Client& c, const fs::path& source, std::string_view folder,
                            const std::vector<std::string>& tags) {
  // Checked before anything is created, so a refused source leaves no directory or sealed file
  // behind.
  if (is_protected_path(c, source))
    return std::unexpected(ClientError::invalid_input(std::string(kSavingDisabled)));
  std::error_code ec;
  fs::create_directories(vault_dir(c), ec);
  if (ec) return std::unexpected(ClientError(ec));
  auto id = uuid::v4();
  if (!id) return std::unexpected(std::move(id.error()));
  // Naming the file after the fresh id lets two sources with the same name coexist; the source's
  // name is kept in the item.
  const std::string file = *id + ".morvex";
  auto sealed = encrypt_file_offline(c, source, vault_dir(c) / file);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  VaultItem item;
  item.id = *id;
  item.name = client::file_name(source);
  item.folder = vault_folder(folder);
  item.tags = tags;
  item.favorite = false;
  // The length of the plaintext, whereas vault_usage counts the sealed files as they lie on disk.
  item.size = sealed->plaintext_len;
  item.mime = client::guess_mime(item.name);
  item.added = now();
  item.accessed = now();
  item.file = file;
  c.state().vault.insert_or_assign(item.id, item.clone());
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return item;
}

std::vector<VaultItem> vault_list(const Client& c, std::optional<std::string_view> query) {
  // An absent query and an empty one both list everything.
  const std::string q = query ? client::lower_unicode(*query) : std::string();
  std::vector<VaultItem> out;
  for (const auto& [id, item] : c.state().vault)
    if (q.empty() || matches(item, q)) out.push_back(item.clone());
  // Latest access first. Being stable, the sort leaves ties in index order: access times 5, 9, 5
  // come out as 9, then both 5s as they stood.
  std::stable_sort(out.begin(), out.end(),
                   [](const VaultItem& a, const VaultItem& b) { return a.accessed > b.accessed; });
  return out;
}

// An absent argument leaves its field alone, while a present but empty one clears it: an empty tag
// list removes all tags.
Result<VaultItem> vault_update(Client& c, std::string_view id, std::optional<std::string_view> folder,
                               std::optional<std::vector<std::string>> tags, std::optional<bool> favorite) {
  auto it = c.state().vault.find(std::string(id));
  if (it == c.state().vault.end()) return std::unexpected(not_found(id));
  if (folder) it->second.folder = vault_folder(*folder);
  if (tags) it->second.tags = std::move(*tags);
  if (favorite) it->second.favorite = *favorite;
  const VaultItem copy = it->second.clone();
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return copy;
}

Result<void> vault_delete(Client& c, std::string_view id) {
  auto it = c.state().vault.find(std::string(id));
  if (it == c.state().vault.end()) return std::unexpected(not_found(id));
  // Built now because the item is moved out and its entry erased before the file is touched.
  const fs::path path = vault_dir(c) / it->second.file;
  // The index is saved without the item before its file is touched: a
  // failed save puts the item back and leaves its file whole, so no saved
  // index ever names a file that is gone.
  VaultItem removed = std::move(it->second);
  c.state().vault.erase(it);
  if (auto s = c.save(); !s) {
    c.state().vault.insert_or_assign(removed.id, std::move(removed));
    return std::unexpected(std::move(s.error()));
  }
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link is unlinked without being overwritten. A
  // file already missing counts as deleted.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) overwrite_with_zeros(path, static_cast<std::uint64_t>(st.st_size));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(ClientError::from_errno(errno));
  }
  return {};
}

Result<std::uint64_t> vault_export(Client& c, std::string_view id, const fs::path& destination) {
  auto it = c.state().vault.find(std::string(id));
  if (it == c.state().vault.end()) return std::unexpected(not_found(id));
  if (auto ok = files::check_destination(c.dir(), destination, files::DestinationDir::MayBeMade); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path path = vault_dir(c) / it->second.file;
  auto head = file_head(c, path);
  if (!head) return std::unexpected(std::move(head.error()));
  // The head comes first because it lists the recipient key ids that select the decryption key,
  // and the suite that selects this device's signing key.
  auto key = find_key(c, head->recipient_key_ids());
  if (!key) return std::unexpected(std::move(key.error()));
  // Only this device's own signature of the envelope's suite is accepted.
  auto own = device_keys(c, head->fixed.suite.value());
  if (!own) return std::unexpected(std::move(own.error()));
  const ovra_crypto::VerifyingKey mine = own->first.verifying_key();
  const ovra_crypto::Digest mine_fp = mine.fingerprint();
  const ovra_envelope::SignerLookup lookup =
      [&](const ovra_crypto::Digest& fp) -> std::optional<ovra_crypto::VerifyingKey> {
    if (fp == mine_fp) return mine;
    return std::nullopt;
  };
  auto opened = decrypt_to(c, path, destination, key->key, lookup);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Looked up afresh, since the calls above were given the client to modify and the earlier
  // iterator may no longer hold. If the item has gone, only the access time is skipped.
  if (auto again = c.state().vault.find(std::string(id)); again != c.state().vault.end()) again->second.accessed = now();
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return opened->plaintext_len;
}

std::uint64_t vault_usage(const Client& c) {
  std::uint64_t total = 0;
  for (const auto& [id, item] : c.state().vault) {
    std::error_code ec;
    // The error_code overload does not throw, so an unreadable or missing file adds nothing: 100,
    // missing and 50 total 150.
    const auto n = fs::file_size(vault_dir(c) / item.file, ec);
    if (!ec) total += n;
  }
  return total;
}

}  // namespace ovra_client
