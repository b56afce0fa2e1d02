// Every command that talks to the account server, with each of its requests
// cut once: before the server sees it, or after the server has done the
// work so that only the answer is lost. The person then does what people do
// next: retries a command that failed, once, and every device syncs. The
// retry comes at once, after a sync of the device (the page syncs every
// second and a half), or with changed input (another file, another box
// ticked, another password) where the command has input to change. The
// command or its retry must succeed, it must have done what the person last
// asked, and nothing that anyone was told had succeeded may be lost,
// doubled or silently wrong.
//
// A row's world is made once and closed; the command then runs once in a
// copy without a fault to count its requests, and once per request and side
// in a copy of its own. The profiles reach each copy's server through one
// relay, so the address they keep stays right.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "ovra/client/clock.h"
#include "relay.h"
#include "server_fixture.h"

namespace ovra_bridge::test {
namespace {

using ovra_account_server::FaultKind;
using ovra_account_server::Faults;
using ovra_account_server::RouteFault;

// A server and the bridges of the people in one row's world, all on disk
// below one folder. A row's world is made once; each cut then runs in a copy
// of it, so the accounts and their keys are made once a row.
class World {
 public:
  // A new, empty world whose server is reached through `relay`.
  explicit World(Relay& relay) : relay_(relay) { start(); }
  // A copy of `from`, which has been closed, with every profile in it
  // unlocked again.
  World(Relay& relay, const World& from) : relay_(relay), codes_(from.codes_) {
    fs::copy(from.tmp_.path(), tmp_.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    start();
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.is_directory() && e.path().filename() != "server")
        (*this)[e.path().filename().string()].ok("unlock", {{"passphrase", std::string(kPassphrase)}});
  }
  ~World() { close(); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Closes every profile and stops the server, leaving what they wrote.
  void close() {
    devices_.clear();
    if (server_) server_->stop();
    server_.reset();
  }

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
    return {{"passphrase", std::string(kPassphrase)}, {"server", base()}, {"username", user},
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
  std::string base() const { return "http://127.0.0.1:" + std::to_string(relay_.port()); }

 private:
  void start() {
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    o.threads = 2;
    server_ = std::make_unique<ovra_account_server::AccountServer>(o);
    auto port = server_->start(0, tmp_.path() / "server");
    EXPECT_TRUE(port.has_value());
    relay_.to(port.value_or(0));
  }

  Relay& relay_;
  TempDir tmp_;
  std::unique_ptr<ovra_account_server::AccountServer> server_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::map<std::string, std::string> codes_;
};

// The command a row cuts: who runs it, with what.
struct Action {
  std::string device;
  std::string cmd;
  json args = json::object();
  // An argument given a path of the copy's own, for what the command writes.
  std::string output = {};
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
  // Makes the row's world, once; gives the command unless `in_copy` does.
  std::function<Action(World&)> prepare;
  std::function<void(World&, const Seen&)> check;
  // What a copy must do before the command, for what only lives in memory
  // (calls): gives the command.
  std::function<Action(World&)> in_copy = {};
  // For a command with input to change: the repeat with another input, made
  // in the copy after a failed first attempt, and the check that what was
  // done is what the changed input asked for (run in place of `check`).
  std::function<Action(World&, const Action&)> changed = {};
  std::function<void(World&, const Seen&)> check_changed = {};
  // What else happens between a failed command and the person's repeat of
  // it, after the sync of the case that has one.
  std::function<void(World&)> between = {};
};

// What comes between a failed first answer and the person's repeat.
enum class Then : std::uint8_t {
  Repeat,          // nothing: the same command again at once
  SyncThenRepeat,  // a sync of the device, then the same command
  RepeatChanged,   // the command again at once, with the row's changed input
};

struct Case {
  Row row;
  Then then;
};

// A case is named by its row and what comes before the repeat.
std::string case_name(const Case& c) {
  switch (c.then) {
    case Then::Repeat:
      return c.row.name;
    case Then::SyncThenRepeat:
      return std::string(c.row.name) + "_SyncFirst";
    case Then::RepeatChanged:
      return std::string(c.row.name) + "_Changed";
  }
  return c.row.name;
}
void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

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

// The Ultra-Plenked messages of `conv` on `d`: the sender's copies when
// `outgoing`, else those received.
std::size_t plenked_in(Device& d, const std::string& conv, bool outgoing) {
  const json list = answer(d, "messages", {{"conv", conv}});
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const json& m) {
    return m["plenked"] == true && m["outgoing"] == outgoing;
  }));
}

// How many of `d`'s messages in `conv` are marked not sent.
std::size_t unsent_in(Device& d, const std::string& conv) {
  const json list = answer(d, "messages", {{"conv", conv}});
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const json& m) { return m.value("unsent", false); }));
}

// How many posts of messages the server refused since its log was cleared.
std::size_t refused_posts(World& w) {
  const auto log = w.server().request_log();
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const auto& r) {
    return r.method == "POST" && r.path == "/api/v1/messages" && r.status >= 400 && r.status < 500;
  }));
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

// An Ultra-Plenked message with one cut, then the profile is locked and
// unlocked before the repeat: what the message owes outlives the lock.
Row send_plenked_relocked() {
  Row row{"SendPlenkedLockedBeforeRepeat",
          [](World& w) {
            const auto ids = three(w);
            return Action{"alice", "send",
                          {{"to", {ids.at("bob")}}, {"text", "one\ntwo"}, {"plenked", true}, {"level", "ultra"}}};
          },
          [](World& w, const Seen& seen) {
            const std::string conv = seen.value()["conv"];
            EXPECT_EQ(plenked_in(w["alice"], conv, true), 1u);
            EXPECT_EQ(unsent_in(w["alice"], conv), 0u);
            EXPECT_EQ(plenked_in(w["bob"], conv, false), 1u);
            no_rejections(w);
          }};
  row.between = [](World& w) {
    (void)w["alice"].call("lock");
    w["alice"].ok("unlock", {{"passphrase", std::string(kPassphrase)}});
  };
  return row;
}

// A message with a deletion time, cut, and its deadline passes on the
// server's clock before the device syncs and the person sends it again:
// the server refuses what was owed at most once, no sync makes it again,
// and no sync takes the recipient's one-time prekeys.
Row send_expiring() {
  Row row{"SendExpiringWhileOwed",
          [](World& w) {
            const auto ids = three(w);
            // Past the shortest deletion time, so that a slow copy's first
            // attempt is not refused as too short; the clock moves past it.
            return Action{"alice", "send", {{"to", {ids.at("bob")}}, {"text", "soon gone"}, {"expire_in", 40}}};
          },
          [](World& w, const Seen&) {
            const std::string bob = answer(w["bob"], "status")["account"]["account_id"];
            const auto before = w.server().one_time_prekeys(bob);
            w.server().clear_request_log();
            for (int i = 0; i < 3; ++i) (void)w["alice"].call("sync");
            EXPECT_EQ(w.server().one_time_prekeys(bob), before);
            EXPECT_EQ(refused_posts(w), 0u);
            no_rejections(w);
          }};
  row.between = [](World& w) {
    w.server().advance_clock(60);
    w.server().clear_request_log();
    for (int i = 0; i < 3; ++i) (void)w["alice"].call("sync");
    EXPECT_LE(refused_posts(w), 1u);
    w.server().advance_clock(-60);
  };
  return row;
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
          [](World& w, const Seen& seen) {
            const std::string gid = groups_named(w["alice"], "club").at(0);
            answer(w["alice"], "send", {{"conv", gid}, {"text", "after"}});
            settle(w);
            EXPECT_EQ(copies(w["bob"], gid, "after"), 1u);
            EXPECT_EQ(copies(w["carol"], gid, "after"), 0u);
            const json info = answer(w["bob"], "group_info", {{"id", gid}});
            EXPECT_EQ(info["members"].size(), 2u);
            // One change, made once: a repeat answered with it.
            EXPECT_EQ(seen.value()["version"], 2u);
            for (const char* n : {"alice", "bob"}) {
              const json g = answer(w[n], "group_info", {{"id", gid}});
              EXPECT_EQ(g["version"], 2u) << n;
              if (g["kind"] == "channel") {
                EXPECT_EQ(g["epoch"], 2u) << n;
              }
            }
            no_rejections(w);
          }};
}

// The entries of `d`'s cloud list, each downloaded into the world: its
// contents by id.
std::map<std::string, std::string> contents_by_id(World& w, Device& d);

// The file is the copy's own, so that a changed repeat edits this copy's
// file only. Edited after the upload failed, the file uploaded again is
// uploaded as it now is: the repeat's answer holds the new content. An
// entry the failed attempt may have made is an upload of the earlier
// content, never the repeat's answer.
Row cloud_upload() {
  return {"CloudUpload",
          [](World& w) {
            w.create("alice");
            return Action{};
          },
          [](World& w, const Seen& seen) {
            const json list = answer(w["alice"], "cloud_list");
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]["id"], seen.value()["id"]);
            const std::string dest = w.path("back.txt").string();
            answer(w["alice"], "cloud_download", {{"id", list[0]["id"]}, {"dest", dest}});
            std::ifstream in(dest, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "cloud note");
          },
          [](World& w) { return Action{"alice", "cloud_upload", {{"path", w.file("note.txt", "cloud note")}}}; },
          [](World& w, const Action& a) {
            w.file("note.txt", "cloud note, edited");
            return a;
          },
          [](World& w, const Seen& seen) {
            const auto got = contents_by_id(w, w["alice"]);
            ASSERT_GE(got.size(), 1u);
            ASSERT_LE(got.size(), 2u);
            for (const auto& [id, text] : got)
              EXPECT_EQ(text, id == seen.value()["id"] ? "cloud note, edited" : "cloud note") << id;
            EXPECT_TRUE(got.contains(seen.value()["id"].get<std::string>()));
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

// ----- devices and enrollment ------------------------------------------------

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry of `d`'s cloud list, downloaded: its contents by name.
std::map<std::string, std::string> cloud_contents(World& w, Device& d) {
  std::map<std::string, std::string> out;
  for (const json& e : answer(d, "cloud_list")) {
    const fs::path dest = w.path("download-" + std::string(e["id"]));
    answer(d, "cloud_download", {{"id", e["id"]}, {"dest", dest.string()}});
    out[e["name"]] = contents(dest);
  }
  return out;
}

// How many of the account's devices listed by `d` have `name` and `status`.
std::size_t devices_named(Device& d, const std::string& name, const std::string& status) {
  const json list = answer(d, "devices");
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const json& e) {
    return e["name"] == name && e["status"] == status;
  }));
}

// Alice's second device, "laptop", asks to join her account and shows its code.
void ask_to_join(World& w) {
  w["laptop"].ok("begin_enrollment", w.account("alice", "second laptop"));
  w["laptop"].ok("enrollment_code");
}

// Alice lists the request; the laptop then shows its code. The request's id.
std::string listed_request(World& w) {
  const json pending = answer(w["alice"], "pending_enrollments");
  EXPECT_EQ(pending.size(), 1u);
  w["laptop"].ok("enrollment_code");
  return pending.empty() ? std::string() : std::string(pending[0]["id"]);
}

// The laptop's request, approved and completed: the laptop's device id.
std::string enroll_laptop(World& w) {
  ask_to_join(w);
  w["alice"].ok("approve_enrollment", {{"id", listed_request(w)}});
  const json done = w["laptop"].ok("complete_enrollment");
  EXPECT_EQ(done["done"], true);
  return done["account"]["device_id"];
}

// After the cut: the laptop finishes joining and is listed once, active.
void laptop_joins(World& w) {
  const json done = answer(w["laptop"], "complete_enrollment");
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(devices_named(w["alice"], "second laptop", "active"), 1u);
  EXPECT_EQ(answer(w["alice"], "pending_enrollments").size(), 0u);
}

Row begin_enrollment() {
  return {"BeginEnrollment",
          [](World& w) {
            w.create("alice");
            return Action{"laptop", "begin_enrollment", w.account("alice", "second laptop")};
          },
          [](World& w, const Seen&) {
            // A retry sent the device it kept again: the laptop has one
            // request, the one it shows a code for, and keeps nothing more.
            EXPECT_FALSE(fs::exists(w.path("laptop") / "enrolling"));
            w["laptop"].ok("enrollment_code");
            const json pending = answer(w["alice"], "pending_enrollments");
            ASSERT_EQ(pending.size(), 1u) << pending.dump();
            w["laptop"].ok("enrollment_code");
            const json listed = answer(w["alice"], "pending_enrollments");
            ASSERT_EQ(listed.size(), 1u) << listed.dump();
            ASSERT_TRUE(listed[0]["code"].is_string()) << listed.dump();
            answer(w["alice"], "approve_enrollment", {{"id", listed[0]["id"]}});
            laptop_joins(w);
          }};
}

Row pending_enrollments() {
  return {"PendingEnrollments",
          [](World& w) {
            w.create("alice");
            ask_to_join(w);
            return Action{"alice", "pending_enrollments"};
          },
          [](World& w, const Seen&) {
            w["laptop"].ok("enrollment_code");
            const json listed = answer(w["alice"], "pending_enrollments");
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_TRUE(listed[0]["code"].is_string());
            answer(w["alice"], "approve_enrollment", {{"id", listed[0]["id"]}});
            laptop_joins(w);
          }};
}

// An approval with one cut: the laptop joins and opens the entry uploaded
// before it joined.
Row approve_enrollment() {
  return {"ApproveEnrollment",
          [](World& w) {
            w.create("alice");
            answer(w["alice"], "cloud_upload", {{"path", w.file("old.txt", "from before")}});
            ask_to_join(w);
            return Action{"alice", "approve_enrollment", {{"id", listed_request(w)}}};
          },
          [](World& w, const Seen&) {
            laptop_joins(w);
            const auto entries = cloud_contents(w, w["laptop"]);
            EXPECT_EQ(entries, (std::map<std::string, std::string>{{"old.txt", "from before"}}));
          }};
}

// A completion with one cut: the laptop receives what a contact sends.
Row complete_enrollment() {
  return {"CompleteEnrollment",
          [](World& w) {
            w.create("alice");
            w.create("bob");
            w.befriend("alice", "bob");
            ask_to_join(w);
            answer(w["alice"], "approve_enrollment", {{"id", listed_request(w)}});
            return Action{"laptop", "complete_enrollment"};
          },
          [](World& w, const Seen&) {
            EXPECT_EQ(devices_named(w["alice"], "second laptop", "active"), 1u);
            const std::string alice = answer(w["alice"], "status")["account"]["account_id"];
            const json sent = answer(w["bob"], "send", {{"to", {alice}}, {"text", "to both"}});
            settle(w);
            for (const char* n : {"alice", "laptop"}) EXPECT_EQ(copies(w[n], sent["conv"], "to both"), 1u) << n;
            no_rejections(w);
          }};
}

// A revocation with one cut: every entry, the revoked device's included,
// stays listed and opens on the devices left, and none is said to be
// beyond them.
Row revoke_device() {
  return {"RevokeDevice",
          [](World& w) {
            w.create("alice");
            const std::string laptop = enroll_laptop(w);
            answer(w["laptop"], "cloud_upload", {{"path", w.file("laptop.txt", "from the laptop")}});
            answer(w["alice"], "cloud_upload", {{"path", w.file("alice.txt", "from alice")}});
            return Action{"alice", "revoke_device", {{"id", laptop}}};
          },
          [](World& w, const Seen&) {
            EXPECT_EQ(devices_named(w["alice"], "second laptop", "revoked"), 1u);
            const auto entries = cloud_contents(w, w["alice"]);
            EXPECT_EQ(entries, (std::map<std::string, std::string>{{"alice.txt", "from alice"},
                                                                  {"laptop.txt", "from the laptop"}}));
            EXPECT_EQ(events_of(w["alice"], "vault_rewrap_skipped"), 0u);
          }};
}

// ----- accounts --------------------------------------------------------------

Row create_account() {
  return {"CreateAccount",
          [](World& w) {
            w.create("bob");
            return Action{"alice", "create_account", w.account("alice", "alice's laptop")};
          },
          [](World& w, const Seen&) {
            const std::string alice = answer(w["alice"], "status")["account"]["account_id"];
            answer(w["bob"], "add_contact", {{"username", "alice"}});
            const json sent = answer(w["bob"], "send", {{"to", {alice}}, {"text", "welcome alice"}});
            settle(w);
            EXPECT_EQ(copies(w["alice"], sent["conv"], "welcome alice"), 1u);
          }};
}

// A recovery with one cut: one device of the new name, and it receives.
Row recover() {
  return {"Recover",
          [](World& w) {
            w.create("alice");
            w.create("bob");
            w.befriend("alice", "bob");
            json args = w.account("alice", "new laptop");
            args["recovery_code"] = w.code("alice");
            args["revoke_others"] = false;
            return Action{"restored", "recover", args};
          },
          [](World& w, const Seen&) {
            EXPECT_EQ(answer(w["restored"], "devices").size(), 2u);
            EXPECT_EQ(devices_named(w["restored"], "new laptop", "active"), 1u);
            const std::string alice = answer(w["restored"], "status")["account"]["account_id"];
            const json sent = answer(w["bob"], "send", {{"to", {alice}}, {"text", "after recovery"}});
            settle(w);
            EXPECT_EQ(copies(w["restored"], sent["conv"], "after recovery"), 1u);
          }};
}

// ----- calls and files -------------------------------------------------------

// Alice rings Bob, whose sync has shown him the ringing call: its id.
// Calls live in memory, so each copy rings again.
std::string ringing(World& w) {
  const std::string bob = answer(w["bob"], "status")["account"]["account_id"];
  const json call = answer(w["alice"], "call_start", {{"peer", bob}, {"sdp", "v=0 offer"}});
  answer(w["bob"], "sync");
  return call["call_id"];
}

Action three_of_them(World& w) {
  three(w);
  return {};
}

// The status of each side's call: Alice's, then Bob's ("" when none is listed).
std::pair<std::string, std::string> call_states(World& w) {
  auto status = [&](const char* n) {
    const json calls = answer(w[n], "calls");
    EXPECT_LE(calls.size(), 1u) << n;
    return calls.empty() ? std::string() : std::string(calls[0]["status"]);
  };
  return {status("alice"), status("bob")};
}

// A call started with one cut: Alice and Bob each hold the one call that
// Alice was told of, and it connects. An offer of a start that failed
// stops ringing at Bob once Alice's sync has told him.
Row call_start() {
  return {"CallStart",
          [](World& w) {
            const auto ids = three(w);
            return Action{"alice", "call_start", {{"peer", ids.at("bob")}, {"sdp", "v=0 offer"}}};
          },
          [](World& w, const Seen& seen) {
            const std::string id = seen.value()["call_id"];
            for (const char* n : {"alice", "bob"}) {
              const json calls = answer(w[n], "calls");
              ASSERT_EQ(calls.size(), 1u) << n;
              EXPECT_EQ(calls[0]["id"], id) << n;
            }
            EXPECT_EQ(call_states(w), std::make_pair(std::string("ringing"), std::string("ringing")));
            answer(w["bob"], "call_answer", {{"id", id}, {"sdp", "v=0 answer"}});
            settle(w);
            EXPECT_EQ(call_states(w), std::make_pair(std::string("active"), std::string("active")));
            no_rejections(w);
          }};
}

Row call_answer() {
  return {"CallAnswer", three_of_them,
          [](World& w, const Seen&) {
            EXPECT_EQ(call_states(w), std::make_pair(std::string("active"), std::string("active")));
            EXPECT_EQ(answer(w["alice"], "calls")[0]["answer_sdp"], "v=0 answer");
          },
          [](World& w) { return Action{"bob", "call_answer", {{"id", ringing(w)}, {"sdp", "v=0 answer"}}}; }};
}

// A declined call with one cut: neither side rings or stays in it.
Row call_decline() {
  return {"CallDecline", three_of_them,
          [](World& w, const Seen&) {
            const auto [alice, bob] = call_states(w);
            for (const std::string& s : {alice, bob}) EXPECT_TRUE(s != "ringing" && s != "active") << s;
          },
          [](World& w) { return Action{"bob", "call_end", {{"id", ringing(w)}}}; }};
}

// A decline with one cut, repeated after the profile was locked and
// unlocked: the call is gone from memory, and the repeat posts the end still
// owed, signing in first.
Row call_decline_after_lock() {
  Row row = call_decline();
  row.name = "CallDeclineAfterLock";
  row.between = [](World& w) {
    answer(w["bob"], "lock");
    answer(w["bob"], "unlock", {{"passphrase", std::string(kPassphrase)}});
  };
  return row;
}

Row decrypt_file() {
  return {"DecryptFile",
          [](World& w) {
            const auto ids = three(w);
            answer(w["alice"], "encrypt_file",
                   {{"input", w.file("plain.txt", "sealed for bob")},
                    {"output", w.path("sealed.ovra").string()},
                    {"for", {ids.at("bob")}}});
            return Action{"bob", "decrypt_file", {{"input", w.path("sealed.ovra").string()}}, "output"};
          },
          [](World& w, const Seen& seen) {
            EXPECT_EQ(contents(w.path("output")), "sealed for bob");
            EXPECT_EQ(seen.value()["signed_by"], "alice");
          }};
}

Row cloud_download() {
  return {"CloudDownload",
          [](World& w) {
            w.create("alice");
            const json up = answer(w["alice"], "cloud_upload", {{"path", w.file("note.txt", "cloud note")}});
            return Action{"alice", "cloud_download", {{"id", up["id"]}}, "dest"};
          },
          [](World& w, const Seen&) { EXPECT_EQ(contents(w.path("output")), "cloud note"); }};
}

// The backup's plaintext length as the cloud vault lists it.
std::uint64_t listed_size(Device& d, const json& id) {
  for (const json& e : answer(d, "cloud_list"))
    if (e["id"] == id) return e["size"].get<std::uint64_t>();
  ADD_FAILURE() << "no entry " << id;
  return 0;
}

// A message sent after the backup failed, then the backup again: the
// retry's backup holds the message, so it is larger than the backup made
// before and than any the failed attempt may have made.
Row backup_after_messages() {
  return {"BackupCreateAfterMessages",
          [](World& w) {
            const auto ids = three(w);
            answer(w["alice"], "send", {{"to", {ids.at("bob")}}, {"text", "before the backups"}});
            settle(w);
            answer(w["alice"], "backup_create");
            return Action{"alice", "backup_create"};
          },
          [](World& w, const Seen& seen) {
            // The backup made before, the one answered and at most one the
            // failed attempt made, which holds no more than the answered one.
            const json list = answer(w["alice"], "cloud_list");
            ASSERT_GE(list.size(), 2u);
            ASSERT_LE(list.size(), 3u);
            const std::uint64_t mine = listed_size(w["alice"], seen.value()["id"]);
            for (const json& e : list) EXPECT_LE(e["size"].get<std::uint64_t>(), mine);
          },
          {},
          [](World& w, const Action& a) {
            for (const json& c : answer(w["alice"], "contacts"))
              if (c["username"] == "bob") answer(w["alice"], "send", {{"to", {c["account_id"]}}, {"text", "after the cut"}});
            settle(w);
            return a;
          },
          [](World& w, const Seen& seen) {
            const json list = answer(w["alice"], "cloud_list");
            ASSERT_GE(list.size(), 2u);
            const std::uint64_t mine = listed_size(w["alice"], seen.value()["id"]);
            for (const json& e : list) {
              if (e["id"] != seen.value()["id"]) {
                EXPECT_LT(e["size"].get<std::uint64_t>(), mine);
              }
            }
          }};
}

// The profile locked and unlocked after the delete failed: the retry still
// knows the earlier delete may have done it.
Row cloud_delete_after_lock() {
  return {"CloudDeleteAfterLock",
          [](World& w) {
            w.create("alice");
            const json up = answer(w["alice"], "cloud_upload", {{"path", w.file("note.txt", "cloud note")}});
            return Action{"alice", "cloud_delete", {{"id", up["id"]}}};
          },
          [](World& w, const Seen&) { EXPECT_EQ(answer(w["alice"], "cloud_list").size(), 0u); },
          {},
          {},
          {},
          [](World& w) {
            answer(w["alice"], "lock");
            answer(w["alice"], "unlock", {{"passphrase", std::string(kPassphrase)}});
          }};
}

std::map<std::string, std::string> contents_by_id(World& w, Device& d) {
  std::map<std::string, std::string> out;
  for (const json& e : answer(d, "cloud_list")) {
    const fs::path dest = w.path("by-id-" + std::string(e["id"]));
    answer(d, "cloud_download", {{"id", e["id"]}, {"dest", dest.string()}});
    out[e["id"]] = contents(dest);
  }
  return out;
}

std::vector<Row> rows() {
  return {send_direct(),
          send_group(),
          send_attachment(),
          send_plenked_relocked(),
          send_expiring(),
          create_group("CreateGroup", "group"),
          create_group("CreateChannel", "channel"),
          remove_member("RemoveGroupMember", "group"),
          remove_member("RemoveChannelMember", "channel"),
          cloud_upload(),
          cloud_delete(),
          cloud_delete_after_lock(),
          backup_create(),
          backup_after_messages(),
          rotate_recovery(),
          call_start(),
          add_contact(),
          sync_inbox(),
          begin_enrollment(),
          pending_enrollments(),
          approve_enrollment(),
          complete_enrollment(),
          revoke_device(),
          create_account(),
          recover(),
          call_answer(),
          call_decline(),
          call_decline_after_lock(),
          decrypt_file(),
          cloud_download()};
}

// ----- the runner ------------------------------------------------------------

Answer run(World& w, const Action& a) {
  json args = a.args;
  if (!a.output.empty()) args[a.output] = w.path("output").string();
  return w[a.device].call(a.cmd, args);
}

// What a person does after a failure: the same command again; a profile
// that was written before the failure, which the command then refuses as an
// existing one, is opened instead.
Answer retry(World& w, const Action& a) {
  Answer again = run(w, a);
  if (!again.ok && again.text == "invalid input: profile already exists")
    again = w[a.device].call("unlock", {{"passphrase", std::string(kPassphrase)}});
  return again;
}

// The row's command in this copy.
Action command_in(World& w, const Row& row, const Action& made) { return row.in_copy ? row.in_copy(w) : made; }

// The number of requests the row's command makes without a fault.
std::size_t requests_of(Relay& relay, const World& start, const Row& row, const Action& made) {
  World w(relay, start);
  const Action a = command_in(w, row, made);
  w.server().clear_request_log();
  const Answer first = run(w, a);
  EXPECT_TRUE(first.ok) << a.cmd << ": " << first.text;
  return w.server().request_log().size();
}

void run_cut(Relay& relay, const World& start, const Case& c, const Action& made, std::size_t index, bool after) {
  SCOPED_TRACE(std::string(after ? "answer lost of request " : "cut before request ") + std::to_string(index));
  const Row& row = c.row;
  World w(relay, start);
  const Action a = command_in(w, row, made);
  Faults f;
  f.routes.push_back(RouteFault{"", "*", FaultKind::Drop, after, 500, "", 1, static_cast<int>(index)});
  w.server().set_faults(f);
  Seen seen{run(w, a), std::nullopt};
  w.server().clear_faults();
  if (!seen.first.ok) {
    if (c.then == Then::SyncThenRepeat) (void)w[a.device].call("sync");
    if (row.between) row.between(w);
    seen.retry = retry(w, c.then == Then::RepeatChanged ? row.changed(w, a) : a);
  }
  ASSERT_TRUE(seen.told_ok()) << a.cmd << ": " << (seen.retry ? seen.retry->text : seen.first.text);
  // A first attempt that was answered leaves nothing to change.
  const bool changed = c.then == Then::RepeatChanged && seen.retry.has_value();
  settle(w);
  (changed ? row.check_changed : row.check)(w, seen);
}

class CutTable : public ::testing::TestWithParam<Case> {};

TEST_P(CutTable, EveryRequestCutBeforeOrAfterLosesAndDoublesNothing) {
  const Case& c = GetParam();
  const Row& row = c.row;
  Relay relay;
  ASSERT_NE(relay.port(), 0);
  World start(relay);
  const Action made = row.prepare(start);
  start.close();
  const std::size_t n = requests_of(relay, start, row, made);
  ASSERT_GT(n, 0u);
  for (std::size_t i = 0; i < n; ++i)
    for (bool after : {false, true}) run_cut(relay, start, c, made, i, after);
}

// Every row with a repeat at once and after a sync; those with input to
// change, with a changed repeat too.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (Row& row : rows()) {
    out.push_back(Case{row, Then::Repeat});
    out.push_back(Case{row, Then::SyncThenRepeat});
    if (row.changed) out.push_back(Case{std::move(row), Then::RepeatChanged});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commands, CutTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return case_name(p.param); });

// ----- group changes owed to the members ------------------------------------

// Alice's group "club" with Bob and Carol, known to all three: its id.
std::string club(World& w, const std::map<std::string, std::string>& ids) {
  const json g = answer(w["alice"], "create_group", {{"name", "club"}, {"members", {ids.at("bob"), ids.at("carol")}}});
  settle(w);
  return g["conv"];
}

// The bundles of `account` handed out since the log was last cleared: each
// spends one of its device's one-time prekeys while any is left.
std::size_t bundles_of(World& w, const std::string& account) {
  const auto log = w.server().request_log();
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& r) {
    return r.method == "GET" && r.path == "/api/v1/accounts/" + account + "/bundle";
  }));
}

// Carol restores her account on a new device, revoking the old one, and
// the new device's prekeys never reach the server: she cannot be reached.
// Alice removes her all the same, and the group goes on without her.
TEST(OwedGroupChanges, AMemberWhoCannotBeReachedIsRemovedAndTheGroupGoesOn) {
  Relay relay;
  World w(relay);
  const auto ids = three(w);
  const std::string gid = club(w, ids);
  Faults f;
  f.routes.push_back(RouteFault{"POST", "/api/v1/prekeys", FaultKind::Json, false, 503, R"({"error":"unavailable"})", -1, 0});
  w.server().set_faults(f);
  json args = w.account("carol", "carol's new laptop");
  args["recovery_code"] = w.code("carol");
  args["revoke_others"] = true;
  (void)w["carol-new"].call("recover", args);
  w.server().clear_faults();

  const Answer removed = w["alice"].call("update_group", {{"id", gid}, {"remove", {ids.at("carol")}}});
  EXPECT_TRUE(removed.ok) << removed.text;
  for (int i = 0; i < 2; ++i) (void)w["alice"].call("sync");
  const Answer posted = w["alice"].call("send", {{"conv", gid}, {"text", "without carol"}});
  EXPECT_TRUE(posted.ok) << posted.text;
  for (const char* n : {"alice", "bob"}) (void)w[n].call("sync");
  EXPECT_EQ(copies(w["bob"], gid, "without carol"), 1u);
  EXPECT_EQ(answer(w["bob"], "group_info", {{"id", gid}})["members"].size(), 2u);
  EXPECT_EQ(events_of(w["bob"], "message_rejected"), 0u);
}

// While a change is owed because the server asks for a later try, the
// owner's syncs fetch no member's prekeys again: the first attempt sealed
// the change, and it is posted as it was once the server takes messages.
TEST(OwedGroupChanges, RetriesOfAnOwedChangeSpendNoMoreOneTimePrekeys) {
  Relay relay;
  World w(relay);
  const auto ids = three(w);
  const std::string gid = club(w, ids);
  Faults f;
  f.routes.push_back(RouteFault{"POST", "/api/v1/messages", FaultKind::Json, false, 429, R"({"error":"slow down"})", -1, 0});
  w.server().set_faults(f);
  w.server().clear_request_log();
  EXPECT_FALSE(w["alice"].call("update_group", {{"id", gid}, {"remove", {ids.at("carol")}}}).ok);
  const std::size_t first = bundles_of(w, ids.at("bob"));
  EXPECT_EQ(first, 1u);
  const auto after_first = w.server().one_time_prekeys(ids.at("bob"));
  for (int i = 0; i < 5; ++i) (void)w["alice"].call("sync");
  EXPECT_EQ(bundles_of(w, ids.at("bob")), first);
  EXPECT_EQ(w.server().one_time_prekeys(ids.at("bob")), after_first);
  w.server().clear_faults();

  const Answer posted = w["alice"].call("send", {{"conv", gid}, {"text", "after"}});
  EXPECT_TRUE(posted.ok) << posted.text;
  settle(w);
  EXPECT_EQ(copies(w["bob"], gid, "after"), 1u);
  EXPECT_EQ(copies(w["carol"], gid, "after"), 0u);
  EXPECT_EQ(answer(w["bob"], "group_info", {{"id", gid}})["members"].size(), 2u);
  no_rejections(w);
}

// A change whose post reached the server but whose answer was lost is
// posted again by the person's repeats as the same bytes under the same
// post ids: the server answers them as before, no attempt after the first
// takes a member's one-time prekeys, and the members get the change once.
TEST(OwedGroupChanges, RepeatsAfterALostAnswerPostTheSameChangeOnce) {
  Relay relay;
  World w(relay);
  const auto ids = three(w);
  const std::string gid = club(w, ids);
  Faults f;
  f.routes.push_back(RouteFault{"POST", "/api/v1/messages", FaultKind::Drop, true, 500, "", -1, 0});
  w.server().set_faults(f);
  w.server().clear_request_log();
  const json removal = {{"id", gid}, {"remove", {ids.at("carol")}}};
  EXPECT_FALSE(w["alice"].call("update_group", removal).ok);
  const std::size_t first = bundles_of(w, ids.at("bob"));
  const auto after_first = w.server().one_time_prekeys(ids.at("bob"));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(w["alice"].call("update_group", removal).ok);
  EXPECT_EQ(bundles_of(w, ids.at("bob")), first);
  EXPECT_EQ(w.server().one_time_prekeys(ids.at("bob")), after_first);
  w.server().clear_faults();

  const Answer repeated = w["alice"].call("update_group", removal);
  EXPECT_TRUE(repeated.ok) << repeated.text;
  settle(w);
  const json at_bob = answer(w["bob"], "group_info", {{"id", gid}});
  EXPECT_EQ(at_bob["members"].size(), 2u);
  EXPECT_EQ(at_bob["version"], 2u);
  EXPECT_EQ(answer(w["alice"], "group_info", {{"id", gid}})["version"], 2u);
  no_rejections(w);
}

// A message whose post keeps failing, or was refused, is retried by syncs
// and by the person as the envelope it was first sealed into: only the
// first attempt takes the recipient's one-time prekeys. A refused post is
// not made again by any sync, and its message is shown as not sent.
TEST(OwedPosts, RetriesTakeNoOneTimePrekeyBeyondTheFirstAttempt) {
  struct Fault {
    const char* name;
    RouteFault fault;
    std::size_t posts_by_syncs;  // posts the syncs make while the fault lasts
    bool delivered;              // by a sync once the fault is gone
  };
  const Fault faults[] = {
      {"cut", RouteFault{"POST", "/api/v1/messages", FaultKind::Drop, false, 500, "", -1, 0}, 1, true},
      {"refused", RouteFault{"POST", "/api/v1/messages", FaultKind::Json, false, 400, R"({"error":"no"})", -1, 0}, 0, false},
  };
  for (const Fault& c : faults) {
    SCOPED_TRACE(c.name);
    Relay relay;
    World w(relay);
    const std::string bob = w.create("bob");
    w.create("alice");
    w.befriend("alice", "bob");
    Faults f;
    f.routes.push_back(c.fault);
    w.server().set_faults(f);
    const json send = {{"to", {bob}}, {"text", "are you there"}};
    EXPECT_FALSE(w["alice"].call("send", send).ok);
    const auto after_first = w.server().one_time_prekeys(bob);
    w.server().clear_request_log();
    for (int i = 0; i < 5; ++i) (void)w["alice"].call("sync");
    const auto log = w.server().request_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.path == "/api/v1/messages" && r.method == "POST"; }),
              static_cast<std::ptrdiff_t>(c.posts_by_syncs));
    // The person's repeats of an owed post are attempts of their own, made
    // as the same bytes (a repeat of a refused one would be a new message).
    if (c.delivered) {
      for (int i = 0; i < 2; ++i) EXPECT_FALSE(w["alice"].call("send", send).ok);
    }
    EXPECT_EQ(w.server().one_time_prekeys(bob), after_first);
    const std::string conv = answer(w["alice"], "conversations").at(0)["id"];
    EXPECT_EQ(unsent_in(w["alice"], conv), 1u);
    w.server().clear_faults();
    for (int i = 0; i < 2; ++i) (void)w["alice"].call("sync");
    (void)w["bob"].call("sync");
    // The person's last attempt leaves a cut post due at once; a refused
    // one is never tried again but by the person.
    EXPECT_EQ(unsent_in(w["alice"], conv), c.delivered ? 0u : 1u);
    if (c.delivered) {
      EXPECT_EQ(copies(w["bob"], conv, "are you there"), 1u);
    } else {
      EXPECT_EQ(answer(w["bob"], "conversations").size(), 0u);
    }
    no_rejections(w);
  }
}

// ----- repeats with changed input ---------------------------------------------
//
// A person whose command failed repeats it with something changed: another
// password or passphrase, the box to revoke the other devices ticked, or a
// decision taken on another device meanwhile. The repeat must answer for
// what it is now asked and for what the server holds now, and must never
// throw away what the server may already rely on.

struct Repeat {
  const char* name;
  std::function<Action(World&)> prepare;
  // The repeat, from the command that was cut; may first act in the world.
  std::function<Action(World&, const Action&)> changed;
  // What the repeat answered and left, the first command failed.
  std::function<void(World&, const Action& first, const Action& repeat, const Answer& answer)> check;
  // What a copy must make of its own before the command (a file the repeat
  // edits): gives the command in place of `prepare`'s.
  std::function<Action(World&)> in_copy = {};
};

void PrintTo(const Repeat& row, std::ostream* os) { *os << row.name; }

constexpr std::string_view kOtherPassphrase = "another passphrase entirely";
constexpr std::string_view kProfileExistsText = "invalid input: profile already exists";

// Every file below `dir`, by its path there: its contents.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = contents(e.path());
  return out;
}

// Whether `password` lets a new device ask to join Alice's account.
bool password_opens(World& w, const std::string& probe, const std::string& password) {
  json args = w.account("alice", "probe");
  args["password"] = password;
  return w[probe].call("begin_enrollment", args).ok;
}

// The repeat with another passphrase: it either goes on (nothing was kept,
// or a profile was written and the person unlocks), or it is refused for
// the device kept under the first passphrase, which it leaves as it was;
// the same command with the first passphrase then succeeds.
Repeat other_passphrase(const char* name, std::function<Action(World&)> prepare, const char* folder) {
  auto kept = std::make_shared<std::map<std::string, std::string>>();
  return {name, std::move(prepare),
          [kept, folder](World& w, const Action& a) {
            *kept = files_below(w.path(a.device) / folder);
            Action again = a;
            again.args["passphrase"] = std::string(kOtherPassphrase);
            return again;
          },
          [kept, folder](World& w, const Action& first, const Action&, const Answer& answer) {
            // Whatever answered, the account has no second device of the name.
            if (first.cmd == "recover" && answer.ok) {
              EXPECT_EQ(devices_named(w[first.device], "new laptop", "active"), 1u);
            }
            if (answer.ok) return;
            if (answer.text == kProfileExistsText) {
              w[first.device].ok("unlock", {{"passphrase", std::string(kPassphrase)}});
              return;
            }
            EXPECT_EQ(answer.text,
                      "invalid input: an earlier attempt kept its new device here under another passphrase; retry "
                      "with that passphrase");
            EXPECT_FALSE(kept->empty());
            // Compared whole, so that no sealed key store is printed.
            EXPECT_TRUE(files_below(w.path(first.device) / folder) == *kept);
            EXPECT_TRUE(run(w, first).ok);
          }};
}

Action creating_alice(World& w) {
  w.create("bob");
  return Action{"alice", "create_account", w.account("alice", "alice's laptop")};
}

Action restoring_alice(World& w) {
  w.create("alice");
  json args = w.account("alice", "new laptop");
  args["recovery_code"] = w.code("alice");
  args["revoke_others"] = false;
  return Action{"restored", "recover", args};
}

// An account made with one password, repeated with another: the account
// takes the repeat's password when the repeat succeeds; a repeat refused
// because the account was made with the first password leaves the kept
// device, and the first password then finishes it and is the account's.
Repeat create_other_password() {
  return {"CreateAccountOtherPassword", creating_alice,
          [](World&, const Action& a) {
            Action again = a;
            again.args["password"] = "a password typed again";
            return again;
          },
          [](World& w, const Action& first, const Action& repeat, const Answer& answer) {
            std::string password = first.args["password"];
            if (answer.ok) {
              password = repeat.args["password"];
            } else if (answer.text == kProfileExistsText) {
              w["alice"].ok("unlock", {{"passphrase", std::string(kPassphrase)}});
            } else {
              EXPECT_EQ(answer.text,
                        "invalid input: an earlier attempt already made this account with another password; retry "
                        "with that password");
              EXPECT_TRUE(fs::exists(w.path("alice") / "creating"));
              EXPECT_TRUE(run(w, first).ok);
            }
            EXPECT_FALSE(fs::exists(w.path("alice") / "creating"));
            EXPECT_TRUE(password_opens(w, "probe", password)) << password;
          }};
}

// A restore repeated with the other devices to be revoked: when it
// succeeds, Alice's first laptop is revoked and the new one is active.
Repeat recover_revoking() {
  return {"RecoverRevokingOthers", restoring_alice,
          [](World&, const Action& a) {
            Action again = a;
            again.args["revoke_others"] = true;
            return again;
          },
          [](World& w, const Action&, const Action&, const Answer& answer) {
            if (!answer.ok) {
              ASSERT_EQ(answer.text, kProfileExistsText);
              w["restored"].ok("unlock", {{"passphrase", std::string(kPassphrase)}});
              return;
            }
            EXPECT_EQ(devices_named(w["restored"], "alice's laptop", "revoked"), 1u);
            EXPECT_EQ(devices_named(w["restored"], "new laptop", "active"), 1u);
            EXPECT_FALSE(fs::exists(w.path("restored") / "restoring"));
          }};
}

// Alice, with her tablet as a second manager device, approves the laptop's
// request to join.
Action approving_with_a_tablet(World& w) {
  w.create("alice");
  w["tablet"].ok("begin_enrollment", w.account("alice", "tablet"));
  w["tablet"].ok("enrollment_code");
  const json pending = answer(w["alice"], "pending_enrollments");
  w["tablet"].ok("enrollment_code");
  w["alice"].ok("approve_enrollment", {{"id", pending.at(0)["id"]}, {"manager", true}});
  w["tablet"].ok("complete_enrollment");
  ask_to_join(w);
  return Action{"alice", "approve_enrollment", {{"id", listed_request(w)}}};
}

// An approval cut on its way, after which Alice's tablet rejects the
// request: the repeat finds the request no longer listed and not approved
// (not found, as any request gone from the list) and the laptop is told of
// the rejection; when the approval reached the server first, the rejection
// is refused and the repeat succeeds.
Repeat approve_then_rejected() {
  auto rejected = std::make_shared<bool>(false);
  return {"ApproveEnrollmentRejectedMeanwhile",
          approving_with_a_tablet,
          [rejected](World& w, const Action& a) {
            // The tablet lists the requests, as its devices screen does, and
            // rejects the laptop's.
            (void)w["tablet"].call("pending_enrollments");
            *rejected = w["tablet"].call("reject_enrollment", {{"id", a.args["id"]}}).ok;
            return a;
          },
          [rejected](World& w, const Action& a, const Action&, const Answer& answer) {
            if (!*rejected) {
              EXPECT_TRUE(answer.ok) << answer.text;
              laptop_joins(w);
              return;
            }
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, "not found: " + a.args["id"].get<std::string>());
            EXPECT_FALSE(w["alice"].call("approve_enrollment", a.args).ok);
            const Answer told = w["laptop"].call("complete_enrollment");
            EXPECT_FALSE(told.ok);
            EXPECT_EQ(told.text, "invalid input: enrollment rejected");
          }};
}

// Alice posts `text` into `conv`, and every device syncs.
void answer_sent(World& w, const std::string& conv, const std::string& text) {
  answer(w["alice"], "send", {{"conv", conv}, {"text", text}});
  settle(w);
}

// The account id `d` shows for itself.
std::string own_id(Device& d) { return answer(d, "status")["account"]["account_id"]; }

// The texts of `d`'s messages in `conv`, in their order.
std::vector<std::string> texts_in(Device& d, const std::string& conv) {
  std::vector<std::string> out;
  for (const json& m : answer(d, "messages", {{"conv", conv}}))
    out.push_back(m["text"].is_string() ? m["text"].get<std::string>() : std::string());
  return out;
}

// Alice's "ok" is cut; the syncs deliver whatever the cut attempt left owed,
// Bob writes back and Alice's sync receives it; then Alice answers "ok"
// again. That is a new message: Bob reads it after his question, and each
// side holds as many "ok" as the other.
Repeat send_after_a_reply() {
  return {"SendAgainAfterAReply",
          [](World& w) {
            const auto ids = three(w);
            return Action{"alice", "send", {{"to", {ids.at("bob")}}, {"text", "ok"}}};
          },
          [](World& w, const Action& a) {
            settle(w);
            w["bob"].ok("send", {{"to", {own_id(w["alice"])}}, {"text", "are you sure?"}});
            settle(w);
            return a;
          },
          [](World& w, const Action&, const Action&, const Answer& got) {
            ASSERT_TRUE(got.ok) << got.text;
            settle(w);
            const std::string conv = json::parse(got.text)["conv"];
            const auto at_bob = texts_in(w["bob"], conv);
            ASSERT_GE(at_bob.size(), 2u);
            EXPECT_EQ(at_bob.back(), "ok");
            EXPECT_EQ(at_bob[at_bob.size() - 2], "are you sure?");
            EXPECT_EQ(copies(w["alice"], conv, "ok"), copies(w["bob"], conv, "ok"));
            EXPECT_EQ(unsent_in(w["alice"], conv), 0u);
            no_rejections(w);
          }};
}

// Carol's removal is cut; the syncs deliver it where it was made, Alice adds
// Carol back, and then removes her again. The second removal is made: Carol
// reads nothing posted after it, and everyone else sees the same version.
Repeat remove_after_readding() {
  auto group = std::make_shared<std::string>();
  return {"RemoveAgainAfterReadding",
          [group](World& w) {
            const auto ids = three(w);
            const json g = answer(w["alice"], "create_group",
                                  {{"name", "club"}, {"members", {ids.at("bob"), ids.at("carol")}}});
            settle(w);
            *group = g["conv"];
            return Action{"alice", "update_group", {{"id", g["conv"]}, {"remove", {ids.at("carol")}}}};
          },
          [](World& w, const Action& a) {
            settle(w);
            w["alice"].ok("update_group", {{"id", a.args["id"]}, {"add", a.args["remove"]}});
            settle(w);
            return a;
          },
          [group](World& w, const Action&, const Action&, const Answer& got) {
            ASSERT_TRUE(got.ok) << got.text;
            answer_sent(w, *group, "after");
            const json mine = answer(w["alice"], "group_info", {{"id", *group}});
            EXPECT_EQ(json::parse(got.text)["version"], mine["version"]);
            EXPECT_EQ(mine["members"].size(), 2u);
            const json at_bob = answer(w["bob"], "group_info", {{"id", *group}});
            EXPECT_EQ(at_bob["members"].size(), 2u);
            EXPECT_EQ(at_bob["version"], mine["version"]);
            EXPECT_EQ(copies(w["bob"], *group, "after"), 1u);
            EXPECT_EQ(copies(w["carol"], *group, "after"), 0u);
            no_rejections(w);
          }};
}
// ----- group commands after something newer happened to the group -----------

// The account ids of the members `d` lists for group `gid`, sorted.
std::vector<std::string> members_of(Device& d, const std::string& gid) {
  std::vector<std::string> out;
  const json info = answer(d, "group_info", {{"id", gid}});
  if (info.is_object())
    for (const json& m : info["members"]) out.push_back(m["account_id"]);
  std::sort(out.begin(), out.end());
  return out;
}

// Alice's "team" with Bob and Carol is cut; the syncs deliver whatever the
// cut attempt left, and Bob posts in the group. Creating "team" again is a
// new group: the first one had a message since.
Repeat create_after_a_message() {
  auto first = std::make_shared<std::vector<std::string>>();
  return {"CreateGroupAgainAfterAMessage",
          [](World& w) {
            const auto ids = three(w);
            return Action{"alice", "create_group", {{"name", "team"}, {"members", {ids.at("bob"), ids.at("carol")}}}};
          },
          [first](World& w, const Action& a) {
            settle(w);
            *first = groups_named(w["alice"], "team");
            if (!first->empty()) {
              w["bob"].ok("send", {{"conv", first->front()}, {"text", "hi team"}});
              settle(w);
            }
            return a;
          },
          [first](World& w, const Action&, const Action&, const Answer& got) {
            ASSERT_TRUE(got.ok) << got.text;
            const std::string made = json::parse(got.text)["conv"];
            EXPECT_EQ(std::count(first->begin(), first->end(), made), 0);
            settle(w);
            auto sorted = [](std::vector<std::string> v) {
              std::sort(v.begin(), v.end());
              return v;
            };
            const auto mine = sorted(groups_named(w["alice"], "team"));
            EXPECT_EQ(mine.size(), first->size() + 1);
            for (const char* n : {"bob", "carol"}) EXPECT_EQ(sorted(groups_named(w[n], "team")), mine) << n;
            no_rejections(w);
          }};
}

// Alice's addition of Carol is cut; the syncs deliver it, and Alice posts in
// the group. "Add Carol" again is a new change, one version further.
Repeat add_after_a_message() {
  auto before = std::make_shared<std::uint64_t>(0);
  return {"AddMemberAgainAfterAMessage",
          [](World& w) {
            const auto ids = three(w);
            const json g = answer(w["alice"], "create_group", {{"name", "club"}, {"members", {ids.at("bob")}}});
            settle(w);
            return Action{"alice", "update_group", {{"id", g["conv"]}, {"add", {ids.at("carol")}}}};
          },
          [before](World& w, const Action& a) {
            settle(w);
            answer_sent(w, a.args["id"], "before the repeat");
            *before = answer(w["alice"], "group_info", {{"id", a.args["id"]}})["version"];
            return a;
          },
          [before](World& w, const Action& first, const Action&, const Answer& got) {
            ASSERT_TRUE(got.ok) << got.text;
            EXPECT_EQ(json::parse(got.text)["version"], *before + 1);
            const std::string gid = first.args["id"];
            answer_sent(w, gid, "after");
            for (const char* n : {"bob", "carol"}) {
              EXPECT_EQ(answer(w[n], "group_info", {{"id", gid}})["version"], *before + 1) << n;
              EXPECT_EQ(members_of(w[n], gid), members_of(w["alice"], gid)) << n;
              EXPECT_EQ(copies(w[n], gid, "after"), 1u) << n;
            }
            no_rejections(w);
          }};
}

// Alice's removal of Carol is cut; her laptop, not yet synced, removes Bob
// from the same version; the syncs bring the two together, and then Alice
// removes Carol again. Both removals hold on every device of hers and at
// Bob's and Carol's, and the repeat is a new change, not an answer from
// memory.
Repeat change_after_the_other_device() {
  auto before = std::make_shared<std::uint64_t>(0);
  return {"ChangeGroupAgainAfterTheOtherDevice",
          [](World& w) {
            const auto ids = three(w);
            enroll_laptop(w);
            const json g = answer(w["alice"], "create_group",
                                  {{"name", "club"}, {"members", {ids.at("bob"), ids.at("carol")}}});
            settle(w);
            return Action{"alice", "update_group", {{"id", g["conv"]}, {"remove", {ids.at("carol")}}}};
          },
          [before](World& w, const Action& a) {
            w["laptop"].ok("update_group", {{"id", a.args["id"]}, {"remove", {own_id(w["bob"])}}});
            settle(w);
            *before = answer(w["alice"], "group_info", {{"id", a.args["id"]}})["version"];
            return a;
          },
          [before](World& w, const Action& first, const Action&, const Answer& got) {
            ASSERT_TRUE(got.ok) << got.text;
            EXPECT_EQ(json::parse(got.text)["version"], *before + 1);
            settle(w);
            const std::string gid = first.args["id"];
            const std::vector<std::string> alone{own_id(w["alice"])};
            EXPECT_EQ(members_of(w["alice"], gid), alone);
            EXPECT_EQ(members_of(w["laptop"], gid), alone);
            const json mine = answer(w["alice"], "group_info", {{"id", gid}});
            EXPECT_EQ(answer(w["laptop"], "group_info", {{"id", gid}})["version"], mine["version"]);
            for (const char* n : {"bob", "carol"}) {
              const auto held = members_of(w[n], gid);
              EXPECT_EQ(std::count(held.begin(), held.end(), own_id(w[n])), 0) << n;
            }
            no_rejections(w);
          }};
}

// The laptop, which shows its code, joins `manager`'s account as `name`:
// the one request the manager lists with a code is of that name (a request
// an earlier attempt left under another name shows none and cannot be
// approved), and once approved the account lists the laptop active under
// it.
void laptop_joins_as(World& w, const std::string& manager, const std::string& name) {
  w["laptop"].ok("enrollment_code");
  (void)answer(w[manager], "pending_enrollments");
  w["laptop"].ok("enrollment_code");
  const json pending = answer(w[manager], "pending_enrollments");
  std::vector<json> coded;
  for (const json& p : pending)
    if (p["code"].is_string()) coded.push_back(p);
  ASSERT_EQ(coded.size(), 1u) << pending.dump();
  EXPECT_EQ(coded[0]["device_name"], name);
  w[manager].ok("approve_enrollment", {{"id", coded[0]["id"]}});
  const json done = answer(w["laptop"], "complete_enrollment");
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(devices_named(w[manager], name, "active"), 1u);
}

Action joining_alice(World& w) {
  w.create("alice");
  w.create("bob");
  return Action{"laptop", "begin_enrollment", w.account("alice", "second laptop")};
}

// A request to join repeated with one value changed. The repeat asks for
// what it is given now (under another name, as a new request: the first,
// which no device shows a code for, cannot be approved), or is refused with
// the reason, and the first values then go on with that request: no
// manager is asked about a name the person no longer gave.
Repeat join_changed(const char* name, void (*change)(json& args), std::string_view refused) {
  return {name, joining_alice,
          [change](World&, const Action& a) {
            Action again = a;
            change(again.args);
            return again;
          },
          [refused](World& w, const Action& first, const Action& repeat, const Answer& answer) {
            const Action* made = &repeat;
            if (!answer.ok) {
              ASSERT_FALSE(refused.empty()) << answer.text;
              EXPECT_EQ(answer.text, refused);
              EXPECT_TRUE(fs::exists(w.path("laptop") / "enrolling"));
              ASSERT_TRUE(run(w, first).ok);
              made = &first;
            }
            laptop_joins_as(w, made->args.at("username").get<std::string>(),
                            made->args.at("device_name").get<std::string>());
            EXPECT_FALSE(fs::exists(w.path("laptop") / "enrolling"));
          }};
}

// ----- repeats after the device's request or its entry changed ----------------

// A request to join cut, then rejected by Alice, then asked again under the
// first name or another: the repeat asks anew and the laptop joins under
// the name it gave now.
Repeat join_after_rejection(const char* name, const char* device_name) {
  return {name, joining_alice,
          [device_name](World& w, const Action& a) {
            for (const json& p : answer(w["alice"], "pending_enrollments"))
              w["alice"].ok("reject_enrollment", {{"id", p["id"]}});
            Action again = a;
            again.args["device_name"] = device_name;
            return again;
          },
          [](World& w, const Action&, const Action& repeat, const Answer& got) {
            ASSERT_TRUE(got.ok) << got.text;
            laptop_joins_as(w, "alice", repeat.args.at("device_name").get<std::string>());
            EXPECT_FALSE(fs::exists(w.path("laptop") / "enrolling"));
          }};
}

// The repeat of an approval with the other manager choice, after the first
// was cut: refused as a used device id when the first choice went out (then
// the repeat with the first choice finishes it), or made as now asked when
// nothing of the first did. Either way the laptop joins, holding the
// account key only when the choice that went out said so.
void joins_by_the_choice_that_went_out(World& w, const Action& made, const Action& repeat, const Answer& got) {
  const Action* out = &repeat;
  if (!got.ok) {
    EXPECT_EQ(got.text, "invalid input: device id already used in this account");
    const Answer same = run(w, made);
    ASSERT_TRUE(same.ok) << same.text;
    out = &made;
  }
  const json done = answer(w["laptop"], "complete_enrollment");
  ASSERT_EQ(done["done"], true);
  EXPECT_EQ(done["account"]["manager"], out->args["manager"]);
  EXPECT_EQ(devices_named(w["alice"], "second laptop", "active"), 1u);
}

Action with_the_other_choice(const Action& a) {
  Action again = a;
  again.args["manager"] = !a.args["manager"].get<bool>();
  return again;
}

// An approval cut, repeated with the other manager choice.
Repeat approve_other_choice(const char* name, bool first) {
  return {name,
          [first](World& w) {
            w.create("alice");
            ask_to_join(w);
            return Action{"alice", "approve_enrollment", {{"id", listed_request(w)}, {"manager", first}}};
          },
          [](World&, const Action& a) { return with_the_other_choice(a); },
          joins_by_the_choice_that_went_out};
}

// Alice's tablet asks to join too, and shows its code beside the laptop's:
// the approval of the laptop, as a manager.
Action approving_beside_a_tablet(World& w) {
  w.create("alice");
  ask_to_join(w);
  w["tablet"].ok("begin_enrollment", w.account("alice", "tablet"));
  w["tablet"].ok("enrollment_code");
  const json pending = answer(w["alice"], "pending_enrollments");
  EXPECT_EQ(pending.size(), 2u);
  w["laptop"].ok("enrollment_code");
  w["tablet"].ok("enrollment_code");
  for (const json& p : pending)
    if (p["device_name"] == "second laptop")
      return Action{"alice", "approve_enrollment", {{"id", p["id"]}, {"manager", true}}};
  ADD_FAILURE() << pending.dump();
  return Action{};
}

// An approval cut, then, before the person repeats it with the other
// manager choice and then with the first: Alice approves her tablet's
// request and the tablet joins; or Alice revokes her tablet; or the person
// comes back 1,000 s later. Whatever came between, the repeat is judged by
// what the log shows, as at once.
constexpr std::int64_t kLateRepeat = 1000;

Repeat approve_after_another_approval() {
  return {"ApproveEnrollmentAfterAnotherApproval", approving_beside_a_tablet,
          [](World& w, const Action& a) {
            for (const json& p : answer(w["alice"], "pending_enrollments"))
              if (p["device_name"] == "tablet") w["alice"].ok("approve_enrollment", {{"id", p["id"]}});
            EXPECT_EQ(w["tablet"].ok("complete_enrollment")["done"], true);
            return with_the_other_choice(a);
          },
          [](World& w, const Action& made, const Action& repeat, const Answer& got) {
            joins_by_the_choice_that_went_out(w, made, repeat, got);
            EXPECT_EQ(devices_named(w["alice"], "tablet", "active"), 1u);
          }};
}

Repeat approve_after_a_revocation() {
  return {"ApproveEnrollmentAfterARevocation",
          [](World& w) {
            Action a = approving_with_a_tablet(w);
            a.args["manager"] = false;
            return a;
          },
          [](World& w, const Action& a) {
            const std::string tablet = answer(w["tablet"], "status")["account"]["device_id"];
            w["alice"].ok("revoke_device", {{"id", tablet}});
            return with_the_other_choice(a);
          },
          [](World& w, const Action& made, const Action& repeat, const Answer& got) {
            joins_by_the_choice_that_went_out(w, made, repeat, got);
            EXPECT_EQ(devices_named(w["alice"], "tablet", "revoked"), 1u);
          }};
}

// The time a late repeat passes, for the server and every device; the
// clock of the devices goes back when the row's check ends.
struct LateRepeatClock {
  ~LateRepeatClock() { ovra_client::advance_clock(-kLateRepeat); }
};

Repeat approve_late() {
  return {"ApproveEnrollmentLate",
          [](World& w) {
            w.create("alice");
            ask_to_join(w);
            return Action{"alice", "approve_enrollment", {{"id", listed_request(w)}, {"manager", true}}};
          },
          [](World& w, const Action& a) {
            w.server().advance_clock(kLateRepeat);
            ovra_client::advance_clock(kLateRepeat);
            return with_the_other_choice(a);
          },
          [](World& w, const Action& made, const Action& repeat, const Answer& got) {
            const LateRepeatClock back;
            joins_by_the_choice_that_went_out(w, made, repeat, got);
          }};
}

// An approval cut; Alice syncs, the laptop completes when it was approved,
// and Alice's tablet, a manager of the account too, revokes it; Alice
// syncs. A repeat of the approval is answered ok only when nothing was
// approved; of a device revoked since, it is not answered ok and the
// device stays revoked.
Repeat approve_after_revocation() {
  auto revoked = std::make_shared<bool>(false);
  return {"ApproveEnrollmentAfterTheOtherDeviceRevokedIt",
          approving_with_a_tablet,
          [revoked](World& w, const Action& a) {
            (void)w["alice"].call("sync");
            const Answer done = w["laptop"].call("complete_enrollment");
            *revoked = false;
            if (done.ok && json::parse(done.text)["done"] == true) {
              const std::string laptop = json::parse(done.text)["account"]["device_id"];
              *revoked = w["tablet"].call("revoke_device", {{"id", laptop}}).ok;
            }
            (void)w["alice"].call("sync");
            return a;
          },
          [revoked](World& w, const Action& a, const Action&, const Answer& got) {
            if (!*revoked) {
              EXPECT_TRUE(got.ok) << got.text;
              laptop_joins(w);
              return;
            }
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.text, "not found: " + a.args["id"].get<std::string>());
            EXPECT_EQ(devices_named(w["alice"], "second laptop", "revoked"), 1u);
          }};
}

// Writes `text` over the file at `path`, keeping the time it was last
// modified, as `cp -p`, `tar x` or `rsync -t` do. Under the FAT times shim
// (OVRA_FAT_TIMES) no time of the file then shows the rewrite.
void rewrite_keeping_time(const fs::path& path, const std::string& text) {
  const auto modified = fs::last_write_time(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::last_write_time(path, modified);
  if (std::getenv("OVRA_FAT_TIMES") != nullptr) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ctim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(st.st_ctim.tv_nsec, st.st_mtim.tv_nsec);
  }
}

constexpr std::string_view kFirstBytes = "the first bytes";
constexpr std::string_view kOtherBytes = "the OTHER bytes";  // as long

// A file sent or uploaded, then rewritten with other bytes of the same size
// and modification time before the repeat: another file, so the repeat
// sends or uploads it as it now is. Whatever the first attempt made holds
// the first bytes; nobody holds a message twice.
Repeat send_rewritten() {
  return {"SendFileRewrittenSameSizeAndTime",
          [](World& w) {
            three(w);
            return Action{};
          },
          [](World&, const Action& a) {
            rewrite_keeping_time(a.args["files"][0].get<std::string>(), std::string(kOtherBytes));
            return a;
          },
          [](World& w, const Action&, const Action&, const Answer& got) {
            ASSERT_TRUE(got.ok) << got.text;
            settle(w);
            const json made = json::parse(got.text);
            const std::string conv = made["conv"];
            const std::string dest = w.path("got.txt").string();
            answer(w["bob"], "download_attachment", {{"conv", conv}, {"msg_id", made["id"]}, {"dest", dest}});
            EXPECT_EQ(contents(dest), kOtherBytes);
            for (const char* n : {"alice", "bob"}) {
              std::set<std::string> seen;
              for (const json& m : answer(w[n], "messages", {{"conv", conv}}))
                EXPECT_TRUE(seen.insert(m["id"].get<std::string>()).second) << n;
            }
            EXPECT_EQ(unsent_in(w["alice"], conv), 0u);
            no_rejections(w);
          },
          [](World& w) {
            return Action{"alice", "send",
                          {{"to", {own_id(w["bob"])}},
                           {"text", "a file"},
                           {"files", {w.file("a.txt", std::string(kFirstBytes))}}}};
          }};
}

Repeat upload_rewritten() {
  return {"CloudUploadFileRewrittenSameSizeAndTime",
          [](World& w) {
            w.create("alice");
            return Action{};
          },
          [](World&, const Action& a) {
            rewrite_keeping_time(a.args["path"].get<std::string>(), std::string(kOtherBytes));
            return a;
          },
          [](World& w, const Action&, const Action&, const Answer& got) {
            ASSERT_TRUE(got.ok) << got.text;
            const auto held = contents_by_id(w, w["alice"]);
            ASSERT_LE(held.size(), 2u);
            const std::string id = json::parse(got.text)["id"];
            ASSERT_TRUE(held.contains(id));
            for (const auto& [entry, text] : held) EXPECT_EQ(text, entry == id ? kOtherBytes : kFirstBytes) << entry;
          },
          [](World& w) {
            return Action{"alice", "cloud_upload", {{"path", w.file("note.txt", std::string(kFirstBytes))}}};
          }};
}

// How far past the time limit of a repeat the person comes back.
constexpr std::int64_t kPastTheLimit = 16 * 60;

// An upload or a backup that failed, repeated when the time limit of a
// repeat is past (the client's clock moved on): new work, even where the
// first attempt made its entry. The answer is an entry of its own, made
// now, beside whatever the first attempt made.
Repeat after_the_limit(const char* name, Action (*command)(World&)) {
  auto before = std::make_shared<std::set<std::string>>();
  return {name,
          [](World& w) {
            w.create("alice");
            return Action{};
          },
          [before](World& w, const Action& a) {
            before->clear();
            for (const json& e : answer(w["alice"], "cloud_list")) before->insert(e["id"].get<std::string>());
            ovra_client::advance_clock(kPastTheLimit);
            return a;
          },
          [before](World& w, const Action&, const Action&, const Answer& got) {
            ovra_client::advance_clock(-kPastTheLimit);
            ASSERT_TRUE(got.ok) << got.text;
            const std::string id = json::parse(got.text)["id"];
            EXPECT_FALSE(before->contains(id));
            std::set<std::string> now;
            for (const json& e : answer(w["alice"], "cloud_list")) now.insert(e["id"].get<std::string>());
            EXPECT_EQ(now.size(), before->size() + 1);
            EXPECT_TRUE(now.contains(id));
          },
          command};
}

std::vector<Repeat> repeats() {
  return {other_passphrase("CreateAccountOtherPassphrase", creating_alice, "creating"),
          other_passphrase("RecoverOtherPassphrase", restoring_alice, "restoring"),
          create_other_password(),
          recover_revoking(),
          approve_then_rejected(),
          send_after_a_reply(),
          remove_after_readding(),
          create_after_a_message(),
          add_after_a_message(),
          change_after_the_other_device(),
          join_changed("BeginEnrollmentOtherName", [](json& a) { a["device_name"] = "work laptop"; }, ""),
          join_changed("BeginEnrollmentOtherPassword", [](json& a) { a["password"] = "not alice's password"; },
                       "Not authorized. This device may have been revoked."),
          join_changed("BeginEnrollmentOtherAccount",
                       [](json& a) {
                         a["username"] = "bob";
                         a["password"] = "password-bob";
                       },
                       ""),
          send_rewritten(),
          upload_rewritten(),
          after_the_limit("CloudUploadAfterTheLimit",
                          [](World& w) {
                            return Action{"alice", "cloud_upload", {{"path", w.file("note.txt", "cloud note")}}};
                          }),
          after_the_limit("BackupAfterTheLimit", [](World&) { return Action{"alice", "backup_create"}; }),
          join_after_rejection("BeginEnrollmentSameNameAfterRejection", "second laptop"),
          join_after_rejection("BeginEnrollmentOtherNameAfterRejection", "work laptop"),
          approve_other_choice("ApproveEnrollmentManagerTurnedOff", true),
          approve_other_choice("ApproveEnrollmentManagerTurnedOn", false),
          approve_after_another_approval(),
          approve_after_a_revocation(),
          approve_late(),
          approve_after_revocation()};
}

void run_repeat(Relay& relay, const World& start, const Repeat& row, const Action& made, std::size_t index,
                bool after) {
  SCOPED_TRACE(std::string(after ? "answer lost of request " : "cut before request ") + std::to_string(index));
  World w(relay, start);
  const Action a = row.in_copy ? row.in_copy(w) : made;
  Faults f;
  f.routes.push_back(RouteFault{"", "*", FaultKind::Drop, after, 500, "", 1, static_cast<int>(index)});
  w.server().set_faults(f);
  const Answer first = run(w, a);
  w.server().clear_faults();
  if (first.ok) return;  // nothing for the person to repeat
  const Action again = row.changed(w, a);
  const Answer answer = run(w, again);
  row.check(w, a, again, answer);
}

class RepeatTable : public ::testing::TestWithParam<Repeat> {};

TEST_P(RepeatTable, EveryRequestCutThenRepeatedWithChangedInputAnswersForTheNewInput) {
  const Repeat& row = GetParam();
  Relay relay;
  ASSERT_NE(relay.port(), 0);
  World start(relay);
  const Action made = row.prepare(start);
  start.close();
  const std::size_t n = requests_of(relay, start, Row{row.name, nullptr, nullptr, row.in_copy}, made);
  ASSERT_GT(n, 0u);
  for (std::size_t i = 0; i < n; ++i)
    for (bool after : {false, true}) run_repeat(relay, start, row, made, i, after);
}

INSTANTIATE_TEST_SUITE_P(Commands, RepeatTable, ::testing::ValuesIn(repeats()),
                         [](const ::testing::TestParamInfo<Repeat>& p) { return std::string(p.param.name); });

// A send whose post is cut, before the server or with its answer lost, then
// repeated at once with one argument changed: every argument counts, values
// included, so the repeat is a new message made as now asked. The first
// message, owed, still goes out once; nobody holds a message twice.
TEST(ChangedSend, EachArgumentChangedMakesTheMessageAsNowAsked) {
  struct Change {
    const char* name;
    json patch;  // merged into the first send's arguments
  };
  Relay relay;
  World w(relay);
  const auto ids = three(w);
  const std::string attached = w.file("notes.txt", "notes");
  json first = {{"to", {ids.at("bob")}}, {"expire_in", 3600}};
  const std::vector<Change> changes = {
      {"text", {{"text", "something else"}}},
      {"deletion time", {{"expire_in", 604800}}},
      {"no deletion time", {{"expire_in", nullptr}}},
      {"delete after reading", {{"expire_after_read", 60}}},
      {"view once", {{"read_once", true}}},
      {"no forwarding", {{"no_forward", true}}},
      {"no copying", {{"no_copy", true}}},
      {"screen protection", {{"screen_protect", true}}},
      {"level", {{"level", "strong"}}},
      {"a file", {{"files", {attached}}}},
      {"recipient", {{"to", {ids.at("carol")}}}},
  };
  for (const Change& change : changes) {
    for (const bool lost : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (lost ? ", answer lost" : ", cut before"));
      // A text of its own, so that no earlier case's work is this one's.
      first["text"] = std::string("ok, ") + change.name + (lost ? " (lost)" : "");
      Faults f;
      f.routes.push_back(RouteFault{"POST", "/api/v1/messages", FaultKind::Drop, lost, 500, "", 1, 0});
      w.server().set_faults(f);
      EXPECT_FALSE(w["alice"].call("send", first).ok);
      w.server().clear_faults();
      json again = first;
      again.merge_patch(change.patch);
      const json made = answer(w["alice"], "send", again);
      const std::string conv = made["conv"];
      const std::string id = made["id"];
      settle(w);
      const std::string reader = again["to"][0] == ids.at("bob") ? "bob" : "carol";
      const json listed = answer(w[reader], "messages", {{"conv", conv}});
      const auto it = std::find_if(listed.begin(), listed.end(), [&](const json& m) { return m["id"] == id; });
      ASSERT_NE(it, listed.end());
      const json& p = (*it)["policy"];
      EXPECT_EQ(p["read_once"], again.value("read_once", false));
      EXPECT_EQ(p["no_forward"], again.value("no_forward", false));
      EXPECT_EQ(p["no_copy"], again.value("no_copy", false));
      EXPECT_EQ(p["screen_protect"], again.value("screen_protect", false));
      EXPECT_EQ(p["expire_after_read"].is_null(), !again.contains("expire_after_read"));
      EXPECT_EQ((*it)["level"], again.value("level", "base"));
      EXPECT_EQ((*it)["attachment_count"], again.contains("files") ? 1u : 0u);
      if (again["expire_in"].is_null()) {
        EXPECT_TRUE(p["expires_at"].is_null());
      } else {
        const std::int64_t lifetime = p["expires_at"].get<std::int64_t>() - (*it)["at"].get<std::int64_t>();
        EXPECT_NEAR(static_cast<double>(lifetime), again["expire_in"].get<double>(), 60.0);
      }
      // Nobody holds a message twice, and Alice has nothing left unsent.
      for (const std::string& n : std::vector<std::string>{"alice", reader}) {
        const json all = answer(w[n], "messages", {{"conv", conv}});
        std::set<std::string> seen;
        for (const json& m : all) EXPECT_TRUE(seen.insert(m["id"].get<std::string>()).second) << n;
      }
      EXPECT_EQ(unsent_in(w["alice"], conv), 0u);
    }
  }
  no_rejections(w);
}

}  // namespace
}  // namespace ovra_bridge::test
