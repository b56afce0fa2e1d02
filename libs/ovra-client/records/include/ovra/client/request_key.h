// What makes two requests of a command the same when the person repeats
// one; the one rule every command that recognises a repeat follows.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ovra_client {

// The key of a request of `command`: everything the person gave (`values`,
// in a fixed order) and each file in `files` as named and by its bytes as
// they are now. The bytes are known by what every write to them moves and
// no tool can set back (the inode and its time of change, beside the size
// and the time of modification), so that a file rewritten with other bytes
// of the same size and modification time is another request, at no cost
// of reading it. Another value, another file or a file changed since is
// another request. Hex of a SHA-384 labelled with the command. A file that
// cannot be looked at counts by its name only, so that the command's own
// reading of it reports the failure.
std::string request_key(std::string_view command, std::span<const std::string> values,
                        std::span<const std::filesystem::path> files = {});

}  // namespace ovra_client
