// The working files a process leaves in a profile when it ends in the
// middle of an operation: sealed and downloaded work files and temporary
// outputs in "tmp", decrypted views nobody lists, the vault's half-written
// sealed files, and the half-written outputs beside destinations the user
// chose, which records in "tmp" name.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "ovra/client/state.h"

namespace ovra_client::client {

// The purpose prefix of a record naming a temporary output beside a chosen
// destination ("out-{UUID}" in "tmp").
inline constexpr std::string_view kOutputRecord = "out";

// Clears the working files of the profile in `dir`, which no client may be
// working in:
// - each record of "tmp": the temporary output it names is removed when it
//   is a regular file (never a link) whose name has the temporary form
//   (keystore::temp_name), then the record;
// - every other regular file and link in "tmp";
// - in each directory of "tmp"/"view", every entry that is not one of the
//   listed views, then the directory when it is left empty;
// - in "vault", the regular files whose name has the temporary form.
// Directories are never followed through links. Failures are ignored: what
// stays is cleared by a later opening.
void clear_work_files(const std::filesystem::path& dir, std::span<const ProtectedView> views);

}  // namespace ovra_client::client
