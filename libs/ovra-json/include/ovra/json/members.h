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
// forms it is read from, and each member's key, field and presence, in the
// order the reader takes them and the declared writer writes them:
// - `required`: the key must be there.
// - `optional` (a std::optional field): null or an absent key read as
//   nothing; nothing is written as null.
// - `optional_left_out`: read as `optional`; nothing is not written at all.
// - `defaulted`: an absent key keeps the field's own initial value.
//   `defaulted_left_out`: read as `defaulted`; a field that holds nothing
//   (tests false) is not written at all. A member the writer may leave out
//   has no fixed position: it is read from the object form only and takes
//   no place in the array form, so adding one to a record leaves that
//   form, and its errors, as they were.
// - `unread`: written as the other members are (an optional one that holds
//   nothing as null; `unread_left_out`: not at all), never read: the reader
//   skips its key as one no field knows, so a record its reader takes only in
//   part still says all its writer writes. In the array form it takes no
//   place.
//
// The hook is named `json_members` rather than `members` so that a record
// may have a field named `members`.
//
// A tagged union (a std::variant of records, written as one object whose
// "type" member names the alternative) describes each alternative with
// `variant_record`, which adds its tag and the name errors give it
// ("Control::CallEnd"); read_tagged and write_tagged read and write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace ovra_json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted, Unread };

// What a writer does with an optional member that holds nothing.
enum class WhenAbsent : std::uint8_t { WrittenAsNull, LeftOut };

// The forms a record is read from: an object by key or an array by position,
// or, for records no writer puts in the array form, an object only; or, for
// an alternative of a tagged union, the members beside its tag.
enum class Forms : std::uint8_t { ObjectOrArray, ObjectOnly, Variant };

template <class R, class M, Presence P, WhenAbsent A = WhenAbsent::WrittenAsNull>
struct Member {
  static constexpr Presence presence = P;
  static constexpr WhenAbsent when_absent = A;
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
constexpr Member<R, std::optional<M>, Presence::Optional, WhenAbsent::LeftOut> optional_left_out(
    std::string_view key, std::optional<M> R::*field) {
  return {key, field};
}
template <class R, class M>
constexpr Member<R, M, Presence::Defaulted> defaulted(std::string_view key, M R::*field) {
  return {key, field};
}
template <class R, class M>
constexpr Member<R, M, Presence::Defaulted, WhenAbsent::LeftOut> defaulted_left_out(std::string_view key,
                                                                                    M R::*field) {
  return {key, field};
}
template <class R, class M>
constexpr Member<R, M, Presence::Unread> unread(std::string_view key, M R::*field) {
  return {key, field};
}
template <class R, class M>
constexpr Member<R, std::optional<M>, Presence::Unread, WhenAbsent::LeftOut> unread_left_out(
    std::string_view key, std::optional<M> R::*field) {
  return {key, field};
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

// A record whose members are described by `static constexpr auto json_members()`,
// or, when one of its fields is itself named `members` (which a member
// function cannot share its name with), by `static constexpr auto
// json_members()`.
template <class T>
concept Described = requires { T::members(); } || requires { T::json_members(); };

// The description of a described record, under either name.
template <Described T>
constexpr auto description() {
  if constexpr (requires { T::members(); }) {
    return T::members();
  } else {
    return T::json_members();
  }
}

}  // namespace ovra_json
