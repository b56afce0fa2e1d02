// Against the local account server: the files a message attaches are
// checked like every other path from the page, and a message needs text or
// a file.
#include <gtest/gtest.h>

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

// A text the page may not count as white space but the core does (U+0085
// next line among them) is no text: with no file, nothing is sent.
TEST_F(SendFiles, AMessageOfWhiteSpaceAloneIsRefused) {
  Device alice(tmp_.path() / "alice");
  Device bob(tmp_.path() / "bob");
  alice.ok("create_account", account("alice"));
  const std::string bob_id = bob.ok("create_account", account("bob"))["account"]["account_id"];
  alice.ok("add_contact", {{"username", "bob"}});
  for (const char* text : {"\xC2\x85", " \xC2\x85\t\xE2\x80\xA8", ""}) {
    SCOPED_TRACE(text);
    const Answer sent = alice.call("send", {{"to", {bob_id}}, {"text", text}});
    EXPECT_FALSE(sent.ok) << sent.text;
    EXPECT_EQ(sent.text, "invalid input: a message needs text or a file");
  }
  const Answer none = alice.call("send", {{"to", {bob_id}}});
  EXPECT_EQ(none.text, "invalid input: a message needs text or a file");
  EXPECT_EQ(bob.ok("sync"), json::parse(R"({"new":0})"));
  // The same white space beside a file, or around a word, goes out.
  alice.ok("send", {{"to", {bob_id}}, {"text", "\xC2\x85"}, {"files", {file("note.txt")}}});
  alice.ok("send", {{"to", {bob_id}}, {"text", "\xC2\x85hi\xC2\x85"}});
  EXPECT_EQ(bob.ok("sync"), json::parse(R"({"new":2})"));
}

}  // namespace
}  // namespace ovra_bridge
