/*
 * Writes a Value tree back out as JSON text, recursing into arrays and objects and keeping their
 * order, repeated keys included.
 */
#include "ovra/json/tree.h"

namespace ovra_json {

void write_tree(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(v.boolean()); return;
    case Value::Kind::Integer: w.number(v.integer()); return;
    case Value::Kind::Unsigned: w.number(v.unsigned_integer()); return;
    // The number's stored text goes out as it is, so no digits are lost through a conversion to
    // double and back.
    case Value::Kind::Float: w.raw(v.float_text()); return;
    case Value::Kind::String: w.string(v.string()); return;
    case Value::Kind::Array: {
      w.raw("[");
      for (std::size_t i = 0; i < v.array().size(); ++i) {
        if (i != 0) w.raw(",");
        write_tree(w, v.array()[i]);
      }
      w.raw("]");
      return;
    }
    case Value::Kind::Object: {
      ObjectWriter o(w);
      for (const Value::Member& m : v.object()) {
        o.key_only(m.key);
        write_tree(w, m.value);
      }
      o.finish();
      return;
    }
  }
}

}  // namespace ovra_json
