/*
 * Encodes values as a big-endian byte string and reads them back with each length checked. Writer
 * calls append to one growing buffer and return the writer, so they chain. Reader calls move a
 * single position through the input and must be made in the order the fields were written, as no
 * field carries a type tag. After the last field the caller runs finish(), which turns leftover
 * bytes into an error.
 */
#include "ovra/crypto/canon.h"

#include <limits>

namespace ovra_crypto {
namespace {

// Emits the most significant byte first: for the 16-bit value 0x0102 the shift is 8, then 0,
// giving 01 02.
template <class T>
void put_be(std::vector<std::uint8_t>& out, T v) {
  for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift));
  }
}

std::uint64_t get_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

}  // namespace

Writer& Writer::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}
Writer& Writer::u16(std::uint16_t v) {
  put_be(out_, v);
  return *this;
}
Writer& Writer::u32(std::uint32_t v) {
  put_be(out_, v);
  return *this;
}
Writer& Writer::u64(std::uint64_t v) {
  put_be(out_, v);
  return *this;
}
Writer& Writer::i64(std::int64_t v) {
  // The cast keeps the two's complement bits, so -1 is written as eight FF bytes and Reader::i64
  // casts them back to -1.
  put_be(out_, static_cast<std::uint64_t>(v));
  return *this;
}
Writer& Writer::str(std::string_view s) {
  put_be(out_, static_cast<std::uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}
Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  put_be(out_, static_cast<std::uint32_t>(b.size()));
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}
// No length is written, so the reader has to know the size and ask for it with take().
Writer& Writer::fixed(std::span<const std::uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

Result<std::span<const std::uint8_t>> Reader::fixed_width(std::size_t w) noexcept {
  // Tested by subtraction first, because pos_ + w could wrap and then pass the comparison below.
  if (pos_ > kSizeMax - w) return std::unexpected(CryptoError::malformed(reason::kLengthOverflow));
  if (pos_ + w > data_.size()) return std::unexpected(CryptoError::malformed(reason::kTruncated));
  auto v = data_.subspan(pos_, w);
  pos_ += w;
  return v;
}

template <class T>
Result<T> Reader::be() noexcept {
  auto b = fixed_width(sizeof(T));
  if (!b) return std::unexpected(b.error());
  return static_cast<T>(get_be(*b));
}

Result<std::uint8_t> Reader::u8() noexcept { return be<std::uint8_t>(); }
Result<std::uint16_t> Reader::u16() noexcept { return be<std::uint16_t>(); }
Result<std::uint32_t> Reader::u32() noexcept { return be<std::uint32_t>(); }
Result<std::uint64_t> Reader::u64() noexcept { return be<std::uint64_t>(); }
Result<std::int64_t> Reader::i64() noexcept { return be<std::int64_t>(); }
Result<std::span<const std::uint8_t>> Reader::take(std::size_t n) noexcept { return fixed_width(n); }

Result<std::span<const std::uint8_t>> Reader::bytes() noexcept {
  auto count = u32();
  if (!count) return std::unexpected(count.error());
  const std::size_t len = *count;
  // A failure from here on leaves pos_ past the four length bytes, so the same field cannot be
  // retried.
  if (len > kMaxFieldBytes) return std::unexpected(CryptoError::malformed(reason::kFieldTooLarge));
  if (pos_ > kSizeMax - len) return std::unexpected(CryptoError::malformed(reason::kLengthOverflow));
  if (pos_ + len > data_.size()) return std::unexpected(CryptoError::malformed(reason::kTruncated));
  auto v = data_.subspan(pos_, len);
  pos_ += len;
  return v;
}

Result<std::string_view> Reader::str() noexcept {
  auto b = bytes();
  if (!b) return std::unexpected(b.error());
  if (!is_valid_utf8(*b)) return std::unexpected(CryptoError::malformed(reason::kInvalidUtf8));
  // The view points into the reader's input and must not outlive it.
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

Result<void> Reader::finish() const noexcept {
  if (pos_ != data_.size()) return std::unexpected(CryptoError::malformed(reason::kTrailingBytes));
  return {};
}

}  // namespace ovra_crypto
