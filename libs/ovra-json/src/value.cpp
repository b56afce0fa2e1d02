// The strict parser: nlohmann's SAX parser drives a builder that keeps every
// member of every object, in order, repeated keys included (a DOM parse
// would keep only the last of two equal keys, and record readers must see
// both to refuse them).
#include "ovra/json/value.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ovra_json {
namespace {

// nlohmann instantiated with our wiping string, so that its token buffer,
// through which every string of the text passes, is wiped too. One copy
// remains out of reach: the lexer also keeps the raw bytes of the token it
// is reading, for its error messages, in a std::vector<char> that is
// released without wiping. Closing that gap needs a lexer of our own.
using Json = nlohmann::basic_json<std::map, std::vector, WipedString>;

// An iterator over the text that records how far the parser has read, so
// that each value can note where it ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** read_up_to) : p_(p), read_up_to_(read_up_to) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *read_up_to_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_;
  const char** read_up_to_;
};

class TreeBuilder {
 public:
  TreeBuilder(const char* begin, std::size_t size, std::size_t max_depth, std::size_t max_elements)
      : begin_(begin), size_(size), read_up_to_(begin), max_depth_(max_depth), max_elements_(max_elements) {}

  const char** read_up_to() { return &read_up_to_; }
  Value take_root() { return std::move(root_); }
  bool failed() const { return error_.has_value(); }
  Error take_error() { return std::move(*error_); }

  // SAX events.
  bool null() { return count() && place(Value()); }
  bool boolean(bool b) { return count() && place(Value(b)); }
  bool number_integer(Json::number_integer_t i) {
    return count() && place(Value(static_cast<std::int64_t>(i)));
  }
  bool number_unsigned(Json::number_unsigned_t u) {
    return count() && place(Value(static_cast<std::uint64_t>(u)));
  }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& text) {
    return count() && place(Value(Value::Float{text}));
  }
  bool string(Json::string_t& s) { return count() && place(Value(std::move(s))); }
  bool binary(Json::binary_t& /*unused*/) { return fail(Error::Kind::Syntax, "binary value"); }
  bool start_object(std::size_t /*unknown*/) { return count() && open(Value(Value::Object{})); }
  bool key(Json::string_t& k) {
    if (!count()) return false;
    open_.back()->object().push_back(Value::Member{std::move(k), here(), Value()});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*unknown*/) { return count() && open(Value(Value::Array{})); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // position counts the characters read, the end of input included.
    const std::size_t at = position == 0 ? 0 : position - 1;
    if (root_done_) {
      error_ = Error{Error::Kind::TrailingCharacters, "trailing characters", at};
    } else if (position > size_) {
      error_ = Error{Error::Kind::Eof, "EOF while parsing a value", size_};
    } else {
      error_ = Error{Error::Kind::Syntax, safe_message(ex.what()), at};
    }
    return false;
  }

 private:
  // Offset of the last byte read.
  std::size_t here() const {
    const auto n = static_cast<std::size_t>(read_up_to_ - begin_);
    return n == 0 ? 0 : n - 1;
  }

  // Counts one more element, refusing it beyond the bound.
  bool count() {
    if (elements_ >= max_elements_) return fail(Error::Kind::ElementLimit, "too many elements");
    ++elements_;
    return true;
  }

  bool place(Value v) {
    v.set_offset(here());
    if (open_.empty()) {
      root_ = std::move(v);
      root_done_ = true;
      return true;
    }
    Value& top = *open_.back();
    if (top.kind() == Value::Kind::Array) {
      top.array().push_back(std::move(v));
    } else {
      top.object().back().value = std::move(v);
    }
    return true;
  }

  // Containers are placed first and filled while open. The pointers on the
  // stack stay valid: only the innermost open container ever grows.
  bool open(Value container) {
    if (open_.size() >= max_depth_) return fail(Error::Kind::DepthLimit, "recursion limit exceeded");
    if (open_.empty()) {
      root_ = std::move(container);
      open_.push_back(&root_);
      return true;
    }
    Value& top = *open_.back();
    Value* placed = nullptr;
    if (top.kind() == Value::Kind::Array) {
      top.array().push_back(std::move(container));
      placed = &top.array().back();
    } else {
      top.object().back().value = std::move(container);
      placed = &top.object().back().value;
    }
    open_.push_back(placed);
    return true;
  }

  bool close() {
    open_.back()->set_offset(here());
    open_.pop_back();
    if (open_.empty()) root_done_ = true;
    return true;
  }

  bool fail(Error::Kind kind, std::string message) {
    error_ = Error{kind, std::move(message), here()};
    return false;
  }

  // nlohmann's messages end with the text of the token read ("; last read:
  // '...'"), which may be part of a secret: only the part before it is kept.
  static std::string safe_message(std::string_view what) {
    const auto start = what.find("syntax error");
    if (start == std::string_view::npos) {
      return what.find("number overflow") != std::string_view::npos ? "number out of range"
                                                                     : "syntax error";
    }
    what.remove_prefix(start);
    const auto cut = what.find("; last read:");
    return std::string(what.substr(0, cut));
  }

  const char* begin_;
  std::size_t size_;
  const char* read_up_to_;
  std::size_t max_depth_;
  std::size_t max_elements_;
  std::size_t elements_ = 0;
  Value root_;
  bool root_done_ = false;
  std::vector<Value*> open_;
  std::optional<Error> error_;
};

}  // namespace

namespace {

// Parses a text that holds no NUL byte.
Result<Value> parse_text(std::span<const std::uint8_t> text, ParseOptions options) {
  const char* begin = reinterpret_cast<const char*>(text.data());
  try {
    TreeBuilder builder(begin, text.size(), std::min(options.max_depth, kMaxDepthCeiling), options.max_elements);
    CountingIterator first(begin, builder.read_up_to());
    CountingIterator last(begin + text.size(), builder.read_up_to());
    // What Json::sax_parse does for JSON text; called directly because
    // sax_parse also instantiates nlohmann's binary readers, which do not
    // build with a string type of our own.
    auto input = nlohmann::detail::input_adapter(first, last);
    nlohmann::detail::parser<Json, decltype(input)> parser(std::move(input), nullptr,
                                                           /*allow_exceptions=*/true,
                                                           /*skip_comments=*/false);
    const bool ok = parser.sax_parse(&builder, /*strict=*/true);
    if (!ok || builder.failed()) {
      Error e = builder.failed() ? builder.take_error()
                                 : Error{Error::Kind::Syntax, "syntax error", 0};
      return std::unexpected(locate(std::move(e), text));
    }
    return builder.take_root();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{Error::Kind::OutOfMemory, "out of memory", Error::kNoOffset});
  } catch (...) {
    return std::unexpected(Error{Error::Kind::Syntax, "syntax error", Error::kNoOffset});
  }
}

}  // namespace

Result<Value> parse(std::span<const std::uint8_t> text, ParseOptions options) {
  // nlohmann skips a byte-order mark by itself; the format does not allow one.
  if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
    return std::unexpected(
        locate(Error{Error::Kind::Syntax, "expected value (byte-order mark)", 0}, text));
  }
  // nlohmann also takes a NUL byte for the end of the input, which would let
  // anything after one through. A NUL is never valid JSON (inside a string it
  // must be escaped), so the text before the first one is parsed alone and
  // the NUL is refused: as trailing when a whole value came before it.
  const auto* nul = text.empty() ? nullptr
                                 : static_cast<const std::uint8_t*>(
                                       std::memchr(text.data(), 0, text.size()));
  if (nul == nullptr) return parse_text(text, options);
  const auto at = static_cast<std::size_t>(nul - text.data());
  auto before = parse_text(text.first(at), options);
  if (before) {
    return std::unexpected(locate(Error{Error::Kind::TrailingCharacters, "trailing characters", at}, text));
  }
  if (before.error().kind == Error::Kind::Eof) {
    return std::unexpected(locate(Error{Error::Kind::Syntax, "unexpected NUL byte", at}, text));
  }
  return before;
}

Result<Value> parse(std::string_view text, ParseOptions options) {
  return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size()),
               options);
}

Error locate(Error e, std::span<const std::uint8_t> text) {
  if (e.offset == Error::kNoOffset || e.line != 0) return e;
  const std::size_t end = e.offset < text.size() ? e.offset : text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = end - line_start + 1;
  return e;
}

}  // namespace ovra_json
