/*
 * Turns a Range header into a choice of bytes, writes bytes to fresh files and streams a blob out
 * of its part files. choose_range and content_range work on text and sizes alone. stream_blob
 * moves the blob into a shared Reader and returns; the HTTP library then calls the provider
 * repeatedly, and each call sends at most one buffer from one part. The Reader's count of sent
 * bytes carries over between those calls.
 */
#include "blob_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "util.h"

namespace ovra_account_server {

namespace {

constexpr std::size_t kReadBuffer = std::size_t{1} << 20;

// Keeps one part open between calls, so consecutive reads within it need no reopening. One Reader
// serves one answer, since its calls share buffer and position.
struct Reader {
  BlobStream blob;
  std::ifstream file;
  std::size_t open_part = static_cast<std::size_t>(-1);
  std::vector<char> buffer = std::vector<char>(kReadBuffer);
  std::uint64_t sent = 0;
  std::uint64_t limit = 0;  // bytes sent before a truncating fault cuts the answer

  // Reads up to the buffer's size at `offset`; 0 on any failure.
  std::size_t read_at(std::uint64_t offset, std::uint64_t wanted) {
    // Each part but the last must hold exactly part_size bytes, as the part is found by division:
    // with part_size 100, offset 250 is byte 50 of part 2, and at most 50 bytes are read, so a
    // read never crosses files.
    const auto part = static_cast<std::size_t>(offset / blob.part_size);
    if (part >= blob.parts.size()) return 0;
    if (part != open_part) {
      file = std::ifstream(blob.parts[part], std::ios::binary);
      open_part = part;
    }
    const std::uint64_t within = offset % blob.part_size;
    const std::uint64_t n = std::min<std::uint64_t>({wanted, buffer.size(), blob.part_size - within});
    file.seekg(static_cast<std::streamoff>(within));
    file.read(buffer.data(), static_cast<std::streamsize>(n));
    // A short read counts as failure and ends the answer. The flags are cleared because the stream
    // stays open for this part.
    if (!file || file.gcount() != static_cast<std::streamsize>(n)) {
      file.clear();
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
};

// A run of decimal digits (saturating at the largest value: no blob is
// that long), or nothing when `text` is empty or holds anything else.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // The bound is tested before multiplying, so the sum cannot wrap. A saturated v stays
    // saturated, while the loop goes on so that a later non-digit still refuses the text.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_bytes_unit(std::string_view unit) {
  constexpr std::string_view kBytes = "bytes";
  return unit.size() == kBytes.size() && std::equal(unit.begin(), unit.end(), kBytes.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// One range-spec of the set: false when it is not one ("first-[last]" with
// last >= first, or "-suffix"); otherwise `hit` holds its satisfiable part
// within `size`, or nothing.
bool read_spec(std::string_view spec, std::uint64_t size, std::optional<RangeChoice>& hit) {
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  hit.reset();
  // With size 200, "-500" gives first 0 and length 200; "-0" is well formed but leaves `hit`
  // empty.
  if (a.empty()) {
    const auto suffix = digits(b);
    if (!suffix) return false;
    // The last bytes; an empty blob has none to send however many are asked.
    if (*suffix > 0 && size > 0) hit = RangeChoice{RangeChoice::Kind::Part, size - std::min(*suffix, size), 0};
    if (hit) hit->length = size - hit->first;
    return true;
  }
  const auto first = digits(a);
  if (!first) return false;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!b.empty()) {
    const auto l = digits(b);
    if (!l || *l < *first) return false;
    last = *l;
  }
  // With size 1000, "900-2000" gives min(2000, 999) - 900 + 1 = 100 bytes. For an empty blob no
  // first is below size, so size - 1 is not reached.
  if (*first < size) hit = RangeChoice{RangeChoice::Kind::Part, *first, std::min(last, size - 1) - *first + 1};
  return true;
}

}  // namespace

RangeChoice choose_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  const std::size_t eq = header.find('=');
  if (header.empty() || eq == std::string_view::npos || !is_bytes_unit(header.substr(0, eq))) return {};
  std::string_view set = header.substr(eq + 1);
  std::size_t specs = 0;
  std::size_t satisfiable = 0;
  RangeChoice chosen;
  while (true) {
    const std::size_t comma = set.find(',');
    const std::string_view spec = trim(set.substr(0, comma));
    // Empty list elements are allowed and count for nothing.
    if (!spec.empty()) {
      std::optional<RangeChoice> hit;
      // One malformed spec drops the whole header, even after a satisfiable one.
      if (!read_spec(spec, size, hit)) return {};
      ++specs;
      if (hit) {
        ++satisfiable;
        chosen = *hit;
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (specs == 0) return {};
  if (satisfiable == 0) return RangeChoice{RangeChoice::Kind::Unsatisfiable, 0, 0};
  // Several ranges would need a multipart answer: the whole blob instead.
  if (satisfiable > 1) return {};
  // Exactly one spec was satisfiable: "0-9,5000-" with size 1000 gives the first ten bytes.
  return chosen;
}

std::string content_range(const RangeChoice& r, std::uint64_t size) {
  if (r.kind != RangeChoice::Kind::Part) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" + std::to_string(size);
}

std::expected<std::filesystem::path, int> write_new_file(const std::filesystem::path& dir, std::string_view prefix,
                                                         std::string_view bytes) {
  const std::filesystem::path p = dir / (std::string(prefix) + hex(random_bytes(16)));
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  int err = 0;
  // A partial write advances `done` and the rest is tried again; EINTR leaves err at 0 and so
  // repeats the call. A write of nothing becomes EIO, so the loop cannot spin.
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      err = errno;
    } else if (n == 0) {
      err = EIO;
    }
  }
  // Closing can report a late write error, but the first error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    return std::unexpected(err);
  }
  return p;
}

int store_failure_status(int err) { return err == ENOSPC || err == EDQUOT ? 507 : 500; }

void stream_blob(BlobStream blob, httplib::Response& res) {
  // With length 0 the limit would be 0 too, and the provider would report failure on its first
  // call.
  if (blob.length == 0) {
    res.set_content(std::string(), "application/octet-stream");
    return;
  }
  auto reader = std::make_shared<Reader>();
  // Both values are taken before the blob is moved into the reader.
  const std::uint64_t length = blob.length;
  const std::uint64_t start = blob.offset;
  // The full length is still announced below, so a truncated answer of 1001 bytes breaks off after
  // 500.
  reader->limit = blob.truncate ? length / 2 : length;
  reader->blob = std::move(blob);
  res.set_content_provider(
      static_cast<std::size_t>(length), "application/octet-stream",
      [reader, start](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        if (reader->sent >= reader->limit) return false;  // the fault: the answer ends here
        const std::uint64_t wanted = std::min<std::uint64_t>(want, reader->limit - reader->sent);
        const std::size_t n = reader->read_at(start + offset, wanted);
        if (n == 0) return false;
        reader->sent += n;
        return sink.write(reader->buffer.data(), n);
      });
}

}  // namespace ovra_account_server
