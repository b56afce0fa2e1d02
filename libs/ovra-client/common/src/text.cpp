/*
 * Works through UTF-8 text one character at a time: next_cp decodes a character and moves the
 * index past it, and trimming, testing, lower-casing and cutting are loops around it. It consumes
 * at least one byte per call, so the loops end on malformed input too. A byte that begins no
 * complete sequence comes back as a marker value that is not white space, so it counts as text and
 * is carried through.
 */
#include "ovra/client/text.h"

#include <cstdint>

namespace ovra_client::client {

namespace {

// Decodes one UTF-8 sequence at `i`; on malformed input the byte itself.
char32_t next_cp(std::string_view s, std::size_t& i) noexcept {
  // Reads without a bounds check: the caller must make sure that i is below s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the low six bits of the byte k places on, or -1 when the text ends first or that byte is
  // not 10xxxxxx. The negative value keeps failure apart from a valid 0.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0u) == 0x80u ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0u) == 0xC0u) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      // For C3 89 this is (0x03 << 6) | 0x09 = 0xC9.
      return static_cast<char32_t>(((b0 & 0x1Fu) << 6) | static_cast<unsigned>(c1));
    }
  } else if ((b0 & 0xF0u) == 0xE0u) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      i += 3;
      return static_cast<char32_t>(((b0 & 0x0Fu) << 12) | (static_cast<unsigned>(c1) << 6) | static_cast<unsigned>(c2));
    }
  } else if ((b0 & 0xF8u) == 0xF0u) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      i += 4;
      return static_cast<char32_t>(((b0 & 0x07u) << 18) | (static_cast<unsigned>(c1) << 12) |
                                   (static_cast<unsigned>(c2) << 6) | static_cast<unsigned>(c3));
    }
  }
  // Just the first byte is skipped, so what follows a broken lead is decoded afresh: C2 then "a"
  // gives the marker, then "a".
  ++i;
  return 0xFFFFFFFFu;  // a stray byte: kept as it is by the callers
}

// The reverse of next_cp: 0xE9 is written as C3 A9. The stray-byte marker must be filtered out
// first, or it would be written as a four-byte sequence.
void put_cp(std::string& out, char32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0u | (u >> 6)));
    out.push_back(static_cast<char>(0x80u | (u & 0x3Fu)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0u | (u >> 12)));
    out.push_back(static_cast<char>(0x80u | ((u >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (u & 0x3Fu)));
  } else {
    out.push_back(static_cast<char>(0xF0u | (u >> 18)));
    out.push_back(static_cast<char>(0x80u | ((u >> 12) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | ((u >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (u & 0x3Fu)));
  }
}

bool is_white_space(char32_t c) noexcept {
  switch (static_cast<std::uint32_t>(c)) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Where capitals and small letters alternate, parity tells them apart, and which parity is the
// capital changes between ranges: 0x139 (odd) becomes 0x13A, but 0x14A (even) becomes 0x14B.
// U+0130 is left to lower_unicode, since its result is two characters.
char32_t lower_cp(char32_t c) noexcept {
  const auto u = static_cast<std::uint32_t>(c);
  auto shift = [](std::uint32_t v, std::uint32_t d) { return static_cast<char32_t>(v + d); };
  if (u >= 'A' && u <= 'Z') return shift(u, 32);
  if (u < 0x80) return c;
  // 0xD7 is the multiplication sign, which has no lower case.
  if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return shift(u, 32);
  if (u >= 0x100 && u <= 0x12F) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u >= 0x132 && u <= 0x137) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u >= 0x139 && u <= 0x148) return (u % 2 == 1) ? shift(u, 1) : c;
  if (u >= 0x14A && u <= 0x177) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u == 0x178) return 0xFF;
  if (u >= 0x179 && u <= 0x17E) return (u % 2 == 1) ? shift(u, 1) : c;
  if (u == 0x386) return 0x3AC;
  if (u >= 0x388 && u <= 0x38A) return shift(u, 37);
  if (u == 0x38C) return 0x3CC;
  if (u == 0x38E || u == 0x38F) return shift(u, 63);
  if (u >= 0x391 && u <= 0x3AB && u != 0x3A2) return shift(u, 32);
  if (u >= 0x400 && u <= 0x40F) return shift(u, 80);
  if (u >= 0x410 && u <= 0x42F) return shift(u, 32);
  if (u >= 0x460 && u <= 0x481) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u >= 0x48A && u <= 0x4BF) return (u % 2 == 0) ? shift(u, 1) : c;
  if (u >= 0x531 && u <= 0x556) return shift(u, 48);
  if (u >= 0xFF21 && u <= 0xFF3A) return shift(u, 32);
  return c;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t j = begin;
    if (!is_white_space(next_cp(text, j))) break;
    begin = j;
  }
  // Scan forward, remembering where the last non-white character ended.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    const char32_t c = next_cp(text, i);
    // White space inside the text is passed over and kept once a later character moves end: " a b
    // " has begin 1 and end 4, giving "a b". If all is white, end stays at begin and the result is
    // empty.
    if (!is_white_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

bool has_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (!is_white_space(next_cp(text, i))) return true;
  return false;
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  // A first guess, not a bound: U+0130 grows from two bytes to three.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_cp(text, i);
    if (c == 0xFFFFFFFFu) {
      out.append(text.substr(start, i - start));
    } else if (c == 0x130) {
      out.append("i\xCC\x87");  // U+0130 lower-cases to "i" and a combining dot
    } else {
      put_cp(out, lower_cp(c));
    }
  }
  return out;
}

std::string normalise_username(std::string_view text) { return lower_unicode(trim_unicode(text)); }

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  // The index moves by whole characters, so the cut never splits a decoded sequence; a stray byte
  // counts as one. A text shorter than n comes back whole.
  while (i < text.size() && count < n) {
    next_cp(text, i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

bool is_placeholder_username(std::string_view name) noexcept {
  return name.size() >= 8 && name.starts_with("unknown-");
}

}  // namespace ovra_client::client
