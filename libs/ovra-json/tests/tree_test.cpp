// A tree read by the strict reader, written back: order, repeated keys,
// number forms and escapes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ovra/json/tree.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_json {
namespace {

// A text the reader refuses comes back as "(not read)", which is not JSON, so it cannot pass for
// the expected text of a row.
std::string written(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return "(not read)";
  Writer w;
  write_tree(w, *tree);
  const auto b = w.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(JsonTree, WrittenBackAsItCame) {
  struct Row {
    std::string_view text;
    std::string_view expected;
  };
  const Row rows[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"-0", "0"},
      {"1.50", "1.50"},
      {"1E+3", "1E+3"},
      {"18446744073709551616", "18446744073709551616"},
      {R"("a\"b\\c\/d\u0041\n\u001f\u007f")", "\"a\\\"b\\\\c/dA\\n\\u001f\x7f\""},
      {R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"( { "z" : [ 1 , { "b" : 1 , "a" : 2 } ] , "a" : "x" , "a" : "y" } )",
       R"({"z":[1,{"b":1,"a":2}],"a":"x","a":"y"})"},
      {R"([[[]],{"":null},[{"k":[true,false]}]])", R"([[[]],{"":null},[{"k":[true,false]}]])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(written(row.text), row.expected);
  }
}

}  // namespace
}  // namespace ovra_json
