// Against the local account server: the files a message attaches are
// checked like every other path from the page, and a message without text
// or files is sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "server_fixture.h"

namespace ovra_bridge {
namespace {

namespace fs = std::filesystem;
using test::Device;
using test::json;

using SendFiles = test::ServerTest;

TEST_F(SendFiles, AttachedFilesAreCheckedLikeEveryPath) {
  Device alice(tmp_.path() / "alice");
  Device bob(tmp_.path() / "bob");
  alice.ok("create_account", account("alice"));
  const std::string bob_id = bob.ok("create_account", account("bob"))["account"]["account_id"];
  alice.ok("add_contact", {{"username", "bob"}});
  const std::string note = file("note.txt");
  struct Row {
    std::string file;
    const char* refusal;
  };
  const Row rows[] = {
      // Cut at the NUL byte this would name note.txt, which exists.
      {note + std::string(1, '\0') + ".pdf", "invalid input: files contains a NUL byte"},
      {"note.txt", "invalid input: files must be an absolute path"},
      {fs::path(note).lexically_relative(fs::current_path()).string(), "invalid input: files must be an absolute path"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const Answer sent = alice.call("send", {{"to", {bob_id}}, {"text", "x"}, {"files", {note, r.file}}});
    EXPECT_FALSE(sent.ok) << sent.text;
    EXPECT_EQ(sent.text, r.refusal);
  }
  // Nothing went out; an absolute path is sent.
  EXPECT_EQ(bob.ok("sync"), json::parse(R"({"new":0})"));
  alice.ok("send", {{"to", {bob_id}}, {"text", "x"}, {"files", {note}}});
  EXPECT_EQ(bob.ok("sync"), json::parse(R"({"new":1})"));
}

// A text of white space alone (U+0085 next line and U+2028 among it, the
// white space the page's composer counts too), an empty text, a member
// that is no text or none at all: the message goes out with no text, and
// with no attachment unless a file is given. White space around a word goes
// out with the word.
TEST_F(SendFiles, AMessageWithoutTextOrFilesIsSent) {
  Device alice(tmp_.path() / "alice");
  Device bob(tmp_.path() / "bob");
  alice.ok("create_account", account("alice"));
  const std::string bob_id = bob.ok("create_account", account("bob"))["account"]["account_id"];
  alice.ok("add_contact", {{"username", "bob"}});
  struct Row {
    json args;
    json text;
    std::uint64_t files;
  };
  const json to = {bob_id};
  const json note = {file("note.txt")};
  const Row rows[] = {
      {{{"to", to}, {"text", " \xC2\x85 "}}, nullptr, 0},
      {{{"to", to}, {"text", "\xC2\x85"}}, nullptr, 0},
      {{{"to", to}, {"text", " \xC2\x85\t\xE2\x80\xA8\xE3\x80\x80"}}, nullptr, 0},
      {{{"to", to}, {"text", ""}}, nullptr, 0},
      {{{"to", to}, {"text", 5}}, nullptr, 0},
      {{{"to", to}}, nullptr, 0},
      {{{"to", to}, {"text", "\xC2\x85"}, {"files", note}}, nullptr, 1},
      {{{"to", to}, {"text", "\xC2\x85hi "}}, "\xC2\x85hi ", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args.dump());
    const Answer sent = alice.call("send", r.args);
    ASSERT_TRUE(sent.ok) << sent.text;
    const json ids = json::parse(sent.text);
    EXPECT_EQ(bob.ok("sync"), json::parse(R"({"new":1})"));
    for (Device* d : {&alice, &bob}) {
      const json got = d->ok("open_message", {{"conv", ids["conv"]}, {"id", ids["id"]}});
      EXPECT_EQ(got["text"], r.text);
      EXPECT_EQ(got["attachment_count"], r.files);
      EXPECT_EQ(got["attachments"].size(), r.files);
    }
  }
}

}  // namespace
}  // namespace ovra_bridge
