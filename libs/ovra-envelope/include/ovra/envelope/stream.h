// The byte streams at every envelope boundary: ByteSource (reads that may be
// short), ByteSink (write-all and flush), CountingWriter (a sink that counts
// what passes through it), and the in-memory and discarding forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ovra/crypto/secret.h"
#include "ovra/envelope/error.h"

namespace ovra_envelope {

using IoResult = std::expected<void, IoError>;
using ReadResult = std::expected<std::size_t, IoError>;

// A source of bytes. read() fills part of `buf` and returns how many bytes it
// delivered: at least one while input remains, 0 only at the end of input
// (or for an empty buffer), or an IoError. The envelope calls treat every
// error as final and never retry.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual ReadResult read(std::span<std::uint8_t> buf) = 0;
};

// A destination of bytes. write_all() takes every byte or fails; flush()
// pushes buffered bytes on. abort() is how an envelope call that fails tells
// the sink that what it received is not a complete result: an opening that
// fails calls it (and never flush()), so a consumer on the far side of a
// pipe sees a failure rather than a clean end of input. It is a signal, not
// a write; the default ignores it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual IoResult write_all(std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual IoResult flush() = 0;
  virtual void abort(const EnvelopeError& why) noexcept { (void)why; }
};

// Wraps a borrowed sink and counts the bytes written through it since it was
// made. Every envelope writer writes through one.
class CountingWriter final : public ByteSink {
 public:
  explicit CountingWriter(ByteSink& sink) noexcept : sink_(sink) {}
  [[nodiscard]] IoResult write_all(std::span<const std::uint8_t> data) override;
  [[nodiscard]] IoResult flush() override { return sink_.flush(); }
  void abort(const EnvelopeError& why) noexcept override { sink_.abort(why); }

  std::uint64_t count() const noexcept { return count_; }
  ByteSink& sink() noexcept { return sink_; }

 private:
  ByteSink& sink_;
  std::uint64_t count_ = 0;
};

// A byte string in memory (borrowed). Never fails.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> data) noexcept : data_(data) {}
  [[nodiscard]] ReadResult read(std::span<std::uint8_t> buf) override;
  std::size_t position() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// A growing byte string. Never fails.
class VectorSink final : public ByteSink {
 public:
  VectorSink() = default;
  explicit VectorSink(std::size_t reserve) { out_.reserve(reserve); }
  [[nodiscard]] IoResult write_all(std::span<const std::uint8_t> data) override;
  [[nodiscard]] IoResult flush() override { return {}; }

  const std::vector<std::uint8_t>& bytes() const noexcept { return out_; }
  std::vector<std::uint8_t> take() noexcept { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// A growing secret byte string, wiped whenever it reallocates and when it is
// released. Never fails.
class SecretSink final : public ByteSink {
 public:
  SecretSink() = default;
  explicit SecretSink(std::size_t reserve) { out_.reserve(reserve); }
  [[nodiscard]] IoResult write_all(std::span<const std::uint8_t> data) override;
  [[nodiscard]] IoResult flush() override { return {}; }

  const ovra_crypto::SecretBytes& bytes() const noexcept { return out_; }
  ovra_crypto::SecretBytes take() noexcept { return std::move(out_); }

 private:
  ovra_crypto::SecretBytes out_;
};

// Discards everything; serves to check an envelope without keeping its
// plaintext. Remembers whether it was flushed or aborted.
class DiscardSink final : public ByteSink {
 public:
  [[nodiscard]] IoResult write_all(std::span<const std::uint8_t> data) override {
    written_ += data.size();
    return {};
  }
  [[nodiscard]] IoResult flush() override {
    flushed_ = true;
    return {};
  }
  void abort(const EnvelopeError&) noexcept override { aborted_ = true; }

  std::uint64_t written() const noexcept { return written_; }
  bool flushed() const noexcept { return flushed_; }
  bool aborted() const noexcept { return aborted_; }

 private:
  std::uint64_t written_ = 0;
  bool flushed_ = false;
  bool aborted_ = false;
};

}  // namespace ovra_envelope
