// The dispatcher and the client slot, headless: the session commands, the
// "Locked" rule before the name check, argument refusals, and how a slow
// client command holds the slot while session commands wait or go ahead.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "command.h"
#include "ovra/bridge/core.h"
#include "support.h"

namespace ovra_bridge {
namespace {

// What a profile-making command answers where a profile exists.
constexpr const char* kProfileExists = "invalid input: profile already exists";

namespace fs = std::filesystem;
using test::GateServer;
using test::kPassphrase;

std::optional<std::string> no_opener(const fs::path&) { return std::string("no opener"); }

const std::string kUnlock = std::string(R"({"passphrase":")") + std::string(kPassphrase) + "\"}";

void expect_fail(Core& core, std::string_view cmd, std::string_view args, std::string_view sentence) {
  const Answer a = core.call(cmd, args);
  EXPECT_FALSE(a.ok) << cmd << " answered " << a.text;
  EXPECT_EQ(a.text, sentence) << cmd << " " << args;
}

std::string expect_ok(Core& core, std::string_view cmd, std::string_view args = "{}") {
  const Answer a = core.call(cmd, args);
  EXPECT_TRUE(a.ok) << cmd << " failed: " << a.text;
  return a.text;
}

class CoreTest : public ::testing::Test {
 protected:
  fs::path profile() const { return tmp_.path() / "profile"; }
  test::TempDir tmp_;
  Core core_{profile(), no_opener, true};
};

TEST_F(CoreTest, FreshInstallation) {
  EXPECT_EQ(expect_ok(core_, "status"), R"({"account":null,"profile_exists":false,"unlocked":false})");
  EXPECT_EQ(expect_ok(core_, "status", "[1,2]"), R"({"account":null,"profile_exists":false,"unlocked":false})");
  EXPECT_EQ(expect_ok(core_, "lock"), "{}");
  const Answer missing = core_.call("unlock", kUnlock);
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.starts_with("i/o: ")) << missing.text;
}

TEST_F(CoreTest, EveryOtherNameIsLockedWithoutAClient) {
  for (const char* cmd : {"contacts", "send", "Status", "STATUS", "", "no_such_command", "crypto_details", "lock ",
                          "messages", "call_start", "group_info"}) {
    SCOPED_TRACE(cmd);
    expect_fail(core_, cmd, R"({"level":"nonsense"})", "Locked");
  }
}

TEST_F(CoreTest, SessionArgumentRefusals) {
  for (const char* args : {"{}", "null", R"({"passphrase":5})", R"({"passphrase":null})", "not json", "",
                           R"({"passphrase":"a","passphrase":"b"})"}) {
    SCOPED_TRACE(args);
    expect_fail(core_, "unlock", args, "missing field passphrase");
  }
  // Nesting beyond the reader's depth is no object either.
  expect_fail(core_, "unlock", std::string(100000, '['), "missing field passphrase");
  expect_fail(core_, "create_account", R"({"passphrase":"p"})", "missing field server");
  expect_fail(core_, "create_account", R"({"passphrase":"p","server":"s","username":"u","device_name":"d"})",
              "missing field password");
  expect_fail(core_, "recover", R"({"passphrase":"p","server":"s","username":"u","password":"x","device_name":"d"})",
              "missing field recovery_code");
}

TEST_F(CoreTest, UnlockedClientCommandsAndTheAccountRecord) {
  test::make_profile(profile(), "http://127.0.0.1:9");
  expect_fail(core_, "unlock", R"({"passphrase":"wrong"})", "That passphrase didn't unlock this device.");
  const std::string unlocked = expect_ok(core_, "unlock", kUnlock);
  const std::string status = expect_ok(core_, "status");
  // Pinned identity: none yet, so both verification texts are empty.
  const std::string prefix = R"({"account":{"account_id":"11111111-1111-4111-8111-111111111111","device_fingerprint":")";
  ASSERT_TRUE(status.starts_with(prefix)) << status;
  const std::string fp = status.substr(prefix.size(), 39);
  EXPECT_EQ(fp.size(), 39u);
  for (std::size_t i = 0; i < fp.size(); ++i) {
    const char c = fp[i];
    EXPECT_TRUE(i % 5 == 4 ? c == ' ' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) << fp;
  }
  EXPECT_EQ(status.substr(prefix.size() + 39),
            R"(","device_id":"22222222-2222-4222-8222-222222222222","device_kind":"desktop",)"
            R"("device_name":"alice's laptop","fingerprint":"","manager":false,"pending_enrollment":false,)"
            R"("recovery_acknowledged":false,"server":"http://127.0.0.1:9","username":"alice","verification_uri":""},)"
            R"("profile_exists":true,"unlocked":true})");
  EXPECT_EQ(unlocked, status.substr(0, status.find(",\"profile_exists\"")) + "}");

  // Names are exact and case-sensitive; the empty name is unknown too.
  expect_fail(core_, "Status", "{}", "unknown command Status");
  expect_fail(core_, "", "{}", "unknown command ");
  expect_fail(core_, "contacts ", "{}", "unknown command contacts ");

  EXPECT_EQ(expect_ok(core_, "contacts"), "[]");
  EXPECT_EQ(expect_ok(core_, "security_events"), "[]");
  const std::string details = expect_ok(core_, "crypto_details", "null");
  EXPECT_NE(details.find(R"("default_level":"base","device_levels":["base","strong","ultra"],"envelope_version":1)"),
            std::string::npos)
      << details;

  // Contact commands: arguments first, in order, then the client's answer.
  expect_fail(core_, "verify_contact", "{}", "missing field account_id");
  expect_fail(core_, "verify_contact", R"({"account_id":"x"})", "missing field code");
  expect_fail(core_, "verify_contact", R"({"account_id":"x","code":"1"})", "not found: x");
  expect_fail(core_, "safety_number", R"({"account_id":"x"})", "not found: x");
  expect_fail(core_, "rename_contact", R"({"name":"x"})", "missing field account_id");
  expect_fail(core_, "rename_contact", R"({"account_id":"x"})", "not found: x");
  expect_fail(core_, "accept_identity", "[]", "missing field account_id");
  expect_fail(core_, "add_contact", "{}", "missing field username");
  expect_fail(core_, "reject_enrollment", "{}", "missing field id");

  // Levels.
  EXPECT_EQ(expect_ok(core_, "set_default_level", R"({"level":"Ultra"})"), R"({"level":"ultra"})");
  EXPECT_NE(expect_ok(core_, "crypto_details").find(R"("default_level":"ultra")"), std::string::npos);
  EXPECT_EQ(expect_ok(core_, "set_default_level", R"({"level":"standard"})"), R"({"level":"base"})");
  expect_fail(core_, "set_default_level", R"({"level":"medium"})", "unknown level");
  expect_fail(core_, "set_default_level", R"({"level":""})", "unknown level");
  expect_fail(core_, "set_default_level", R"({"level":2})", "missing field level");

  EXPECT_EQ(expect_ok(core_, "ack_recovery"), "{}");
  EXPECT_NE(expect_ok(core_, "status").find(R"("recovery_acknowledged":true)"), std::string::npos);
  expect_fail(core_, "rotate_recovery", "{}",
              "Only a manager device can do this. Use a device that holds your account key.");

  // A profile-making command refuses while a profile exists; the loaded
  // client stays.
  expect_fail(core_, "create_account",
              R"({"passphrase":"p","server":"http://127.0.0.1:9","username":"u","password":"password1","device_name":"d"})",
              kProfileExists);
  EXPECT_NE(expect_ok(core_, "status").find(R"("unlocked":true)"), std::string::npos);

  // A key store deleted under a loaded client.
  fs::remove(profile() / "keystore.json");
  EXPECT_TRUE(expect_ok(core_, "status").ends_with(R"("profile_exists":false,"unlocked":true})"));
}

TEST_F(CoreTest, LockEmptiesTheSlot) {
  test::make_profile(profile(), "http://127.0.0.1:9");
  expect_ok(core_, "unlock", kUnlock);
  EXPECT_EQ(expect_ok(core_, "lock", R"({"x":1})"), "{}");
  EXPECT_EQ(expect_ok(core_, "lock"), "{}");
  EXPECT_EQ(expect_ok(core_, "status"), R"({"account":null,"profile_exists":true,"unlocked":false})");
  expect_fail(core_, "contacts", "{}", "Locked");
  expect_fail(core_, "Status", "{}", "Locked");
  expect_ok(core_, "unlock", kUnlock);
  EXPECT_EQ(expect_ok(core_, "contacts"), "[]");
}

TEST_F(CoreTest, SlowCommandHoldsTheSlot) {
  GateServer server;
  test::make_profile(profile(), server.base());
  expect_ok(core_, "unlock", kUnlock);

  std::mutex order_m;
  std::vector<std::string> order;
  const auto run = [&](std::string cmd, std::string args) {
    return std::async(std::launch::async, [&, cmd, args] {
      Answer a = core_.call(cmd, args);
      std::lock_guard lk(order_m);
      order.push_back(cmd);
      return a;
    });
  };
  auto slow = run("ice_servers", "{}");
  server.wait_entered();
  // While the slow command holds the slot: "status", "lock" and client
  // commands wait; a session command's own refusal does not.
  auto status = run("status", "{}");
  auto contacts = run("contacts", "{}");
  const Answer refused = core_.call("unlock", "{}");
  EXPECT_EQ(refused.text, "missing field passphrase");
  // A name that is no command is answered at once, not after the slow one.
  const Answer unknown = core_.call("xyz", "{}");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "unknown command xyz");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // Nothing that needs the slot finished before the slow command was let
    // go. (Which of them reports first afterwards is a race among threads
    // that have all been answered, so it is not checked.)
    std::lock_guard lk(order_m);
    EXPECT_TRUE(order.empty()) << order.front();
  }
  server.open();
  const Answer ice = slow.get();
  EXPECT_TRUE(ice.ok);
  EXPECT_EQ(ice.text, R"({"b":1.5,"ice_servers":[{"urls":["stun:127.0.0.1:3478"]}]})");
  EXPECT_TRUE(status.get().ok);
  EXPECT_TRUE(contacts.get().ok);
}

TEST_F(CoreTest, LockWaitsForTheRunningCommandThenEmptiesTheSlot) {
  GateServer server;
  test::make_profile(profile(), server.base());
  expect_ok(core_, "unlock", kUnlock);
  auto slow = std::async(std::launch::async, [&] { return core_.call("ice_servers", "{}"); });
  server.wait_entered();
  std::atomic<bool> locked{false};
  auto lock = std::async(std::launch::async, [&] {
    Answer a = core_.call("lock", "{}");
    locked = true;
    return a;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(locked.load());
  server.open();
  EXPECT_TRUE(slow.get().ok);
  EXPECT_EQ(lock.get().text, "{}");
  expect_fail(core_, "contacts", "{}", "Locked");
  EXPECT_EQ(expect_ok(core_, "status"), R"({"account":null,"profile_exists":true,"unlocked":false})");
}

TEST(CommandTable, HoldsEveryCommandOfThePageOnce) {
  const std::set<std::string_view> page = {
      "status", "unlock", "lock", "create_account", "recover", "begin_enrollment", "enrollment_code",
      "complete_enrollment", "pending_enrollments", "approve_enrollment", "reject_enrollment", "devices",
      "revoke_device", "add_contact", "accept_identity", "refresh_contact", "safety_number", "verify_contact",
      "rename_contact", "set_default_level", "backup_create", "rotate_recovery", "ack_recovery", "register_push",
      "unregister_push", "contacts", "conversations", "messages", "crypto_details", "security_events", "start_direct",
      "open_message", "reveal_line", "send", "sync", "open_attachment", "download_attachment", "create_group",
      "group_info", "update_group", "call_start", "call_answer", "call_keys", "call_end", "calls", "ice_servers",
      "encrypt_file", "decrypt_file", "vault_list", "vault_add", "vault_update", "vault_delete", "vault_export",
      "vault_usage", "cloud_list", "cloud_upload", "cloud_download", "cloud_delete", "storage_usage"};
  ASSERT_EQ(page.size(), 59u);
  std::set<std::string_view> table;
  std::set<std::string_view> session;
  for (const Command& c : commands()) {
    EXPECT_TRUE(table.insert(c.name).second) << "twice: " << c.name;
    EXPECT_NE(c.session == nullptr, c.client == nullptr) << c.name;
    if (c.session != nullptr) session.insert(c.name);
  }
  EXPECT_EQ(table, page);
  EXPECT_EQ(session, (std::set<std::string_view>{"status", "unlock", "lock", "create_account", "recover",
                                                   "begin_enrollment"}));
}

TEST_F(CoreTest, CommandTableAnswersEachName) {
  test::make_profile(profile(), "http://127.0.0.1:9");
  expect_ok(core_, "unlock", kUnlock);
  // A name in the table never answers "unknown command"; with no arguments
  // each answers a result or a refusal of its own.
  for (const Command& c : commands()) {
    if (c.name == "lock") continue;
    SCOPED_TRACE(c.name);
    const Answer a = core_.call(c.name, "{}");
    EXPECT_FALSE(a.text.starts_with("unknown command")) << a.text;
    EXPECT_NE(a.text, "Locked");
  }
}

// Arguments are read in their listed order before anything else happens;
// the fixed refusals of the bridge itself; the client's own not-found texts.
TEST_F(CoreTest, MessagingAndCallArgumentsWithoutAServer) {
  test::make_profile(profile(), "http://127.0.0.1:9");
  expect_ok(core_, "unlock", kUnlock);
  constexpr const char* kNoServer = "network: could not connect to the server";
  struct Row {
    const char* cmd;
    const char* args;
    const char* sentence;
  };
  const Row rows[] = {
      {"messages", "{}", "missing field conv"},
      {"messages", R"({"conv":5})", "missing field conv"},
      {"messages", R"({"conv":"nope"})", "No such conversation"},
      {"open_message", R"({"id":"m"})", "missing field conv"},
      {"open_message", R"({"conv":"c"})", "missing field id"},
      {"open_message", R"({"conv":"c","id":"m"})", "not found: message"},
      {"reveal_line", R"({"conv":"c"})", "missing field id"},
      {"reveal_line", R"({"conv":"c","id":"m"})", "not found: message"},
      {"start_direct", "{}", "missing field account_id"},
      {"start_direct", R"({"account_id":"x"})", "not found: x"},
      {"group_info", "{}", "missing field id"},
      {"group_info", R"({"id":"g"})", "No such group"},
      {"update_group", R"({"add":["a"]})", "missing field id"},
      // Past their arguments, these sign in first: no server here.
      {"update_group", R"({"id":"g"})", kNoServer},
      {"create_group", R"({"level":"medium","name":"x"})", "unknown level"},
      {"create_group", R"({"kind":"channel","level":"Strong"})", "missing field name"},
      {"create_group", R"({"name":"x","members":["44444444-4444-4444-8444-444444444444"]})", kNoServer},
      // The level comes first, then peer, then sdp.
      {"call_start", R"({"level":"loud"})", "unknown level"},
      {"call_start", R"({"level":3,"sdp":"v=0"})", "missing field peer"},
      {"call_start", R"({"peer":"p","video":true})", "missing field sdp"},
      {"call_start", R"({"peer":"p","sdp":"v=0"})", kNoServer},
      {"call_answer", R"({"sdp":"v=0"})", "missing field id"},
      {"call_answer", R"({"id":"c"})", "missing field sdp"},
      {"call_answer", R"({"id":"c","sdp":"v=0"})", kNoServer},
      {"call_keys", "{}", "missing field id"},
      {"call_keys", R"({"id":"c"})", "not found: call"},
      {"call_end", R"({"id":"c"})", "not found: call"},
  };
  for (const Row& r : rows) expect_fail(core_, r.cmd, r.args, r.sentence);
  EXPECT_EQ(expect_ok(core_, "conversations"), "[]");
  EXPECT_EQ(expect_ok(core_, "calls"), "[]");
}

// A profile-making command takes the place of the loaded profile only when
// that profile is an enrollment request the server reports as dead.
TEST_F(CoreTest, DeadEnrollmentProfileMakesWayForANewOne) {
  httplib::Server server;
  std::string status;
  std::string asked;
  server.Get("/api/v1/enrollments/e1", [&](const httplib::Request& req, httplib::Response& res) {
    asked = req.get_param_value("token");
    res.set_content(R"({"status":")" + status + R"(","manager_nonce":null,"provisioning":null,"expires_at":1})",
                    "application/json");
  });
  // Account creation then reaches a server that knows nothing else.
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":"down"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string create = R"({"passphrase":"p","server":")" + base +
                             R"(","username":"u","password":"password1","device_name":"d"})";

  test::make_profile(profile(), base, {}, true);
  // Nothing loaded: whoever asks has not shown that they own the profile.
  status = "rejected";
  expect_fail(core_, "create_account", create, kProfileExists);
  expect_ok(core_, "unlock", kUnlock);
  for (const char* word : {"pending", "approved", ""}) {
    status = word;
    expect_fail(core_, "create_account", create, kProfileExists);
  }
  EXPECT_EQ(asked, "t1");
  status = "rejected";
  expect_fail(core_, "create_account", create, "server error 503: down");
  EXPECT_EQ(expect_ok(core_, "status"), R"({"account":null,"profile_exists":false,"unlocked":false})");
  EXPECT_FALSE(fs::exists(profile() / "state.bin"));

  // A profile that is no enrollment stays whatever the server says.
  test::make_profile(profile(), base);
  expect_ok(core_, "unlock", kUnlock);
  expect_fail(core_, "create_account", create, kProfileExists);
  server.stop();
  t.join();
}

// Every profile-making command over a profile, locked or unlocked, fails
// with the invalid-input text of the core, word for word, before anything
// is sent (the server address takes no connection), and leaves the profile
// and the slot as they were.
TEST_F(CoreTest, ProfileMakingCommandsOverAProfileSayItExists) {
  const char* kArgs = R"("passphrase":"p","server":"http://127.0.0.1:9","username":"u","device_name":"d")";
  const std::pair<const char*, std::string> rows[] = {
      {"create_account", std::string("{") + kArgs + R"(,"password":"password1"})"},
      {"begin_enrollment", std::string("{") + kArgs + R"(,"password":"password1"})"},
      {"recover", std::string("{") + kArgs + R"(,"recovery_code":")" + std::string(56, 'A') + "\"}"},
  };
  test::make_profile(profile(), "http://127.0.0.1:9");
  const std::string locked = expect_ok(core_, "status");
  for (const auto& [cmd, args] : rows) expect_fail(core_, cmd, args, kProfileExists);
  EXPECT_EQ(expect_ok(core_, "status"), locked);
  expect_ok(core_, "unlock", kUnlock);
  const std::string unlocked = expect_ok(core_, "status");
  for (const auto& [cmd, args] : rows) expect_fail(core_, cmd, args, kProfileExists);
  EXPECT_EQ(expect_ok(core_, "status"), unlocked);
}

// "lock" deletes the plaintext views of the client it drops, and so does a
// session command that puts another client in its place.
TEST_F(CoreTest, ViewsCloseWhenTheClientLeavesTheSlot) {
  const fs::path view_dir = profile() / "tmp" / "view";
  const auto make_view = [&](const char* name) {
    fs::create_directories(view_dir / name);
    const fs::path p = view_dir / name / "secret.txt";
    std::ofstream(p) << "plaintext";
    return p;
  };
  // A view the loaded client opened (one listed by a process that has
  // ended would be cleared by the unlock itself).
  const fs::path first = view_dir / "a" / "secret.txt";
  test::make_profile(profile(), "http://127.0.0.1:9", {first});
  expect_ok(core_, "unlock", kUnlock);
  EXPECT_EQ(make_view("a"), first);
  // A second "unlock" of the same key store keeps the loaded client, and
  // with it its views.
  expect_ok(core_, "unlock", kUnlock);
  EXPECT_TRUE(fs::exists(first));
  // Another profile in place of the files: "unlock" replaces the client and
  // the old one's views go.
  fs::remove(profile() / "keystore.json");
  fs::remove(profile() / "state.bin");
  test::make_profile(profile(), "http://127.0.0.1:9");
  expect_ok(core_, "unlock", kUnlock);
  EXPECT_FALSE(fs::exists(first));
  expect_ok(core_, "lock");
  EXPECT_FALSE(fs::exists(view_dir));

  fs::remove_all(profile());
  const fs::path second = make_view("b");
  test::make_profile(profile(), "http://127.0.0.1:9", {second});
  expect_ok(core_, "unlock", kUnlock);
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(expect_ok(core_, "lock"), "{}");
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(expect_ok(core_, "status"), R"({"account":null,"profile_exists":true,"unlocked":false})");
  for (const char* cmd : {"contacts", "conversations", "open_attachment", "calls"}) expect_fail(core_, cmd, "{}", "Locked");
}

}  // namespace
}  // namespace ovra_bridge
