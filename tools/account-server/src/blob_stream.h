// Answering a blob download from its part files: the bytes are read from
// disk as the connection takes them, after the server's lock is released,
// so a download holds one read buffer however large the blob is.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "service.h"

namespace ovra_account_server {

// What a "Range" header asks of a blob of `size` bytes, answered as HTTP
// has it: a header naming exactly one satisfiable byte range gets that
// range (206); a valid byte-range header none of whose ranges can be
// satisfied gets 416; no header, another unit, a malformed or invalid
// header and a set of several satisfiable ranges get the whole blob (200),
// as a server may ignore any range header.
struct RangeChoice {
  enum class Kind : std::uint8_t { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;   // Part: the first byte sent
  std::uint64_t length = 0;  // Part: the bytes sent
};
RangeChoice choose_range(std::string_view header, std::uint64_t size);

// "bytes FIRST-LAST/SIZE" of a partial answer; "bytes */SIZE" of a 416.
std::string content_range(const RangeChoice& r, std::uint64_t size);

// Writes `bytes` to a new file in `dir` under a random name that no other
// writer uses (the file is created exclusively, so neither a concurrent
// upload, another server on the same data directory nor a file left by an
// earlier run can share it). Returns the file's path, or the errno of the
// failure (the file is then removed).
std::expected<std::filesystem::path, int> write_new_file(const std::filesystem::path& dir, std::string_view prefix,
                                                         std::string_view bytes);
// The status of a part that could not be stored for `err`: 507 only when
// the storage is full, 500 for any other failure.
int store_failure_status(int err);

// Sets `res` to stream `blob.length` bytes of the blob from `blob.offset`.
void stream_blob(BlobStream blob, httplib::Response& res);

}  // namespace ovra_account_server
