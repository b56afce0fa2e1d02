// The argument readers of the bridge commands. Every command reads its
// arguments from one JSON value by member name. When that value is not an
// object (null, a list, a text), every member counts as absent; a member
// whose key the object repeats also counts as absent, so that two values
// for one argument never silently become one of them.
//
// Only the required-text and level-word readers fail; every other reader
// falls back to its default. A command reads its members in the order
// its arguments are listed and stops at the first failure, so an error
// names the first missing member in that order.
//
// Each command also declares its arguments, and its handler receives them
// read by these readers from that declaration (declared.h in the bridge's
// sources), never the object itself. The dispatcher first holds the object
// to the declaration's rows (`Arg`, `check_args`): a value of the wrong kind for an argument that guards a
// protection is refused instead of falling back to a default, and so is a
// key that names no argument of a command with such an argument or a level,
// so that a misspelt key never turns a protection off without a sound.
// Other commands ignore members they do not take.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/json/value.h"

namespace ovra_bridge {

// A command's own refusal: the sentence shown to the user.
using Refusal = std::string;

// The member `name` of `args`, or nullptr when `args` is not an object, the
// member is absent, or the key is repeated.
const ovra_json::Value* member(const ovra_json::Value& args, std::string_view name) noexcept;

// Required text: the member's text exactly as given (a view into `args`,
// which must outlive it; the empty text is accepted), else
// "missing field {name}".
std::expected<std::string_view, Refusal> required_text(const ovra_json::Value& args, std::string_view name);

// A file path the page names ("dest", "output", "path"): a required text that
// must be an absolute path without NUL bytes, since the page always hands
// over absolute paths and a relative one would resolve against wherever the
// program happens to run. Refusals, in this order: "missing field {name}",
// "invalid input: {name} contains a NUL byte",
// "invalid input: {name} must be an absolute path".
std::expected<std::filesystem::path, Refusal> path(const ovra_json::Value& args, std::string_view name);

// A list of file paths the page names ("files"): the texts of a text list
// (other items skipped, absent or not a list: none), each checked as a path
// above; the first that fails decides the refusal, "invalid input: {name}
// contains a NUL byte" or "invalid input: {name} must be an absolute path".
std::expected<std::vector<std::filesystem::path>, Refusal> paths(const ovra_json::Value& args, std::string_view name);

// Text list: the members of the list that are texts, in list order; other
// items skipped. Absent or not a list: the empty list.
std::vector<std::string> text_list(const ovra_json::Value& args, std::string_view name);

// Optional text: the text, or nothing when absent or not a text.
std::optional<std::string_view> optional_text(const ovra_json::Value& args, std::string_view name) noexcept;

// Optional flag: the JSON boolean, else `fallback`. With fallback false only
// true counts as true; with fallback true only false counts as false.
bool flag(const ovra_json::Value& args, std::string_view name, bool fallback = false) noexcept;

// Optional numbers: a JSON integer (no fraction, no exponent) within the
// wanted range, else nothing. A negative number is not an unsigned one.
std::optional<std::int64_t> optional_int(const ovra_json::Value& args, std::string_view name);
std::optional<std::uint64_t> optional_uint(const ovra_json::Value& args, std::string_view name);

// True when the object carries the member at all (whatever its value, null
// included).
bool present(const ovra_json::Value& args, std::string_view name) noexcept;

// The suite of a level word (base or standard 1, strong 2, ultra,
// ultra-strong or ultra_strong 3, ASCII letters in any case); any other
// word is refused with "unknown level".
std::expected<std::uint16_t, Refusal> level_word(std::string_view word);

// The default level of a stored default suite: 2 and 3 as they are, 1 for
// anything else.
std::uint16_t default_level(std::uint16_t default_suite) noexcept;

// ----- declared arguments --------------------------------------------------

// The kinds of argument, as the readers above tell them apart.
enum class ArgKind : std::uint8_t {
  Text,   // a text (required_text, optional_text)
  Path,   // a text naming a file by absolute path (path)
  Texts,  // a list of texts (text_list)
  Paths,  // a list of texts naming files (paths)
  Flag,   // true or false (flag)
  Int,    // a whole number, signed 64-bit (optional_int)
  Uint,   // a whole number of 0 or more, unsigned 64-bit (optional_uint)
  Level,  // a level word (level)
};

// One argument of a command. `fallback` is what an absent optional argument
// means, as the JSON text of the value the command then uses ("false",
// "\"lost\"", "[]"); "null" when the command's own rule decides (the default
// level, "leave unchanged"). Required arguments are texts and have none. An
// argument that `guards` a protection (a message rule, a level) is held to
// its kind: where the readers would read a value of another kind as the
// default, and so turn the protection off, the call is refused instead.
struct Arg {
  std::string_view name;
  ArgKind kind = ArgKind::Text;
  bool required = false;
  std::string_view fallback = "null";
  bool guards = false;
};

// The word for a kind in the exported declaration: "text", "path", "texts",
// "paths", "flag", "int", "uint" or "level".
std::string_view kind_name(ArgKind kind) noexcept;

// Holds an argument value to a declaration before the command runs. While a
// required argument is absent, null, repeated or not a text, it refuses
// nothing: the command then reads its arguments in its own order and refuses
// the first missing one ("missing field {name}") before it does anything.
// Otherwise, in this order: a guarding argument given twice ("invalid input:
// repeated argument") or of another kind than declared ("invalid input:
// {name} must be ...", null counting as absent); then, when the declaration
// refuses_unknown(), a key that names no argument ("invalid input: unknown
// argument"); any other unknown key is ignored. A value that is no object
// has no keys. Level words and the contents of paths are left to their
// readers.
std::expected<void, Refusal> check_args(const ovra_json::Value& args, std::span<const Arg> declared);

// Whether a declaration refuses keys it does not name: it does when one of
// its arguments guards a protection or is a level, where a misspelt key
// would quietly leave the protection off or the level at its default.
bool refuses_unknown(std::span<const Arg> declared) noexcept;

// The bridge's own fixed refusals.
inline constexpr std::string_view kLocked = "Locked";
inline constexpr std::string_view kUnknownLevel = "unknown level";
inline constexpr std::string_view kNoSuchConversation = "No such conversation";
inline constexpr std::string_view kNoSuchGroup = "No such group";
inline constexpr std::string_view kNoSuchMessage = "No such message";
inline constexpr std::string_view kUnknownArgument = "invalid input: unknown argument";
inline constexpr std::string_view kRepeatedArgument = "invalid input: repeated argument";
// "missing field {}" and "unknown command {}".
Refusal missing_field(std::string_view name);
Refusal unknown_command(std::string_view name);

}  // namespace ovra_bridge
