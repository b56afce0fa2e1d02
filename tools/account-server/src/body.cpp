#include "body.h"

#include <set>

#include "util.h"

namespace ovra_account_server {

namespace {
using ovra_json::Value;

// Walks the whole tree and refuses an object that names a key twice.
void refuse_duplicates(const Value& v, std::size_t depth) {
  if (depth > 64) fail(400, "nesting too deep");
  if (v.kind() == Value::Kind::Object) {
    std::set<std::string_view> seen;
    for (const auto& m : v.object()) {
      const std::string_view k(m.key.data(), m.key.size());
      // The key is not named: it is the client's text, not a member of a record.
      if (!seen.insert(k).second) fail(400, "a key is given twice in the body");
      refuse_duplicates(m.value, depth + 1);
    }
  } else if (v.kind() == Value::Kind::Array) {
    for (const auto& e : v.array()) refuse_duplicates(e, depth + 1);
  }
}

std::string bad_type(std::string_view key) { return "invalid type for `" + std::string(key) + "`"; }
}  // namespace

Body Body::parse(std::string_view text) {
  Body b;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    b.root_ = Value(Value::Object{});
    return b;
  }
  ovra_json::ParseOptions opts;
  opts.max_depth = 64;
  auto parsed = ovra_json::parse(text, opts);
  if (!parsed) fail(400, "invalid JSON");
  if (parsed->kind() != Value::Kind::Object) fail(400, "the body must be a JSON object");
  refuse_duplicates(*parsed, 0);
  b.root_ = std::move(*parsed);
  return b;
}

void Body::refuse(const ovra_json::Error& e) {
  using K = ovra_json::Error::Kind;
  switch (e.kind) {
    // These name a member the record declares.
    case K::MissingField:
    case K::DuplicateField: fail(400, e.message);
    // The others would quote what was read; the member's name says enough.
    default:
      if (e.field.empty()) fail(400, "the body must be a JSON object");
      fail(400, bad_type(e.field));
  }
}

}  // namespace ovra_account_server
