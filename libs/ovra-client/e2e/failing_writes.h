// Writes that fail on purpose: the writes into some files of the process
// fail as they would on a full disk.
#pragma once

#include <string_view>

namespace ovra_e2e {

// From now on, writes into a file whose name begins with `prefix`, in any
// directory, fail with ENOSPC, except into the first `spared` such files
// written to; writes into every other file (and socket) go through.
// Replaces what an earlier call armed.
void fail_writes_into(std::string_view prefix, int spared);

// Every write goes through again.
void stop_failing_writes();

}  // namespace ovra_e2e
