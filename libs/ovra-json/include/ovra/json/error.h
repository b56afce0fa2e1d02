// The one error type of the JSON layer. A reading error carries the message
// of the failed check ("missing field `id`", "invalid length 6, expected
// struct MessageBody with 11 elements", ...) and, once the text it came from
// is known, the line and column of the fault. Writing never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace ovra_json {

class Value;

struct Error {
  enum class Kind : std::uint8_t {
    Syntax,              // not JSON, or a byte-order mark, or nothing at all
    Eof,                 // the text ends inside a value
    TrailingCharacters,  // more after the value, or too many array elements
    DepthLimit,          // nesting deeper than the reader allows
    InvalidType,         // "invalid type: {}, expected {}"
    InvalidValue,        // "invalid value: {}, expected {}"
    InvalidLength,       // "invalid length {}, expected {}"
    UnknownVariant,      // "unknown variant `{}`, expected {}"
    MissingField,        // "missing field `{}`"
    DuplicateField,      // "duplicate field `{}`"
    OutOfMemory,
    ElementLimit,        // more values and member keys than the reader allows
  };
  static constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

  Kind kind = Kind::Syntax;
  std::string message;             // without position
  std::size_t offset = kNoOffset;  // byte offset of the fault in the text
  std::size_t line = 0;            // 1-based; 0 while unknown
  std::size_t column = 0;          // 1-based byte column; 0 while unknown
  // The key of the innermost record member whose value failed to read
  // ("account_id" for a bad target inside "to"); empty when the fault lies
  // outside every member's value. Always a key the record declares.
  std::string field{};

  // The message followed by " at line L column C" when the position is known.
  std::string to_string() const;

  // The record readers' errors. `at` gives the position of the fault.
  static Error missing_field(std::string_view key, const Value& at);
  static Error duplicate_field(std::string_view key, std::size_t offset);
  static Error unknown_variant(std::string_view read, std::span<const std::string_view> accepted,
                               const Value& at);
  static Error invalid_length(std::size_t found, std::string_view expected, const Value& at);
  static Error invalid_type(const Value& read, std::string_view expected);
  static Error invalid_value(std::string_view description, std::string_view expected,
                             const Value& at);
  static Error trailing_elements(std::size_t found, std::string_view expected, const Value& at);
  static Error expected_value(const Value& at);
};

template <class T>
using Result = std::expected<T, Error>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the accepted words of an
// unknown-variant error.
std::string one_of(std::span<const std::string_view> words);

// "string", "integer `5`", "floating point `1.5`", "null", ...: a value read,
// as an invalid-type error names it. String contents are never shown, since
// a string may be a secret.
std::string describe(const Value& v);

}  // namespace ovra_json
