// The argument readers: what each kind makes of absent, null, wrongly typed
// and repeated members, and the level argument.
#include <gtest/gtest.h>

#include <expected>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <vector>

#include "ovra/bridge/args.h"
#include "send.h"
#include "ovra/json/value.h"
#include "support.h"

namespace ovra_bridge {
namespace {

using test::parse;

// Readers of several arguments at once, made of the product's readers as
// the commands' declarations combine them.

// Several required texts read in the order given; the first missing one
// decides the refusal.
std::expected<std::vector<std::string_view>, Refusal> required_texts(const ovra_json::Value& args,
                                                                     std::initializer_list<std::string_view> names) {
  // The collected views point into the texts of `args`, so the parsed value must outlive the
  // returned list; callers keep it in a named variable.
  std::vector<std::string_view> out;
  for (std::string_view name : names) {
    auto v = required_text(args, name);
    // Leaves at the first refusal: later names are not looked up, and the texts already collected
    // are dropped.
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

// The argument "level" as a command with an optional level reads it: a
// text is a level word, anything else the default level of `default_suite`.
std::expected<std::uint16_t, Refusal> level(const ovra_json::Value& args, std::uint16_t default_suite) {
  // Three outcomes: a known word gives its suite, an unknown word is a refusal, and an absent or
  // non-text member gives an empty optional that is still a success.
  auto suite = OptionalLevel<"level">::read(args);
  if (!suite) return std::unexpected(std::move(suite.error()));
  return suite->value_or(default_level(default_suite));
}

// The arguments of "send" read by its declaration, as the command takes
// them; the declaration's refusal otherwise.
std::expected<SendRequest, Refusal> read_send(const ovra_json::Value& args, std::uint16_t default_suite,
                                              std::int64_t now) {
  // The declaration is read first, so a bad path or level is refused before any request is built.
  // The default suite and the current time play a part only after that.
  auto a = SendArgs::read(args);
  if (!a) return std::unexpected(std::move(a.error()));
  return send_request(*a, default_suite, now);
}

TEST(Args, RequiredText) {
  // "p" and "e" show that spaces are kept and that an empty text still counts as given. "d" stands
  // twice with two good texts, yet neither the first nor the last wins: a repeated member reads as
  // missing.
  const auto a = parse(R"({"p":"  As Given  ","e":"","n":5,"z":null,"l":["x"],"d":"1","d":"2"})");
  EXPECT_EQ(required_text(a, "p").value(), "  As Given  ");
  EXPECT_EQ(required_text(a, "e").value(), "");
  for (const char* name : {"n", "z", "l", "absent", "d"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(required_text(a, name));
    EXPECT_EQ(required_text(a, name).error(), std::string("missing field ") + name);
  }
  // When the arguments are no object at all, the refusal is the same as for an absent member, even
  // for the bare text "p" that equals the name asked for.
  for (const char* text : {"null", "[]", "\"p\"", "7"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(required_text(parse(text), "p").error(), "missing field p");
  }
}

TEST(Args, SeveralRequiredTextsStopAtTheFirstMissing) {
  const auto a = parse(R"({"passphrase":"x","username":"u"})");
  // "device_name" is missing too, but "server" comes earlier in the list of names, so it alone is
  // reported.
  auto r = required_texts(a, {"passphrase", "server", "username", "device_name"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field server");
  // The results follow the order of the names asked for, not that of the object, where
  // "passphrase" comes first.
  auto ok = required_texts(a, {"username", "passphrase"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], "u");
  EXPECT_EQ((*ok)[1], "x");
}

TEST(Args, PathsFromThePage) {
  const auto a = parse(R"({"abs":"/home/a/file.txt","rel":"file.txt","dot":"./x","up":"../etc/passwd",)"
                       R"("nul":"/tmp/a\u0000b","empty":"","tilde":"~/x","num":1})");
  EXPECT_EQ(path(a, "abs").value(), std::filesystem::path("/home/a/file.txt"));
  struct Row {
    const char* name;
    const char* refusal;
  };
  // A text that is no absolute path is refused with the argument's name, and "~" is not expanded
  // to a home directory. "nul" does start with a slash, so only its NUL byte is at fault. A number
  // is no text and so counts as missing.
  const Row rows[] = {
      {"rel", "invalid input: rel must be an absolute path"},
      {"dot", "invalid input: dot must be an absolute path"},
      {"up", "invalid input: up must be an absolute path"},
      {"empty", "invalid input: empty must be an absolute path"},
      {"tilde", "invalid input: tilde must be an absolute path"},
      {"nul", "invalid input: nul contains a NUL byte"},
      {"num", "missing field num"},
      {"absent", "missing field absent"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = path(a, r.name);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), r.refusal);
  }
}

TEST(Args, TextList) {
  const auto a = parse(R"({"to":["a",1,null,"b",{"c":1},["d"]],"one":"a","n":null})");
  // Entries that are not texts are dropped without a refusal and the rest keep their order: six
  // entries leave "a" and "b". The nested ["d"] is not flattened into the list.
  EXPECT_EQ(text_list(a, "to"), (std::vector<std::string>{"a", "b"}));
  // A lone text is not taken for a list of one.
  EXPECT_TRUE(text_list(a, "one").empty());
  EXPECT_TRUE(text_list(a, "n").empty());
  EXPECT_TRUE(text_list(a, "absent").empty());
  EXPECT_TRUE(text_list(parse("null"), "to").empty());
}

TEST(Args, FlagsAndOptionalTexts) {
  const auto a = parse(R"({"t":true,"f":false,"s":"true","one":1,"n":null,"name":"x"})");
  EXPECT_TRUE(flag(a, "t"));
  EXPECT_FALSE(flag(a, "f"));
  // Only a JSON true sets the flag; the text "true" and the number 1 are not converted.
  EXPECT_FALSE(flag(a, "s"));
  EXPECT_FALSE(flag(a, "one"));
  EXPECT_FALSE(flag(a, "absent"));
  // Defaulting to true: only a JSON false turns it off.
  EXPECT_TRUE(flag(a, "s", true));
  EXPECT_TRUE(flag(a, "absent", true));
  EXPECT_TRUE(flag(a, "n", true));
  EXPECT_FALSE(flag(a, "f", true));
  EXPECT_EQ(optional_text(a, "name"), std::optional<std::string_view>("x"));
  // The number 1 is not turned into the text "1"; a wrong kind reads as nothing given.
  EXPECT_FALSE(optional_text(a, "one"));
  EXPECT_FALSE(optional_text(a, "n"));
}

TEST(Args, Numbers) {
  const auto a = parse(R"({"pos":60,"zero":0,"neg":-5,"frac":2.5,"exp":1e2,"text":"60","big":18446744073709551615,
                           "huge":18446744073709551616,"i64max":9223372036854775807,"negzero":-0})");
  EXPECT_EQ(optional_int(a, "pos"), 60);
  EXPECT_EQ(optional_int(a, "neg"), -5);
  EXPECT_EQ(optional_int(a, "i64max"), INT64_MAX);
  // This value is UINT64_MAX, above the signed range. It must read as nothing; wrapped into 64
  // signed bits it would become -1.
  EXPECT_FALSE(optional_int(a, "big"));
  EXPECT_FALSE(optional_int(a, "frac"));
  // 1e2 equals 100, but a number written with an exponent is not accepted as a whole number.
  EXPECT_FALSE(optional_int(a, "exp"));
  EXPECT_FALSE(optional_int(a, "text"));
  EXPECT_EQ(optional_uint(a, "zero"), 0u);
  // The minus sign alone does not rule a number out: -0 is zero, while -5 below has no unsigned
  // value.
  EXPECT_EQ(optional_uint(a, "negzero"), 0u);
  EXPECT_EQ(optional_uint(a, "big"), UINT64_MAX);
  EXPECT_FALSE(optional_uint(a, "neg"));
  // One more than UINT64_MAX; it reads as nothing instead of wrapping to 0.
  EXPECT_FALSE(optional_uint(a, "huge"));
  EXPECT_FALSE(optional_uint(a, "frac"));
  EXPECT_FALSE(optional_uint(a, "absent"));
}

TEST(Args, Presence) {
  const auto a = parse(R"({"tags":null})");
  // A null member counts as present. Commands that change only what is given need this to tell
  // "clear the tags" from "leave the tags alone".
  EXPECT_TRUE(present(a, "tags"));
  EXPECT_FALSE(present(a, "folder"));
  EXPECT_FALSE(present(parse("[]"), "tags"));
}

TEST(Args, LevelArgument) {
  struct Row {
    const char* args;
    std::uint16_t default_suite;
    std::optional<std::uint16_t> suite;  // nothing: "unknown level"
  };
  // Level words ignore case and take "-" or "_" alike, but are not trimmed, so " base" is unknown.
  // An empty text is still a text and is refused, whereas the number 3 falls back to the default.
  // A default suite of 2 or 3 stands as it is; 0 and 7 both become 1.
  const Row rows[] = {
      {R"({"level":"STRONG"})", 1, 2},
      {R"({"level":"Standard"})", 3, 1},
      {R"({"level":"ultra-strong"})", 1, 3},
      {R"({"level":"ultra_strong"})", 1, 3},
      {R"({"level":"medium"})", 1, std::nullopt},
      {R"({"level":""})", 1, std::nullopt},
      {R"({"level":" base"})", 1, std::nullopt},
      {R"({"level":3})", 2, 2},   // not a text: the default level
      {R"({})", 3, 3},
      {R"({})", 0, 1},
      {R"({})", 7, 1},
      {"null", 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    auto got = level(parse(r.args), r.default_suite);
    if (r.suite) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *r.suite);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "unknown level");
    }
  }
}

TEST(Args, SendArguments) {
  // A small round clock value, so an expected expiry can be read off directly: "expire_in" 60
  // gives 1,000,060.
  constexpr std::int64_t kNow = 1'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* args;
    std::optional<std::string> text;
    std::uint16_t level;
    std::optional<std::int64_t> expires_at;
    std::optional<std::uint64_t> after;
    bool read_once;
  };
  // Each row must be read without a refusal: wrong kinds and useless values fall back quietly. A
  // text of nothing but white space, including U+3000 and U+2029, becomes no text, while "  hi  "
  // keeps its spaces. Zero, negative and fractional times set no expiry.
  const Row rows[] = {
      {R"({"text":"   "})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {"{\"text\":\"\u3000\\t\u2029\"}", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"text":"  hi  "})", "  hi  ", 1, std::nullopt, std::nullopt, false},
      {R"({"text":5})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"level":"STRONG"})", std::nullopt, 2, std::nullopt, std::nullopt, false},
      {R"({"level":3})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"expire_in":60})", std::nullopt, 1, kNow + 60, std::nullopt, false},
      {R"({"expire_in":0})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"expire_in":-5})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"expire_in":2.5})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"expire_in":"60"})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"expire_in":9223372036854775807})", std::nullopt, 1, kMax, std::nullopt, false},
      {R"({"expire_after_read":10})", std::nullopt, 1, std::nullopt, 10, false},
      {R"({"expire_after_read":0})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"expire_after_read":-1})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"expire_after_read":1.5})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"read_once":"true"})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"read_once":1})", std::nullopt, 1, std::nullopt, std::nullopt, false},
      {R"({"read_once":true})", std::nullopt, 1, std::nullopt, std::nullopt, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    // The parsed object is gone once this statement ends, so everything compared below has to be
    // held by the request itself rather than viewed in the object.
    auto got = read_send(parse(r.args), 1, kNow);
    // The error is streamed only when the assertion fails; a result that holds a request has no
    // error to read.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->text, r.text);
    EXPECT_EQ(got->options.level, r.level);
    // An absolute time: now plus "expire_in". With the largest 64-bit number the sum would
    // overflow, so the row expects it to stop at the maximum instead of wrapping to a time in the
    // past.
    EXPECT_EQ(got->options.policy.expires_at, r.expires_at);
    // Stays a plain duration, 10 for 10, since the clock is not added to it.
    EXPECT_EQ(got->options.policy.expire_after_read_secs, r.after);
    EXPECT_EQ(got->options.policy.read_once, r.read_once);
  }

  // One request with the remaining members together. The entries 1 and null drop out of "files",
  // the lone text in "to" gives an empty list, and with no "level" the default suite 3 decides.
  auto all = read_send(parse(R"({"files":["/a",1,null,"/b"],"to":"x","conv":"c","no_forward":true,"no_copy":true,)"
                             R"("screen_protect":true,"plenked":true})"),
                       3, kNow);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->files, (std::vector<std::filesystem::path>{"/a", "/b"}));
  EXPECT_TRUE(all->to.empty());
  EXPECT_EQ(all->conv, "c");
  EXPECT_EQ(all->options.level, 3);
  EXPECT_TRUE(all->options.policy.no_forward && all->options.policy.no_copy && all->options.policy.screen_protect);
  EXPECT_TRUE(all->options.plenked);
  // A "conv" of the wrong kind is treated as not given rather than refused.
  EXPECT_FALSE(read_send(parse(R"({"conv":5})"), 1, kNow)->conv);

  // An unknown level refuses the whole request, although its text and expiry are good.
  auto refused = read_send(parse(R"({"text":"x","level":"loud","expire_in":5})"), 1, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown level");
}

// The files to attach are paths from the page like any other: a relative
// one would be read from wherever the program runs, and a NUL byte would
// cut the name short.
TEST(Args, SendFilesAreCheckedLikeEveryPath) {
  struct Row {
    const char* args;
    const char* refusal;
  };
  // One bad path refuses the whole list, wherever it stands, and the refusal names the argument,
  // not the entry. The last two rows fix the order: with a bad path and a bad level together the
  // path is reported, and the level is reached only when the files are good.
  const Row rows[] = {
      {R"({"files":["/a","notes.txt"]})", "invalid input: files must be an absolute path"},
      {R"({"files":["./notes.txt"]})", "invalid input: files must be an absolute path"},
      {R"({"files":[""]})", "invalid input: files must be an absolute path"},
      {R"({"files":["~/notes.txt","/a"]})", "invalid input: files must be an absolute path"},
      {R"({"files":["/tmp/a\u0000b"]})", "invalid input: files contains a NUL byte"},
      {R"({"files":["/a","/tmp/\u0000"],"level":"loud"})", "invalid input: files contains a NUL byte"},
      {R"({"files":["/a"],"level":"loud"})", "unknown level"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    auto got = read_send(parse(r.args), 1, 1'000'000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.refusal);
  }
  // Entries that are not texts are skipped, unlike texts that are bad paths, which refuse the
  // list. The space in "/b c" is part of the name.
  const auto list = parse(R"({"files":["/a",2,"/b c"],"one":"/a"})");
  EXPECT_EQ(paths(list, "files").value(), (std::vector<std::filesystem::path>{"/a", "/b c"}));
  // A lone path or an absent member is a successful empty list, not a missing field.
  EXPECT_TRUE(paths(list, "one").value().empty());
  EXPECT_TRUE(paths(list, "none").value().empty());
}

}  // namespace
}  // namespace ovra_bridge
