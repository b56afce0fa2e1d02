// The declared arguments of the commands: the table's declarations are well
// formed, the dispatcher refuses a protection given in the wrong kind and a
// key that a command guarding a protection does not take, other commands
// ignore such keys, and defaults still apply. That no handler reads a name
// its command does not declare is the compiler's to check (arguments_test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "command.h"
#include "ovra/bridge/args.h"
#include "ovra/bridge/core.h"
#include "support.h"

namespace ovra_bridge {
namespace {

namespace fs = std::filesystem;

using test::parse;

std::optional<std::string> no_opener(const fs::path&) { return std::string("no opener"); }

const std::string kUnlock = std::string(R"({"passphrase":")") + std::string(test::kPassphrase) + "\"}";

TEST(DeclaredArguments, EveryDeclarationIsWellFormed) {
  for (const Command& c : commands()) {
    SCOPED_TRACE(c.name);
    if (c.name == "status" || c.name == "lock") {
      EXPECT_TRUE(c.args.empty());  // they take whatever they are given
    }
    std::set<std::string_view> names;
    for (const Arg& a : c.args) {
      SCOPED_TRACE(a.name);
      EXPECT_TRUE(names.insert(a.name).second) << "declared twice";
      if (a.required) {
        // Required arguments are read by the required-text readers.
        EXPECT_TRUE(a.kind == ArgKind::Text || a.kind == ArgKind::Path || a.kind == ArgKind::Level);
        EXPECT_TRUE(a.fallback.empty());
        EXPECT_FALSE(a.guards);
      } else {
        EXPECT_TRUE(ovra_json::parse(a.fallback)) << a.fallback;
      }
    }
  }
}

// The check on its own, over a small declaration.
TEST(DeclaredArguments, CheckRefusesWhatTheDeclarationDoesNotName) {
  constexpr Arg kDeclared[] = {{"id", ArgKind::Text, true, ""},
                               {"no_forward", ArgKind::Flag, false, "false", true},
                               {"expire_in", ArgKind::Int, false, "null", true},
                               {"after", ArgKind::Uint, false, "null", true},
                               {"to", ArgKind::Texts, false, "[]", true},
                               {"level", ArgKind::Level, false, "null", true},
                               {"manager", ArgKind::Flag, false, "false"}};
  struct Row {
    const char* args;
    const char* refusal;  // nullptr: accepted
  };
  const Row rows[] = {
      {R"({"id":"a"})", nullptr},
      {R"({"id":"a","no_forward":true,"expire_in":-3,"after":7,"to":["x"],"level":"ultra","manager":true})", nullptr},
      // Null is absent; an unguarded argument keeps its reader's fallback.
      {R"({"id":"a","no_forward":null,"level":null,"manager":"yes"})", nullptr},
      {R"({"id":"a","noforward":true})", "invalid input: unknown argument"},
      {R"({"id":"a","No_forward":true})", "invalid input: unknown argument"},
      {R"({"id":"a","":1})", "invalid input: unknown argument"},
      {R"({"id":"a","no_forward":"true"})", "invalid input: no_forward must be true or false"},
      {R"({"id":"a","no_forward":1})", "invalid input: no_forward must be true or false"},
      {R"({"id":"a","no_forward":true,"no_forward":true})", "invalid input: repeated argument"},
      {R"({"id":"a","expire_in":"60"})", "invalid input: expire_in must be a whole number"},
      {R"({"id":"a","expire_in":1.5})", "invalid input: expire_in must be a whole number"},
      {R"({"id":"a","after":-1})", "invalid input: after must be a whole number of 0 or more"},
      {R"({"id":"a","to":"x"})", "invalid input: to must be a list of texts"},
      {R"({"id":"a","to":["x",1]})", "invalid input: to must be a list of texts"},
      {R"({"id":"a","level":3})", "invalid input: level must be a text"},
      // A guarded kind is checked before an unknown key.
      {R"({"id":"a","zz":1,"level":3})", "invalid input: level must be a text"},
      // A missing required argument is the command's own refusal to give.
      {R"({"noforward":true})", nullptr},
      {R"({"id":5,"level":3})", nullptr},
      {R"({"id":"a","id":"b","zz":1})", nullptr},
      // No object: no keys.
      {"null", nullptr},
      {"[1]", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    auto checked = check_args(parse(r.args), kDeclared);
    if (r.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), r.refusal);
    }
  }
}

// Only a declaration with an argument that guards a protection, or a level,
// refuses keys it does not name; the others ignore them.
TEST(DeclaredArguments, UnknownKeysAreRefusedOnlyWhereAProtectionHangsOnThem) {
  constexpr Arg kPlain[] = {{"id", ArgKind::Text, true, ""}, {"manager", ArgKind::Flag, false, "false"}};
  constexpr Arg kGuarded[] = {{"id", ArgKind::Text, true, ""}, {"no_copy", ArgKind::Flag, false, "false", true}};
  constexpr Arg kLevelled[] = {{"level", ArgKind::Level, true, ""}};
  struct Row {
    std::span<const Arg> declared;
    const char* args;
    bool refused;
  };
  const Row rows[] = {
      {kPlain, R"({"id":"a","Manager":true})", false},
      {kPlain, R"({"id":"a","zz":[1],"":null})", false},
      {{}, R"({"all":true})", false},
      {kGuarded, R"({"id":"a","nocopy":true})", true},
      {kLevelled, R"({"level":"strong","levl":"ultra"})", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    EXPECT_EQ(refuses_unknown(r.declared), r.refused);
    auto checked = check_args(parse(r.args), r.declared);
    if (r.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), kUnknownArgument);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

class DeclaredCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_profile(profile(), "http://127.0.0.1:9");
    ASSERT_TRUE(core_.call("unlock", kUnlock).ok);
  }
  fs::path profile() const { return tmp_.path() / "profile"; }

  // An argument object holding every declared argument of `c` with a value
  // of its kind.
  std::string full_args(const Command& c) const {
    std::string out = "{";
    for (const Arg& a : c.args) {
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(a.name) + "\":";
      switch (a.kind) {
        case ArgKind::Text: out += "\"x\""; break;
        case ArgKind::Path: out += "\"" + (tmp_.path() / "absent").string() + "\""; break;
        case ArgKind::Texts:
        case ArgKind::Paths: out += "[]"; break;
        case ArgKind::Flag: out += "false"; break;
        case ArgKind::Int:
        case ArgKind::Uint: out += "0"; break;
        case ArgKind::Level: out += "\"base\""; break;
      }
    }
    return out + "}";
  }

  test::TempDir tmp_;
  Core core_{profile(), no_opener, true};
};

// Every command run with all its declared arguments gets past the check;
// the same object with one more key is refused by a
// command guarding a protection and gets past the check of any other.
TEST_F(DeclaredCoreTest, EveryCommandReadsOnlyWhatItDeclares) {
  for (const Command& c : commands()) {
    if (c.name == "lock") continue;
    SCOPED_TRACE(c.name);
    const std::string args = full_args(c);
    const Answer a = core_.call(c.name, args);
    EXPECT_NE(a.text, kUnknownArgument) << args;
    for (const char* kind : {" must be true or false", " must be a whole number", " must be a whole number of 0 or more",
                             " must be a list of texts", " must be a text"}) {
      EXPECT_FALSE(a.text.ends_with(kind)) << a.text;
    }
    EXPECT_NE(a.text, kRepeatedArgument);
    const std::string more = args.size() == 2 ? R"({"zzz":1})" : args.substr(0, args.size() - 1) + R"(,"zzz":1})";
    const Answer b = core_.call(c.name, more);
    if (c.name == "status" || c.name == "lock") {  // they take whatever they are given
      EXPECT_TRUE(b.ok) << b.text;
    } else if (refuses_unknown(c.args)) {
      EXPECT_FALSE(b.ok);
      EXPECT_EQ(b.text, kUnknownArgument) << more;
    } else {
      EXPECT_NE(b.text, kUnknownArgument) << more;
    }
  }
}

TEST_F(DeclaredCoreTest, MisspeltKeysAndWrongKindsAreRefused) {
  constexpr const char* kUnknown = "invalid input: unknown argument";
  struct Row {
    const char* cmd;
    const char* args;
    const char* sentence;
  };
  const Row rows[] = {
      // Misspelt or unknown keys.
      {"send", R"({"to":["x"],"text":"hi","noforward":true})", kUnknown},
      {"send", R"({"to":["x"],"text":"hi","read_once":true,"screenprotect":true})", kUnknown},
      {"call_start", R"({"peer":"p","sdp":"v=0","vidoe":true})", kUnknown},
      {"create_group", R"({"name":"n","levle":"ultra"})", kUnknown},
      {"set_default_level", R"({"level":"strong","lvl":"ultra"})", kUnknown},
      // A protection in the wrong kind.
      {"send", R"({"to":["x"],"text":"hi","no_forward":"true"})", "invalid input: no_forward must be true or false"},
      {"send", R"({"to":["x"],"text":"hi","read_once":1})", "invalid input: read_once must be true or false"},
      {"send", R"({"to":["x"],"text":"hi","expire_in":"60"})", "invalid input: expire_in must be a whole number"},
      {"send", R"({"to":["x"],"text":"hi","expire_after_read":-10})",
       "invalid input: expire_after_read must be a whole number of 0 or more"},
      {"send", R"({"to":["x"],"text":"hi","level":3})", "invalid input: level must be a text"},
      {"send", R"({"to":["x"],"text":"hi","no_copy":true,"no_copy":true})", "invalid input: repeated argument"},
      {"call_start", R"({"peer":"p","sdp":"v=0","level":2})", "invalid input: level must be a text"},
      {"create_group", R"({"name":"n","level":["strong"]})", "invalid input: level must be a text"},
      // A missing required argument, whatever else is wrong.
      {"register_push", R"({"token":"t","sandbox":true})", "missing field provider"},
      {"open_message", R"({"conv":"c","ID":"m"})", "missing field id"},
      {"reject_enrollment", R"({"ids":"r"})", "missing field id"},
      {"call_start", R"({"peer":"p","level":7})", "missing field sdp"},
      // Null is absent: the defaults apply and the command goes on (to the
      // server, which is not there).
      {"send", R"({"to":["x"],"text":"hi","no_forward":null,"level":null,"expire_in":null})",
       "network: could not connect to the server"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cmd) + " " + r.args);
    const Answer a = core_.call(r.cmd, r.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, r.sentence);
  }
  // The client is still loaded: a refused call changes nothing.
  EXPECT_TRUE(core_.call("contacts", "{}").ok);
  EXPECT_TRUE(core_.call("set_default_level", R"({"level":"base"})").ok);
}

// A command none of whose arguments guards a protection ignores keys it
// does not take and runs as it would without them.
TEST_F(DeclaredCoreTest, OtherCommandsIgnoreKeysTheyDoNotTake) {
  struct Row {
    const char* cmd;
    const char* args;
    const char* same_as;  // the same call without the unknown key
  };
  const Row rows[] = {
      {"contacts", R"({"all":true})", "{}"},
      {"security_events", R"({"limit":5})", "{}"},
      {"approve_enrollment", R"({"id":"r","Manager":true})", R"({"id":"r"})"},
      {"revoke_device", R"({"id":"d","reasons":"stolen"})", R"({"id":"d"})"},
      {"vault_update", R"({"id":"v","favourite":true})", R"({"id":"v"})"},
      {"rename_contact", R"({"account_id":"a","nick":"n"})", R"({"account_id":"a"})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cmd) + " " + r.args);
    const Answer with = core_.call(r.cmd, r.args);
    const Answer without = core_.call(r.cmd, r.same_as);
    EXPECT_NE(with.text, kUnknownArgument);
    EXPECT_EQ(with.ok, without.ok);
    EXPECT_EQ(with.text, without.text);
  }
  // A session command too: unlocking with a stray key unlocks.
  const Answer unlocked = core_.call("unlock", kUnlock.substr(0, kUnlock.size() - 1) + R"(,"pasphrase":"p"})");
  EXPECT_TRUE(unlocked.ok) << unlocked.text;
}

// Absent optional arguments take their declared defaults.
TEST_F(DeclaredCoreTest, DefaultsApply) {
  const fs::path file = tmp_.path() / "note.txt";
  std::ofstream(file) << "note";
  const Answer added = core_.call("vault_add", R"({"path":")" + file.string() + R"("})");
  ASSERT_TRUE(added.ok) << added.text;
  EXPECT_NE(added.text.find(R"("folder":"")"), std::string::npos) << added.text;
  EXPECT_NE(added.text.find(R"("tags":[])"), std::string::npos) << added.text;
  EXPECT_NE(added.text.find(R"("favorite":false)"), std::string::npos) << added.text;
  const std::string id_key = R"("id":")";
  const auto at = added.text.find(id_key) + id_key.size();
  const std::string id = added.text.substr(at, added.text.find('"', at) - at);
  // Null and absent leave the entry as it was.
  const Answer same = core_.call("vault_update", R"({"id":")" + id + R"(","favorite":null,"folder":null})");
  ASSERT_TRUE(same.ok) << same.text;
  EXPECT_EQ(same.text, added.text);
  // The list without a query lists everything.
  const Answer list = core_.call("vault_list", "{}");
  EXPECT_EQ(list.text, "[" + added.text + "]");
  EXPECT_EQ(core_.call("vault_list", R"({"query":null})").text, list.text);
}

}  // namespace
}  // namespace ovra_bridge
