#include "blob_stream.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace ovra_account_server {

namespace {

constexpr std::size_t kReadBuffer = std::size_t{1} << 20;

struct Reader {
  BlobStream blob;
  std::ifstream file;
  std::size_t open_part = static_cast<std::size_t>(-1);
  std::vector<char> buffer = std::vector<char>(kReadBuffer);
  std::uint64_t sent = 0;
  std::uint64_t limit = 0;  // bytes sent before a truncating fault cuts the answer

  // Reads up to the buffer's size at `offset`; 0 on any failure.
  std::size_t read_at(std::uint64_t offset, std::uint64_t wanted) {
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
    if (!file || file.gcount() != static_cast<std::streamsize>(n)) {
      file.clear();
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
};

}  // namespace

void stream_blob(BlobStream blob, httplib::Response& res) {
  if (blob.size == 0) {
    res.set_content(std::string(), "application/octet-stream");
    return;
  }
  auto reader = std::make_shared<Reader>();
  const std::uint64_t size = blob.size;
  const std::uint64_t rest = size - std::min(blob.offset, size);
  reader->limit = blob.truncate ? rest / 2 : rest;
  reader->blob = std::move(blob);
  res.set_content_provider(
      static_cast<std::size_t>(size), "application/octet-stream",
      [reader](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (reader->sent >= reader->limit) return false;  // the fault: the answer ends here
        const std::uint64_t wanted = std::min<std::uint64_t>(length, reader->limit - reader->sent);
        const std::size_t n = reader->read_at(offset, wanted);
        if (n == 0) return false;
        reader->sent += n;
        return sink.write(reader->buffer.data(), n);
      });
}

}  // namespace ovra_account_server
