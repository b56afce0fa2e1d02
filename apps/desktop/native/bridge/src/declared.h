// A command's arguments as its handler receives them: read from the argument
// object by the command's own declaration, before the handler runs.
//
// A declaration is a list of fields, `Arguments<RequiredText<"id">,
// TextOr<"reason", "lost">>`: each field names one argument, says what it
// reads and what an absent one means, as a typed value. The fields are read
// in the order listed and the first refusal ends the reading, so a refusal
// names the first missing member in that order. The handler takes the values
// by name (`args.get<"reason">()`); a name the declaration does not hold does
// not compile. The same fields make the rows (`Arg`, args.h) that the
// dispatcher holds the object to and that the page's declaration exports.
//
// A field's reader is lenient as args.h describes: only a required argument,
// a level word and a path refuse; every other value of the wrong kind reads
// as the field's default. Where a handler must do something of its own
// before an argument may refuse, the field is read `Later`: the handler gets
// the value or its refusal and decides when to give it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ovra/bridge/args.h"
#include "ovra/crypto/secret.h"
#include "ovra/json/value.h"

namespace ovra_bridge {

// An argument name, or a default word, as a template argument.
template <std::size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&s)[N]) noexcept { std::copy_n(s, N, text); }
  constexpr std::string_view view() const noexcept { return {text, N - 1}; }
};

// Whether an optional argument guards a protection (`Arg::guards`).
enum class Guard : bool { No, Yes };

namespace declared_detail {

// The JSON text of a default word: the word in quotes (default words are
// plain letters, which need no escapes).
template <Name W>
inline constexpr auto kQuoted = [] {
  std::array<char, W.view().size() + 2> out{};
  out.front() = '"';
  std::ranges::copy(W.view(), out.begin() + 1);
  out.back() = '"';
  return out;
}();

// The JSON text of a default number: its decimal digits.
template <std::uint64_t D>
inline constexpr auto kDigits = [] {
  std::size_t n = 1;
  for (std::uint64_t v = D; v >= 10; v /= 10) ++n;
  std::array<char, 20> out{};
  std::uint64_t v = D;
  for (std::size_t i = n; i-- > 0; v /= 10) out[i] = static_cast<char>('0' + v % 10);
  return std::pair{out, n};
}();

constexpr std::string_view view_of(const auto& text) noexcept { return {text.data(), text.size()}; }

}  // namespace declared_detail

// ----- the fields ------------------------------------------------------------

// A required text, as given: else "missing field {N}".
template <Name N>
struct RequiredText {
  static constexpr Arg arg{N.view(), ArgKind::Text, true, ""};
  using Value = std::string_view;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return required_text(args, arg.name); }
};

// A text that is a secret (a passphrase, a password, a recovery code), held
// in wiping storage. No equality and no display form; `text()` views it for
// as long as it lives.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text)
      : bytes_(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  ovra_crypto::SecretBytes bytes_;
};

// A required text that is a secret: copied into wiping storage as it is
// read, else "missing field {N}".
template <Name N>
struct RequiredSecret {
  static constexpr Arg arg{N.view(), ArgKind::Text, true, ""};
  using Value = SecretText;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) {
    auto text = required_text(args, arg.name);
    if (!text) return std::unexpected(std::move(text.error()));
    return SecretText(*text);
  }
};

// A required file path from the page (path, args.h).
template <Name N>
struct RequiredPath {
  static constexpr Arg arg{N.view(), ArgKind::Path, true, ""};
  using Value = std::filesystem::path;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return path(args, arg.name); }
};

// A required level word: its suite number, else "missing field {N}" or
// "unknown level".
template <Name N>
struct RequiredLevel {
  static constexpr Arg arg{N.view(), ArgKind::Level, true, ""};
  using Value = std::uint16_t;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args);
};

// An optional text: nothing when absent or not a text.
template <Name N>
struct OptionalText {
  static constexpr Arg arg{N.view(), ArgKind::Text, false, "null"};
  using Value = std::optional<std::string_view>;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return optional_text(args, arg.name); }
};

// An optional text that is the word W when absent or not a text.
template <Name N, Name W>
struct TextOr {
  static constexpr Arg arg{N.view(), ArgKind::Text, false, declared_detail::view_of(declared_detail::kQuoted<W>)};
  using Value = std::string_view;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) {
    return optional_text(args, arg.name).value_or(W.view());
  }
};

// The texts of a text list (strs): none when absent or not a list.
template <Name N>
struct TextList {
  static constexpr Arg arg{N.view(), ArgKind::Texts, false, "[]"};
  using Value = std::vector<std::string>;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return text_list(args, arg.name); }
};

// A text list that may be left out: nothing when the member is absent, else
// its texts (a value that is no list: none).
template <Name N>
struct OptionalTextList {
  static constexpr Arg arg{N.view(), ArgKind::Texts, false, "null"};
  using Value = std::optional<std::vector<std::string>>;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) {
    if (!present(args, arg.name)) return Value();
    return text_list(args, arg.name);
  }
};

// A list of file paths from the page (paths, args.h): none when absent.
template <Name N>
struct PathList {
  static constexpr Arg arg{N.view(), ArgKind::Paths, false, "[]"};
  using Value = std::vector<std::filesystem::path>;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return paths(args, arg.name); }
};

// A flag: the JSON boolean, else D.
template <Name N, bool D, Guard G = Guard::No>
struct FlagOr {
  static constexpr Arg arg{N.view(), ArgKind::Flag, false, D ? "true" : "false", G == Guard::Yes};
  using Value = bool;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return flag(args, arg.name, D); }
};

// A flag that may be left out: nothing unless the member is a boolean.
template <Name N>
struct OptionalFlag {
  static constexpr Arg arg{N.view(), ArgKind::Flag, false, "null"};
  using Value = std::optional<bool>;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) {
    const ovra_json::Value* v = member(args, arg.name);
    if (v == nullptr || v->kind() != ovra_json::Value::Kind::Bool) return Value();
    return v->boolean();
  }
};

// A signed whole number (opt_i64): nothing when absent or not one.
template <Name N, Guard G = Guard::No>
struct OptionalWhole {
  static constexpr Arg arg{N.view(), ArgKind::Int, false, "null", G == Guard::Yes};
  using Value = std::optional<std::int64_t>;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return optional_int(args, arg.name); }
};

// An unsigned whole number (opt_u64): nothing when absent or not one.
template <Name N, Guard G = Guard::No>
struct OptionalCount {
  static constexpr Arg arg{N.view(), ArgKind::Uint, false, "null", G == Guard::Yes};
  using Value = std::optional<std::uint64_t>;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return optional_uint(args, arg.name); }
};

// An unsigned whole number (opt_u64), D when absent or not one.
template <Name N, std::uint64_t D>
struct CountOr {
  static constexpr Arg arg{N.view(), ArgKind::Uint, false,
                           std::string_view(declared_detail::kDigits<D>.first.data(), declared_detail::kDigits<D>.second)};
  using Value = std::uint64_t;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return optional_uint(args, arg.name).value_or(D); }
};

// A level word that may be left out ("level", args.h): its suite number, or
// nothing when absent or not a text, for the command's own default level;
// "unknown level" for a word that names none. A level always guards.
template <Name N>
struct OptionalLevel {
  static constexpr Arg arg{N.view(), ArgKind::Level, false, "null", true};
  using Value = std::optional<std::uint16_t>;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args);
};

// The field F read without ending the reading: the handler gets F's value
// or its refusal.
template <class F>
struct Later {
  static constexpr Arg arg = F::arg;
  using Value = std::expected<typename F::Value, Refusal>;
  static std::expected<Value, Refusal> read(const ovra_json::Value& args) { return Value(F::read(args)); }
};

template <Name N>
std::expected<std::uint16_t, Refusal> RequiredLevel<N>::read(const ovra_json::Value& args) {
  auto word = required_text(args, arg.name);
  if (!word) return std::unexpected(std::move(word.error()));
  return level_word(*word);
}

template <Name N>
std::expected<std::optional<std::uint16_t>, Refusal> OptionalLevel<N>::read(const ovra_json::Value& args) {
  auto word = optional_text(args, arg.name);
  if (!word) return Value();
  auto suite = level_word(*word);
  if (!suite) return std::unexpected(std::move(suite.error()));
  return Value(*suite);
}

// ----- a declaration ---------------------------------------------------------

// The values of one command's declared arguments, read before it runs.
template <class... F>
class Arguments {
 public:
  // The rows of the declaration, in reading order.
  static constexpr std::array<Arg, sizeof...(F)> declared{F::arg...};

  // Reads the fields in order; the first refusal is the reading's.
  static std::expected<Arguments, Refusal> read(const ovra_json::Value& args) {
    Arguments out;
    std::optional<Refusal> refusal;
    std::apply([&](auto&... value) { (read_one<F>(args, value, refusal), ...); }, out.values_);
    if (refusal) return std::unexpected(std::move(*refusal));
    return out;
  }

  // Whether the command declares an argument named N.
  template <Name N>
  static constexpr bool declares() noexcept {
    return index_of<N>() < sizeof...(F);
  }

  // The value of the argument N; a name the command does not declare does
  // not compile.
  template <Name N>
    requires(declares<N>())
  const auto& get() const noexcept {
    return std::get<index_of<N>()>(values_);
  }
  template <Name N>
    requires(declares<N>())
  auto& get() noexcept {
    return std::get<index_of<N>()>(values_);
  }

 private:
  template <Name N>
  static constexpr std::size_t index_of() noexcept {
    constexpr std::array<std::string_view, sizeof...(F)> names{F::arg.name...};
    std::size_t at = 0;
    while (at < names.size() && names[at] != N.view()) ++at;
    return at;
  }

  template <class Field>
  static void read_one(const ovra_json::Value& args, typename Field::Value& value, std::optional<Refusal>& refusal) {
    if (refusal) return;
    auto got = Field::read(args);
    if (got) {
      value = std::move(*got);
    } else {
      refusal = std::move(got.error());
    }
  }

  std::tuple<typename F::Value...> values_;
};

}  // namespace ovra_bridge
