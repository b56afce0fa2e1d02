// A bounded channel of byte chunks between two threads: the decryption of
// an envelope on a worker thread writes plaintext into it, and the
// encryption on the calling thread reads from it, so plaintext being
// re-encrypted never reaches the disk.
//
// The channel holds at most kChannelChunks chunks (not bytes). A write
// sends its whole buffer as one chunk, waiting while the channel is full;
// once the reading end is gone it fails with the i/o error "pipe closed".
// A read copies from the current chunk and returns 0 only when the writing
// end is gone and every chunk was read. Each chunk is overwritten with zeros
// when it has been read (and any left in the channel when either end goes),
// before its memory is released.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "ovra/envelope/stream.h"

namespace ovra_client {

inline constexpr std::size_t kChannelChunks = 8;

namespace detail {
struct Channel;
}

class ChanWriter final : public ovra_envelope::ByteSink {
 public:
  explicit ChanWriter(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
  ChanWriter(ChanWriter&&) noexcept = default;
  ChanWriter& operator=(ChanWriter&&) = delete;
  ChanWriter(const ChanWriter&) = delete;
  ChanWriter& operator=(const ChanWriter&) = delete;
  // Closing the writing end: the reader sees the end of input.
  ~ChanWriter() override;

  [[nodiscard]] ovra_envelope::IoResult write_all(std::span<const std::uint8_t> data) override;
  [[nodiscard]] ovra_envelope::IoResult flush() override { return {}; }

 private:
  std::shared_ptr<detail::Channel> ch_;
};

class ChanReader final : public ovra_envelope::ByteSource {
 public:
  explicit ChanReader(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
  ChanReader(ChanReader&&) noexcept = default;
  ChanReader& operator=(ChanReader&&) = delete;
  ChanReader(const ChanReader&) = delete;
  ChanReader& operator=(const ChanReader&) = delete;
  // Closing the reading end: a waiting or later write fails.
  ~ChanReader() override;

  [[nodiscard]] ovra_envelope::ReadResult read(std::span<std::uint8_t> buf) override;
  // Closes the reading end now (the destructor's work).
  void close() noexcept;

 private:
  std::shared_ptr<detail::Channel> ch_;
};

// The two ends of a new channel.
std::pair<ChanWriter, ChanReader> make_channel();

}  // namespace ovra_client
