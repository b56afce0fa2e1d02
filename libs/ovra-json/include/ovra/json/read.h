// Strict record reading over the value tree.
//
// How a record is read. A record type T is readable when its members are
// described once (members.h), which read_record reads and write_record
// writes: every stored, peer and wire record is. A record with a rule no
// description covers (a keyless pair, a lenient reader) instead has
//   static ovra_json::Result<T> T::deserialize(const ovra_json::Value&);
// (never both: a described record with a deserialize() of its own does not
// compile) which follows the same rules, through an ObjectReader where it reads
// members by key:
//
//   Result<Pair> Pair::deserialize(const Value& v) {
//     Pair p;
//     ObjectReader r("Pair");
//     r.required("id", p.id).optional("note", p.note).defaulted("suite", p.suite);
//     return read_result(r.read(v), std::move(p));
//   }
//
// The rules every record follows:
// - The value is an object read by key, or an array read by position (the
//   values in declaration order; no writer produces it). Anything else fails
//   with "invalid type: {}, expected struct Name".
// - Object form: members are taken in input order. A key no field knows is
//   skipped with its value, however often it repeats. A known key met a
//   second time fails at once with "duplicate field `key`", even with the same
//   value. Each value is converted when its member is met, so the first bad
//   member decides the error. After the last member, the first required
//   field not seen, in declaration order, fails with "missing field `key`".
// - Array form: every field up to the last one that is not `defaulted` must
//   be present, else "invalid length N, expected struct Name with K
//   elements"; trailing `defaulted` fields may be left off; more than K
//   elements fail with a trailing-characters error. K counts the fields
//   that have a place in this form: all but those read by key only
//   (`defaulted_by_key`).
// - `required`: the key must be there. `optional` (a std::optional field):
//   null or an absent key give nothing; in the array form the element must
//   still be there. `defaulted`: an absent key (or a left-off trailing array
//   element) keeps the value the field already holds, which the caller set
//   to the default; null is accepted only when the field's type is a
//   std::optional.
//
// - The whole text is parsed before any record is read, so a fault of the
//   JSON text itself (bad syntax, trailing characters, too deep nesting)
//   is reported before any record fault, wherever it stands.
//
// Value forms (read_value): bool takes true/false; integer types take JSON
// integers written without fraction or exponent within their range;
// std::string takes a string; ovra_crypto::SecretBytes takes a string whose
// bytes go straight into the wiping buffer; std::optional<T> takes null or
// a T; std::vector<T> takes an array of T; std::map<std::string, T> takes an
// object of T (a repeated key replaces the earlier entry); records take their
// own form. Null is refused everywhere but in a std::optional.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ovra/crypto/secret.h"
#include "ovra/json/error.h"
#include "ovra/json/members.h"
#include "ovra/json/value.h"

namespace ovra_json {

template <class T>
concept Deserializable = requires(const Value& v) {
  { T::deserialize(v) } -> std::same_as<Result<T>>;
};

template <class T>
concept Readable = Deserializable<T> || Described<T>;

// A described record from its description (defined below ObjectReader).
template <Described T>
[[nodiscard]] Result<T> read_record(const Value& v);

// A readable record, whichever way it is read.
template <Readable T>
[[nodiscard]] Result<T> read_as(const Value& v) {
  if constexpr (Described<T>) {
    return read_record<T>(v);
  } else {
    return T::deserialize(v);
  }
}

// ----- value forms ---------------------------------------------------------

[[nodiscard]] Result<void> read_value(const Value& v, bool& out);
[[nodiscard]] Result<void> read_value(const Value& v, std::string& out);
[[nodiscard]] Result<void> read_value(const Value& v, ovra_crypto::SecretBytes& out);

namespace detail {
// Checks an integer against [min, max]; `name` is "u8", "i64", ...
[[nodiscard]] Result<void> read_integer(const Value& v, std::int64_t min, std::uint64_t max,
                                        std::string_view name, bool& negative, std::uint64_t& magnitude);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

[[nodiscard]] Result<void> expect_array(const Value& v);
[[nodiscard]] Result<void> expect_object(const Value& v);
}  // namespace detail

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && sizeof(T) <= 8)
[[nodiscard]] Result<void> read_value(const Value& v, T& out) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  auto ok = detail::read_integer(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                 static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                                 detail::integer_name<T>(), negative, magnitude);
  if (!ok) return ok;
  // In range, so the conversion is exact; a negative value is built from its
  // magnitude without overflowing.
  out = negative ? static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1)
                 : static_cast<T>(magnitude);
  return {};
}

template <Readable T>
[[nodiscard]] Result<void> read_value(const Value& v, T& out) {
  auto r = read_as<T>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

template <class T>
[[nodiscard]] Result<void> read_value(const Value& v, std::optional<T>& out);
template <class T>
[[nodiscard]] Result<void> read_value(const Value& v, std::vector<T>& out);
template <class T>
[[nodiscard]] Result<void> read_value(const Value& v, std::map<std::string, T>& out);

template <class T>
[[nodiscard]] Result<void> read_value(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  auto ok = read_value(v, inner);
  if (!ok) return ok;
  out = std::move(inner);
  return {};
}

template <class T>
[[nodiscard]] Result<void> read_value(const Value& v, std::vector<T>& out) {
  if (auto ok = detail::expect_array(v); !ok) return ok;
  std::vector<T> items;
  items.reserve(v.array().size());
  for (const Value& item : v.array()) {
    T t{};
    if (auto ok = read_value(item, t); !ok) return ok;
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return {};
}

template <class T>
[[nodiscard]] Result<void> read_value(const Value& v, std::map<std::string, T>& out) {
  if (auto ok = detail::expect_object(v); !ok) return ok;
  std::map<std::string, T> entries;
  for (const Value::Member& m : v.object()) {
    T t{};
    if (auto ok = read_value(m.value, t); !ok) return ok;
    entries.insert_or_assign(std::string(m.key), std::move(t));  // a later key replaces
  }
  out = std::move(entries);
  return {};
}

// ----- records ---------------------------------------------------------------

class ObjectReader {
 public:
  // Reads a record named `name` ("MessageBody"): errors expect
  // "struct MessageBody" and "struct MessageBody with 11 elements".
  explicit ObjectReader(std::string_view name);
  // Reads the fields of one variant of a tagged union ("Control::CallEnd"),
  // see read_variant.
  static ObjectReader variant(std::string_view qualified_name);

  template <class T>
  ObjectReader& required(std::string_view key, T& out) {
    return add(key, Presence::Required, out);
  }
  template <class T>
  ObjectReader& optional(std::string_view key, std::optional<T>& out) {
    return add(key, Presence::Optional, out);
  }
  template <class T>
  ObjectReader& defaulted(std::string_view key, T& out) {
    return add(key, Presence::Defaulted, out);
  }
  // As `defaulted`, read from the object form only: in the array form the
  // field takes no place, so adding one leaves that form as it was.
  template <class T>
  ObjectReader& defaulted_by_key(std::string_view key, T& out) {
    return add(key, Presence::DefaultedByKey, out);
  }
  // The same, with a reader of the caller's for a type read_value does not
  // know (an enumeration written as a word, say).
  using CustomRead = std::function<Result<void>(const Value&)>;
  ObjectReader& required_with(std::string_view key, CustomRead read) {
    return add_field(key, Presence::Required, std::move(read));
  }

  // Reads a record from an object or an array.
  [[nodiscard]] Result<void> read(const Value& v) const;
  // Reads a record from an object only: an array is refused as any other
  // kind is, for records no writer ever puts in the array form.
  [[nodiscard]] Result<void> read_object(const Value& v) const;
  // Reads a variant's fields from a tagged union already identified by
  // read_tag: an object's members other than the tag key, or the array's
  // elements after the tag. A short array fails with "invalid length N,
  // expected struct variant Name with K elements", a long one with
  // "invalid length N, expected K elements in sequence" (N counts the
  // elements after the tag).
  [[nodiscard]] Result<void> read_variant(const Value& v) const;

 private:
  enum class Presence : std::uint8_t { Required, Optional, Defaulted, DefaultedByKey };
  struct Field {
    std::string_view key;
    Presence presence;
    CustomRead read;
  };

  template <class T>
  ObjectReader& add(std::string_view key, Presence p, T& out) {
    return add_field(key, p, [&out](const Value& v) { return read_value(v, out); });
  }
  ObjectReader& add_field(std::string_view key, Presence p, CustomRead read);

  [[nodiscard]] Result<void> read_members(const Value& v) const;
  [[nodiscard]] Result<void> read_elements(const Value& v, std::size_t first, bool variant) const;
  std::string struct_text() const;
  std::string with_elements_text(std::size_t placed) const;

  std::string name_;
  bool variant_ = false;
  std::vector<Field> fields_;
};

// The tag of an internally tagged union whose tag key is "type" (`union_name`
// "Control": non-object, non-array values fail expecting "internally tagged
// enum Control"). Object: the "type" member, wherever it stands, must be a
// string equal to one of `tags` (else "invalid type: {}, expected variant
// identifier" or "unknown variant `{}`, expected ..."); a second "type"
// fails with "duplicate field `type`"; no "type" with "missing field
// `type`". Array: the first element is the tag; an empty array misses
// "type". Returns the index of the tag in `tags`.
[[nodiscard]] Result<std::size_t> read_tag(const Value& v, std::string_view union_name,
                                           std::span<const std::string_view> tags);

// A unit enumeration written as one of `words`: the string itself, or an
// object whose only key is the word and whose value is null (never written).
// An unknown string fails with "unknown variant `{}`, expected ..."; any
// other value with "expected value". Returns the index in `words`.
[[nodiscard]] Result<std::size_t> read_word(const Value& v, std::span<const std::string_view> words);

// The end of a record reader: the record when `read` succeeded, else its
// error. `return read_result(r.read(v), std::move(record));`
template <class T>
[[nodiscard]] Result<T> read_result(const Result<void>& read, T&& record) {
  if (!read) return std::unexpected(read.error());
  return std::forward<T>(record);
}

// ----- described records -----------------------------------------------------

namespace detail {
template <class R, class M, Presence P, WhenEmpty E>
void add_member(ObjectReader& r, const Member<R, M, P, E>& m, R& out) {
  if constexpr (P == Presence::Required) {
    r.required(m.key, out.*m.field);
  } else if constexpr (P == Presence::Optional) {
    r.optional(m.key, out.*m.field);
  } else if constexpr (P == Presence::Unread) {
    (void)r, (void)m, (void)out;  // skipped as an unknown key is
  } else if constexpr (E == WhenEmpty::LeftOut) {
    r.defaulted_by_key(m.key, out.*m.field);
  } else {
    r.defaulted(m.key, out.*m.field);
  }
}
}  // namespace detail

namespace detail {
// The reader of a described record's members, filling `out`.
template <Described T>
ObjectReader described_reader(T& out) {
  constexpr auto d = description<T>();
  ObjectReader r = d.forms == Forms::Variant ? ObjectReader::variant(d.name) : ObjectReader(d.name);
  std::apply([&](const auto&... m) { (detail::add_member(r, m, out), ...); }, d.members);
  return r;
}
}  // namespace detail

// Reads a described record under the rules above: defaulted members start
// from the record's own initial values. (An alternative of a tagged union is
// read through read_tagged.)
template <Described T>
  requires(description<T>().forms != Forms::Variant)
[[nodiscard]] Result<T> read_record(const Value& v) {
  T out{};
  const ObjectReader r = detail::described_reader(out);
  return read_result(description<T>().forms == Forms::ObjectOnly ? r.read_object(v) : r.read(v), std::move(out));
}

namespace detail {
template <std::size_t I, class... Alts>
[[nodiscard]] Result<void> read_alternative(const Value& v, std::size_t index, std::variant<Alts...>& out) {
  if constexpr (I < sizeof...(Alts)) {
    if (index != I) return read_alternative<I + 1>(v, index, out);
    std::variant_alternative_t<I, std::variant<Alts...>> alt{};
    if (auto ok = described_reader(alt).read_variant(v); !ok) return ok;
    out.template emplace<I>(std::move(alt));
  }
  return {};
}
}  // namespace detail

// Reads a tagged union whose alternatives are each described by a
// variant_record: the "type" member picks the alternative (read_tag's rules;
// `union_name` ("Control") names the union in errors), whose members are then
// read beside the tag (ObjectReader::read_variant's rules). On failure `out`
// is left as it was.
template <Described... Alts>
[[nodiscard]] Result<void> read_tagged(const Value& v, std::string_view union_name, std::variant<Alts...>& out) {
  static constexpr std::array<std::string_view, sizeof...(Alts)> kTags = {description<Alts>().tag...};
  auto index = read_tag(v, union_name, kTags);
  if (!index) return std::unexpected(std::move(index.error()));
  return detail::read_alternative<0>(v, *index, out);
}

// A member read leniently: any value the strict reader of T refuses (another
// type, out of range, null) reads as absent, as an absent key does. Reading
// it never fails.
template <class T>
struct Lenient {
  std::optional<T> value;
};

template <class T>
[[nodiscard]] Result<void> read_value(const Value& v, Lenient<T>& out) {
  T t{};
  if (read_value(v, t)) {
    out.value = std::move(t);
  } else {
    out.value.reset();
  }
  return {};
}

// ----- whole texts -----------------------------------------------------------

// Reads one T from a whole text (one value and only white space after it).
// Errors carry line and column. Never throws.
template <Readable T>
[[nodiscard]] Result<T> from_bytes(std::span<const std::uint8_t> text, ParseOptions options = {}) {
  try {
    auto tree = parse(text, options);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto r = read_as<T>(*tree);
    if (!r) return std::unexpected(locate(std::move(r.error()), text));
    return r;
  } catch (...) {  // memory exhaustion is the only thing that can throw here
    return std::unexpected(Error{Error::Kind::OutOfMemory, "out of memory", Error::kNoOffset});
  }
}

template <Readable T>
[[nodiscard]] Result<T> from_bytes(std::string_view text, ParseOptions options = {}) {
  return from_bytes<T>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      options);
}

}  // namespace ovra_json
