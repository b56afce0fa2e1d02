/*
 * Runs the UTF-8 decoder over two tables and a pair of compile-time checks. The first table feeds
 * each input to the validity check and to both replacement modes, which all rest on the same step
 * and differ in how far they move on after a failure. The second table looks at that step alone,
 * to pin down how many bytes a failure covers.
 */
#include "ovra/text/utf8.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace {

using ovra_text::Replace;

// Borrows the bytes of s without copying them, so the span must not outlive the text.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// R is one U+FFFD.
#define R "\xEF\xBF\xBD"

// The views are built from plain literals and end at the first zero byte, so a case containing one
// would be cut short.
struct Case {
  const char* name;
  std::string_view in;
  bool valid;
  std::string_view maximal;    // Replace::kMaximalSubpart
  // For F0 9F 98 followed by "a", the step covers three bytes, giving one U+FFFD in the other
  // mode; here 9F and 98 are tried again alone and fail, giving three.
  std::string_view each_byte;  // Replace::kEachByte
};

// Bounds from Unicode Table 3-7; the last row is the example of Unicode
// §3.9, "U+FFFD Substitution of Maximal Subparts".
const Case kCases[] = {
    {"empty", "", true, "", ""},
    {"ascii", "a\x7F", true, "a\x7F", "a\x7F"},
    {"two bytes", "\xC2\x80\xDF\xBF", true, "\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
    {"three bytes", "\xE0\xA0\x80\xEF\xBF\xBF", true, "\xE0\xA0\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xEF\xBF\xBF"},
    {"below the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"lone continuation", "\x80", false, R, R},
    {"C0 lead", "\xC0\xAF", false, R R, R R},
    {"C1 lead", "\xC1\xBF", false, R R, R R},
    {"overlong three", "\xE0\x9F\xBF", false, R R R, R R R},
    {"surrogate", "\xED\xA0\x80", false, R R R, R R R},
    {"overlong four", "\xF0\x8F\xBF\xBF", false, R R R R, R R R R},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, R R R R, R R R R},
    {"F5 lead", "\xF5\x80\x80\x80", false, R R R R, R R R R},
    {"FF", "a\xFF" "b", false, "a" R "b", "a" R "b"},
    {"two of three", "\xE2\x82", false, R, R R},
    {"three of four", "\xF0\x9F\x98" "a", false, R "a", R R R "a"},
    {"bad third byte", "\xE2\x82\x41", false, R "A", R R "A"},
    {"Unicode 3.9 example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
     "a" R R R "b" R "c" R R "d", "a" R R R R R R "b" R "c" R R "d"},
};

TEST(Utf8, TableOfCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ovra_text::is_valid_utf8(bytes(c.in)), c.valid);
    EXPECT_EQ(ovra_text::utf8_lossy(c.in, Replace::kMaximalSubpart), c.maximal);
    EXPECT_EQ(ovra_text::utf8_lossy(c.in, Replace::kEachByte), c.each_byte);
  }
}

TEST(Utf8, StepCoversTheMaximalSubpart) {
  struct Row {
    std::string_view in;
    std::size_t length;
    bool valid;
  };
  // The byte that breaks a sequence is not counted: E2 82 41 stops at 41 with length 2. F0 80 has
  // length 1 because F0 needs a second byte of at least 90.
  const Row rows[] = {
      {"a", 1, true},          {"\xC3\xA9", 2, true},  {"\xE2\x82\xAC", 3, true}, {"\xF0\x9F\x98\x80", 4, true},
      {"\xFF", 1, false},      {"\xE2\x82", 2, false}, {"\xE2\x82\x41", 2, false}, {"\xF0\x9F\x98", 3, false},
      {"\xF0\x80", 1, false},  {"\xED\xBF", 1, false},
  };
  for (const Row& r : rows) {
    // Several inputs are not UTF-8, so they are printed in escaped form.
    SCOPED_TRACE(testing::PrintToString(std::string(r.in)));
    const ovra_text::Utf8Step step = ovra_text::utf8_step(r.in);
    EXPECT_EQ(step.length, r.length);
    EXPECT_EQ(step.valid, r.valid);
  }
}

// The decoder is usable where the text is known at compile time.
constexpr std::uint8_t kEuro[] = {0xE2, 0x82, 0xAC};
// ED allows a second byte only up to 9F, so A0 already fails.
constexpr std::uint8_t kSurrogate[] = {0xED, 0xA0, 0x80};
static_assert(ovra_text::is_valid_utf8(kEuro));
static_assert(!ovra_text::is_valid_utf8(kSurrogate));

}  // namespace
