/*
 * Provides a byte-counting sink wrapper and in-memory ends for streaming. A read from memory
 * returns what is left, up to the buffer size, and zero once the data is used up.
 */
#include "ovra/envelope/stream.h"

#include <algorithm>
#include <cstring>

namespace ovra_envelope {

IoResult CountingWriter::write_all(std::span<const std::uint8_t> data) {
  if (auto r = sink_.write_all(data); !r) return r;
  // A failed write adds nothing to the count.
  count_ += data.size();
  return {};
}

ReadResult SpanSource::read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult VectorSink::write_all(std::span<const std::uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return {};
}

IoResult SecretSink::write_all(std::span<const std::uint8_t> data) {
  out_.append(data);
  return {};
}

}  // namespace ovra_envelope
