#include "ovra/bridge/args.h"

#include "ovra/crypto/suite.h"
#include "ovra/json/read.h"

namespace ovra_bridge {

using Kind = ovra_json::Value::Kind;

const ovra_json::Value* member(const ovra_json::Value& args, std::string_view name) noexcept {
  if (args.kind() != Kind::Object) return nullptr;
  const ovra_json::Value* found = nullptr;
  for (const ovra_json::Value::Member& m : args.object()) {
    if (std::string_view(m.key) != name) continue;
    if (found != nullptr) return nullptr;  // repeated: neither value counts
    found = &m.value;
  }
  return found;
}

std::expected<std::string_view, Refusal> s(const ovra_json::Value& args, std::string_view name) {
  const ovra_json::Value* v = member(args, name);
  if (v == nullptr || v->kind() != Kind::String) return std::unexpected(missing_field(name));
  return v->string();
}

std::expected<std::vector<std::string_view>, Refusal> s_all(const ovra_json::Value& args,
                                                            std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    auto v = s(args, name);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

namespace {

// The checks of a path from the page, the refusals naming `name`.
std::expected<std::filesystem::path, Refusal> checked_path(std::string_view text, std::string_view name) {
  Refusal why = "invalid input: ";
  why.append(name);
  if (text.find('\0') != std::string_view::npos) return std::unexpected(why + " contains a NUL byte");
  std::filesystem::path p(text);
  if (!p.is_absolute()) return std::unexpected(why + " must be an absolute path");
  return p;
}

}  // namespace

std::expected<std::filesystem::path, Refusal> path(const ovra_json::Value& args, std::string_view name) {
  auto text = s(args, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return checked_path(*text, name);
}

std::expected<std::vector<std::filesystem::path>, Refusal> paths(const ovra_json::Value& args, std::string_view name) {
  std::vector<std::filesystem::path> out;
  for (const std::string& text : strs(args, name)) {
    auto p = checked_path(text, name);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::string> strs(const ovra_json::Value& args, std::string_view name) {
  std::vector<std::string> out;
  const ovra_json::Value* v = member(args, name);
  if (v == nullptr || v->kind() != Kind::Array) return out;
  for (const ovra_json::Value& item : v->array()) {
    if (item.kind() == Kind::String) out.emplace_back(item.string());
  }
  return out;
}

std::optional<std::string_view> opt_text(const ovra_json::Value& args, std::string_view name) noexcept {
  const ovra_json::Value* v = member(args, name);
  if (v == nullptr || v->kind() != Kind::String) return std::nullopt;
  return v->string();
}

bool flag(const ovra_json::Value& args, std::string_view name, bool fallback) noexcept {
  const ovra_json::Value* v = member(args, name);
  if (v == nullptr || v->kind() != Kind::Bool) return fallback;
  return v->boolean();
}

std::optional<std::int64_t> opt_i64(const ovra_json::Value& args, std::string_view name) {
  const ovra_json::Value* v = member(args, name);
  std::int64_t out = 0;
  if (v == nullptr || !ovra_json::read_value(*v, out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> opt_u64(const ovra_json::Value& args, std::string_view name) {
  const ovra_json::Value* v = member(args, name);
  std::uint64_t out = 0;
  if (v == nullptr || !ovra_json::read_value(*v, out)) return std::nullopt;
  return out;
}

bool present(const ovra_json::Value& args, std::string_view name) noexcept {
  if (args.kind() != Kind::Object) return false;
  for (const ovra_json::Value::Member& m : args.object()) {
    if (std::string_view(m.key) == name) return true;
  }
  return false;
}

std::uint16_t default_level(std::uint16_t default_suite) noexcept {
  return default_suite == 2 || default_suite == 3 ? default_suite : std::uint16_t{1};
}

std::expected<std::uint16_t, Refusal> level(const ovra_json::Value& args, std::uint16_t default_suite) {
  auto word = opt_text(args, "level");
  if (!word) return default_level(default_suite);
  auto suite = ovra_crypto::SuiteId::from_level(*word);
  if (!suite) return std::unexpected(Refusal(kUnknownLevel));
  return suite->value();
}

Refusal missing_field(std::string_view name) {
  Refusal r = "missing field ";
  r.append(name);
  return r;
}

Refusal unknown_command(std::string_view name) {
  Refusal r = "unknown command ";
  r.append(name);
  return r;
}

}  // namespace ovra_bridge
