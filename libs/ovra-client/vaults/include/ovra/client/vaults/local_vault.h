// The local vault: files sealed for this device alone (its own KEM key of
// the default level, signed by its own key), kept under random names in the
// profile's "vault" directory, with an index of VaultItem records in the
// state. Nothing of it goes to the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/client/records.h"

namespace ovra_client {

inline constexpr std::string_view kVaultDir = "vault";
// The zero buffer a deleted file is overwritten with, piece by piece.
inline constexpr std::size_t kWipePiece = 1'048'576;

// The folder as stored: every leading and trailing "/" removed.
std::string vault_folder(std::string_view folder);

// Seals a file into dir/"vault"/"{uuid}.morvex" (never half-written under
// that name) and indexes it; saved. Errors, in order: InvalidInput "this
// file was shared with saving disabled" for a file inside the profile
// directory (nothing created); Io for the vault directory; the sealing's
// (encrypt_file_offline); the save's (the item and its file stay for the
// next save).
[[nodiscard]] Result<VaultItem> vault_add(Client& c, const std::filesystem::path& source, std::string_view folder,
                                          const std::vector<std::string>& tags);

// The items whose name, folder or a tag contains the query, both
// lower-cased (every item without a query or with an empty one), most
// recently accessed first, ties in id order.
std::vector<VaultItem> vault_list(const Client& c, std::optional<std::string_view> query);

// Replaces the given fields (the folder as vault_folder stores it); saved.
// NotFound with the id.
[[nodiscard]] Result<VaultItem> vault_update(Client& c, std::string_view id, std::optional<std::string_view> folder,
                                             std::optional<std::vector<std::string>> tags,
                                             std::optional<bool> favorite);

// Removes the item and saves, then overwrites its sealed file with zeros in
// 1 MiB pieces, flushes it to the disk and unlinks it. A file already gone
// is success. NotFound with the id; the save's error when the save fails
// (the item stays, in memory and on disk, its file untouched); Io when the
// file cannot be removed (the item is already gone from the saved index).
[[nodiscard]] Result<void> vault_delete(Client& c, std::string_view id);

// Opens the item's sealed file into the destination (replaced only once the
// whole envelope and this device's signature verified), then sets
// "accessed" and saves. Returns the plaintext length. Errors: NotFound;
// the destination's check (files::check_destination: its nearest existing
// directory outside the profile, no entry there but a regular file; the
// missing directories are created by the opening); Io;
// Envelope for the head; find_key's; the device keys'; decrypt_to's
// (a file signed by any other key fails as an unknown signer); the save's.
[[nodiscard]] Result<std::uint64_t> vault_export(Client& c, std::string_view id,
                                                 const std::filesystem::path& destination);

// The bytes the items' sealed files take on disk (a missing file counts 0).
std::uint64_t vault_usage(const Client& c);

}  // namespace ovra_client
