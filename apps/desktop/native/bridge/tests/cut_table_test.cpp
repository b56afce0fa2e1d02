// Every command that talks to the account server, with each of its requests
// cut once: before the server sees it, or after the server has done the
// work so that only the answer is lost. The person then does what people do
// next: retries a command that failed, once, and every device syncs. The
// command or its retry must succeed, and nothing that anyone was told had
// succeeded may be lost, doubled or silently wrong.
//
// Each row runs the command once without a fault to count its requests,
// then once per request and side in a fresh world of its own.
//
// Not yet part of the test run: a row takes minutes, so the rows still have
// to be split into worlds that fit its time budget. Run it by hand with
// --gtest_also_run_disabled_tests.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace ovra_bridge::test {
namespace {

using ovra_account_server::FaultKind;
using ovra_account_server::Faults;
using ovra_account_server::RouteFault;

// A server and the bridges of the people in one row's world.
class World {
 public:
  World() {
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    server_ = std::make_unique<ovra_account_server::AccountServer>(o);
    auto port = server_->start(0, tmp_.path() / "server");
    EXPECT_TRUE(port.has_value());
    base_ = "http://127.0.0.1:" + std::to_string(port.value_or(0));
  }
  ~World() {
    devices_.clear();
    server_->stop();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  ovra_account_server::AccountServer& server() { return *server_; }

  // The bridge over `name`'s profile, made on first use.
  Device& operator[](const std::string& name) {
    auto& d = devices_[name];
    if (!d) d = std::make_unique<Device>(tmp_.path() / name);
    return *d;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, d] : devices_) out.push_back(name);
    return out;
  }

  json account(const std::string& user, const std::string& device) const {
    return {{"passphrase", std::string(kPassphrase)}, {"server", base_}, {"username", user},
            {"password", "password-" + user}, {"device_name", device}};
  }
  // Creates the account `name` on the bridge of the same name.
  std::string create(const std::string& name) {
    const json made = (*this)[name].ok("create_account", account(name, name + "'s laptop"));
    codes_[name] = made.value("recovery_code", "");
    return made["account"]["account_id"];
  }
  const std::string& code(const std::string& name) { return codes_[name]; }
  void befriend(const std::string& a, const std::string& b) {
    (*this)[a].ok("add_contact", {{"username", b}});
    (*this)[b].ok("add_contact", {{"username", a}});
  }
  std::string file(const std::string& name, const std::string& text) const {
    const fs::path p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path path(const std::string& name) const { return tmp_.path() / name; }
  std::string base() const { return base_; }

 private:
  TempDir tmp_;
  std::unique_ptr<ovra_account_server::AccountServer> server_;
  std::string base_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::map<std::string, std::string> codes_;
};

// The command a row cuts: who runs it, with what.
struct Action {
  std::string device;
  std::string cmd;
  json args = json::object();
};

// What the person saw: the first answer and, when it failed, the retry's.
struct Seen {
  Answer first;
  std::optional<Answer> retry;
  bool told_ok() const { return first.ok || (retry && retry->ok); }
  // The successful answer's value.
  json value() const {
    const Answer& a = first.ok ? first : *retry;
    return json::parse(a.text);
  }
};

struct Row {
  const char* name;
  std::function<Action(World&)> prepare;
  std::function<void(World&, const Seen&)> check;
};

// ----- what the checks look at ----------------------------------------------

json answer(Device& d, const std::string& cmd, const json& args = json::object()) {
  const Answer a = d.call(cmd, args);
  EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
  return a.ok ? json::parse(a.text) : json();
}

// How many messages of `conv` on `d` carry `text`.
std::size_t copies(Device& d, const std::string& conv, const std::string& text) {
  const json list = answer(d, "messages", {{"conv", conv}});
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const json& m) {
    return m.contains("text") && m["text"].is_string() && m["text"] == text;
  }));
}

// The ids of `d`'s conversations that are groups named `name`.
std::vector<std::string> groups_named(Device& d, const std::string& name) {
  std::vector<std::string> out;
  for (const json& c : answer(d, "conversations"))
    if (c["kind"] != "direct" && c["title"] == name) out.push_back(c["id"]);
  return out;
}

std::size_t events_of(Device& d, const std::string& kind) {
  const json list = answer(d, "security_events");
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [&](const json& e) { return e["kind"] == kind; }));
}

// Every device syncs twice, so that what one delivers on its sync is read by
// the others on theirs.
void settle(World& w) {
  for (int round = 0; round < 2; ++round)
    for (const std::string& name : w.names())
      if (json::parse(w[name].call("status").text).value("unlocked", true)) (void)w[name].call("sync");
}

void no_rejections(World& w) {
  for (const std::string& name : w.names()) EXPECT_EQ(events_of(w[name], "message_rejected"), 0u) << name;
}

// ----- the worlds ------------------------------------------------------------

// Alice, Bob and Carol, each the others' contact.
std::map<std::string, std::string> three(World& w) {
  std::map<std::string, std::string> ids;
  for (const char* n : {"alice", "bob", "carol"}) ids[n] = w.create(n);
  w.befriend("alice", "bob");
  w.befriend("alice", "carol");
  w.befriend("bob", "carol");
  return ids;
}

// ----- the rows --------------------------------------------------------------

Row send_direct() {
  return {"SendDirect",
          [](World& w) {
            const auto ids = three(w);
            return Action{"alice", "send", {{"to", {ids.at("bob")}}, {"text", "hello bob"}}};
          },
          [](World& w, const Seen& seen) {
            const std::string conv = seen.value()["conv"];
            EXPECT_EQ(copies(w["alice"], conv, "hello bob"), 1u);
            EXPECT_EQ(copies(w["bob"], conv, "hello bob"), 1u);
            no_rejections(w);
          }};
}

Row send_group() {
  return {"SendToGroup",
          [](World& w) {
            const auto ids = three(w);
            const json g = answer(w["alice"], "create_group",
                                  {{"name", "friends"}, {"members", {ids.at("bob"), ids.at("carol")}}});
            settle(w);
            return Action{"alice", "send", {{"conv", g["conv"]}, {"text", "hello all"}}};
          },
          [](World& w, const Seen& seen) {
            const std::string conv = seen.value()["conv"];
            for (const char* n : {"alice", "bob", "carol"}) EXPECT_EQ(copies(w[n], conv, "hello all"), 1u) << n;
            no_rejections(w);
          }};
}

Row send_attachment() {
  return {"SendWithAttachment",
          [](World& w) {
            const auto ids = three(w);
            return Action{"alice", "send",
                          {{"to", {ids.at("bob")}}, {"text", "a file"}, {"files", {w.file("a.txt", "attached")}}}};
          },
          [](World& w, const Seen& seen) {
            const std::string conv = seen.value()["conv"];
            const std::string id = seen.value()["id"];
            EXPECT_EQ(copies(w["alice"], conv, "a file"), 1u);
            EXPECT_EQ(copies(w["bob"], conv, "a file"), 1u);
            const std::string dest = w.path("got.txt").string();
            answer(w["bob"], "download_attachment", {{"conv", conv}, {"msg_id", id}, {"dest", dest}});
            std::ifstream in(dest, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "attached");
            no_rejections(w);
          }};
}

// A group or channel made with one cut: one of its name everywhere, and a
// post to it afterwards read by every member.
Row create_group(const char* name, const char* kind) {
  return {name,
          [kind](World& w) {
            const auto ids = three(w);
            return Action{"alice", "create_group",
                          {{"kind", kind}, {"name", "club"}, {"members", {ids.at("bob"), ids.at("carol")}}}};
          },
          [](World& w, const Seen&) {
            const auto mine = groups_named(w["alice"], "club");
            ASSERT_EQ(mine.size(), 1u);
            for (const char* n : {"bob", "carol"}) EXPECT_EQ(groups_named(w[n], "club"), mine) << n;
            answer(w["alice"], "send", {{"conv", mine[0]}, {"text", "welcome"}});
            settle(w);
            for (const char* n : {"bob", "carol"}) EXPECT_EQ(copies(w[n], mine[0], "welcome"), 1u) << n;
            no_rejections(w);
          }};
}

// A member removed with one cut: the removed member reads nothing posted
// after it, the others read everything, and they all know who is in.
Row remove_member(const char* name, const char* kind) {
  return {name,
          [kind](World& w) {
            const auto ids = three(w);
            const json g = answer(w["alice"], "create_group",
                                  {{"kind", kind}, {"name", "club"}, {"members", {ids.at("bob"), ids.at("carol")}}});
            settle(w);
            return Action{"alice", "update_group", {{"id", g["conv"]}, {"remove", {ids.at("carol")}}}};
          },
          [](World& w, const Seen&) {
            const std::string gid = groups_named(w["alice"], "club").at(0);
            answer(w["alice"], "send", {{"conv", gid}, {"text", "after"}});
            settle(w);
            EXPECT_EQ(copies(w["bob"], gid, "after"), 1u);
            EXPECT_EQ(copies(w["carol"], gid, "after"), 0u);
            const json info = answer(w["bob"], "group_info", {{"id", gid}});
            EXPECT_EQ(info["members"].size(), 2u);
            no_rejections(w);
          }};
}

Row cloud_upload() {
  return {"CloudUpload",
          [](World& w) {
            w.create("alice");
            return Action{"alice", "cloud_upload", {{"path", w.file("note.txt", "cloud note")}}};
          },
          [](World& w, const Seen& seen) {
            const json list = answer(w["alice"], "cloud_list");
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]["id"], seen.value()["id"]);
            const std::string dest = w.path("back.txt").string();
            answer(w["alice"], "cloud_download", {{"id", list[0]["id"]}, {"dest", dest}});
            std::ifstream in(dest, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "cloud note");
          }};
}

Row cloud_delete() {
  return {"CloudDelete",
          [](World& w) {
            w.create("alice");
            const json up = answer(w["alice"], "cloud_upload", {{"path", w.file("note.txt", "cloud note")}});
            return Action{"alice", "cloud_delete", {{"id", up["id"]}}};
          },
          [](World& w, const Seen&) { EXPECT_EQ(answer(w["alice"], "cloud_list").size(), 0u); }};
}

Row backup_create() {
  return {"BackupCreate",
          [](World& w) {
            w.create("alice");
            return Action{"alice", "backup_create"};
          },
          [](World& w, const Seen&) { EXPECT_EQ(answer(w["alice"], "cloud_list").size(), 1u); }};
}

// A new recovery code: the code shown recovers the account, and until one
// is shown and acknowledged the account says the key must be saved again.
Row rotate_recovery() {
  return {"RotateRecovery",
          [](World& w) {
            w.create("alice");
            answer(w["alice"], "ack_recovery");
            return Action{"alice", "rotate_recovery"};
          },
          [](World& w, const Seen& seen) {
            const json status = answer(w["alice"], "status");
            EXPECT_EQ(status["account"]["recovery_acknowledged"], false);
            json args = w.account("alice", "new laptop");
            args["recovery_code"] = seen.value()["recovery_code"];
            args["revoke_others"] = false;
            EXPECT_TRUE(w["restored"].call("recover", args).ok);
          }};
}

Row call_start() {
  return {"CallStart",
          [](World& w) {
            const auto ids = three(w);
            return Action{"alice", "call_start", {{"peer", ids.at("bob")}, {"sdp", "v=0 offer"}}};
          },
          [](World& w, const Seen& seen) {
            const json calls = answer(w["bob"], "calls");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0]["id"], seen.value()["call_id"]);
          }};
}

Row add_contact() {
  return {"AddContact",
          [](World& w) {
            w.create("alice");
            w.create("bob");
            return Action{"alice", "add_contact", {{"username", "bob"}}};
          },
          [](World& w, const Seen&) {
            const json list = answer(w["alice"], "contacts");
            EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const json& c) { return c["username"] == "bob"; }),
                      1);
          }};
}

// Messages waiting on the server are each stored once, whichever of the
// sync's requests is cut.
Row sync_inbox() {
  return {"Sync",
          [](World& w) {
            const auto ids = three(w);
            answer(w["bob"], "send", {{"to", {ids.at("alice")}}, {"text", "one"}});
            answer(w["carol"], "send", {{"to", {ids.at("alice")}}, {"text", "two"}});
            return Action{"alice", "sync"};
          },
          [](World& w, const Seen&) {
            for (const json& c : answer(w["alice"], "conversations")) {
              const std::string conv = c["id"];
              EXPECT_EQ(copies(w["alice"], conv, "one") + copies(w["alice"], conv, "two"), 1u);
            }
            no_rejections(w);
          }};
}

std::vector<Row> rows() {
  return {send_direct(),
          send_group(),
          send_attachment(),
          create_group("CreateGroup", "group"),
          create_group("CreateChannel", "channel"),
          remove_member("RemoveGroupMember", "group"),
          remove_member("RemoveChannelMember", "channel"),
          cloud_upload(),
          cloud_delete(),
          backup_create(),
          rotate_recovery(),
          call_start(),
          add_contact(),
          sync_inbox()};
}

// ----- the runner ------------------------------------------------------------

// The number of requests the row's command makes without a fault.
std::size_t requests_of(const Row& row) {
  World w;
  const Action a = row.prepare(w);
  w.server().clear_request_log();
  const Answer first = w[a.device].call(a.cmd, a.args);
  EXPECT_TRUE(first.ok) << a.cmd << ": " << first.text;
  return w.server().request_log().size();
}

void run_cut(const Row& row, std::size_t index, bool after) {
  SCOPED_TRACE(std::string(after ? "answer lost of request " : "cut before request ") + std::to_string(index));
  World w;
  const Action a = row.prepare(w);
  Faults f;
  f.routes.push_back(RouteFault{"", "*", FaultKind::Drop, after, 500, "", 1, static_cast<int>(index)});
  w.server().set_faults(f);
  Seen seen{w[a.device].call(a.cmd, a.args), std::nullopt};
  w.server().clear_faults();
  if (!seen.first.ok) seen.retry = w[a.device].call(a.cmd, a.args);
  ASSERT_TRUE(seen.told_ok()) << a.cmd << ": " << (seen.retry ? seen.retry->text : seen.first.text);
  settle(w);
  row.check(w, seen);
}

class CutTable : public ::testing::TestWithParam<Row> {};

TEST_P(CutTable, DISABLED_EveryRequestCutBeforeOrAfterLosesAndDoublesNothing) {
  const Row& row = GetParam();
  const std::size_t n = requests_of(row);
  ASSERT_GT(n, 0u);
  for (std::size_t i = 0; i < n; ++i)
    for (bool after : {false, true}) run_cut(row, i, after);
}

INSTANTIATE_TEST_SUITE_P(Commands, CutTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ovra_bridge::test
