// Compact JSON writing into a wiping byte buffer.
//
// How a record is written. A record type T is writable when its members are
// described once (members.h): write_record writes them in declaration order,
// or in byte-wise key order, and the records, maps and lenient members it
// holds, at any depth, in the same order. A record with a rule no
// description covers (a keyless pair, a fixed layout) instead has
//   void T::serialize(ovra_json::Writer&) const;
// which writes its fields through the Writer, or an ObjectWriter for an
// object:
//
//   void Pair::serialize(Writer& w) const {
//     ObjectWriter o(w);
//     o.field("id", id).field("note", note).field("suite", suite);
//     o.finish();
//   }
//
// The output has no white space. Every key is written, an absent optional
// value as null; maps keyed by strings in byte-wise key order; integers in
// decimal. Strings are escaped minimally: '"' and '\' get a reverse solidus;
// U+0008, U+0009, U+000A, U+000C, U+000D are \b \t \n \f \r; every other
// character below U+0020 is \u00 and two lower-case hex digits; everything
// else, U+007F, '/' and all non-ASCII characters included, is copied as its
// UTF-8 bytes. A string that is not valid UTF-8 is written with each
// invalid byte sequence replaced by U+FFFD, so that the output is always
// text the reader accepts.
//
// The buffer is an ovra_crypto::SecretBytes: secret strings (held as
// SecretBytes in their records) go from record to output without passing
// through any buffer that is not wiped.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "ovra/crypto/secret.h"
#include "ovra/json/members.h"

namespace ovra_json {

class Writer {
 public:
  // The buffer starts with room for `capacity` bytes and grows.
  explicit Writer(std::size_t capacity = 128);

  void null();
  void boolean(bool b);
  void number(std::uint64_t u);
  void number(std::int64_t i);
  void string(std::string_view s);
  void string(std::span<const std::uint8_t> utf8);
  // Punctuation and other text that is already JSON.
  void raw(std::string_view s);

  std::span<const std::uint8_t> bytes() const noexcept { return out_.bytes(); }
  // Whether a string written so far was not UTF-8 and had a sequence
  // replaced, for writers whose reader would refuse such a text.
  bool replaced() const noexcept { return replaced_; }
  // Hands over the buffer; the writer is empty afterwards.
  ovra_crypto::SecretBytes take() noexcept;

 private:
  ovra_crypto::SecretBytes out_;
  bool replaced_ = false;
};

template <class T>
concept Writable = requires(const T& t, Writer& w) { t.serialize(w); };

void write_value(Writer& w, bool b);
void write_value(Writer& w, std::string_view s);
void write_value(Writer& w, const std::string& s);
void write_value(Writer& w, const char* s);  // keeps literals from turning into bool
void write_value(Writer& w, const ovra_crypto::SecretBytes& s);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void write_value(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.number(static_cast<std::int64_t>(v));
  } else {
    w.number(static_cast<std::uint64_t>(v));
  }
}

// A record is either described or written by hand: a described record with
// a serialize() of its own does not compile (members.h, description<T>()).
template <Writable T>
  requires(!Described<T>)
void write_value(Writer& w, const T& t) {
  t.serialize(w);
}

// The order in which write_record puts a described record's members: as
// declared, or by key in byte-wise order (the order of a std::map, which
// request bodies have always had).
enum class KeyOrder : std::uint8_t { Declared, Sorted };

template <Described T>
void write_record(Writer& w, const T& t, KeyOrder order = KeyOrder::Declared);

template <Described T>
void write_value(Writer& w, const T& t) {
  write_record(w, t, KeyOrder::Declared);
}

// For a described record whose callers write it as `record.serialize(w)`:
// inheriting this gives it that member, which writes it from its
// description as write_record does.
template <class T>
struct WrittenFromDescription {
  void serialize(Writer& w) const;
};

namespace detail {
// A value that may hold described records (below write_record), which keep
// the order asked for. Optional values, lists, maps and lenient members are
// written here only.
template <class M>
void write_member_value(Writer& w, const M& v, KeyOrder order);
}  // namespace detail

template <class T>
struct Lenient;  // read.h

template <class T>
void write_value(Writer& w, const std::optional<T>& v);
// A leniently read member is written as the value it holds, null when none.
template <class T>
void write_value(Writer& w, const Lenient<T>& v);
template <class T>
void write_value(Writer& w, const std::vector<T>& v);
template <class T>
void write_value(Writer& w, const std::map<std::string, T>& v);

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  detail::write_member_value(w, v, KeyOrder::Declared);
}

template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  detail::write_member_value(w, v, KeyOrder::Declared);
}

template <class T>
void write_value(Writer& w, const Lenient<T>& v) {
  detail::write_member_value(w, v, KeyOrder::Declared);
}

// std::map<std::string, ...> iterates in byte-wise key order
// (std::char_traits<char> compares as unsigned char).
template <class T>
void write_value(Writer& w, const std::map<std::string, T>& v) {
  detail::write_member_value(w, v, KeyOrder::Declared);
}

// Writes one object: "{", then each field as key, ':' and value with ','
// between, then "}" on finish().
class ObjectWriter {
 public:
  explicit ObjectWriter(Writer& w) : w_(w) { w_.raw("{"); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  template <class T>
  ObjectWriter& field(std::string_view key, const T& value) {
    key_only(key);
    write_value(w_, value);
    return *this;
  }
  // The key and ':' of a field whose value the caller writes next.
  void key_only(std::string_view key);
  void finish() { w_.raw("}"); }

 private:

  Writer& w_;
  bool first_ = true;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsLenient : std::false_type {};
template <class T>
struct IsLenient<Lenient<T>> : std::true_type {};
// A map keyed by text, or a class made from one (which is written as the
// map it is).
template <class T>
std::true_type text_map_test(const std::map<std::string, T>*);
std::false_type text_map_test(const void*);
template <class M>
inline constexpr bool kIsTextMap = decltype(text_map_test(static_cast<const M*>(nullptr)))::value;

template <class M>
void write_member_value(Writer& w, const M& v, KeyOrder order) {
  if constexpr (Described<M>) {
    write_record(w, v, order);
  } else if constexpr (IsOptional<M>::value) {
    if (v) {
      write_member_value(w, *v, order);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<M>::value) {
    w.raw("[");
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.raw(",");
      first = false;
      write_member_value(w, item, order);
    }
    w.raw("]");
  } else if constexpr (IsLenient<M>::value) {
    write_member_value(w, v.value, order);
  } else if constexpr (kIsTextMap<M>) {
    ObjectWriter o(w);
    for (const auto& [key, value] : v) {
      o.key_only(key);
      write_member_value(w, value, order);
    }
    o.finish();
  } else {
    write_value(w, v);
  }
}

// Whether a member holds what an absent key reads as: nothing for an
// optional member, else the record's initial value.
template <class T, class Mb>
bool holds_empty(const T& t, const Mb& m) {
  const auto& value = t.*m.field;
  if constexpr (Mb::presence == Presence::Optional) {
    return !value.has_value();
  } else {
    static const T initial{};
    return value == initial.*m.field;
  }
}

// For each member, its place in byte-wise key order.
template <class... Ms>
constexpr std::array<std::size_t, sizeof...(Ms)> sorted_places(const std::tuple<Ms...>& members) {
  std::array<std::string_view, sizeof...(Ms)> keys{};
  std::size_t k = 0;
  std::apply([&](const auto&... m) { ((keys[k++] = m.key), ...); }, members);
  std::array<std::size_t, sizeof...(Ms)> places{};
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = 0; j < keys.size(); ++j)
      if (keys[j] < keys[i]) ++places[i];
  return places;
}

}  // namespace detail

// Writes a described record as one object. Every member is written, an
// optional one that holds nothing as null, but a member described as left
// out when empty that is empty. An alternative of a tagged union writes its
// "type" first.
template <Described T>
void write_record(Writer& w, const T& t, KeyOrder order) {
  static constexpr auto d = description<T>();
  static constexpr auto places = detail::sorted_places(d.members);
  ObjectWriter o(w);
  if constexpr (d.forms == Forms::Variant) o.field("type", d.tag);
  auto one = [&](const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    const auto& value = t.*m.field;
    if constexpr (M::when_empty == WhenEmpty::LeftOut) {
      if (detail::holds_empty(t, m)) return;
    }
    o.key_only(m.key);
    detail::write_member_value(w, value, order);
  };
  if (order == KeyOrder::Declared) {
    std::apply([&](const auto&... m) { (one(m), ...); }, d.members);
  } else {
    for (std::size_t place = 0; place < places.size(); ++place) {
      std::size_t i = 0;
      std::apply([&](const auto&... m) { ((places[i++] == place ? one(m) : void()), ...); }, d.members);
    }
  }
  o.finish();
}

template <class T>
void WrittenFromDescription<T>::serialize(Writer& w) const {
  write_record(w, static_cast<const T&>(*this), KeyOrder::Declared);
}

// Writes a tagged union as the object of its alternative, "type" first.
template <Described... Alts>
void write_tagged(Writer& w, const std::variant<Alts...>& v) {
  std::visit([&w](const auto& alt) { write_record(w, alt, KeyOrder::Declared); }, v);
}

// The whole compact text of a record, in a wiping buffer. Never throws but
// for memory exhaustion.
template <class T>
  requires Writable<T> || Described<T>
ovra_crypto::SecretBytes to_bytes(const T& t) {
  Writer w;
  write_value(w, t);
  return w.take();
}

}  // namespace ovra_json
