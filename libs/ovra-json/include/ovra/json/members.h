// A record's members described once, for its reader (read.h, read_record)
// and its writer (write.h, write_record) alike.
//
//   struct To {
//     std::string account_id;
//     std::string device_id;
//
//     static constexpr auto json_members() {
//       using namespace ovra_json::member;
//       return ovra_json::object_record<To>("To", required("account_id", &To::account_id),
//                                           required("device_id", &To::device_id));
//     }
//   };
//
// The description names the record (for error texts: "struct To"), the
// forms it is read from, and each member's key and field, in the order the
// reader takes them and the declared writer writes them. (The hook is named
// `json_members` rather than `members` so that a record may have a field
// named `members`.)
//
// Each member makes two choices. How it is read:
// - `required`: the key must be there.
// - `optional` (a std::optional field): null or an absent key read as
//   nothing.
// - `defaulted`: an absent key keeps the field's initial value, the one a
//   record made with `T{}` holds.
// - `unread`: never read; the reader skips its key as one no field knows,
//   so a record its reader takes only in part still says all its writer
//   writes. It takes no place in the array form.
// And whether it is written when empty, that is, when it holds what an
// absent key reads as (nothing for an optional member, the initial value
// for a defaulted or unread one): by default it is, an optional member
// that holds nothing as null; wrapped in `left_out` (or by the shorthands
// `optional_left_out`, `defaulted_left_out`, `unread_left_out`) it is not
// written at all, so that what is read back is what was there. A required
// member is never left out. A defaulted member the writer may leave out has
// no fixed position: it is read from the object form only and takes no
// place in the array form, so adding one to a record leaves that form, and
// its errors, as they were.
//
// A tagged union (a std::variant of records, written as one object whose
// "type" member names the alternative) describes each alternative with
// `variant_record`, which adds its tag and the name errors give it
// ("Control::CallEnd"); read_tagged and write_tagged read and write it.
//
// A description that cannot be what it says does not compile (see
// description<T>()): two members with one key, a member named "type" in an
// alternative of a tagged union, or a described record that also has a
// serialize() or deserialize() of its own, which its description would
// silently stand in for.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace ovra_json {

// How a member is read.
enum class Presence : std::uint8_t { Required, Optional, Defaulted, Unread };

// Whether a member that holds what an absent key reads as is written.
enum class WhenEmpty : std::uint8_t { Written, LeftOut };

// The forms a record is read from: an object by key or an array by position,
// or, for records no writer puts in the array form, an object only; or, for
// an alternative of a tagged union, the members beside its tag.
enum class Forms : std::uint8_t { ObjectOrArray, ObjectOnly, Variant };

template <class R, class M, Presence P, WhenEmpty E = WhenEmpty::Written>
struct Member {
  static constexpr Presence presence = P;
  static constexpr WhenEmpty when_empty = E;
  std::string_view key;
  M R::*field;
};

namespace member {

template <class R, class M>
constexpr Member<R, M, Presence::Required> required(std::string_view key, M R::*field) {
  return {key, field};
}
template <class R, class M>
constexpr Member<R, std::optional<M>, Presence::Optional> optional(std::string_view key,
                                                                   std::optional<M> R::*field) {
  return {key, field};
}
template <class R, class M>
constexpr Member<R, M, Presence::Defaulted> defaulted(std::string_view key, M R::*field) {
  return {key, field};
}
template <class R, class M>
constexpr Member<R, M, Presence::Unread> unread(std::string_view key, M R::*field) {
  return {key, field};
}

// The same member, not written at all when empty.
template <class R, class M, Presence P>
  requires(P != Presence::Required)
constexpr Member<R, M, P, WhenEmpty::LeftOut> left_out(Member<R, M, P> m) {
  return {m.key, m.field};
}

template <class R, class M>
constexpr auto optional_left_out(std::string_view key, std::optional<M> R::*field) {
  return left_out(optional(key, field));
}
template <class R, class M>
constexpr auto defaulted_left_out(std::string_view key, M R::*field) {
  return left_out(defaulted(key, field));
}
template <class R, class M>
constexpr auto unread_left_out(std::string_view key, M R::*field) {
  return left_out(unread(key, field));
}

}  // namespace member

template <class R, class... Ms>
struct Description {
  std::string_view name;
  Forms forms;
  std::tuple<Ms...> members;
  std::string_view tag{};  // an alternative's "type", else empty
};

template <class R, class... Ms>
constexpr Description<R, Ms...> record(std::string_view name, Ms... members) {
  return {name, Forms::ObjectOrArray, {members...}};
}
template <class R, class... Ms>
constexpr Description<R, Ms...> object_record(std::string_view name, Ms... members) {
  return {name, Forms::ObjectOnly, {members...}};
}

// An alternative of a tagged union: `tag` is its "type"; `qualified_name`
// ("Control::CallEnd") names it in errors.
template <class R, class... Ms>
constexpr Description<R, Ms...> variant_record(std::string_view qualified_name, std::string_view tag,
                                               Ms... members) {
  return {qualified_name, Forms::Variant, {members...}, tag};
}

// A record whose members are described by `static constexpr auto
// json_members()`.
template <class T>
concept Described = requires { T::json_members(); };

class Writer;  // write.h
template <class T>
struct WrittenFromDescription;  // write.h

namespace detail {

// A serialize() the record declares itself, rather than the one
// WrittenFromDescription gives it.
template <class T>
concept OwnWriter = requires(const T& t, Writer& w) { t.serialize(w); } &&
                    !requires { requires std::same_as<decltype(&T::serialize),
                                                      void (WrittenFromDescription<T>::*)(Writer&) const>; };
template <class T>
concept OwnReader = requires { &T::deserialize; };

template <class... Ms>
constexpr bool keys_distinct(const std::tuple<Ms...>& members) {
  std::array<std::string_view, sizeof...(Ms)> keys{};
  std::size_t k = 0;
  std::apply([&](const auto&... m) { ((keys[k++] = m.key), ...); }, members);
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i] == keys[j]) return false;
  return true;
}

template <class... Ms>
constexpr bool has_key(const std::tuple<Ms...>& members, std::string_view key) {
  return std::apply([&](const auto&... m) { return ((m.key == key) || ... || false); }, members);
}

}  // namespace detail

// The description of a described record, refused at compile time where it
// cannot be what it says.
template <Described T>
constexpr auto description() {
  constexpr auto d = T::json_members();
  static_assert(!detail::OwnWriter<T>,
                "a described record is written from its description: it has no serialize() of its own");
  static_assert(!detail::OwnReader<T>,
                "a described record is read from its description: it has no deserialize() of its own");
  static_assert(detail::keys_distinct(d.members), "two members of a description share one key");
  static_assert(d.forms != Forms::Variant || !detail::has_key(d.members, "type"),
                "an alternative of a tagged union has no member named \"type\": its tag is written there");
  return d;
}

}  // namespace ovra_json
