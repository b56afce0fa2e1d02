/*
 * Builds the errors that refuse a parsed value, and the phrases used in them. Each factory
 * combines a kind, a message and a byte offset, and leaves line and column alone. locate later
 * derives those two from the offset and the text, and from then on to_string shows the position.
 */
#include "ovra/json/error.h"

#include <string>

#include "ovra/json/value.h"

namespace ovra_json {

std::string Error::to_string() const {
  // locate counts lines from 1, so 0 means that no position was worked out.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error Error::missing_field(std::string_view key, const Value& at) {
  // An absent field has no offset of its own, so that of the enclosing value is used. For a parsed
  // object this is its closing brace, as the parser sets it on close.
  return {Kind::MissingField, "missing field `" + std::string(key) + "`", at.offset()};
}

Error Error::duplicate_field(std::string_view key, std::size_t at) {
  return {Kind::DuplicateField, "duplicate field `" + std::string(key) + "`", at};
}

Error Error::unknown_variant(std::string_view read, std::span<const std::string_view> accepted,
                             const Value& at) {
  return {Kind::UnknownVariant,
          "unknown variant `" + std::string(read) + "`, expected " + one_of(accepted), at.offset()};
}

Error Error::invalid_length(std::size_t found, std::string_view expected, const Value& at) {
  return {Kind::InvalidLength, "invalid length " + std::to_string(found) + ", expected " + std::string(expected),
          at.offset()};
}

Error Error::invalid_type(const Value& read, std::string_view expected) {
  return {Kind::InvalidType, "invalid type: " + describe(read) + ", expected " + std::string(expected),
          read.offset()};
}

Error Error::invalid_value(std::string_view description, std::string_view expected,
                           const Value& at) {
  return {Kind::InvalidValue, "invalid value: " + std::string(description) + ", expected " + std::string(expected),
          at.offset()};
}

Error Error::trailing_elements(std::size_t found, std::string_view expected, const Value& at) {
  // The number is the whole count, not the excess: 3 elements for 2 fields reads "3 elements".
  return {Kind::TrailingCharacters,
          "trailing characters: " + std::to_string(found) + " elements, expected " +
              std::string(expected),
          at.offset()};
}

Error Error::expected_value(const Value& at) { return {Kind::Syntax, "expected value", at.offset()}; }

namespace {
std::string quoted(std::string_view w) { return "`" + std::string(w) + "`"; }
}  // namespace

// Three words a, b and c give "one of `a`, `b`, `c`"; two are joined by "or" without that prefix.
std::string one_of(std::span<const std::string_view> words) {
  switch (words.size()) {
    case 0: return "there are no variants";
    case 1: return quoted(words[0]);
    case 2: return quoted(words[0]) + " or " + quoted(words[1]);
    default: break;
  }
  std::string s = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) s += ", ";
    s += quoted(words[i]);
  }
  return s;
}

namespace {
// Long number texts are cut so that an error message stays short.
std::string shorten(std::string_view text) {
  constexpr std::size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  // A text of 41 characters keeps its first 40 and gains the dots.
  return std::string(text.substr(0, kMax)) + "...";
}
}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Integer: return "integer `" + std::to_string(v.integer()) + "`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_integer()) + "`";
    case Value::Kind::Float: return "floating point `" + shorten(v.float_text()) + "`";
    // Only the kind is named, so the string's contents stay out of the message.
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace ovra_json
