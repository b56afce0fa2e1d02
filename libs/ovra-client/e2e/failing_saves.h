// Saves that fail on purpose: the next replacements of a profile file fail
// as they would on a full disk, leaving the file as it was.
#pragma once

#include <string_view>

namespace messaging_e2e {

// The next `count` atomic replacements (a rename onto it) of a file named
// `name`, in any directory, fail with ENOSPC; other renames go through.
// Replaces what an earlier call armed.
void fail_next_replacements(std::string_view name, int count);

}  // namespace messaging_e2e
