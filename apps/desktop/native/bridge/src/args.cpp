/*
 * Turns the JSON value of a bridge call into typed arguments and refuses the calls that the
 * readers would misread without notice. Lookups of a single value go through `member`, so the
 * value readers share one rule for absent and repeated keys. `check_args` is meant to run first:
 * it compares the object with the declared rows and either refuses or lets the command go on to
 * the readers. Nothing here keeps state, and text views returned by the readers point into the
 * JSON value.
 */
#include "ovra/bridge/args.h"

#include <algorithm>

#include "ovra/crypto/suite.h"
#include "ovra/json/read.h"

namespace ovra_bridge {

using Kind = ovra_json::Value::Kind;

namespace {

// The result points into `declared`, so it is valid only as long as that array.
const Arg* find_arg(std::span<const Arg> declared, std::string_view name) noexcept {
  for (const Arg& a : declared) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

// The scan goes on after a match because a later duplicate changes the answer: for
// {"id":"a","id":"b"} `found` is set at the first member and the second returns nullptr.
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

// A null, a number or a repeated key ends in the same refusal as an absent member.
std::expected<std::string_view, Refusal> required_text(const ovra_json::Value& args, std::string_view name) {
  const ovra_json::Value* v = member(args, name);
  if (v == nullptr || v->kind() != Kind::String) return std::unexpected(missing_field(name));
  return v->string();
}

namespace {

// The checks of a path from the page, the refusals naming `name`.
std::expected<std::filesystem::path, Refusal> checked_path(std::string_view text, std::string_view name) {
  Refusal why = "invalid input: ";
  why.append(name);
  // Tested on the raw text, before a path is built: system calls that take C strings stop at the
  // NUL, so "/a\0b" would name the file "/a".
  if (text.find('\0') != std::string_view::npos) return std::unexpected(why + " contains a NUL byte");
  std::filesystem::path p(text);
  // A test of the text alone; whether the file exists is not looked at. The empty text is not
  // absolute and is refused here.
  if (!p.is_absolute()) return std::unexpected(why + " must be an absolute path");
  return p;
}

}  // namespace

std::expected<std::filesystem::path, Refusal> path(const ovra_json::Value& args, std::string_view name) {
  auto text = required_text(args, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return checked_path(*text, name);
}

std::expected<std::vector<std::filesystem::path>, Refusal> paths(const ovra_json::Value& args, std::string_view name) {
  std::vector<std::filesystem::path> out;
  // The list is all or nothing: one bad path discards those already collected.
  for (const std::string& text : text_list(args, name)) {
    auto p = checked_path(text, name);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::string> text_list(const ovra_json::Value& args, std::string_view name) {
  std::vector<std::string> out;
  const ovra_json::Value* v = member(args, name);
  // A lone text is not taken as a list of one: "a" gives the empty list, just as an absent member
  // does.
  if (v == nullptr || v->kind() != Kind::Array) return out;
  for (const ovra_json::Value& item : v->array()) {
    // Copies the text, so the list may outlive `args`; ["a",1,null,"b"] gives "a" and "b".
    if (item.kind() == Kind::String) out.emplace_back(item.string());
  }
  return out;
}

// The empty text is a value here, distinct from nothing.
std::optional<std::string_view> optional_text(const ovra_json::Value& args, std::string_view name) noexcept {
  const ovra_json::Value* v = member(args, name);
  if (v == nullptr || v->kind() != Kind::String) return std::nullopt;
  return v->string();
}

// The text "true" and the number 1 are not booleans and give `fallback`, as does a key given
// twice, even with equal values.
bool flag(const ovra_json::Value& args, std::string_view name, bool fallback) noexcept {
  const ovra_json::Value* v = member(args, name);
  if (v == nullptr || v->kind() != Kind::Bool) return fallback;
  return v->boolean();
}

std::optional<std::int64_t> optional_int(const ovra_json::Value& args, std::string_view name) {
  const ovra_json::Value* v = member(args, name);
  std::int64_t out = 0;
  // `out` is returned only after a successful read, so its initial 0 never stands in for a bad
  // number.
  if (v == nullptr || !ovra_json::read_value(*v, out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> optional_uint(const ovra_json::Value& args, std::string_view name) {
  const ovra_json::Value* v = member(args, name);
  std::uint64_t out = 0;
  if (v == nullptr || !ovra_json::read_value(*v, out)) return std::nullopt;
  return out;
}

// Unlike `member`, this stops at the first match: a repeated key is present here although `member`
// finds no value for it.
bool present(const ovra_json::Value& args, std::string_view name) noexcept {
  if (args.kind() != Kind::Object) return false;
  for (const ovra_json::Value::Member& m : args.object()) {
    if (std::string_view(m.key) == name) return true;
  }
  return false;
}

std::uint16_t default_level(std::uint16_t default_suite) noexcept {
  return ovra_crypto::SuiteId::default_or_base(default_suite).value();
}

std::expected<std::uint16_t, Refusal> level_word(std::string_view word) {
  auto suite = ovra_crypto::SuiteId::from_level(word);
  if (!suite) return std::unexpected(Refusal(kUnknownLevel));
  return suite->value();
}

// Without a default label, compilers that warn about unhandled enumerators point here when a kind
// is added. The last return serves only values outside the enum.
std::string_view kind_name(ArgKind kind) noexcept {
  switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::Path: return "path";
    case ArgKind::Texts: return "texts";
    case ArgKind::Paths: return "paths";
    case ArgKind::Flag: return "flag";
    case ArgKind::Int: return "int";
    case ArgKind::Uint: return "uint";
    case ArgKind::Level: return "level";
  }
  return "text";
}

namespace {

// How many members of the object `args` carry the key `name`.
std::size_t count_of(const ovra_json::Value& args, std::string_view name) noexcept {
  std::size_t n = 0;
  // Needs `args` to be an object, which `check_args` establishes before calling.
  for (const ovra_json::Value::Member& m : args.object()) {
    if (std::string_view(m.key) == name) ++n;
  }
  return n;
}

// Stricter than `text_list`: ["a",1] fails here, where that reader would drop the 1. The empty
// list passes.
bool all_texts(const ovra_json::Value& v) noexcept {
  if (v.kind() != Kind::Array) return false;
  return std::ranges::all_of(v.array(), [](const ovra_json::Value& item) { return item.kind() == Kind::String; });
}

// Whether a present, non-null value is of the declared kind.
bool of_kind(const ovra_json::Value& v, ArgKind kind) {
  std::int64_t i = 0;
  std::uint64_t u = 0;
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::Path:
    case ArgKind::Level: return v.kind() == Kind::String;
    case ArgKind::Texts:
    case ArgKind::Paths: return all_texts(v);
    case ArgKind::Flag: return v.kind() == Kind::Bool;
    // Only the success of the read matters and the number is discarded. -1 passes as Int but fails
    // as Uint.
    case ArgKind::Int: return static_cast<bool>(ovra_json::read_value(v, i));
    case ArgKind::Uint: return static_cast<bool>(ovra_json::read_value(v, u));
  }
  return false;
}

// The refusal of an optional argument of another kind, naming the kind.
Refusal wrong_kind(const Arg& a) {
  // Stays as it is for Text, Path and Level, which are all written as JSON texts.
  std::string_view wanted = "a text";
  switch (a.kind) {
    case ArgKind::Texts:
    case ArgKind::Paths: wanted = "a list of texts"; break;
    case ArgKind::Flag: wanted = "true or false"; break;
    case ArgKind::Int: wanted = "a whole number"; break;
    case ArgKind::Uint: wanted = "a whole number of 0 or more"; break;
    default: break;
  }
  Refusal r = "invalid input: ";
  r.append(a.name).append(" must be ").append(wanted);
  return r;
}

// Whether every required argument is there as a text (a required argument
// of any other kind is the command's own "missing field" to report).
bool required_present(const ovra_json::Value& args, std::span<const Arg> declared) noexcept {
  return std::ranges::all_of(declared, [&](const Arg& a) {
    // Optional rows skip the lookup. With no required row the result is true, and a repeated
    // required key counts as missing because `member` returns nullptr for it.
    const ovra_json::Value* v = a.required ? member(args, a.name) : nullptr;
    return !a.required || (v != nullptr && v->kind() == Kind::String);
  });
}

}  // namespace

std::expected<void, Refusal> check_args(const ovra_json::Value& args, std::span<const Arg> declared) {
  // Success here does not mean the arguments are complete; it leaves the refusal to the command's
  // own readers.
  if (args.kind() != Kind::Object || !required_present(args, declared)) return {};
  for (const Arg& a : declared) {
    if (!a.guards) continue;
    // Must come before the lookup: `member` returns nullptr for a repeated key, which the next
    // test would let through as absent.
    if (count_of(args, a.name) > 1) return std::unexpected(Refusal(kRepeatedArgument));
    const ovra_json::Value* v = member(args, a.name);
    // For a guarding flag, "yes" is refused, while null passes and later reads as the fallback.
    if (v != nullptr && v->kind() != Kind::Null && !of_kind(*v, a.kind)) return std::unexpected(wrong_kind(a));
  }
  if (!refuses_unknown(declared)) return {};
  for (const ovra_json::Value::Member& m : args.object()) {
    // Only the key is compared. A known argument that guards nothing may still hold a value of
    // another kind, which its reader then handles.
    if (find_arg(declared, std::string_view(m.key)) == nullptr) return std::unexpected(Refusal(kUnknownArgument));
  }
  return {};
}

// False for an empty declaration, so commands without arguments accept any key.
bool refuses_unknown(std::span<const Arg> declared) noexcept {
  return std::ranges::any_of(declared, [](const Arg& a) { return a.guards || a.kind == ArgKind::Level; });
}

Refusal missing_field(std::string_view name) {
  Refusal r = "missing field ";
  r.append(name);
  return r;
}

// The name goes into the sentence unchanged, and the result owns its text, so it may outlive
// `name`.
Refusal unknown_command(std::string_view name) {
  Refusal r = "unknown command ";
  r.append(name);
  return r;
}

}  // namespace ovra_bridge
