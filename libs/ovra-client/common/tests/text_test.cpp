// The text forms of UUIDs and names.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ovra/client/text.h"
#include "ovra/client/uuid.h"

namespace ovra_client {
namespace {

TEST(Texts, UuidForms) {
  const std::string canonical = "6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f";
  const std::string forms[] = {canonical,
                               "6F1C4C2E-8A3B-4D5E-9F60-1A2B3C4D5E6F",
                               "{6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f}",
                               "urn:uuid:6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f",
                               "URN:UUID:6F1C4C2E-8A3B-4D5E-9F60-1A2B3C4D5E6F",
                               "6f1c4c2e8a3b4d5e9f601a2b3c4d5e6f"};
  for (const auto& f : forms) {
    auto b = client::parse_uuid(f);
    ASSERT_TRUE(b) << f;
    EXPECT_EQ(client::uuid_text(*b), canonical) << f;
  }
  const std::string bad[] = {"", "6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6", "6f1c4c2e_8a3b-4d5e-9f60-1a2b3c4d5e6f",
                             "{6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f", "6g1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f",
                             "urn:uid:6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f"};
  for (const auto& f : bad) EXPECT_FALSE(client::parse_uuid(f)) << f;
}

TEST(Texts, UserNamesAndDisplayNames) {
  const std::pair<std::string, std::string> names[] = {
      {"  Alice ", "alice"},
      {"\t\xC2\xA0" "BOB\xE3\x80\x80", "bob"},          // no-break and ideographic spaces
      {"\xC3\x89MILE", "\xC3\xA9mile"},                  // É
      {"\xD0\x9F\xD0\xB5\xD1\x82\xD1\x8F", "\xD0\xBF\xD0\xB5\xD1\x82\xD1\x8F"},  // Петя
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ
      {"   ", ""},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(client::normalise_username(in), want) << in;
  EXPECT_EQ(client::first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(client::first_chars(std::string(70, 'x'), 64).size(), 64u);
  EXPECT_TRUE(client::is_placeholder_username("unknown-"));
  EXPECT_TRUE(client::is_placeholder_username("unknown-1a2b3c4d"));
  EXPECT_FALSE(client::is_placeholder_username("unknown"));
  EXPECT_FALSE(client::is_placeholder_username("Unknown-1a2b"));
}

// Unicode White_Space alone is no text, as trimming leaves nothing of it;
// anything else, a stray byte included, is text.
TEST(Texts, HasTextIsWhatTrimmingLeaves) {
  const std::pair<std::string, bool> rows[] = {
      {"", false},
      {" \t\n\v\f\r", false},
      {"\xC2\x85", false},                                   // U+0085 next line
      {"\xC2\xA0\xE1\x9A\x80", false},                      // U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", false},  // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", false},  // U+202F, U+205F, U+3000
      {"\xC2\x85x\xC2\x85", true},
      {"\xEF\xBB\xBF", true},   // U+FEFF is no White_Space
      {"\xE2\x80\x8B", true},   // nor is U+200B
      {"\xC2", true},             // a stray byte
      {"  .  ", true},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(client::has_text(text), want);
    EXPECT_EQ(!client::trim_unicode(text).empty(), want);
  }
}

}  // namespace
}  // namespace ovra_client
