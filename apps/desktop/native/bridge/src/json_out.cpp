/*
 * Converts a parsed JSON tree into a Json value and writes a Json value out as text. Both
 * directions recurse through lists and maps, so call depth follows the nesting of the data.
 */
#include "ovra/bridge/json_out.h"

#include <type_traits>

namespace ovra_bridge {

static_assert(ovra_json::Writable<Json>, "lists and maps of Json are written by the record writer");

Json Json::from_tree(const ovra_json::Value& v) {
  using K = ovra_json::Value::Kind;
  switch (v.kind()) {
    case K::Null: return Json();
    case K::Bool: return Json(v.boolean());
    case K::Integer: return Json(v.integer());
    case K::Unsigned: return Json(v.unsigned_integer());
    // The float travels as text and serialize writes that text back raw, so no conversion to
    // double here can alter its digits.
    case K::Float: return Json(Number{std::string(v.float_text())});
    case K::String: return Json(v.string());
    case K::Array: {
      Array out;
      out.reserve(v.array().size());
      for (const ovra_json::Value& item : v.array()) out.push_back(from_tree(item));
      return Json(std::move(out));
    }
    case K::Object: {
      Object out;
      // If the tree holds a key twice, the later member wins: "a" as 1 and then as 2 leaves 2.
      for (const ovra_json::Value::Member& m : v.object()) out.insert_or_assign(std::string(m.key), from_tree(m.value));
      return Json(std::move(out));
    }
  }
  // Reached only for a kind that no case above handles, which then becomes null.
  return Json();
}

void Json::serialize(ovra_json::Writer& w) const {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, Number>) {
          // Written without quotes or escaping, so the text must already be a valid JSON number.
          w.raw(x.text);
        } else {
          // Truth values, integers, texts, lists and maps keyed by text are
          // written as in every record, a map in ascending key order.
          ovra_json::write_value(w, x);
        }
      },
      v_);
}

std::string Json::dump() const {
  ovra_json::Writer w;
  serialize(w);
  const auto bytes = w.bytes();
  // The result is a separate copy, because the writer ends with this call.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace ovra_bridge
