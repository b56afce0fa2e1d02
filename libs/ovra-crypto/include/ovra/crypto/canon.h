// Canonical binary encoding of everything that is hashed, signed or
// exchanged in binary: fields concatenated in record order, integers
// big-endian, texts and byte strings as a 32-bit count followed by the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ovra/crypto/error.h"
#include "ovra/text/utf8.h"

namespace ovra_crypto {

// Largest text or byte string a Reader accepts (64 MiB, inclusive).
inline constexpr std::size_t kMaxFieldBytes = 67'108'864;

// Appends fields to one growing byte string. Writing cannot fail.
class Writer {
 public:
  Writer() = default;
  Writer& u8(std::uint8_t v);
  Writer& u16(std::uint16_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  // 32-bit UTF-8 byte count, then the bytes. The caller keeps fields below
  // 4 GiB (and below 64 MiB to be readable again).
  Writer& str(std::string_view s);
  Writer& bytes(std::span<const std::uint8_t> b);
  // The bytes alone, no count.
  Writer& fixed(std::span<const std::uint8_t> b);
  void reserve(std::size_t n) { out_.reserve(n); }
  std::size_t size() const noexcept { return out_.size(); }
  // Takes the bytes out; the writer is left empty.
  std::vector<std::uint8_t> into_bytes() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Reads fields from a borrowed byte string. Each read advances `pos` on
// success; a failure is CryptoError::Malformed with one of "truncated input",
// "length overflow", "field too large" or "invalid utf-8". A Reader does not
// refuse unread input: record decoders call finish() ("trailing bytes").
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

  [[nodiscard]] Result<std::uint8_t> u8() noexcept;
  [[nodiscard]] Result<std::uint16_t> u16() noexcept;
  [[nodiscard]] Result<std::uint32_t> u32() noexcept;
  [[nodiscard]] Result<std::uint64_t> u64() noexcept;
  [[nodiscard]] Result<std::int64_t> i64() noexcept;
  // The next n bytes as a view into the input.
  [[nodiscard]] Result<std::span<const std::uint8_t>> take(std::size_t n) noexcept;
  // A counted byte string / UTF-8 text, as views into the input.
  [[nodiscard]] Result<std::span<const std::uint8_t>> bytes() noexcept;
  [[nodiscard]] Result<std::string_view> str() noexcept;
  template <std::size_t N>
  [[nodiscard]] Result<std::array<std::uint8_t, N>> fixed() noexcept {
    auto v = take(N);
    if (!v) return std::unexpected(v.error());
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = (*v)[i];
    return out;
  }
  // Malformed("trailing bytes") unless every byte was consumed.
  [[nodiscard]] Result<void> finish() const noexcept;

  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  std::span<const std::uint8_t> data() const noexcept { return data_; }

 private:
  [[nodiscard]] Result<std::span<const std::uint8_t>> fixed_width(std::size_t w) noexcept;
  template <class T>
  [[nodiscard]] Result<T> be() noexcept;
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF): the text library's check, which Reader::str uses.
using ovra_text::is_valid_utf8;

}  // namespace ovra_crypto
