// What makes two requests of a command the same when the person repeats
// one; the one rule every command that recognises a repeat follows.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ovra_client {

// The key of a request of `command`: everything the person gave (`values`,
// in a fixed order) and each file in `files` as named, with its size now.
// For a file the key is a first look only: two requests with the same key
// may still name files with other bytes, which the repeat rule tells apart
// by comparing the bytes themselves (file_bytes.h, owed.h), never by file
// times or inode numbers. Another value, another file or another size is
// another request. Hex of a SHA-384 labelled with the command. A file that
// cannot be looked at counts by its name only, so that the command's own
// reading of it reports the failure.
std::string request_key(std::string_view command, std::span<const std::string> values,
                        std::span<const std::filesystem::path> files = {});

}  // namespace ovra_client
