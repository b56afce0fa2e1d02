// Json: the value every bridge command answers with. Objects are ordered
// maps, so whatever order a command fills its members in, they are written
// with their keys in ascending byte order. Writing is compact (no white
// space) and goes through the project's JSON writer, whose escaping makes
// every text, valid UTF-8 or not, a text the page can read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_bridge {

class Json {
 public:
  using Array = std::vector<Json>;
  // std::less<std::string> compares through std::char_traits<char>, which
  // orders as unsigned char: ascending byte order.
  using Object = std::map<std::string, Json>;

  Json() = default;  // null
  Json(std::nullptr_t) {}                             // NOLINT
  Json(bool b) : v_(b) {}                             // NOLINT
  Json(std::int64_t i) : v_(i) {}                     // NOLINT
  Json(std::uint64_t u) : v_(u) {}                    // NOLINT
  Json(std::string s) : v_(std::move(s)) {}           // NOLINT
  Json(std::string_view s) : v_(std::string(s)) {}    // NOLINT
  Json(const char* s) : v_(std::string(s)) {}         // NOLINT
  Json(Array a) : v_(std::move(a)) {}                 // NOLINT
  Json(Object o) : v_(std::move(o)) {}                // NOLINT
  // Narrower integers would otherwise be ambiguous.
  Json(int i) : v_(static_cast<std::int64_t>(i)) {}   // NOLINT
  Json(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}  // NOLINT

  // An optional value: the value, or null when absent.
  template <class T>
  static Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json();
  }
  // The empty object {}.
  static Json object() { return Json(Object{}); }
  // An object from key-value pairs (a key given twice keeps the first).
  static Json object(std::initializer_list<std::pair<const std::string, Json>> members) {
    return Json(Object(members));
  }
  // A JSON value read by the strict reader, as the bridge writes it: the
  // same value, objects with keys in ascending order (of a repeated key the
  // last member counts), numbers as written.
  static Json from_tree(const ovra_json::Value& v);

  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }

  // Writes the compact text, as the record writer writes a record's
  // members (ovra/json/write.h): Json is ovra_json::Writable.
  void serialize(ovra_json::Writer& w) const;
  // The compact text.
  std::string dump() const;

  friend bool operator==(const Json&, const Json&) = default;

 private:
  // A number kept as written (a fraction or exponent from a passed-through
  // server answer).
  struct Number {
    std::string text;
    friend bool operator==(const Number&, const Number&) = default;
  };
  explicit Json(Number n) : v_(std::move(n)) {}

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, Number, std::string, Array, Object> v_;
};

}  // namespace ovra_bridge
