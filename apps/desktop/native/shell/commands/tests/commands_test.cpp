// Page commands: the grant list, the application commands' arguments, the
// answer envelope and the order in which bridge calls are answered.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "morvex/shell/commands.h"

using namespace morvex_shell;

// The table and the grant list must match both ways: each row has to pass with exactly its plugin
// and command, and the size check fails when a grant is added without a row here. The two
// application commands are checked apart from the rows, because they are not in
// `granted_commands()` and come back as the other alternative of the variant.
TEST(Grants, TheCommandsThePageUsesPass) {
  struct Row {
    std::string_view name;
    PluginCommand route;
  } rows[] = {
      {"plugin:dialog|open", {"dialog", "open"}},
      {"plugin:dialog|save", {"dialog", "save"}},
      {"plugin:dialog|message", {"dialog", "message"}},
      {"plugin:updater|check", {"updater", "check"}},
      {"plugin:updater|download_and_install", {"updater", "download_and_install"}},
      {"plugin:process|restart", {"process", "restart"}},
      {"plugin:event|listen", {"event", "listen"}},
      {"plugin:event|unlisten", {"event", "unlisten"}},
  };
  EXPECT_EQ(granted_commands().size(), std::size(rows));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto route = check_command(r.name, "main", true);
    // Stops the test here, since the next line dereferences the result. The refusal text is
    // printed with the failure.
    ASSERT_TRUE(route.has_value()) << route.error();
    EXPECT_EQ(std::get<PluginCommand>(*route), r.route);
  }
  EXPECT_EQ(std::get<AppCommand>(*check_command("ovra", "main", true)), AppCommand::Ovra);
  EXPECT_EQ(std::get<AppCommand>(*check_command("screen_protect", "main", true)),
            AppCommand::ScreenProtect);
}

// Two texts are pinned. A name starting with "plugin:" that is not granted gets "not allowed by
// ACL", even when malformed, as "plugin:dialog" is. Another unknown name gets "not found". Names
// match exactly: "Ovra" differs by case and "ovra " by its trailing space, which is why that text
// has two spaces. The wrong page or window turns even a known command into the ACL refusal.
TEST(Grants, EverythingElseIsRefusedWithTheShellsTexts) {
  struct Row {
    std::string_view name, window;
    bool local;
    std::string_view text;
  } rows[] = {
      {"plugin:window|close", "main", true, "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|set_size", "main", true, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:image|from_path", "main", true, "Command plugin:image|from_path not allowed by ACL"},
      {"plugin:webview|internal_toggle_devtools", "main", true,
       "Command plugin:webview|internal_toggle_devtools not allowed by ACL"},
      {"plugin:process|exit", "main", true, "Command plugin:process|exit not allowed by ACL"},
      {"plugin:fs|read_file", "main", true, "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:dialog|ask", "main", true, "Command plugin:dialog|ask not allowed by ACL"},
      {"plugin:dialog", "main", true, "Command plugin:dialog not allowed by ACL"},
      {"plugin:", "main", true, "Command plugin: not allowed by ACL"},
      {"Ovra", "main", true, "Command Ovra not found"},
      {"OVRA", "main", true, "Command OVRA not found"},
      {"ovra ", "main", true, "Command ovra  not found"},
      {"screen_Protect", "main", true, "Command screen_Protect not found"},
      {"", "main", true, "Command  not found"},
      // Not the program's own page, or another window: nothing passes.
      {"plugin:dialog|open", "main", false, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:dialog|open", "other", true, "Command plugin:dialog|open not allowed by ACL"},
      {"ovra", "main", false, "Command ovra not allowed by ACL"},
      {"screen_protect", "main", false, "Command screen_protect not allowed by ACL"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto route = check_command(r.name, r.window, r.local);
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error(), r.text);
  }
}

TEST(Grants, OnlyTheProgramsOwnOriginIsTheAppPage) {
  for (std::string_view a : {"morvex://app", "morvex://app/", "morvex://app/index.html?x"}) {
    EXPECT_TRUE(is_app_address(a)) << a;
  }
  for (std::string_view a : {"morvex://apps/", "morvex://app.evil/", "file:///tmp/x.html",
                             "https://morvex.example/", "http://127.0.0.1:1420/", "about:blank", ""}) {
    EXPECT_FALSE(is_app_address(a)) << a;
  }
}

TEST(Grants, OnlyADevelopmentBuildAdmitsTheDevelopmentAddress) {
  // Ties this test to a build without MORVEX_DEVELOPMENT_BUILD; with the macro defined it fails
  // here. The contexts below take the flag as an argument, so both kinds are still covered in one
  // binary.
  EXPECT_FALSE(compiled_development_build());
  AppContext release = build_app_context({}, {}, false);
  AppContext development = build_app_context({}, {}, true);
  EXPECT_FALSE(release.development);
  EXPECT_EQ(release.development_address, "");
  EXPECT_EQ(development.development_address, "http://127.0.0.1:1420/");
  // What must hold in both kinds of build. Port 1430 is refused even in development, so a loopback
  // host alone is not enough to be admitted.
  for (const auto* c : {&release, &development}) {
    EXPECT_TRUE(page_address_allowed(*c, "morvex://app/index.html"));
    EXPECT_FALSE(page_address_allowed(*c, "file:///tmp/dropped.html"));
    EXPECT_FALSE(page_address_allowed(*c, "https://example.com/"));
    EXPECT_FALSE(page_address_allowed(*c, "http://127.0.0.1:1430/"));
    // Neither policy names the development bridge.
    EXPECT_EQ(write_policy(c->policy.directives).find("1430"), std::string::npos);
  }
  EXPECT_FALSE(page_address_allowed(release, "http://127.0.0.1:1420/"));
  // The configured address ends at the root, yet a page below it is admitted too.
  EXPECT_TRUE(page_address_allowed(development, "http://127.0.0.1:1420/index.html"));
}

// The arguments are handed on as JSON text, with key order ("b" before "a"), the number 2.5 and
// the escaped line break all kept. The order of the outer keys does not matter, and an explicit
// null counts as given: it yields "null", while an absent `args` is an error.
TEST(OvraArguments, CmdThenArgsAreRead) {
  auto call = read_ovra_call(R"({"cmd":"send","args":{"b":[1,2.5,"x\n"],"a":null,"c":true}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->cmd, "send");
  EXPECT_EQ(call->args_json, R"({"b":[1,2.5,"x\n"],"a":null,"c":true})");
  EXPECT_EQ(read_ovra_call(R"({"args":null,"cmd":"status"})")->args_json, "null");

  // `cmd` is judged before `args`: {"cmd":5} lacks `args` as well, but the error names `cmd`.
  // Input that is no object, or no JSON at all, ends in the same `cmd` error.
  struct Row {
    std::string_view json, error;
  } rows[] = {
      {R"({"args":{}})", "invalid args `cmd` for command `ovra`: expected a string"},
      {R"({"cmd":5,"args":{}})", "invalid args `cmd` for command `ovra`: expected a string"},
      {R"({"cmd":5})", "invalid args `cmd` for command `ovra`: expected a string"},
      {R"({"cmd":"status"})", "invalid args `args` for command `ovra`: missing"},
      {R"([])", "invalid args `cmd` for command `ovra`: expected a string"},
      {R"(not json)", "invalid args `cmd` for command `ovra`: expected a string"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    auto c = read_ovra_call(r.json);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), r.error);
  }
}

TEST(ScreenProtectArguments, OnMustBeABoolean) {
  // Compares the value held, not whether there is one: a result holding false is still a success.
  EXPECT_EQ(read_screen_protect(R"({"on":true})"), true);
  EXPECT_EQ(read_screen_protect(R"({"on":false})"), false);
  // Nothing is coerced: 1, "true" and null are refused just like a missing key.
  for (std::string_view bad : {R"({})", R"({"on":1})", R"({"on":"true"})", R"({"on":null})", "[]"}) {
    auto r = read_screen_protect(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "invalid args `on` for command `screen_protect`: expected a boolean");
  }
}

// `answer_ok` takes JSON text and writes it again compactly, so the spaces in the first input
// vanish, and text that does not parse becomes an error answer instead of a broken envelope.
// `answer_error` takes a plain sentence and escapes it, as the quotes around "this" show.
TEST(Answers, OkCarriesTheValueAndErrorTheSentenceAlone) {
  EXPECT_EQ(answer_ok(R"({"a": [1, {}]})"), R"({"ok":{"a":[1,{}]}})");
  EXPECT_EQ(answer_ok("null"), R"({"ok":null})");
  EXPECT_EQ(answer_ok("{"), R"({"error":"the answer is not valid JSON"})");
  EXPECT_EQ(answer_error("That passphrase didn't unlock \"this\" device."),
            R"({"error":"That passphrase didn't unlock \"this\" device."})");
}

// "sync" is started first but held back until "xyz" has been answered, which proves that calls do
// not queue behind one another. If `run_bridge_call` ran the bridge on the calling thread, the
// first call would never return, because `release_sync` is set only further down.
TEST(BridgeCalls, EachIsAnsweredOnceWhicheverFinishesFirst) {
  // Guards both `release_sync` and `answered`. One condition variable serves the waiters on
  // either, hence `notify_all` throughout.
  std::mutex m;
  std::condition_variable cv;
  bool release_sync = false;
  std::vector<std::string> answered;

  BridgeCall bridge = [&](std::string_view cmd, std::string_view) -> BridgeAnswer {
    if (cmd == "sync") {
      std::unique_lock lock(m);
      // Waiting gives up the mutex, so the callback for "xyz" can record its answer meanwhile.
      cv.wait(lock, [&] { return release_sync; });
      return {true, R"({"new":0})"};
    }
    return {false, "unknown command " + std::string(cmd)};
  };
  auto done = [&](std::string name) {
    // The name is copied because it is a parameter of `done` and is gone by the time the callback
    // runs; the mutex, the condition variable and the list outlive both calls and are taken by
    // reference.
    return [&, name](BridgeAnswer a) {
      std::lock_guard lock(m);
      answered.push_back(name + (a.ok ? " ok " : " error ") + a.text);
      cv.notify_all();
    };
  };
  run_bridge_call(bridge, {"sync", "{}"}, done("sync"));
  run_bridge_call(bridge, {"xyz", "{}"}, done("xyz"));
  {
    std::unique_lock lock(m);
    // Exactly one answer is certain at this point, since "sync" cannot finish before the flag is
    // set below.
    cv.wait(lock, [&] { return answered.size() == 1; });
    EXPECT_EQ(answered[0], "xyz error unknown command xyz");
    // Set with the mutex held, so the waiting bridge call cannot miss the change between testing
    // the flag and going to sleep.
    release_sync = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answered.size() == 2; });
  }
  EXPECT_EQ(answered[1], R"(sync ok {"new":0})");
}
