/*
 * Reads parsed values into typed targets, returning the first error met. An ObjectReader holds a
 * list of fields, each with a key, a presence rule and a read callback, and matches them by key
 * against an object or by position against an array. For tagged unions read_tag must run first: it
 * picks the alternative, and read_variant then reads the same value, relying on the checks already
 * made. Targets filled before an error keep what was read into them.
 */
#include "ovra/json/read.h"

#include <string>

namespace ovra_json {

Result<void> read_value(const Value& v, bool& out) {
  if (v.kind() != Value::Kind::Bool) return std::unexpected(Error::invalid_type(v, "a boolean"));
  out = v.boolean();
  return {};
}

Result<void> read_value(const Value& v, std::string& out) {
  if (v.kind() != Value::Kind::String) return std::unexpected(Error::invalid_type(v, "a string"));
  out.assign(v.string());
  return {};
}

Result<void> read_value(const Value& v, ovra_crypto::SecretBytes& out) {
  if (v.kind() != Value::Kind::String) return std::unexpected(Error::invalid_type(v, "a string"));
  const std::string_view s = v.string();
  // The string's bytes are handed over as they stand, with no hex or base64 decoding.
  out = ovra_crypto::SecretBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return {};
}

namespace detail {

namespace {
// In a JSON number a fraction needs a point and an exponent needs an e, so "1e3" and "1.0" fail
// this test while a long run of digits passes.
bool integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}
}  // namespace

// Yields sign and magnitude separately so that one function can serve signed and unsigned targets
// of any width. The bounds come from the caller, and both outputs are written only on success.
Result<void> read_integer(const Value& v, std::int64_t min, std::uint64_t max,
                          std::string_view name, bool& negative, std::uint64_t& magnitude) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      if (v.unsigned_integer() > max) {
        return std::unexpected(Error::invalid_value(describe(v), name, v));
      }
      negative = false;
      magnitude = v.unsigned_integer();
      return {};
    case Value::Kind::Integer: {
      const std::int64_t i = v.integer();
      if (i >= 0) {  // "-0"
        negative = false;
        magnitude = static_cast<std::uint64_t>(i);
        return {};
      }
      // With a min of 0, as for an unsigned target, every negative number is refused here.
      if (i < min) return std::unexpected(Error::invalid_value(describe(v), name, v));
      negative = true;
      // Negating the lowest 64-bit value directly would overflow. Adding 1 first avoids that:
      // -9223372036854775808 becomes -9223372036854775807, is negated, and gets the 1 back in
      // unsigned arithmetic. Likewise -5 goes through -4 and 4 to 5.
      magnitude = static_cast<std::uint64_t>(-(i + 1)) + 1;
      return {};
    }
    case Value::Kind::Float:
      // An integer written without fraction or exponent that no 64-bit type
      // holds: out of range rather than of the wrong type.
      if (integer_text(v.float_text())) {
        std::string d = "integer `";
        d += v.float_text().size() <= 40 ? std::string(v.float_text())
                                         : std::string(v.float_text().substr(0, 40)) + "...";
        d += "`";
        return std::unexpected(Error::invalid_value(d, name, v));
      }
      // A number with a fraction or exponent is refused even when it is whole, such as 1.0.
      return std::unexpected(Error::invalid_type(v, name));
    default:
      return std::unexpected(Error::invalid_type(v, name));
  }
}

Result<void> expect_array(const Value& v) {
  if (v.kind() != Value::Kind::Array) return std::unexpected(Error::invalid_type(v, "a sequence"));
  return {};
}

Result<void> expect_object(const Value& v) {
  if (v.kind() != Value::Kind::Object) return std::unexpected(Error::invalid_type(v, "a map"));
  return {};
}

}  // namespace detail

ObjectReader::ObjectReader(std::string_view name) : name_(name) {}

ObjectReader ObjectReader::variant(std::string_view qualified_name) {
  ObjectReader r(qualified_name);
  // The flag changes only the wording of with_elements_text. Whether a leading tag is skipped
  // depends on calling read_variant.
  r.variant_ = true;
  return r;
}

// The order of the calls matters: it sets each field's position in the array form.
ObjectReader& ObjectReader::add_field(std::string_view key, Presence p, CustomRead read) {
  fields_.push_back(Field{key, p, std::move(read)});
  return *this;
}

std::string ObjectReader::struct_text() const { return "struct " + name_; }

std::string ObjectReader::with_elements_text(std::size_t placed) const {
  std::string s = variant_ ? "struct variant " : "struct ";
  s += name_;
  s += " with ";
  s += std::to_string(placed);
  s += placed == 1 ? " element" : " elements";
  return s;
}

Result<void> ObjectReader::read(const Value& v) const {
  switch (v.kind()) {
    case Value::Kind::Object: return read_members(v);
    case Value::Kind::Array: return read_elements(v, 0, false);
    default: return std::unexpected(Error::invalid_type(v, struct_text()));
  }
}

// Unlike read, this refuses the array form.
Result<void> ObjectReader::read_object(const Value& v) const {
  if (v.kind() != Value::Kind::Object) return std::unexpected(Error::invalid_type(v, struct_text()));
  return read_members(v);
}

Result<void> ObjectReader::read_variant(const Value& v) const {
  // read_tag has already refused every other kind.
  if (v.kind() == Value::Kind::Array) return read_elements(v, 1, true);
  return read_members(v);
}

Result<void> ObjectReader::read_members(const Value& v) const {
  std::vector<bool> seen(fields_.size(), false);
  for (const Value::Member& m : v.object()) {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].key != std::string_view(m.key)) ++i;
    if (i == fields_.size()) continue;  // unknown key: skipped
    // Checked before the callback runs, so a repeated key never overwrites the value read first.
    // Repeats of unknown keys pass, as they were skipped above.
    if (seen[i]) return std::unexpected(Error::duplicate_field(fields_[i].key, m.key_offset));
    seen[i] = true;
    if (auto ok = fields_[i].read(m.value); !ok) {
      Error e = std::move(ok.error());
      // A name set further in is kept, so with nested readers the error names the innermost field
      // whose callback failed.
      if (e.field.empty()) e.field = std::string(fields_[i].key);
      return std::unexpected(std::move(e));
    }
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // Other absent fields are not an error; their callbacks are not run and their targets stay
    // untouched.
    if (!seen[i] && fields_[i].presence == Presence::Required) {
      return std::unexpected(Error::missing_field(fields_[i].key, v));
    }
  }
  return {};
}

Result<void> ObjectReader::read_elements(const Value& v, std::size_t first, bool variant) const {
  const auto& items = v.array();
  // first is 1 when a tag leads the array. The subtraction needs at least that many items, which
  // read_tag ensures by refusing an empty array.
  const std::size_t count = items.size() - first;
  // The fields that have a place in this form; every one up to the last
  // that cannot be left off must be there.
  std::vector<const Field*> placed;
  std::size_t needed = 0;
  for (const Field& f : fields_) {
    if (f.presence == Presence::DefaultedByKey) continue;
    placed.push_back(&f);
    // Fields required, defaulted, required, defaulted give 4 places and a needed count of 3: the
    // second cannot be left off because the third follows it. Arrays of 3 or 4 elements are then
    // accepted.
    if (f.presence != Presence::Defaulted) needed = placed.size();
  }
  if (count < needed) return std::unexpected(Error::invalid_length(count, with_elements_text(placed.size()), v));
  if (count > placed.size()) {
    if (variant) {
      std::string expected = std::to_string(placed.size());
      expected += placed.size() == 1 ? " element in sequence" : " elements in sequence";
      return std::unexpected(Error::invalid_length(count, expected, v));
    }
    return std::unexpected(Error::trailing_elements(count, with_elements_text(placed.size()), v));
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Elements fill the fields from the front; places beyond count keep their targets as they
    // were. After a tag, field 0 reads items[1].
    if (auto ok = placed[i]->read(items[first + i]); !ok) return ok;
  }
  return {};
}

// Returns the index of the matching entry in tags. The tag is the "type" member of an object or
// the first element of an array.
Result<std::size_t> read_tag(const Value& v, std::string_view union_name,
                             std::span<const std::string_view> tags) {
  constexpr std::string_view kTagKey = "type";
  auto match = [&](const Value& tag) -> Result<std::size_t> {
    if (tag.kind() != Value::Kind::String) {
      return std::unexpected(Error::invalid_type(tag, "variant identifier"));
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == tag.string()) return i;
    }
    return std::unexpected(Error::unknown_variant(tag.string(), tags, tag));
  };
  switch (v.kind()) {
    case Value::Kind::Object: {
      std::optional<std::size_t> found;
      for (const Value::Member& m : v.object()) {
        if (std::string_view(m.key) != kTagKey) continue;
        // The scan goes on after a match to catch a second tag, which read_members would otherwise
        // skip as an unknown key.
        if (found) return std::unexpected(Error::duplicate_field(kTagKey, m.key_offset));
        auto t = match(m.value);
        if (!t) return t;
        found = *t;
      }
      if (!found) return std::unexpected(Error::missing_field(kTagKey, v));
      return *found;
    }
    case Value::Kind::Array:
      if (v.array().empty()) return std::unexpected(Error::missing_field(kTagKey, v));
      return match(v.array().front());
    default:
      return std::unexpected(
          Error::invalid_type(v, "internally tagged enum " + std::string(union_name)));
  }
}

// Accepts a word either as a plain string or as an object with that word as its only key and null
// as the value, and returns its index in words.
Result<std::size_t> read_word(const Value& v, std::span<const std::string_view> words) {
  auto match = [&](std::string_view word, const Value& at) -> Result<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    return std::unexpected(Error::unknown_variant(word, words, at));
  };
  if (v.kind() == Value::Kind::String) return match(v.string(), v);
  if (v.kind() == Value::Kind::Object && v.object().size() == 1) {
    const Value::Member& m = v.object().front();
    // The word is matched before the value is looked at, so an unknown word is reported first.
    auto i = match(m.key, v);
    if (!i) return i;
    if (!m.value.is_null()) return std::unexpected(Error::invalid_type(m.value, "unit variant"));
    return i;
  }
  return std::unexpected(Error::expected_value(v));
}

}  // namespace ovra_json
