#include "ovra/bridge/json_out.h"

#include <type_traits>

namespace ovra_bridge {

Json Json::from_tree(const ovra_json::Value& v) {
  using K = ovra_json::Value::Kind;
  switch (v.kind()) {
    case K::Null: return Json();
    case K::Bool: return Json(v.boolean());
    case K::Integer: return Json(v.integer());
    case K::Unsigned: return Json(v.unsigned_integer());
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
      for (const ovra_json::Value::Member& m : v.object()) out.insert_or_assign(std::string(m.key), from_tree(m.value));
      return Json(std::move(out));
    }
  }
  return Json();
}

void Json::write(ovra_json::Writer& w) const {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          w.number(x);
        } else if constexpr (std::is_same_v<T, Number>) {
          w.raw(x.text);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(std::string_view(x));
        } else if constexpr (std::is_same_v<T, Array>) {
          w.raw("[");
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i != 0) w.raw(",");
            x[i].write(w);
          }
          w.raw("]");
        } else {
          w.raw("{");
          bool first = true;
          for (const auto& [key, value] : x) {
            if (!first) w.raw(",");
            first = false;
            w.string(std::string_view(key));
            w.raw(":");
            value.write(w);
          }
          w.raw("}");
        }
      },
      v_);
}

std::string Json::dump() const {
  ovra_json::Writer w;
  write(w);
  const auto bytes = w.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace ovra_bridge
