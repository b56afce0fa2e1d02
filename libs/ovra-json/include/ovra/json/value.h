// The value tree that every record reader walks, and the strict parser that
// builds it.
//
// The tree keeps what the text says and nothing more: object members stay in
// input order with repeated keys kept, numbers keep their form (an integer is
// an integer, 1.0 and 1e3 are floating point and keep their text), and every
// node remembers where it ended in the text so that errors can name a
// position. Every allocation of the tree is wiped when released, because any
// string in it may be a secret (a seed, a call secret, an attachment key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovra/crypto/secret.h"
#include "ovra/json/error.h"

namespace ovra_json {

template <class T>
using Wiping = ovra_crypto::WipingAllocator<T>;

// A string whose buffer is wiped when released or reallocated.
using WipedString = std::basic_string<char, std::char_traits<char>, Wiping<char>>;

class Value {
 public:
  struct Member;
  using Array = std::vector<Value, Wiping<Value>>;
  using Object = std::vector<Member, Wiping<Member>>;
  // A number written with a fraction or an exponent, or an integer beyond the
  // 64-bit ranges: kept as written.
  struct Float {
    WipedString text;
  };

  enum class Kind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

  Value() = default;
  explicit Value(bool b) : data_(b) {}
  explicit Value(std::int64_t i) : data_(i) {}
  explicit Value(std::uint64_t u) : data_(u) {}
  explicit Value(Float f) : data_(std::move(f)) {}
  explicit Value(WipedString s) : data_(std::move(s)) {}
  explicit Value(Array a) : data_(std::move(a)) {}
  explicit Value(Object o) : data_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // Each accessor requires the matching kind.
  bool boolean() const { return std::get<bool>(data_); }
  std::int64_t integer() const { return std::get<std::int64_t>(data_); }    // negative
  std::uint64_t unsigned_integer() const { return std::get<std::uint64_t>(data_); }
  std::string_view float_text() const { return std::get<Float>(data_).text; }
  std::string_view string() const { return std::get<WipedString>(data_); }
  const Array& array() const { return std::get<Array>(data_); }
  const Object& object() const { return std::get<Object>(data_); }
  Array& array() { return std::get<Array>(data_); }
  Object& object() { return std::get<Object>(data_); }

  // Byte offset in the text just past this value (for an object or array,
  // just past its closing bracket).
  std::size_t offset() const noexcept { return offset_; }
  void set_offset(std::size_t o) noexcept { offset_ = o; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, Float, WipedString, Array, Object>
      data_;
  std::size_t offset_ = 0;
};

struct Value::Member {
  WipedString key;
  std::size_t key_offset = 0;  // byte offset just past the key
  Value value;
};

// Nesting the parser accepts at most, whatever ParseOptions ask for: a tree
// is released recursively, and a much deeper one could overflow the stack of
// the thread that releases it.
inline constexpr std::size_t kMaxDepthCeiling = 512;

struct ParseOptions {
  std::size_t max_depth = 128;  // objects and arrays nested deeper fail; at most kMaxDepthCeiling
  // Every value (scalar, array or object) and every member key counts one
  // element; a text with more fails as soon as the first one too many is
  // read, before the tree grows further. A tree node costs tens of bytes
  // where its text may take two, so a text from outside is read with a
  // bound that fits what it can hold.
  std::size_t max_elements = std::numeric_limits<std::size_t>::max();
};

// Parses a whole text: one JSON value, then only white space (space, tab,
// line feed, carriage return). A byte-order mark, anything after the value,
// invalid UTF-8, a lone surrogate escape, nesting beyond max_depth (or
// kMaxDepthCeiling) or more than max_elements elements ("too many elements")
// fail.
// Errors carry their line and column.
[[nodiscard]] Result<Value> parse(std::span<const std::uint8_t> text, ParseOptions options = {});
[[nodiscard]] Result<Value> parse(std::string_view text, ParseOptions options = {});

// Fills in line and column of an error from its offset in `text`.
Error locate(Error e, std::span<const std::uint8_t> text);

}  // namespace ovra_json
