// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. Whatever in the code base
// checks UTF-8 or replaces what is not UTF-8 does it with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovra_text {

// One step through UTF-8 text.
struct Utf8Step {
  // Bytes the step covers, at least 1: a whole sequence when `valid`,
  // otherwise the maximal subpart of an ill-formed one (Unicode §3.9,
  // D93b: the longest prefix that could still have begun a valid sequence).
  std::size_t length = 1;
  bool valid = true;
};

// utf8_step: the sequence at the start of `s`, which is not empty.
constexpr Utf8Step utf8_step(std::span<const std::uint8_t> s) noexcept {
  const std::uint8_t b0 = s[0];
  if (b0 < 0x80) return {1, true};
  std::size_t len = 0;
  // Bounds of the second byte (Unicode Table 3-7); later ones are 80..BF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= s.size() || s[k] < lo || s[k] > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {len, true};
}

inline Utf8Step utf8_step(std::string_view s) noexcept {
  return utf8_step(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// is_valid_utf8: true when all of `b` is well-formed UTF-8.
constexpr bool is_valid_utf8(std::span<const std::uint8_t> b) noexcept {
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(b.subspan(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// How utf8_lossy replaces what is not UTF-8.
enum class Replace {
  // One U+FFFD for each maximal subpart (Unicode §3.9, the practice of the
  // WHATWG decoder): "\xE2\x82" becomes one replacement character.
  kMaximalSubpart,
  // One U+FFFD for each byte that does not begin a valid sequence:
  // "\xE2\x82" becomes two.
  kEachByte,
};

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// utf8_lossy: `s` with every valid sequence kept and what is not UTF-8
// replaced by U+FFFD as `how` says.
inline std::string utf8_lossy(std::string_view s, Replace how) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Step step = utf8_step(s.substr(i));
    if (step.valid) {
      out.append(s.substr(i, step.length));
      i += step.length;
    } else {
      out.append(kReplacementCharacter);
      i += how == Replace::kEachByte ? 1 : step.length;
    }
  }
  return out;
}

}  // namespace ovra_text
