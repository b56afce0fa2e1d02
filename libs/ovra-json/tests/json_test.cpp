// The layer's own behaviour: what the parser keeps and refuses, the writer's
// exact bytes, and the generic record rules on a small record with one field
// of each presence.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovra/json/members.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace {

using ovra_json::Error;
using ovra_json::ObjectReader;
using ovra_json::ObjectWriter;
using ovra_json::Result;
using ovra_json::Value;
using ovra_json::Writer;

// Copies the bytes by length into a string of its own, so a NUL would not cut the text short and a
// caller may pass the temporary that take() or to_bytes() returns.
std::string text(const ovra_crypto::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One field of each kind the record readers know.
struct Sample {
  std::uint16_t count = 0;                     // required
  std::optional<std::string> note;             // optional
  std::vector<std::string> tags;               // required
  std::int64_t at = 0;                         // required
  std::map<std::string, std::uint8_t> levels;  // defaulted: empty
  std::optional<std::int64_t> until;           // defaulted: absent
  // Starts as true, so a reader that wrongly reset absent members to false or zero would be
  // noticed when whole records are compared.
  bool flag = true;                            // defaulted: true

  // Member by member, so one EXPECT_EQ in ReadsByTheRules also shows that members the input did
  // not mention kept their initial values.
  bool operator==(const Sample&) const = default;

  static Result<Sample> deserialize(const Value& v) {
    Sample s;
    // The calls below only tell the reader which member each key fills; s changes when read()
    // runs. Their order is also the order of the array form, so [1,null,["t"],2] sets count, note,
    // tags and at, and leaves the three defaulted members alone.
    ObjectReader r("Sample");
    r.required("count", s.count)
        .optional("note", s.note)
        .required("tags", s.tags)
        .required("at", s.at)
        .defaulted("levels", s.levels)
        .defaulted("until", s.until)
        .defaulted("flag", s.flag);
    // A failed read may have filled some members already, so s is dropped and only the error goes
    // back.
    if (auto ok = r.read(v); !ok) return std::unexpected(ok.error());
    return s;
  }
  void serialize(Writer& w) const {
    ObjectWriter o(w);
    // Members come out in the order of these calls. It has to match the order in Told's
    // description, because the two outputs are compared as text.
    o.field("count", count).field("note", note).field("tags", tags).field("at", at);
    o.field("levels", levels).field("until", until).field("flag", flag);
    o.finish();
  }
};

// A tree that merged equal keys would have two members here. The record reader needs both entries
// of a repeated key to report a duplicate field, and callers may rely on the order of the text.
TEST(JsonParse, KeepsEveryMemberInOrderWithRepeatedKeys) {
  auto v = ovra_json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v) << v.error().message;
  const auto& m = v->object();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(std::string_view(m[0].key), "b");
  EXPECT_EQ(std::string_view(m[1].key), "a");
  EXPECT_EQ(std::string_view(m[2].key), "b");
  EXPECT_EQ(m[2].value.unsigned_integer(), 3u);
}

// Integers that fit 64 bits get an integer kind. 18446744073709551616 is one above the largest
// unsigned value and -9223372036854775809 one below the smallest signed value, so both are kept as
// float text, digit for digit, which lets a later error quote the number as it was written.
TEST(JsonParse, KeepsNumberForms) {
  auto v = ovra_json::parse("[1,-1,1.0,1e3,18446744073709551616,-9223372036854775809]");
  ASSERT_TRUE(v);
  const auto& a = v->array();
  EXPECT_EQ(a[0].kind(), Value::Kind::Unsigned);
  EXPECT_EQ(a[1].kind(), Value::Kind::Integer);
  EXPECT_EQ(a[2].float_text(), "1.0");
  EXPECT_EQ(a[3].float_text(), "1e3");
  EXPECT_EQ(a[4].float_text(), "18446744073709551616");
  EXPECT_EQ(a[5].float_text(), "-9223372036854775809");
}

TEST(JsonParse, RefusesWhatIsNotOneValue) {
  struct Case {
    std::string input;
    Error::Kind kind;
    std::string message;
  };
  // A NUL is judged by where it stands. After a finished value such as {} or 12 it counts as
  // trailing characters, while inside an open object or string it is a syntax error. The explicit
  // lengths are needed because a string built from a plain literal ends at its first NUL.
  const std::vector<Case> cases = {
      {"", Error::Kind::Eof, "EOF while parsing a value"},
      {" \n\t\r", Error::Kind::Eof, "EOF while parsing a value"},
      {"{\"a\":", Error::Kind::Eof, "EOF while parsing a value"},
      {"{} x", Error::Kind::TrailingCharacters, "trailing characters"},
      {"{}{}", Error::Kind::TrailingCharacters, "trailing characters"},
      {"1 2", Error::Kind::TrailingCharacters, "trailing characters"},
      {"\xEF\xBB\xBF{}", Error::Kind::Syntax, "expected value (byte-order mark)"},
      {"{\"a\":01}", Error::Kind::Syntax, ""},
      {"[1,]", Error::Kind::Syntax, ""},
      {"{'a':1}", Error::Kind::Syntax, ""},
      {"\"\xC0\xAF\"", Error::Kind::Syntax, ""},      // overlong encoding
      {"\"\\ud800\"", Error::Kind::Syntax, ""},       // lone surrogate
      {"\"a\nb\"", Error::Kind::Syntax, ""},          // raw control character
      {"/* c */ {}", Error::Kind::Syntax, ""},        // no comments
      {"1e400", Error::Kind::Syntax, "number out of range"},
      {"NaN", Error::Kind::Syntax, ""},
      // nlohmann by itself stops at a NUL byte as if the text ended there.
      {std::string("{}\0garbage", 10), Error::Kind::TrailingCharacters, "trailing characters"},
      {std::string("12\0", 3), Error::Kind::TrailingCharacters, "trailing characters"},
      {std::string("{\0}", 3), Error::Kind::Syntax, "unexpected NUL byte"},
      {std::string("\"a\0\"", 4), Error::Kind::Syntax, "unexpected NUL byte"},
      {std::string("[1,x\0]", 6), Error::Kind::Syntax, ""},
  };
  for (const auto& c : cases) {
    auto v = ovra_json::parse(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().kind, c.kind) << c.input << ": " << v.error().message;
    // An empty message in the table means that only the kind of error is fixed for that input, not
    // its wording. [1,x with a NUL behind it is such a case: the x is already wrong before the NUL
    // is reached.
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().message, c.message) << c.input;
    }
    // Lines count from 1, so a 0 would mean an error without a position. Even the empty text must
    // report one.
    EXPECT_NE(v.error().line, 0u) << c.input;
  }
}

TEST(JsonParse, AcceptsWhiteSpaceAroundTheValue) {
  EXPECT_TRUE(ovra_json::parse(" \t\r\n{} \t\r\n"));
}

TEST(JsonParse, SyntaxErrorsDoNotQuoteTheText) {
  // Here the fault comes after the complete string, at the x. In the second text it is a raw
  // control character inside the string. An error that quoted the text read last would show the
  // seed in both cases.
  auto v = ovra_json::parse(R"({"k":"SECRETSEED" x})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string().find("SECRET"), std::string::npos) << v.error().to_string();
  auto t = ovra_json::parse("\"SECRETSEED\x01\"");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string().find("SECRET"), std::string::npos) << t.error().to_string();
}

TEST(JsonParse, DepthOptionHasACeiling) {
  // A caller asking for any depth gets at most the ceiling: a tree far
  // deeper could not be released without overflowing the stack.
  for (std::size_t asked : {ovra_json::kMaxDepthCeiling + 1, std::size_t{1} << 20, ~std::size_t{0}}) {
    SCOPED_TRACE(asked);
    // The three requests are the smallest one above the ceiling, a large one, and the largest
    // size_t, which would wrap to 0 if one were added to it.
    const ovra_json::ParseOptions o{asked};
    const std::size_t n = ovra_json::kMaxDepthCeiling;
    // Exactly n levels pass and n + 1 fail, although each request would allow n + 1. This shows
    // that the request is lowered to the ceiling, neither refused nor taken as it stands.
    EXPECT_TRUE(ovra_json::parse(std::string(n, '[') + std::string(n, ']'), o));
    auto v = ovra_json::parse(std::string(n + 1, '[') + std::string(n + 1, ']'), o);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, Error::Kind::DepthLimit);
  }
  const ovra_json::ParseOptions any{~std::size_t{0}};
  const std::size_t huge = 200'000;
  // Should the ceiling not hold, building or releasing this tree could exhaust the stack and end
  // the whole test program instead of failing one check.
  auto v = ovra_json::parse(std::string(huge, '[') + std::string(huge, ']'), any);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Error::Kind::DepthLimit);
}

TEST(JsonParse, LimitsDepth) {
  // Without options the limit is 128 levels: the 128th bracket is accepted and the 129th refused.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(ovra_json::parse(ok));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  auto v = ovra_json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Error::Kind::DepthLimit);
  // Far deeper than any stack would take if anything recursed on it.
  const std::string very = std::string(1'000'000, '[');
  // The brackets are never closed, so this text would also be refused at its end. What counts is
  // that it is refused at all and does not crash.
  EXPECT_FALSE(ovra_json::parse(very));
  const std::string objects = [] {
    std::string s;
    // Each round opens one more object as the value of the previous key, giving {"a":{"a": and so
    // on, so nesting through objects is tried as well as nesting through arrays.
    for (int i = 0; i < 200'000; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_FALSE(ovra_json::parse(objects));
}

TEST(JsonParse, LimitsElements) {
  // Every value and every member key counts one; the bound is exact.
  struct Case {
    const char* text;
    std::size_t elements;
  };
  // In the fourth text the object counts 1, the keys a and b 2, the values 1 and the array 2, and
  // true and null 2, which makes 7. In the last, the array, the first object, k, "v" and the empty
  // object make 5.
  const Case cases[] = {
      {"0", 1},
      {"[]", 1},
      {"[0,0,0]", 4},
      {R"({"a":1,"b":[true,null]})", 7},
      {R"([{"k":"v"},{}])", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(ovra_json::parse(c.text, {.max_elements = c.elements}));
    // One less than needed must fail. For the text 0 that is a bound of 0, so 0 is a real bound
    // that admits nothing and does not stand for unlimited.
    auto v = ovra_json::parse(c.text, {.max_elements = c.elements - 1});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, Error::Kind::ElementLimit);
    EXPECT_EQ(v.error().message, "too many elements");
  }
  // The refusal comes at the first element too many, not after the whole
  // text: the offset names where reading stopped.
  std::string many = "[";
  for (int i = 0; i < 100'000; ++i) many += "0,";
  many += "0]";
  // The array itself takes one of the 11, so ten zeros fit and the eleventh is too many. The zeros
  // stand at offsets 1, 3, 5 and so on, which puts the eleventh at 21, below the 32 checked here,
  // in a text of over 200,000 bytes.
  auto v = ovra_json::parse(many, {.max_elements = 11});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Error::Kind::ElementLimit);
  EXPECT_LT(v.error().offset, 32u);
  // Without a bound the same text reads.
  EXPECT_TRUE(ovra_json::parse(many));
}

TEST(JsonParse, ErrorsCarryLineAndColumn) {
  auto r = ovra_json::from_bytes<Sample>("{\n  \"count\": 1,\n  \"count\": 2}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `count`");
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().to_string(), "duplicate field `count` at line 3 column 9");
}

TEST(JsonWrite, EscapesMinimally) {
  Writer w;
  w.string(std::string_view("q\" b\\ / \b\t\n\f\r \x01\x1f\x7f \xC3\xA9 \xF0\x9F\x94\x92 <>&"));
  EXPECT_EQ(text(w.take()),
            "\"q\\\" b\\\\ / \\b\\t\\n\\f\\r \\u0001\\u001f\x7f \xC3\xA9 \xF0\x9F\x94\x92 <>&\"");
  Writer z;
  // The length is given because a view made from the bare literal would end at the NUL and the
  // test would see only the letter a.
  z.string(std::string_view("a\0b", 3));
  EXPECT_EQ(text(z.take()), "\"a\\u0000b\"");
}

TEST(JsonWrite, ReplacesInvalidUtf8SoTheOutputReadsBack) {
  // One replacement stands for each piece the decoder steps over. E2 82 is the start of a valid
  // sequence and gives one. C0 can begin nothing, ED may not be followed by A0, nor F4 by 90, so
  // in those cases every byte is replaced by itself. The split literals keep the letter b from
  // being read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut short
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) {
    Writer w;
    w.string(in);
    const std::string out = text(w.take());
    EXPECT_EQ(out, "\"" + want + "\"");
    // The parser refuses invalid UTF-8, so without the replacement the writer could produce text
    // that this same layer would not read.
    EXPECT_TRUE(ovra_json::parse(out)) << out;
  }
}

TEST(JsonWrite, WritesFieldsInOrderMapsByBytesAndAbsentAsNull) {
  Sample s;
  s.count = 7;
  s.tags = {"x", "y"};
  s.at = -5;
  // Given out of order on purpose. std::string compares chars as unsigned bytes, so B (0x42) comes
  // first, then b (0x62), then bb, which b is a prefix of, and last the key starting with 0xC3. A
  // signed comparison would put that key first.
  s.levels = {{"b", 2}, {"\xC3\xA9", 3}, {"B", 1}, {"bb", 4}};
  EXPECT_EQ(text(ovra_json::to_bytes(s)),
            "{\"count\":7,\"note\":null,\"tags\":[\"x\",\"y\"],\"at\":-5,"
            "\"levels\":{\"B\":1,\"b\":2,\"bb\":4,\"\xC3\xA9\":3},\"until\":null,\"flag\":true}");
}

TEST(JsonRecord, ReadsByTheRules) {
  Sample base;
  base.count = 1;
  base.tags = {"t"};
  base.at = 2;
  struct Case {
    std::string input;
    std::optional<std::string> error;  // nullopt: reads as `want`
    Sample want = {};
  };
  Sample with_note = base;
  with_note.note = "n";
  Sample later_key = base;
  later_key.levels = {{"k", 2}};
  // Equal to base: an array that stops after the fourth element leaves levels, until and flag as
  // they were initialised.
  Sample short_array = base;
  Sample full_array = base;
  full_array.levels = {{"a", 1}};
  full_array.until = 9;
  full_array.flag = false;
  // The order of the checks shows in inputs with two faults. A repeated key is reported before its
  // second value is looked at, so "at":2,"at":"bad" is a duplicate and not a wrong type, and a
  // wrong type is reported before a missing field. Unknown keys may repeat, and in a map the last
  // of equal keys wins. null is accepted only where the member is a std::optional.
  const std::vector<Case> cases = {
      {R"({"count":1,"tags":["t"],"at":2})", std::nullopt, base},
      {R"({"at":2,"tags":["t"],"count":1,"note":"n"})", std::nullopt, with_note},
      {R"({"count":1,"tags":["t"],"at":2,"note":null,"until":null})", std::nullopt, base},
      {R"({"x":1,"count":1,"x":{"y":[1,{"z":null}]},"tags":["t"],"at":2,"x":"again"})",
       std::nullopt, base},
      {R"({"count":1,"tags":["t"],"at":2,"levels":{"k":1,"k":2}})", std::nullopt, later_key},
      {R"([1,null,["t"],2])", std::nullopt, short_array},
      {R"([1,null,["t"],2,{"a":1},9,false])", std::nullopt, full_array},
      {R"({"count":1,"tags":["t"],"at":2,"count":1})", "duplicate field `count`"},
      {R"({"count":1,"tags":["t"],"at":2,"note":null,"note":null})", "duplicate field `note`"},
      {R"({"at":2})", "missing field `count`"},
      {R"({"count":1,"at":2,"at":"bad"})", "duplicate field `at`"},
      {R"({"count":1,"at":"bad"})", "invalid type: string, expected i64"},
      {R"({"count":null,"tags":[],"at":2})", "invalid type: null, expected u16"},
      {R"({"count":1,"tags":null,"at":2})", "invalid type: null, expected a sequence"},
      {R"({"count":1,"tags":[],"at":2,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"count":1,"tags":[],"at":2,"levels":null})", "invalid type: null, expected a map"},
      {R"({"count":1.0,"tags":[],"at":2})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"count":1e3,"tags":[],"at":2})", "invalid type: floating point `1e3`, expected u16"},
      {R"({"count":65536,"tags":[],"at":2})", "invalid value: integer `65536`, expected u16"},
      {R"({"count":-1,"tags":[],"at":2})", "invalid value: integer `-1`, expected u16"},
      {R"({"count":1,"tags":[],"at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"count":1,"tags":[],"at":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {R"({"count":1,"tags":[],"at":2,"levels":{"a":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"count":1,"tags":[1],"at":2})", "invalid type: integer `1`, expected a string"},
      {R"([1,null,["t"]])", "invalid length 3, expected struct Sample with 7 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 7 elements"},
      {R"([1,null,["t"],2,{},null,true,0])",
       "trailing characters: 8 elements, expected struct Sample with 7 elements"},
      {R"("x")", "invalid type: string, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = ovra_json::from_bytes<Sample>(c.input);
    if (c.error) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message, *c.error) << c.input;
    } else {
      // This must stop the test on failure, since *r on the next line needs a value.
      ASSERT_TRUE(r) << c.input << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.want) << c.input;
    }
  }
}

// A record holding records, to see which member an error is put down to.
struct Nest {
  std::vector<Sample> items;
  std::string name;

  static Result<Nest> deserialize(const Value& v) {
    Nest h;
    ObjectReader r("Nest");
    r.required("items", h.items).required("name", h.name);
    // read_result joins the outcome of the read and the filled record into one Result, the short
    // form of the check and return that Sample spells out.
    return ovra_json::read_result(r.read(v), std::move(h));
  }
};

// The record above described once instead of by hand: its reader and its
// declared writer must agree with the hand-written ones on every text.
struct Told {
  // These initial values must be the same as Sample's, because they are what an absent defaulted
  // member reads as in either record.
  std::uint16_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::int64_t at = 0;
  std::map<std::string, std::uint8_t> levels;
  std::optional<std::int64_t> until;
  bool flag = true;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    // The name given is Sample, not Told, because it appears in messages such as "expected struct
    // Sample with 7 elements" and the two records' errors are compared word for word. The members
    // are listed in Sample's order for the same reason: it fixes both the places in the array form
    // and the order of writing.
    return ovra_json::record<Told>("Sample", required("count", &Told::count), optional("note", &Told::note),
                                   required("tags", &Told::tags), required("at", &Told::at),
                                   defaulted("levels", &Told::levels), defaulted("until", &Told::until),
                                   defaulted("flag", &Told::flag));
  }
};

TEST(JsonDescribed, ReadsAndWritesAsTheHandWrittenRecord) {
  // Chosen to pass through both input forms, defaults given and left out, unknown keys, and the
  // errors for length, range, type, missing and duplicate fields.
  const std::vector<std::string> texts = {
      R"({"count":1,"tags":["t"],"at":2})",
      R"({"at":2,"tags":[],"count":1,"note":"n","levels":{"a":1},"until":null,"flag":false,"x":[1]})",
      R"([1,null,["t"],2])",
      R"([1,"n",["t"],2,{},5,false])",
      R"([1,"n",["t"]])",
      R"([1,"n",["t"],2,{},5,false,0])",
      R"({"count":1,"tags":["t"]})",
      R"({"count":1,"count":1,"tags":["t"],"at":2})",
      R"({"count":70000,"tags":["t"],"at":2})",
      R"({"count":1,"tags":["t"],"at":2,"flag":null})",
      R"({"count":1,"tags":["t",3],"at":2})",
      R"("Sample")",
      R"(null)",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto hand = ovra_json::from_bytes<Sample>(t);
    auto told = ovra_json::from_bytes<Told>(t);
    // Must hold before either side is looked into: from here on hand alone decides whether told
    // has an error or a value.
    ASSERT_EQ(hand.has_value(), told.has_value());
    if (!hand) {
      // to_string() includes line and column, so the two readers must also agree on where the
      // fault is.
      EXPECT_EQ(hand.error().to_string(), told.error().to_string());
      continue;
    }
    // The two types cannot be compared with ==, so equal output stands in for equal contents.
    EXPECT_EQ(text(ovra_json::to_bytes(*hand)), text(ovra_json::to_bytes(*told)));
  }
}

// A described record whose callers name its writer (`t.serialize(w)`) has
// it from its description; one with a serialize() of its own does not
// compile (tests/refused).
struct ToldWithWriter : ovra_json::WrittenFromDescription<ToldWithWriter> {
  std::string a;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<ToldWithWriter>("ToldWithWriter", required("a", &ToldWithWriter::a));
  }
};

TEST(JsonDescribed, ARecordWithItsOwnWriterTooIsWrittenFromItsDescription) {
  // The record is written by three routes that must agree: directly by to_bytes, as an element of
  // a vector through write_value, and by the serialize() it inherits.
  ToldWithWriter t;
  t.a = "x";
  EXPECT_EQ(text(ovra_json::to_bytes(t)), R"({"a":"x"})");
  Writer w;
  ovra_json::write_value(w, std::vector<ToldWithWriter>{t});
  EXPECT_EQ(text(w.take()), R"([{"a":"x"}])");
  Writer named;
  t.serialize(named);
  EXPECT_EQ(text(named.take()), R"({"a":"x"})");
}

// Byte-wise key order, nested records included; optional members written
// as null or left out, as described.
struct Inner {
  // b is declared before a so that declared order and sorted order give different text.
  std::string b;
  std::string a;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<Inner>("Inner", required("b", &Inner::b), required("a", &Inner::a));
  }
};
struct Outer {
  std::optional<std::string> zeta;
  std::vector<Inner> inner;
  std::optional<std::int64_t> Alpha;
  std::optional<std::string> mid;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    // The two kinds of optional differ only when empty: zeta and Alpha are then written as null,
    // while mid disappears together with its key.
    return ovra_json::object_record<Outer>("Outer", optional("zeta", &Outer::zeta), required("inner", &Outer::inner),
                                           optional("Alpha", &Outer::Alpha),
                                           optional_left_out("mid", &Outer::mid));
  }
};

TEST(JsonDescribed, WritesInEitherOrderAndLeavesOutWhatIsDescribedSo) {
  Outer o{std::nullopt, {{"1", "2"}}, 3, std::nullopt};
  // o is captured by reference, so the call made after o.mid is set writes the changed record.
  auto written = [&](ovra_json::KeyOrder order) {
    Writer w;
    ovra_json::write_record(w, o, order);
    return text(w.take());
  };
  EXPECT_EQ(written(ovra_json::KeyOrder::Declared), R"({"zeta":null,"inner":[{"b":"1","a":"2"}],"Alpha":3})");
  // Sorting goes by byte value, with A (0x41) ahead of the small letters, and it reaches into the
  // records inside the vector, where a now comes before b.
  EXPECT_EQ(written(ovra_json::KeyOrder::Sorted), R"({"Alpha":3,"inner":[{"a":"2","b":"1"}],"zeta":null})");
  o.mid = "m";
  EXPECT_EQ(written(ovra_json::KeyOrder::Sorted), R"({"Alpha":3,"inner":[{"a":"2","b":"1"}],"mid":"m","zeta":null})");
  // Read back from either order, and only from an object.
  auto back = ovra_json::from_bytes<Outer>(written(ovra_json::KeyOrder::Sorted));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->mid, "m");
  EXPECT_EQ(back->inner[0].a, "2");
  // The array has a place for each of the four members, so its length is not the fault: an
  // object_record does not take the array form at all.
  auto array = ovra_json::from_bytes<Outer>(R"([null,[],null,null])");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message, "invalid type: sequence, expected struct Outer");
}

// A record with a field named `members` gives its description as
// json_members(); it reads, writes and nests as any described record.
struct Roster {
  std::string name;
  std::vector<std::string> members;
  std::uint8_t size = 1;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    // The key members stands for an ordinary data member here. Only json_members() is looked at as
    // the description, so the two names do not collide.
    return ovra_json::record<Roster>("Roster", required("name", &Roster::name), required("members", &Roster::members),
                                     defaulted("size", &Roster::size));
  }
};
struct Team {
  std::optional<Roster> roster;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<Team>("Team", optional("roster", &Team::roster));
  }
};

TEST(JsonDescribed, ARecordWithAFieldNamedMembersDescribesItselfAsJsonMembers) {
  // Having json_members() makes a type Described. Sample has only hand-written functions and must
  // not count, or the comparison with Told would test the description against itself.
  static_assert(ovra_json::Described<Roster> && ovra_json::Described<Team>);
  static_assert(!ovra_json::Described<Sample>);
  // The input is read as a Roster, but the expected text is that of a Team holding it. Columns
  // name the last byte concerned: {"name":"n"} has 12 characters, and the missing field is noticed
  // at the closing brace.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"members":["a","b"],"name":"n"})", R"({"roster":{"name":"n","members":["a","b"],"size":1}})"},
      {R"(["n",[],7])", R"({"roster":{"name":"n","members":[],"size":7}})"},
      {R"({"name":"n"})", "missing field `members` at line 1 column 12"},
      {R"(["n"])", "invalid length 1, expected struct Roster with 3 elements at line 1 column 5"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto r = ovra_json::from_bytes<Roster>(input);
    // Expected output starts with a brace and error texts do not, so the first character tells
    // which of the two the case expects.
    if (want.front() != '{') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    const Team team{*r};
    // The output keeps name before members although Team is an object_record: to_bytes writes in
    // declared order, and sorted order has to be asked for.
    EXPECT_EQ(text(ovra_json::to_bytes(team)), want);
    auto back = ovra_json::from_bytes<Team>(want);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->roster->members, r->members);
  }
}

// A member added later and written only when it holds something is read
// by key only: the array form keeps its place count and its errors.
struct Tags : std::vector<std::string> {
  // Explicit, so a list can be tested in a condition but does not silently become a number or a
  // bool elsewhere.
  explicit operator bool() const noexcept { return !empty(); }
};
struct Tagged {
  std::string name;
  std::uint8_t size = 1;
  Tags tags;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    // tags stands last and has no place in the array form. That is why the errors speak of 2
    // elements for a record of three members, and why ["n",2,["a"]] has one element too many.
    return ovra_json::record<Tagged>("Tagged", required("name", &Tagged::name), defaulted("size", &Tagged::size),
                                     defaulted_left_out("tags", &Tagged::tags));
  }
};

TEST(JsonDescribed, AMemberLeftOutWhenEmptyIsReadByKeyOnly) {
  // The second case is not a plain round trip: an empty tags in the input is accepted, yet is gone
  // from the output. Being left out does not relax the reading, so a repeated tags or a null is
  // still an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"n"})", R"({"name":"n","size":1})"},
      {R"({"tags":[],"name":"n"})", R"({"name":"n","size":1})"},
      {R"({"tags":["a"],"name":"n","size":2})", R"({"name":"n","size":2,"tags":["a"]})"},
      {R"(["n",2])", R"({"name":"n","size":2})"},
      {R"([])", "invalid length 0, expected struct Tagged with 2 elements at line 1 column 2"},
      {R"(["n",2,["a"]])", "trailing characters: 3 elements, expected struct Tagged with 2 elements at line 1 column 13"},
      {R"({"name":"n","tags":["a"],"tags":[]})", "duplicate field `tags` at line 1 column 31"},
      {R"({"name":"n","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto r = ovra_json::from_bytes<Tagged>(input);
    if (want.front() != '{') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(text(ovra_json::to_bytes(*r)), want);
  }
}

// Members left out only when they hold what an absent key reads as: the
// record's initial value, or nothing for an optional member. A 0 or false
// that is not the initial value is written, and reads back as itself.
struct Levels {
  std::uint8_t level = 3;
  bool on = true;
  std::int64_t since = 0;
  std::optional<bool> muted;
  // Has a value from the start, so an absent key reads as "m". An empty mark therefore has to be
  // written as null; leaving it out would bring the "m" back on reading.
  std::optional<std::string> mark = std::string("m");
  std::uint16_t note = 9;  // unread
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    // The starting values 3 and true matter: a writer that dropped zeros and false would lose
    // level 0 and on false, which would then read back as 3 and true.
    return ovra_json::object_record<Levels>(
        "Levels", defaulted_left_out("level", &Levels::level), defaulted_left_out("on", &Levels::on),
        defaulted_left_out("since", &Levels::since), optional_left_out("muted", &Levels::muted),
        defaulted_left_out("mark", &Levels::mark), unread_left_out("note", &Levels::note));
  }
};

TEST(JsonDescribed, OnlyTheInitialValueIsLeftOut) {
  struct Case {
    std::string what;
    Levels record;
    std::string want;
  };
  // Starts from the initial record and applies one change, so each case differs from the defaults
  // in exactly the member it is about.
  auto with = [](auto change) {
    Levels l;
    change(l);
    return l;
  };
  const std::vector<Case> cases = {
      {"initial", Levels{}, "{}"},
      {"zero level", with([](Levels& l) { l.level = 0; }), R"({"level":0})"},
      {"off", with([](Levels& l) { l.on = false; }), R"({"on":false})"},
      {"since set", with([](Levels& l) { l.since = 5; }), R"({"since":5})"},
      {"muted false", with([](Levels& l) { l.muted = false; }), R"({"muted":false})"},
      {"no mark", with([](Levels& l) { l.mark.reset(); }), R"({"mark":null})"},
      {"empty mark", with([](Levels& l) { l.mark = ""; }), R"({"mark":""})"},
      {"note zero", with([](Levels& l) { l.note = 0; }), R"({"note":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text(ovra_json::to_bytes(c.record)), c.want);
    auto back = ovra_json::from_bytes<Levels>(c.want);
    ASSERT_TRUE(back) << back.error().to_string();
    // Each member that is read must survive the round trip. note is missing from the comparison
    // because its key is written but not read back.
    EXPECT_EQ(back->level, c.record.level);
    EXPECT_EQ(back->on, c.record.on);
    EXPECT_EQ(back->since, c.record.since);
    EXPECT_EQ(back->muted, c.record.muted);
    EXPECT_EQ(back->mark, c.record.mark);
  }
}

// A record written in byte-wise key order writes the records its maps and
// lenient members hold in that order too, as the record's tree would be.
struct Keyed : std::map<std::string, Inner> {};
struct Keeper {
  // The four members put Inner behind a plain map, a Lenient, a type derived from a map, and a
  // vector of maps with optional values, so the asked order has to be passed on through each kind
  // of holder.
  std::map<std::string, Inner> by_name;
  ovra_json::Lenient<Inner> maybe;
  Keyed keyed;
  std::vector<std::map<std::string, std::optional<Inner>>> nested;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::object_record<Keeper>("Keeper", required("by_name", &Keeper::by_name),
                                            defaulted("maybe", &Keeper::maybe), required("keyed", &Keeper::keyed),
                                            required("nested", &Keeper::nested));
  }
};

TEST(JsonDescribed, MapsAndLenientMembersFollowTheRecordsOrder) {
  Keeper h;
  h.by_name["z"] = Inner{"1", "2"};
  h.by_name["a"] = Inner{"3", "4"};
  h.maybe.value = Inner{"5", "6"};
  h.keyed["k"] = Inner{"7", "8"};
  // One map with two entries, where n is entered before m. The map sorts its own keys, so m comes
  // first in both outputs and only the order inside Inner varies.
  h.nested = {{{"n", Inner{"9", "0"}}, {"m", std::nullopt}}};
  auto written = [&](ovra_json::KeyOrder order) {
    Writer w;
    ovra_json::write_record(w, h, order);
    return text(w.take());
  };
  const std::string sorted = written(ovra_json::KeyOrder::Sorted);
  EXPECT_EQ(sorted,
            R"({"by_name":{"a":{"a":"4","b":"3"},"z":{"a":"2","b":"1"}},"keyed":{"k":{"a":"8","b":"7"}},)"
            R"("maybe":{"a":"6","b":"5"},"nested":[{"m":null,"n":{"a":"0","b":"9"}}]})");
  // nlohmann::json keeps object members sorted by key and dump() adds no white space, so parsing
  // the declared text and dumping it gives an independent answer for what the sorted text should
  // be.
  EXPECT_EQ(sorted, nlohmann::json::parse(written(ovra_json::KeyOrder::Declared)).dump());
  EXPECT_EQ(written(ovra_json::KeyOrder::Declared),
            R"({"by_name":{"a":{"b":"3","a":"4"},"z":{"b":"1","a":"2"}},"maybe":{"b":"5","a":"6"},)"
            R"("keyed":{"k":{"b":"7","a":"8"}},"nested":[{"m":null,"n":{"b":"9","a":"0"}}]})");
  // Written on their own, the map and the lenient member keep declared order.
  Writer w;
  // The two values follow each other without a comma, since the Writer adds no separators between
  // values. The expected text is thus not one JSON document but two in a row.
  ovra_json::write_value(w, h.maybe);
  ovra_json::write_value(w, h.keyed);
  EXPECT_EQ(text(w.take()), R"({"b":"5","a":"6"}{"k":{"b":"7","a":"8"}})");
}

TEST(JsonDescribed, TheWriterTellsWhenItReplacedAText) {
  Writer w;
  // Two bytes forming one valid character, to show that text beyond ASCII does not set the flag by
  // itself. The lone 0xFF does, and the flag then stays until take().
  w.string("caf\xC3\xA9");
  EXPECT_FALSE(w.replaced());
  w.string("\xFF");
  EXPECT_TRUE(w.replaced());
  (void)w.take();
  EXPECT_FALSE(w.replaced());
}

TEST(JsonLenient, WhatTheStrictReaderRefusesReadsAsAbsent) {
  struct Case {
    std::string text;
    std::optional<std::string> word;
    std::optional<std::int64_t> number;
    std::optional<bool> flag;
  };
  // Each text gives a value to at most one of the three types. 1.5 is no integer,
  // 9223372036854775808 is one above the largest int64, and a string inside an array is not a
  // string. -0 still reads as the integer 0.
  const std::vector<Case> cases = {
      {R"("w")", "w", std::nullopt, std::nullopt},
      {R"(7)", std::nullopt, 7, std::nullopt},
      {R"(-0)", std::nullopt, 0, std::nullopt},
      {R"(true)", std::nullopt, std::nullopt, true},
      {R"(null)", std::nullopt, std::nullopt, std::nullopt},
      {R"(1.5)", std::nullopt, std::nullopt, std::nullopt},
      {R"(9223372036854775808)", std::nullopt, std::nullopt, std::nullopt},
      {R"(["w"])", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ovra_json::parse(c.text);
    ASSERT_TRUE(v);
    // The targets hold old values beforehand, so a reader that merely left them untouched on a
    // mismatch would fail the test: a refused value has to clear them.
    ovra_json::Lenient<std::string> word{"stale"};
    ovra_json::Lenient<std::int64_t> number{99};
    ovra_json::Lenient<bool> flag{false};
    // A mismatch is not an error for Lenient. The read itself succeeds and the absence shows only
    // in value.
    ASSERT_TRUE(ovra_json::read_value(*v, word));
    ASSERT_TRUE(ovra_json::read_value(*v, number));
    ASSERT_TRUE(ovra_json::read_value(*v, flag));
    EXPECT_EQ(word.value, c.word);
    EXPECT_EQ(number.value, c.number);
    EXPECT_EQ(flag.value, c.flag);
  }
}

TEST(JsonRecord, ErrorsNameTheInnermostMemberThatFailed) {
  struct Case {
    std::string input;
    std::string field;
  };
  // In the first two cases the fault lies in a member of an inner record, and that member is named
  // rather than items around it. In {"items":[3]} the element that fails has no key of its own, so
  // the name stays at items.
  const std::vector<Case> cases = {
      {R"({"items":[{"count":"x","tags":[],"at":1}],"name":"n"})", "count"},
      {R"({"items":[{"count":1,"tags":[7],"at":1}],"name":"n"})", "tags"},
      {R"({"items":5,"name":"n"})", "items"},
      {R"({"items":[3],"name":"n"})", "items"},
      {R"({"items":[],"name":1})", "name"},
      // Faults that lie in no member's value name none.
      {R"({"items":[],"name":"n","name":"m"})", ""},
      {R"({"items":[]})", ""},
      {R"("x")", ""},
  };
  for (const auto& c : cases) {
    auto r = ovra_json::from_bytes<Nest>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().field, c.field) << c.input;
  }
}

TEST(JsonRecord, IntegerBoundsAreExact) {
  // 65535 is the top of u16, and the other two numbers are the ends of i64. ReadsByTheRules has
  // the matching refusals one step outside, such as 65536 and 9223372036854775808.
  auto r = ovra_json::from_bytes<Sample>(
      R"({"count":65535,"tags":[],"at":-9223372036854775808,"until":9223372036854775807})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->count, 65535);
  EXPECT_EQ(r->at, INT64_MIN);
  EXPECT_EQ(r->until, INT64_MAX);
  // The minus sign alone does not make a number negative: -0 is accepted even for the unsigned
  // count.
  auto z = ovra_json::from_bytes<Sample>(R"({"count":-0,"tags":[],"at":-0})");
  ASSERT_TRUE(z) << z.error().message;
  EXPECT_EQ(z->count, 0);
}

// A tagged union and a word enumeration expressed with the layer.
constexpr std::array<std::string_view, 3> kTags = {"added", "revoked", "rotated"};

struct Event {
  // Index into kTags, so 0 is added, 1 revoked and 2 rotated. ToldEvent's variant index is
  // compared with it.
  std::size_t tag = 0;
  std::string id;
  std::string name;

  static Result<Event> deserialize(const Value& v) {
    // The tag has to be known before the fields can be declared, and its key may come last in the
    // object, so the value is gone through once for the tag and again below for the fields.
    auto tag = ovra_json::read_tag(v, "Event", kTags);
    if (!tag) return std::unexpected(tag.error());
    Event e;
    e.tag = *tag;
    ObjectReader r = ObjectReader::variant(*tag == 0 ? "Event::Added"
                                           : *tag == 1 ? "Event::Revoked"
                                                       : "Event::Rotated");
    // Only added and revoked declare fields. For rotated no key is declared, so
    // {"type":"rotated","id":"x","id":"y"} reads well: the repeated id is an unknown key there and
    // not a duplicate field.
    if (*tag == 0) r.required("id", e.id).required("name", e.name);
    if (*tag == 1) r.required("id", e.id);
    // read_variant leaves the tag out of account. In the array form the lengths count only what
    // follows it, so ["added","d"] is reported as length 1 with 2 elements expected.
    if (auto ok = r.read_variant(v); !ok) return std::unexpected(ok.error());
    return e;
  }
};

TEST(JsonTagged, ReadsTheTagFirstAndTheFieldsAfter) {
  struct Case {
    std::string input;
    std::string error;  // empty: reads
  };
  // Tags match by exact case, so Added is unknown. That case also has a number for id, which goes
  // unreported because the tag is settled first. The plain kind and the array kind each have a
  // case with too few elements, and the array form also one with too many.
  const std::vector<Case> cases = {
      {R"({"id":"d","name":"n","type":"added"})", ""},
      {R"({"type":"rotated","id":"x","id":"y"})", ""},
      {R"(["revoked","d"])", ""},
      {R"(["rotated"])", ""},
      {R"({})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"added","id":"d"})", "missing field `name`"},
      {R"({"type":"added","type":"added","id":"d","name":"n"})", "duplicate field `type`"},
      {R"({"id":1,"type":"Added"})", "unknown variant `Added`, expected one of `added`, `revoked`, `rotated`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"revoked","id":"a","id":"a"})", "duplicate field `id`"},
      {R"(["added","d"])", "invalid length 1, expected struct variant Event::Added with 2 elements"},
      {R"(["revoked"])", "invalid length 0, expected struct variant Event::Revoked with 1 element"},
      {R"(["revoked","d","e"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["rotated","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum Event"},
  };
  for (const auto& c : cases) {
    auto r = ovra_json::from_bytes<Event>(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message, c.error) << c.input;
    }
  }
}

// The union above described once: each alternative by a variant_record.
struct Added {
  std::string id;
  std::string name;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    // The first name appears in error messages and the second is the word in the text. They must
    // be those used by Event and kTags, since the errors of both unions are compared as text.
    return ovra_json::variant_record<Added>("Event::Added", "added", required("id", &Added::id),
                                            required("name", &Added::name));
  }
};
struct Revoked {
  std::string id;
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::variant_record<Revoked>("Event::Revoked", "revoked", required("id", &Revoked::id));
  }
};
struct Rotated {
  // Has no members, so an object may carry other keys but the array form may hold nothing beyond
  // the tag.
  static constexpr auto json_members() { return ovra_json::variant_record<Rotated>("Event::Rotated", "rotated"); }
};
struct ToldEvent {
  // The alternatives stand in the order of kTags. The unknown variant message lists the words in
  // this order, and the test compares index() with the hand-written tag.
  std::variant<Added, Revoked, Rotated> value;
  static Result<ToldEvent> deserialize(const Value& v) {
    ToldEvent e;
    return ovra_json::read_result(ovra_json::read_tagged(v, "Event", e.value), std::move(e));
  }
  // The tag comes from the description of whichever alternative is held, so no word is repeated
  // here.
  void serialize(Writer& w) const { ovra_json::write_tagged(w, value); }
};

TEST(JsonTagged, TheDescribedUnionReadsAsTheHandWrittenOneAndWritesTheTagFirst) {
  // Mostly the inputs of the hand-written union's test. The last one adds a wrong type inside a
  // variant's own field, so the position of such an error is compared as well.
  const std::vector<std::string> texts = {
      R"({"id":"d","name":"n","type":"added"})", R"({"type":"rotated","id":"x","id":"y"})",
      R"(["revoked","d"])", R"(["rotated"])", R"({})", R"([])", R"({"type":"added","id":"d"})",
      R"({"type":"added","type":"added","id":"d","name":"n"})", R"({"id":1,"type":"Added"})", R"({"type":1})",
      R"({"type":"revoked","id":"a","id":"a"})", R"(["added","d"])", R"(["revoked"])", R"(["revoked","d","e"])",
      R"(["rotated","x"])", R"(3)", R"({"type":"added","id":"d","name":7})",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto hand = ovra_json::from_bytes<Event>(t);
    auto told = ovra_json::from_bytes<ToldEvent>(t);
    ASSERT_EQ(hand.has_value(), told.has_value());
    if (!hand) {
      EXPECT_EQ(hand.error().to_string(), told.error().to_string());
      continue;
    }
    // Only the choice of alternative is compared here. The contents of the fields are covered by
    // the written texts below.
    EXPECT_EQ(told->value.index(), hand->tag);
  }
  // type is put first even though the reader would take it anywhere, and the members follow in the
  // order of their description.
  const std::vector<std::pair<ToldEvent, std::string>> written = {
      {{Added{"d", "n"}}, R"({"type":"added","id":"d","name":"n"})"},
      {{Revoked{"d"}}, R"({"type":"revoked","id":"d"})"},
      {{Rotated{}}, R"({"type":"rotated"})"},
  };
  for (const auto& [event, want] : written) EXPECT_EQ(text(ovra_json::to_bytes(event)), want);
}

TEST(JsonWord, ReadsStringsAndTheOneKeyForm) {
  // read_word returns a position in this list, so "channel" gives 1. With two words the error
  // joins them by "or"; the three tags of Event are listed after "one of".
  constexpr std::array<std::string_view, 2> kWords = {"group", "channel"};
  struct Case {
    std::string input;
    std::optional<std::size_t> index;
    std::string error;
  };
  // The object form needs exactly one key with null as its value. A value other than null is
  // reported as such, whereas two keys, a number or a bare null is no word form at all and gives
  // "expected value".
  const std::vector<Case> cases = {
      {R"("channel")", 1, ""},
      {R"({"group":null})", 0, ""},
      {R"("Group")", std::nullopt, "unknown variant `Group`, expected `group` or `channel`"},
      {R"("")", std::nullopt, "unknown variant ``, expected `group` or `channel`"},
      {R"({"group":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"group":null,"channel":null})", std::nullopt, "expected value"},
      {R"(1)", std::nullopt, "expected value"},
      {R"(null)", std::nullopt, "expected value"},
  };
  for (const auto& c : cases) {
    auto v = ovra_json::parse(c.input);
    ASSERT_TRUE(v);
    auto r = ovra_json::read_word(*v, kWords);
    // index is tested for presence, not for its value: "group" has index 0 and would otherwise be
    // taken for a case that expects an error.
    if (c.index) {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(*r, *c.index);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message, c.error) << c.input;
    }
  }
}

TEST(JsonRecord, SecretStringsGoStraightIntoWipingBuffers) {
  struct Holder {
    ovra_crypto::SecretBytes seed;
    static Result<Holder> deserialize(const Value& v) {
      Holder h;
      ObjectReader r("Holder");
      // The member is itself a SecretBytes, so the record never holds the seed in an ordinary
      // string.
      r.required("seed", h.seed);
      if (auto ok = r.read(v); !ok) return std::unexpected(ok.error());
      return h;
    }
    void serialize(Writer& w) const {
      ObjectWriter o(w);
      o.field("seed", seed);
      o.finish();
    }
  };
  // \/ is a valid JSON escape for a plain slash. The reader has to decode it on the way into the
  // buffer, and as the writer does not escape slashes, the text written back is one character
  // shorter than the input.
  auto h = ovra_json::from_bytes<Holder>(R"({"seed":"c2VjcmV0\/x"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->seed.data()), h->seed.size()),
            "c2VjcmV0/x");
  EXPECT_EQ(text(ovra_json::to_bytes(*h)), R"({"seed":"c2VjcmV0/x"})");
}

}  // namespace
