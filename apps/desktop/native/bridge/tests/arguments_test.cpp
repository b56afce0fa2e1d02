// The typed declarations of the commands' arguments: the rows their fields
// make (the JSON text of each typed default), only declared names readable,
// the reading order and its first refusal, the fields read later, and
// secrets held apart from the argument object.
#include <gtest/gtest.h>

#include <string>

#include "declared.h"
#include "ovra/json/value.h"
#include "support.h"

namespace ovra_bridge {
namespace {

using test::parse;

// Whether a handler holding `A` can read the argument N at all.
template <class A, Name N>
concept Gettable = requires(A& a) { a.template get<N>(); };

TEST(Arguments, FieldsMakeTheRowsOfTheDeclaration) {
  struct Row {
    Arg got;
    Arg want;
  };
  const Row rows[] = {
      {RequiredText<"id">::arg, {"id", ArgKind::Text, true, ""}},
      {RequiredSecret<"passphrase">::arg, {"passphrase", ArgKind::Text, true, ""}},
      {RequiredPath<"dest">::arg, {"dest", ArgKind::Path, true, ""}},
      {RequiredLevel<"level">::arg, {"level", ArgKind::Level, true, ""}},
      {TextOr<"reason", "lost">::arg, {"reason", ArgKind::Text, false, "\"lost\""}},
      {TextOr<"name", "">::arg, {"name", ArgKind::Text, false, "\"\""}},
      {OptionalText<"query">::arg, {"query", ArgKind::Text, false, "null"}},
      {TextList<"to">::arg, {"to", ArgKind::Texts, false, "[]"}},
      {OptionalTextList<"tags">::arg, {"tags", ArgKind::Texts, false, "null"}},
      {PathList<"files">::arg, {"files", ArgKind::Paths, false, "[]"}},
      {FlagOr<"revoke_others", true>::arg, {"revoke_others", ArgKind::Flag, false, "true"}},
      {FlagOr<"no_copy", false, Guard::Yes>::arg, {"no_copy", ArgKind::Flag, false, "false", true}},
      {OptionalFlag<"favorite">::arg, {"favorite", ArgKind::Flag, false, "null"}},
      {OptionalWhole<"expire_in", Guard::Yes>::arg, {"expire_in", ArgKind::Int, false, "null", true}},
      {OptionalCount<"after">::arg, {"after", ArgKind::Uint, false, "null"}},
      {CountOr<"index", 0>::arg, {"index", ArgKind::Uint, false, "0"}},
      {CountOr<"index", 18446744073709551615u>::arg, {"index", ArgKind::Uint, false, "18446744073709551615"}},
      {OptionalLevel<"level">::arg, {"level", ArgKind::Level, false, "null", true}},
      {Later<RequiredPath<"dest">>::arg, {"dest", ArgKind::Path, true, ""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want.name);
    EXPECT_EQ(r.got.name, r.want.name);
    EXPECT_EQ(r.got.kind, r.want.kind);
    EXPECT_EQ(r.got.required, r.want.required);
    EXPECT_EQ(r.got.fallback, r.want.fallback);
    EXPECT_EQ(r.got.guards, r.want.guards);
  }
}

using Ordered = Arguments<RequiredText<"a">, OptionalLevel<"level">, TextOr<"kind", "group">, RequiredPath<"dest">,
                          FlagOr<"on", true>, CountOr<"index", 7>>;

// A handler reads only what its command declares: reading any other name
// does not compile, so no handler can look past its declaration.
TEST(Arguments, AnUndeclaredNameDoesNotCompile) {
  using Args = Arguments<RequiredText<"id">, TextOr<"reason", "lost">>;
  static_assert(Args::declares<"id">() && Args::declares<"reason">());
  static_assert(!Args::declares<"other">());
  static_assert(Gettable<const Args, "reason">);
  static_assert(!Gettable<const Args, "other">);
  static_assert(!Gettable<Args, "Reason">);
  const auto object = parse(R"({"id":"x","other":"y"})");  // the texts read are views into it
  auto read = Args::read(object);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->get<"id">(), "x");
  EXPECT_EQ(read->get<"reason">(), "lost");
}

TEST(Arguments, ReadInOrderUntilTheFirstRefusal) {
  struct Row {
    const char* args;
    const char* refusal;  // nullptr: read
  };
  const Row rows[] = {
      {"{}", "missing field a"},
      {R"({"level":"loud","dest":"x"})", "missing field a"},
      {R"({"a":"x","level":"loud","dest":"x"})", "unknown level"},
      {R"({"a":"x","dest":"x"})", "invalid input: dest must be an absolute path"},
      {R"({"a":"x","level":3})", "missing field dest"},
      {R"({"a":"x","dest":"/d"})", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    auto got = Ordered::read(parse(r.args));
    if (r.refusal == nullptr) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), r.refusal);
    }
  }
}

TEST(Arguments, AbsentOrWrongKindsReadAsTheTypedDefaults) {
  for (const char* text : {R"({"a":"x","dest":"/d"})", R"({"a":"x","dest":"/d","kind":5,"on":"no","index":-1})"}) {
    SCOPED_TRACE(text);
    const auto object = parse(text);  // the texts read are views into it
    auto got = Ordered::read(object);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->get<"level">(), std::nullopt);
    EXPECT_EQ(got->get<"kind">(), "group");
    EXPECT_TRUE(got->get<"on">());
    EXPECT_EQ(got->get<"index">(), 7u);
  }
  const auto object = parse(R"({"a":"x","dest":"/d","level":"ULTRA","kind":"channel","on":false,"index":0})");
  auto given = Ordered::read(object);
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->get<"a">(), "x");
  EXPECT_EQ(given->get<"level">(), std::optional<std::uint16_t>(3));
  EXPECT_EQ(given->get<"kind">(), "channel");
  EXPECT_EQ(given->get<"dest">(), std::filesystem::path("/d"));
  EXPECT_FALSE(given->get<"on">());
  EXPECT_EQ(given->get<"index">(), 0u);
}

// A field read later never ends the reading: the handler gets its refusal.
TEST(Arguments, AFieldReadLaterHoldsItsRefusal) {
  using Later2 = Arguments<RequiredText<"conv">, Later<RequiredPath<"dest">>, TextList<"to">>;
  struct Row {
    const char* args;
    const char* refusal;  // of "dest"; nullptr: read
  };
  const Row rows[] = {
      {R"({"conv":"c","to":["x"]})", "missing field dest"},
      {R"({"conv":"c","dest":"rel","to":["x"]})", "invalid input: dest must be an absolute path"},
      {R"({"conv":"c","dest":"/d","to":["x"]})", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    auto got = Later2::read(parse(r.args));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->get<"to">(), (std::vector<std::string>{"x"}));
    const auto& dest = got->get<"dest">();
    if (r.refusal == nullptr) {
      EXPECT_EQ(dest.value(), std::filesystem::path("/d"));
    } else {
      ASSERT_FALSE(dest);
      EXPECT_EQ(dest.error(), r.refusal);
    }
  }
  EXPECT_EQ(Later2::read(parse(R"({"dest":"/d"})")).error(), "missing field conv");
}

// A secret is copied out of the object: it outlives the object, whose text
// can go.
TEST(Arguments, SecretsAreHeldApartFromTheObject) {
  using Secrets = Arguments<RequiredSecret<"passphrase">, RequiredSecret<"code">>;
  std::optional<Secrets> kept;
  {
    const auto object = parse(R"({"passphrase":"correct horse","code":""})");
    auto got = Secrets::read(object);
    ASSERT_TRUE(got) << got.error();
    kept = std::move(*got);
  }
  EXPECT_EQ(kept->get<"passphrase">().text(), "correct horse");
  EXPECT_EQ(kept->get<"code">().text(), "");
  EXPECT_EQ(Secrets::read(parse(R"({"passphrase":5,"code":"x"})")).error(), "missing field passphrase");
}

}  // namespace
}  // namespace ovra_bridge
