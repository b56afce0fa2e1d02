// The bridge end to end through the host program: two (and more) profiles
// against the local account server in the line form, answers out of order,
// and the development bridge's HTTP form.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <iterator>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "ovra/account_server/server.h"
#include "ovra/testing/raw_socket.h"
#include "server_fixture.h"
#include "support.h"

namespace {

// What a profile-making command answers where a profile exists.
constexpr const char* kProfileExists = "invalid input: profile already exists";

namespace fs = std::filesystem;
using nlohmann::json;
using ovra_bridge::test::kPassphrase;

// The host program as a child process with its standard input and output
// on pipes.
class Host {
 public:
  // `in_child` runs in the child just before the program starts (only calls
  // that are safe after fork).
  explicit Host(std::vector<std::string> args, void (*in_child)() = nullptr) {
    // `in` carries the program's standard input and `out` its standard output. Index 0 of a pipe
    // is its read end and index 1 its write end, so this process keeps in[1] and out[0] and the
    // child gets the other two.
    int in[2];
    int out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    // The arguments are laid out before the fork: the child of a process
    // whose server threads run may not allocate (a lock one of them held at
    // the fork, the allocator's under the sanitizers, stays taken there).
    std::vector<char*> argv;
    // execv takes pointers to writable characters, so the path and the arguments stay in strings
    // this constructor owns. The pointers hold as long as `exe` and `args` are not changed, and
    // fork copies both into the child at the same addresses.
    std::string exe = OVRA_BRIDGE_HOST_EXE;
    argv.push_back(exe.data());
    for (std::string& a : args) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer; there is no count to go by.
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The pipe ends take the places of descriptors 0 and 1, which the new program inherits.
      // Standard error is left as it is, so the program's messages appear among the test's own
      // output.
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The originals are closed once their copies stand at 0 and 1. A child that kept in[1] would
      // hold the write end of its own input open and never read the end of it, so closing the
      // input from the test would not end the program.
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      // Runs after the redirection and before execv, which suits settings that a process keeps
      // across exec. A resource limit set here is in force from the program's first instruction
      // and does not touch the test process.
      if (in_child != nullptr) in_child();
      execv(exe.c_str(), argv.data());
      // Reached only when execv failed. _exit leaves out the exit handlers and the flushing of
      // stdio buffers, both of which are copies of the test process's and must not run a second
      // time. A later wait() then gives 127.
      _exit(127);
    }
    // The parent gives up the child's ends. Were out[1] kept open here, read_line would block
    // after the program has ended instead of meeting the end of its output.
    close(in[0]);
    close(out[1]);
    // The streams take over the descriptors, so fclose is what closes the pipes; the bare numbers
    // must not be closed as well.
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  // Closing the input ends a program in the line form, and SIGTERM ends one that listens for HTTP,
  // which does not read its input. waitpid then reaps the child. After wait() has run, pid_ is -1
  // and this part is skipped: kill with -1 would signal every process this user may signal.
  ~Host() {
    close_input();
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Writes one request line and flushes it, since stdio holds back what goes to a pipe until its
  // buffer fills. Without the flush a following read_line would wait for an answer to a request
  // the program has not seen. The call blocks while the pipe is full.
  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // Blocks until a whole line has come or the output has ended. The end of the output gives an
  // empty string, which cannot be mistaken for an answer because an answer holds at least its
  // braces; the tests compare with "" to show that nothing more was written.
  std::string read_line() {
    std::string line;
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) line.push_back(static_cast<char>(c));
    return line;
  }
  // May be called more than once: to_ is null after the first call, so the destructor does not
  // close the stream again after a test has done so. send() must not follow it.
  void close_input() {
    if (to_ != nullptr) std::fclose(to_);
    to_ = nullptr;
  }
  // The exit status once the program ended.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The process is reaped, and the system may give its number to another one. Forgetting it
    // keeps the destructor from signalling that stranger.
    pid_ = -1;
    // An ordinary exit gives its status, 0 to 255. A program ended by a signal, as kill_now does
    // it, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Only sends the signal; wait() has to follow for the status. In the HTTP form the program takes
  // SIGTERM in a waiting thread, stops its server and exits with 0.
  void terminate() { kill(pid_, SIGTERM); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// One bridge call in the line form; the answer line is checked to be
// compact JSON with every object's keys in ascending order.
struct Reply {
  bool ok = false;
  json value;  // the result, or the sentence
};

// A host program in the line form over one profile directory, used with one request in flight at a
// time: call() sends a line and blocks for the next one. The program may answer in any order, so
// it is this pairing that lets the requests go without an "id". Tests of several requests at once
// use Host directly.
class Profile {
 public:
  // Starting the program does not make a profile: "status" says so until an account is created,
  // recovered or asked to be joined. The light key cost matters for those commands, which make new
  // key stores.
  explicit Profile(const fs::path& dir) : host_({"--profile", dir.string(), "--light-keys"}) {}
  Reply call(const std::string& cmd, const json& args = json::object()) {
    // The object is written with its keys in ascending order, so "args" goes out before "cmd"; the
    // program looks members up by name and does not depend on the order.
    host_.send(json{{"cmd", cmd}, {"args", args}}.dump());
    const std::string line = host_.read_line();
    // A program that died leaves an empty line here, and parsing it throws, which fails the test
    // at this call rather than at a later comparison.
    const json answer = json::parse(line);
    // nlohmann keeps object keys sorted and dump() writes no blanks, so writing the parsed answer
    // out again gives the same bytes only if the program's line was already compact and sorted.
    // For example {"ok": {}} with a blank would come back as {"ok":{}} and differ.
    EXPECT_EQ(line, answer.dump()) << "not compact or keys out of order";
    if (answer.contains("ok")) return {true, answer["ok"]};
    // An answer with neither "ok" nor "error" gives null as its sentence, which then shows up in
    // the caller's comparison.
    return {false, answer.value("error", json())};
  }
  // Expects success and hands back the result. A refusal is recorded as a failure without ending
  // the test, and the sentence is then returned in place of the result, so a step that reads
  // members from it may fail after it.
  json ok(const std::string& cmd, const json& args = json::object()) {
    Reply r = call(cmd, args);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  // The counterpart of ok(): expects a refusal and returns its sentence as plain text, ready to
  // compare. A value that is not a string is returned as JSON text, so that the failing comparison
  // shows what came instead.
  std::string fails(const std::string& cmd, const json& args = json::object()) {
    Reply r = call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
  // Ends the program the way the end of its input does; its exit status.
  int end() {
    // With its input ended the program leaves its reading loop, joins its workers, destroys the
    // Core and returns from main. The status 0 that tests expect therefore means the orderly way
    // out was taken.
    host_.close_input();
    return host_.wait();
  }
  // Ends the program at once, as a crash would.
  void kill_now() {
    // SIGKILL cannot be caught, so no destructor in the program runs and its files stay as they
    // are. Waiting afterwards makes sure the process is gone before the test looks at those files
    // or starts another host over them.
    kill(host_.pid(), SIGKILL);
    host_.wait();
  }

 private:
  Host host_;
};

// The names come out in ascending order whatever order the server or the program used, so an
// expected list must be written in that order too. Comparing whole lists catches an added member
// as well as a missing one.
std::vector<std::string> keys(const json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

const std::vector<std::string> kAccountKeys = {
    "account_id", "device_fingerprint", "device_id", "device_kind", "device_name", "fingerprint", "manager",
    "pending_enrollment", "recovery_acknowledged", "server", "username", "verification_uri"};
// Groups of four characters from `alphabet` joined by `sep`.
bool grouped(const std::string& text, std::size_t groups, char sep, std::string_view alphabet) {
  // A group is four characters and a separator, with no separator after the last group: 14 groups
  // take 14 * 5 - 1 = 69 characters and 8 groups take 39.
  if (text.size() != groups * 5 - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Counting from 0, positions 4, 9, 14 and so on hold the separator and the others a character
    // of the alphabet. The length check above keeps the text from ending on a separator.
    if (i % 5 == 4 ? text[i] != sep : alphabet.find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}
// Checks the form only: 56 digits or capital letters in 14 groups joined by hyphens. Whether the
// code opens anything is shown by the recovery in the accounts test.
bool recovery_code(const json& v) {
  return v.is_string() && grouped(v.get<std::string>(), 14, '-', "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}
// 32 capital hexadecimal digits in eight groups with blanks between them, 39 characters in all.
// The contact list gives its fingerprint without the blanks, so a test there checks for 32
// characters instead.
bool short_fingerprint(const json& v) {
  return v.is_string() && grouped(v.get<std::string>(), 8, ' ', "0123456789ABCDEF");
}

// The bridge tests' local account server, with a directory for each host
// program's profile.
class HostE2E : public ovra_bridge::test::ServerTest {
 protected:
  // Only names a path. Two hosts given the same name work over the same profile, which the tests
  // of sharing and reopening rely on.
  fs::path dir(const std::string& name) const { return tmp_.path() / name; }

  // Accounts for both profiles, each the other's contact; alice has
  // verified bob. Their account ids.
  struct Ids {
    std::string alice;
    std::string bob;
  };
  Ids befriend(Profile& alice, Profile& bob) const {
    // The elements of a braced list are evaluated from left to right, so alice's account exists
    // before bob's is made. Both must exist before either can add the other by name.
    Ids ids{alice.ok("create_account", account("alice"))["account"]["account_id"],
            bob.ok("create_account", account("bob"))["account"]["account_id"]};
    alice.ok("add_contact", {{"username", "bob"}});
    bob.ok("add_contact", {{"username", "alice"}});
    const json number = alice.ok("safety_number", {{"account_id", ids.bob}});
    // Only alice verifies. Bob's view of her stays "unverified", and later tests count on that
    // difference between the two sides.
    EXPECT_EQ(alice.ok("verify_contact", {{"account_id", ids.bob}, {"code", number["safety_number"]}}),
              json::parse(R"({"verified":true})"));
    return ids;
  }
};

// Checks an account that is ready for use: no enrollment pending, and both fingerprints and the
// verification link filled in. An account still waiting to be enrolled has an empty fingerprint
// and link and would fail here, so the enrollment test checks that state by itself. `manager` is
// false for a device that joined without being made a manager.
void expect_account(const json& account, const std::string& username, bool manager) {
  EXPECT_EQ(keys(account), kAccountKeys);
  EXPECT_EQ(account["username"], username);
  EXPECT_EQ(account["manager"], manager);
  EXPECT_EQ(account["pending_enrollment"], false);
  EXPECT_EQ(account["device_kind"], "desktop");
  EXPECT_TRUE(short_fingerprint(account["fingerprint"])) << account;
  EXPECT_TRUE(short_fingerprint(account["device_fingerprint"])) << account;
  EXPECT_TRUE(account["verification_uri"].get<std::string>().starts_with("ovra://verify?v=1&acct=")) << account;
}

// One long story over a single server, in which later steps use what earlier ones left: the ids,
// bob's verified state, the name "Bobby" and the first recovery codes. A step moved or removed can
// change what the following ones should see.
TEST_F(HostE2E, AccountsContactsVerificationRecoveryThroughTheHost) {
  Profile alice(dir("alice"));
  Profile bob(dir("bob"));
  EXPECT_EQ(alice.ok("status"), json::parse(R"({"account":null,"profile_exists":false,"unlocked":false})"));
  EXPECT_EQ(alice.fails("contacts"), "Locked");

  const json made = alice.ok("create_account", account("alice"));
  EXPECT_EQ(keys(made), (std::vector<std::string>{"account", "recovery_code"}));
  expect_account(made["account"], "alice", true);
  EXPECT_TRUE(recovery_code(made["recovery_code"])) << made;
  EXPECT_EQ(made["account"]["recovery_acknowledged"], false);
  const json bob_made = bob.ok("create_account", account("bob"));
  const std::string alice_id = made["account"]["account_id"];
  const std::string bob_id = bob_made["account"]["account_id"];
  // The account name is new, so it is the profile already in this directory that is refused.
  EXPECT_EQ(alice.fails("create_account", account("carol")), kProfileExists);
  {
    // The reverse case: a fresh directory and a taken name. The inner block ends this host at its
    // closing brace, before the story goes on.
    Profile carol(dir("carol"));
    EXPECT_EQ(carol.fails("create_account", account("alice")), "That name is already taken.");
  }

  // Contacts.
  const json added = alice.ok("add_contact", {{"username", "  BOB "}});
  EXPECT_EQ(keys(added), (std::vector<std::string>{"account_id", "added_at", "display_name", "events", "pin", "state",
                                                   "username"}));
  // The answer to adding a contact carries the pin itself, while an entry of the contact list
  // carries a fingerprint in its place. The two key lists differ in that one member.
  EXPECT_EQ(keys(added["pin"]), (std::vector<std::string>{"aik_fp", "head", "log_len", "verified"}));
  EXPECT_EQ(added["account_id"], bob_id);
  EXPECT_EQ(added["state"], "unverified");
  EXPECT_EQ(alice.fails("add_contact", {{"username", "alice"}}), "invalid input: cannot add yourself");
  EXPECT_EQ(alice.fails("add_contact", {{"username", "nobody"}}), "not found: nobody");
  bob.ok("add_contact", {{"username", "alice"}});
  const json list = alice.ok("contacts");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"account_id", "added_at", "display_name", "events", "fingerprint",
                                                     "state", "username"}));
  EXPECT_EQ(list[0]["fingerprint"].get<std::string>().size(), 32u);

  // Verification.
  const json number = alice.ok("safety_number", {{"account_id", bob_id}});
  EXPECT_EQ(keys(number), std::vector<std::string>{"safety_number"});
  // Both sides must get the same number from their own profile, or two people comparing screens
  // could never match.
  EXPECT_EQ(number, bob.ok("safety_number", {{"account_id", alice_id}}));
  // A wrong code is an answer with "verified" false, not an error. It also leaves a security
  // event, which is read next.
  EXPECT_EQ(alice.ok("verify_contact", {{"account_id", bob_id}, {"code", "12345"}}), json::parse(R"({"verified":false})"));
  const json events = alice.ok("security_events");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(keys(events[0]), (std::vector<std::string>{"at", "detail", "kind"}));
  EXPECT_EQ(events[0]["kind"], "verification_mismatch");
  EXPECT_EQ(events[0]["detail"], "Verification code for bob did not match.");
  EXPECT_EQ(alice.ok("verify_contact", {{"account_id", bob_id}, {"code", number["safety_number"]}}),
            json::parse(R"({"verified":true})"));
  EXPECT_EQ(alice.ok("contacts")[0]["state"], "verified");
  // The verification link of the other account is taken as a code too, not just the safety number.
  // Bob checks alice here by the link that came with her new account.
  EXPECT_EQ(bob.ok("verify_contact", {{"account_id", alice_id}, {"code", made["account"]["verification_uri"]}}),
            json::parse(R"({"verified":true})"));
  // Blanks around the new name are dropped, as the list shows next: "  Bobby  " becomes "Bobby".
  EXPECT_EQ(alice.ok("rename_contact", {{"account_id", bob_id}, {"name", "  Bobby  "}}), json::object());
  EXPECT_EQ(alice.ok("contacts")[0]["display_name"], "Bobby");
  EXPECT_EQ(alice.ok("refresh_contact", {{"account_id", bob_id}}), json::parse(R"({"state":"verified"})"));

  // A contact whose account key no longer matches its pin: the right
  // code does not make it verified again.
  ovra_account_server::Faults faults;
  // The fault is keyed by bob's account and names alice's. While it is set, a refresh of bob finds
  // an account key other than the pinned one.
  faults.log_foreign[bob_id] = alice_id;
  server_->set_faults(faults);
  EXPECT_EQ(alice.ok("refresh_contact", {{"account_id", bob_id}}), json::parse(R"({"state":"credential_changed"})"));
  EXPECT_EQ(alice.ok("verify_contact", {{"account_id", bob_id}, {"code", number["safety_number"]}}),
            json::parse(R"({"verified":false})"));
  EXPECT_EQ(alice.ok("contacts")[0]["state"], "credential_changed");
  // The fault goes before the identity is accepted, so what alice accepts is what the server holds
  // for bob without it. The earlier safety number matches again further down for that reason.
  server_->clear_faults();
  EXPECT_EQ(alice.ok("accept_identity", {{"account_id", bob_id}}), json::object());
  // Accepting a changed identity leads to "unverified", never straight back to "verified"; a code
  // has to be compared again.
  EXPECT_EQ(alice.ok("contacts")[0]["state"], "unverified");
  EXPECT_EQ(alice.ok("verify_contact", {{"account_id", bob_id}, {"code", number["safety_number"]}}),
            json::parse(R"({"verified":true})"));

  // Settings and recovery.
  EXPECT_EQ(alice.ok("set_default_level", {{"level", "Strong"}}), json::parse(R"({"level":"strong"})"));
  EXPECT_EQ(alice.ok("crypto_details")["default_level"], "strong");
  const json rotated = alice.ok("rotate_recovery");
  EXPECT_EQ(keys(rotated), std::vector<std::string>{"recovery_code"});
  EXPECT_TRUE(recovery_code(rotated["recovery_code"])) << rotated;
  EXPECT_NE(rotated["recovery_code"], made["recovery_code"]);
  // The new code counts as not yet acknowledged; only ack_recovery turns this to true.
  EXPECT_EQ(alice.ok("status")["account"]["recovery_acknowledged"], false);
  EXPECT_EQ(alice.ok("ack_recovery"), json::object());
  EXPECT_EQ(alice.ok("status")["account"]["recovery_acknowledged"], true);

  // Commands that go to the server interface directly.
  EXPECT_EQ(alice.fails("reject_enrollment", {{"id", "00000000-0000-4000-8000-000000000000"}}).substr(0, 13),
            "server error ");
  EXPECT_EQ(alice.ok("ice_servers")["ice_servers"], json::parse(R"([{"urls":["stun:127.0.0.1:3478"]}])"));
  // Settings that name a member twice are refused, never handed on for the
  // page to pick one of the two.
  ovra_account_server::Faults twice;
  // The body is given as raw text because a JSON object built in the test would keep only one of
  // two members with the same name. The two values differ, so picking either one would be a silent
  // choice.
  twice.routes.push_back({"GET", "/api/v1/calls/ice", ovra_account_server::FaultKind::Json, false, 200,
                          R"({"ice_servers":[],"ice_servers":[{"urls":["turn:elsewhere"]}]})", 1});
  server_->set_faults(twice);
  const std::string refused = alice.fails("ice_servers");
  server_->clear_faults();
  EXPECT_TRUE(refused.starts_with("network: ")) << refused;
  EXPECT_NE(refused.find("duplicate field `ice_servers`"), std::string::npos) << refused;
  // The sentence names the field but must not repeat the values that were refused.
  EXPECT_EQ(refused.find("elsewhere"), std::string::npos) << refused;

  // Lock and unlock.
  const json before = alice.ok("status")["account"];
  EXPECT_EQ(alice.ok("lock"), json::object());
  EXPECT_EQ(alice.fails("contacts"), "Locked");
  EXPECT_EQ(alice.fails("devices"), "Locked");
  EXPECT_EQ(alice.ok("status"), json::parse(R"({"account":null,"profile_exists":true,"unlocked":false})"));
  EXPECT_EQ(alice.fails("unlock", {{"passphrase", "wrong"}}), "That passphrase didn't unlock this device.");
  EXPECT_EQ(alice.ok("unlock", {{"passphrase", std::string(kPassphrase)}}), json({{"account", before}}));
  EXPECT_EQ(alice.ok("contacts")[0]["display_name"], "Bobby");

  // Recovery on a new device with bob's code; his other device is revoked.
  Profile bob2(dir("bob2"));
  json recover = account("bob");
  // Recovery takes the arguments of a new account with the recovery code in place of the password.
  // The copy without a code is refused first, and the same directory then still takes the complete
  // request, so the refusal left no profile behind.
  recover.erase("password");
  recover["recovery_code"] = bob_made["recovery_code"];
  json partial = recover;
  partial.erase("recovery_code");
  EXPECT_EQ(bob2.fails("recover", partial), "missing field recovery_code");
  const json restored = bob2.ok("recover", recover);
  EXPECT_EQ(keys(restored), std::vector<std::string>{"account"});
  expect_account(restored["account"], "bob", true);
  EXPECT_EQ(restored["account"]["account_id"], bob_id);
  // The account is the same but the device is a new one. Bob's first host still runs and has its
  // profile open, yet the server no longer accepts its device.
  EXPECT_NE(restored["account"]["device_id"], bob_made["account"]["device_id"]);
  EXPECT_EQ(bob.fails("add_contact", {{"username", "carol"}}), "Not authorized. This device may have been revoked.");

  // Guessing another account's recovery code: refused, then throttled.
  Profile mallory(dir("mallory"));
  json guess = recover;
  guess["recovery_code"] = made["recovery_code"];  // a well-formed code, of another account
  std::string last;
  // The loop stops at the first throttled answer, so the test does not fix how many guesses are
  // let through, only that the limit comes within eight. The answers before it are not compared;
  // fails() checks merely that each was a refusal.
  for (int i = 0; i < 8 && last != "Too many attempts. Please wait and try again."; ++i) {
    last = mallory.fails("recover", guess);
  }
  EXPECT_EQ(last, "Too many attempts. Please wait and try again.");
  // Refused recoveries leave the directory without a profile, so it can still be used for a new
  // account.
  EXPECT_EQ(mallory.ok("status"), json::parse(R"({"account":null,"profile_exists":false,"unlocked":false})"));
}

// The expected members of each record, in the ascending order that keys() gives. A member added to
// a record has to be added here at its sorted place.
const std::vector<std::string> kConversationKeys = {"count", "id", "kind", "last_at", "last_has_attachment",
                                                     "last_text", "member", "members", "owner", "title"};
const std::vector<std::string> kMessageKeys = {"at", "attachment_count", "attachments", "expired", "from", "id",
                                               "level", "locked", "notice", "outgoing", "plenked",
                                               "plenked_revealed", "plenked_total", "policy", "read_at",
                                               "sender_state", "text"};
const std::vector<std::string> kPolicyKeys = {"expire_after_read", "expires_at", "no_copy", "no_forward", "read_once",
                                              "screen_protect"};
const std::vector<std::string> kCallKeys = {"answer_sdp", "id", "level", "offer_sdp", "outgoing", "peer",
                                            "peer_name", "peer_state", "started", "status", "video"};
const std::vector<std::string> kCallKeysKeys = {"recv_key", "sas", "send_key"};

// Checks which members a message has, not their values. It is used for both sides' copies, for
// call notices and for an opened view-once message, so those must share one shape.
void expect_message_shape(const json& m) {
  EXPECT_EQ(keys(m), kMessageKeys);
  EXPECT_EQ(keys(m["policy"]), kPolicyKeys);
}

// The conversation of `id` in a conversation list.
json conversation(const json& list, const std::string& id) {
  // Checks the shape of the entries it passes on the way and returns a copy of the first match.
  // When none matches, the failure is recorded with the id that was looked for and null is
  // returned.
  for (const json& c : list) {
    EXPECT_EQ(keys(c), kConversationKeys);
    if (c["id"] == id) return c;
  }
  ADD_FAILURE() << "no conversation " << id;
  return json();
}

// Alice and bob each have a host of their own, so what one does reaches the other only through the
// server and the other's next "sync". The checks placed before a sync show that the news is not
// there yet.
TEST_F(HostE2E, GroupsAndCallsThroughTheHost) {
  Profile alice(dir("alice"));
  Profile bob(dir("bob"));
  const auto [alice_id, bob_id] = befriend(alice, bob);

  // A direct conversation has the same id on both sides.
  const json direct = alice.ok("start_direct", {{"account_id", bob_id}});
  EXPECT_EQ(keys(direct), std::vector<std::string>{"conv"});
  // Each side starts the conversation by itself and must arrive at the same id, or their messages
  // would land in two conversations.
  EXPECT_EQ(direct, bob.ok("start_direct", {{"account_id", alice_id}}));
  const std::string direct_id = direct["conv"];
  const json empty = conversation(alice.ok("conversations"), direct_id);
  EXPECT_EQ(empty["kind"], "direct");
  EXPECT_EQ(empty["title"], "bob");
  EXPECT_EQ(empty["count"], 0);
  EXPECT_TRUE(empty["last_at"].is_null());
  EXPECT_EQ(alice.ok("messages", {{"conv", direct_id}}), json::array());
  EXPECT_EQ(alice.ok("sync"), json::parse(R"({"new":0})"));

  // A group: made by alice, learnt by bob through sync.
  EXPECT_EQ(alice.fails("create_group", {{"name", "Crew"}, {"level", "loud"}}), "unknown level");
  // Three arguments here are not taken as written: the member 7 is no account id and is skipped,
  // "Strong" is read without regard to capitals, and the kind "Channel" still gives a "group". The
  // member count of 2 below is alice and bob.
  const json made = alice.ok("create_group", {{"name", "Crew"}, {"members", {bob_id, 7}}, {"level", "Strong"},
                                              {"kind", "Channel"}});
  EXPECT_EQ(keys(made), std::vector<std::string>{"conv"});
  const std::string group_id = made["conv"];
  const json group = alice.ok("group_info", {{"id", group_id}});
  EXPECT_EQ(keys(group), (std::vector<std::string>{"epoch", "id", "is_owner", "kind", "members", "name", "version"}));
  EXPECT_EQ(group["kind"], "group");
  EXPECT_EQ(group["is_owner"], true);
  EXPECT_EQ(group["version"], 1);
  ASSERT_EQ(group["members"].size(), 2u);
  for (const json& m : group["members"]) {
    EXPECT_EQ(keys(m), (std::vector<std::string>{"account_id", "name", "owner", "state"}));
    EXPECT_EQ(m["state"], "verified");
    // A member's name and state are as this profile sees them: oneself is "You" and verified, and
    // bob goes by his name as a contact.
    EXPECT_EQ(m["name"], m["account_id"] == alice_id ? "You" : "bob");
  }
  const json listed = conversation(alice.ok("conversations"), group_id);
  EXPECT_EQ(listed["last_text"], "You created the group \"Crew\"");
  EXPECT_EQ(listed["owner"], true);
  EXPECT_EQ(listed["member"], true);
  // Bob is a member already, but his profile has not fetched the news of it; the sync on the next
  // line makes the same command succeed.
  EXPECT_EQ(bob.fails("group_info", {{"id", group_id}}), "No such group");
  bob.ok("sync");
  const json bobs = bob.ok("group_info", {{"id", group_id}});
  EXPECT_EQ(bobs["is_owner"], false);
  for (const json& m : bobs["members"]) {
    // bob has not verified alice: her state is her contact's.
    EXPECT_EQ(m["state"], m["account_id"] == bob_id ? "verified" : "unverified");
  }
  EXPECT_EQ(conversation(bob.ok("conversations"), group_id)["title"], "Crew");

  // A change of members raises the version by one, from 1 to 2. Bob keeps the conversation in his
  // list after his sync, but no longer as a member.
  const json updated = alice.ok("update_group", {{"id", group_id}, {"remove", {bob_id}}});
  EXPECT_EQ(updated, json::parse(R"({"version":2})"));
  bob.ok("sync");
  const json left = conversation(bob.ok("conversations"), group_id);
  EXPECT_EQ(left["member"], false);
  EXPECT_EQ(left["owner"], false);

  // A call: offered by alice, answered by bob, keyed on both sides, ended.
  EXPECT_EQ(alice.fails("call_start", {{"peer", bob_id}}), "missing field sdp");
  const json started = alice.ok("call_start", {{"peer", bob_id}, {"sdp", "v=0 offer"}, {"video", true}});
  EXPECT_EQ(keys(started), std::vector<std::string>{"call_id"});
  const std::string call_id = started["call_id"];
  json calls = alice.ok("calls");
  // The size is asserted, not just expected, because the checks below read the first entry.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(keys(calls[0]), kCallKeys);
  EXPECT_EQ(calls[0]["status"], "ringing");
  EXPECT_EQ(calls[0]["outgoing"], true);
  EXPECT_EQ(calls[0]["level"], "base");
  EXPECT_EQ(calls[0]["peer_name"], "bob");
  EXPECT_EQ(calls[0]["peer_state"], "verified");
  // The caller's own record does not give back the offer it sent; the same member holds the text
  // on bob's side. There are no keys either until the call has been answered.
  EXPECT_TRUE(calls[0]["offer_sdp"].is_null());
  EXPECT_TRUE(alice.ok("call_keys", {{"id", call_id}}).is_null());

  bob.ok("sync");
  calls = bob.ok("calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["id"], call_id);
  EXPECT_EQ(calls[0]["outgoing"], false);
  EXPECT_EQ(calls[0]["video"], true);
  EXPECT_EQ(calls[0]["offer_sdp"], "v=0 offer");
  EXPECT_EQ(calls[0]["peer_state"], "unverified");
  // Answering returns the keys at once to the side that answers, and call_keys gives the same ones
  // again. A second answer is refused rather than replacing the first, so the keys cannot change
  // under a running call.
  const json bob_keys = bob.ok("call_answer", {{"id", call_id}, {"sdp", "v=0 answer"}});
  EXPECT_EQ(keys(bob_keys), kCallKeysKeys);
  EXPECT_EQ(bob_keys["send_key"].get<std::string>().size(), 43u);
  EXPECT_EQ(bob.ok("call_keys", {{"id", call_id}}), bob_keys);
  EXPECT_EQ(bob.fails("call_answer", {{"id", call_id}, {"sdp", "again"}}), "invalid input: call is not ringing");

  // Alice learns of the answer by this sync; only after it is her call "active" and has keys.
  alice.ok("sync");
  calls = alice.ok("calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["status"], "active");
  EXPECT_EQ(calls[0]["answer_sdp"], "v=0 answer");
  const json alice_keys = alice.ok("call_keys", {{"id", call_id}});
  // The keys are crossed: what one side sends with, the other receives with. The "sas" is equal on
  // both sides, and the two directions must not share a key.
  EXPECT_EQ(alice_keys["send_key"], bob_keys["recv_key"]);
  EXPECT_EQ(alice_keys["recv_key"], bob_keys["send_key"]);
  EXPECT_EQ(alice_keys["sas"], bob_keys["sas"]);
  EXPECT_NE(alice_keys["send_key"], alice_keys["recv_key"]);

  EXPECT_EQ(alice.ok("call_end", {{"id", call_id}}), json::object());
  EXPECT_EQ(alice.ok("calls"), json::array());
  // An ended call is gone from the list, so ending it again finds nothing.
  EXPECT_EQ(alice.fails("call_end", {{"id", call_id}}), "not found: call");
  bob.ok("sync");
  EXPECT_EQ(bob.ok("calls"), json::array());
  // The call log in the direct conversation, as a notice from "You".
  const json log = alice.ok("messages", {{"conv", direct_id}});
  ASSERT_EQ(log.size(), 1u);
  expect_message_shape(log[0]);
  EXPECT_TRUE(log[0]["notice"].get<std::string>().starts_with("Outgoing video call")) << log[0];
  EXPECT_EQ(log[0]["from"], "You");
  EXPECT_EQ(conversation(alice.ok("conversations"), direct_id)["last_text"], log[0]["notice"]);
  EXPECT_TRUE(bob.ok("messages", {{"conv", direct_id}})[0]["notice"].get<std::string>().starts_with(
      "Incoming video call"));
}

// Replaces what the file held. Binary mode keeps the bytes and their count exactly as given, which
// the size checks depend on.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}
// A file that cannot be opened reads as empty text. A comparison therefore proves something only
// when the expected content is not empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool comparison_code(const json& v) {
  if (!v.is_string()) return false;
  const std::string t = v;
  // Seven characters with a blank at index 3, as in "123 456". Anything other than digits and
  // blanks is refused.
  return t.size() == 7 && t[3] == ' ' &&
         std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || (c >= '0' && c <= '9'); });
}

// Joining a device is an exchange between two hosts, and the order of the calls is what is tested:
// ask, list, show the code, approve, complete. Asking for the code or approving too early must
// give a definite answer and leave the request alive.
TEST_F(HostE2E, EnrollmentDevicesRevocationAndPushThroughTheHost) {
  Profile alice(dir("alice"));
  const json made = alice.ok("create_account", account("alice"));
  const std::string alice_device = made["account"]["device_id"];

  // A second device asks to join; its profile is loaded at once.
  Profile laptop(dir("laptop"));
  json ask = account("alice");
  ask["device_name"] = "second laptop";
  EXPECT_EQ(laptop.fails("begin_enrollment", {{"passphrase", "p"}}), "missing field server");
  EXPECT_EQ(laptop.ok("begin_enrollment", ask), json::object());
  json waiting = laptop.ok("status")["account"];
  EXPECT_EQ(keys(waiting), kAccountKeys);
  // The profile exists and is open, but the account is not usable yet. Its fingerprint and link
  // are empty, which is why expect_account is not used here.
  EXPECT_EQ(waiting["pending_enrollment"], true);
  EXPECT_EQ(waiting["manager"], false);
  EXPECT_EQ(waiting["fingerprint"], "");
  EXPECT_EQ(waiting["verification_uri"], "");
  EXPECT_EQ(laptop.fails("begin_enrollment", ask), kProfileExists);
  EXPECT_EQ(laptop.ok("enrollment_code"), json::parse(R"({"code":null})"));

  json pending = alice.ok("pending_enrollments");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(keys(pending[0]), (std::vector<std::string>{"code", "created_at", "device_name", "id", "kind"}));
  // No code on this side either: the laptop has none to show yet. An approval at this point is
  // refused, so a manager cannot let in a device whose code could not be compared.
  EXPECT_TRUE(pending[0]["code"].is_null());
  EXPECT_EQ(pending[0]["device_name"], "second laptop");
  EXPECT_EQ(pending[0]["kind"], "desktop");
  const std::string request = pending[0]["id"];
  EXPECT_EQ(alice.fails("approve_enrollment", {{"id", request}}),
            "invalid input: the new device has not shown its code yet");

  // Between this call and the one that gave null, alice has listed the request and tried to
  // approve it. Now there is a code; asking again gives the same one, and alice's list shows it
  // too, so the two screens can be compared.
  const json code = laptop.ok("enrollment_code");
  EXPECT_EQ(keys(code), std::vector<std::string>{"code"});
  EXPECT_TRUE(comparison_code(code["code"])) << code;
  EXPECT_EQ(laptop.ok("enrollment_code"), code);
  EXPECT_EQ(alice.ok("pending_enrollments")[0]["code"], code["code"]);
  json done = laptop.ok("complete_enrollment");
  EXPECT_EQ(keys(done), (std::vector<std::string>{"account", "done"}));
  // Completing before the approval is no error. It answers "done" false and can be repeated, as it
  // is after the approval.
  EXPECT_EQ(done["done"], false);
  EXPECT_EQ(done["account"]["pending_enrollment"], true);

  // Only the JSON value true makes a manager.
  EXPECT_EQ(alice.ok("approve_enrollment", {{"id", request}, {"manager", "true"}}), json::object());
  done = laptop.ok("complete_enrollment");
  EXPECT_EQ(done["done"], true);
  expect_account(done["account"], "alice", false);
  EXPECT_EQ(done["account"]["account_id"], made["account"]["account_id"]);
  EXPECT_EQ(laptop.fails("enrollment_code"), "invalid input: no pending enrollment");
  EXPECT_EQ(laptop.fails("complete_enrollment"), "invalid input: no pending enrollment");
  const std::string laptop_device = done["account"]["device_id"];

  // The device list from both sides.
  const std::vector<std::string> kDeviceKeys = {"current", "enrolled_at", "id", "kind", "last_seen", "name",
                                                "not_after", "revoked_at", "serial", "sig_fp", "status", "suite"};
  json devices = alice.ok("devices");
  ASSERT_EQ(devices.size(), 2u);
  for (const json& d : devices) {
    EXPECT_EQ(keys(d), kDeviceKeys);
    // The flag is relative to the device that asks: true for the entry of alice's own device and
    // false for the laptop's.
    EXPECT_EQ(d["current"], d["id"] == alice_device);
  }
  EXPECT_EQ(laptop.ok("devices").size(), 2u);

  // Only a manager revokes or rotates; never itself.
  const std::string not_manager = "Only a manager device can do this. Use a device that holds your account key.";
  EXPECT_EQ(laptop.fails("revoke_device", {{"id", alice_device}}), not_manager);
  EXPECT_EQ(laptop.fails("rotate_recovery"), not_manager);
  EXPECT_EQ(alice.fails("revoke_device", {{"reason", "lost"}}), "missing field id");
  EXPECT_EQ(alice.fails("revoke_device", {{"id", alice_device}}),
            "invalid input: cannot revoke the current device from itself");
  // A cloud vault entry both devices can open; the revocation re-keys it.
  const fs::path note = tmp_.path() / "note.txt";
  // The text is 16 bytes long, the count the laptop's download reports. The laptop fetches it
  // before it is revoked, which shows that a device that is no manager can open the entry too.
  write_file(note, "for both devices");
  const json uploaded = alice.ok("cloud_upload", {{"path", note.string()}});
  const fs::path fetched = tmp_.path() / "fetched.txt";
  EXPECT_EQ(laptop.ok("cloud_download", {{"id", uploaded["id"]}, {"dest", fetched.string()}}),
            json::parse(R"({"bytes":16})"));
  // One entry is in the cloud vault, so one is re-keyed. The count would change if an earlier step
  // uploaded more.
  EXPECT_EQ(alice.ok("revoke_device", {{"id", laptop_device}, {"reason", "Lost"}}), json::parse(R"({"rewrapped":1})"));
  devices = alice.ok("devices");
  for (const json& d : devices) {
    // Compares two truths: an entry is marked revoked exactly when it is the laptop's. The revoked
    // device stays in the list.
    EXPECT_EQ(d["status"] == "revoked", d["id"] == laptop_device) << d;
  }

  // Push registration.
  EXPECT_EQ(alice.fails("register_push", {{"provider", "fcm"}}), "missing field token");
  // Unlike the level names, the provider has to be written in small letters.
  EXPECT_EQ(alice.fails("register_push", {{"provider", "APNS"}, {"token", "t"}}),
            "invalid input: provider must be apns or fcm");
  const json push = alice.ok("register_push", {{"provider", "fcm"}, {"token", "tok"}, {"sandbox", true}});
  EXPECT_EQ(keys(push), std::vector<std::string>{"push_enabled"});
  // Only the type is checked; whether pushes are enabled is left open here.
  EXPECT_TRUE(push["push_enabled"].is_boolean());
  EXPECT_EQ(alice.ok("unregister_push"), json::object());

  // A request the manager rejects: its profile makes way for a new account.
  Profile phone(dir("phone"));
  EXPECT_EQ(phone.ok("begin_enrollment", ask), json::object());
  EXPECT_EQ(phone.ok("enrollment_code"), json::parse(R"({"code":null})"));
  pending = alice.ok("pending_enrollments");
  // The laptop's request is settled and no longer listed, so the single entry is the phone's.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(alice.ok("reject_enrollment", {{"id", pending[0]["id"]}}), json::object());
  EXPECT_EQ(phone.fails("complete_enrollment"), "invalid input: enrollment rejected");
  // The same directory held a profile that waited for approval. That it now takes a new account,
  // rather than answering that a profile exists, shows that the rejection was cleared away.
  const json fresh = phone.ok("create_account", account("dora"));
  expect_account(fresh["account"], "dora", true);
}

TEST_F(HostE2E, FileEnvelopesThroughTheHost) {
  Profile alice(dir("alice"));
  Profile bob(dir("bob"));
  const std::string bob_id = befriend(alice, bob).bob;
  const fs::path plain = tmp_.path() / "report.txt";
  {
    std::ofstream out(plain, std::ios::binary);
    out << "quarterly figures\n";
  }
  const std::string sealed = (tmp_.path() / "report.morvex").string();
  struct Refusal {
    json args;
    std::string sentence;
  };
  // One request per rule for the two paths. The last one builds its NUL from a count and a
  // character, because a string literal with a NUL in it would end there when turned into a
  // string.
  const Refusal refusals[] = {
      {{{"output", sealed}}, "missing field input"},
      {{{"input", plain.string()}}, "missing field output"},
      {{{"input", "report.txt"}, {"output", sealed}}, "invalid input: input must be an absolute path"},
      {{{"input", plain.string()}, {"output", "out/report.morvex"}}, "invalid input: output must be an absolute path"},
      {{{"input", plain.string()}, {"output", sealed + std::string(1, '\0') + "x"}},
       "invalid input: output contains a NUL byte"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(alice.fails("encrypt_file", r.args), r.sentence) << r.args;
  EXPECT_FALSE(fs::exists(tmp_.path() / "out"));

  // Sealed for alice's own devices only: bob cannot open it.
  json result = alice.ok("encrypt_file", {{"input", plain.string()}, {"output", sealed}});
  EXPECT_EQ(keys(result), (std::vector<std::string>{"ciphertext_len", "plaintext_len"}));
  // The text "quarterly figures" with its newline is 18 bytes; the sealed length is checked
  // against the real file instead of a fixed number.
  EXPECT_EQ(result["plaintext_len"], 18);
  EXPECT_EQ(result["ciphertext_len"], fs::file_size(sealed));
  const std::string opened = (tmp_.path() / "opened.txt").string();
  EXPECT_EQ(bob.fails("decrypt_file", {{"input", sealed}, {"output", opened}}),
            "This item wasn't encrypted for this device.");
  EXPECT_EQ(alice.ok("decrypt_file", {{"input", sealed}, {"output", opened}}),
            json::parse(R"({"filename":"report.txt","signed_by":"you","size":18})"));

  // Sealed for bob too, then damaged.
  alice.ok("encrypt_file", {{"input", plain.string()}, {"output", sealed}, {"for", {bob_id}}});
  // Removed so that the content read back below can only come from bob's decryption and not from
  // alice's earlier one.
  fs::remove(opened);
  EXPECT_EQ(bob.ok("decrypt_file", {{"input", sealed}, {"output", opened}}),
            json::parse(R"({"filename":"report.txt","signed_by":"alice","size":18})"));
  std::ifstream back(opened, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "quarterly figures\n");
  {
    // Flip the bits of a byte near the end: writing a fixed value would leave
    // the file unchanged whenever that byte already held it.
    std::fstream f(sealed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-5, std::ios::end);
    const char was = static_cast<char>(f.get());
    // Reading the byte moved the position one past it, so it is set back to the same place. A file
    // stream also needs a seek between reading and writing.
    f.seekp(-5, std::ios::end);
    f.put(static_cast<char>(~was));
  }
  fs::remove(opened);
  EXPECT_EQ(bob.fails("decrypt_file", {{"input", sealed}, {"output", opened}}),
            "The encrypted item failed its integrity check and was not opened.");
  // The damage must not leave a partly written plaintext at the output path.
  EXPECT_FALSE(fs::exists(opened));
}


// Follows messages from sending to reading in one conversation: refusals first, then ordinary
// messages with files, then one revealed line by line, then one viewed once. The checks with
// back() read the newest message, so nothing may be sent between a step and its check.
TEST_F(HostE2E, MessagesWithFilesReadingAndLockThroughTheHost) {
  Profile alice(dir("alice"));
  Profile bob(dir("bob"));
  const std::string bob_id = befriend(alice, bob).bob;
  const std::string conv = alice.ok("start_direct", {{"account_id", bob_id}})["conv"];

  // Refusals of sending, each before anything goes out.
  const fs::path inside = dir("alice") / "state.bin";
  struct Refusal {
    json args;
    std::string sentence;
  };
  const Refusal refusals[] = {
      {{{"to", {bob_id}}, {"text", "x"}, {"level", "loud"}}, "unknown level"},
      {{{"to", {bob_id}}, {"text", "x"}, {"expire_in", 5}},
       "invalid input: deletion time must be between 30 seconds and 30 days from now"},
      {{{"to", {bob_id}}, {"text", "x"}, {"expire_after_read", 2}},
       "invalid input: delete-after-reading time must be between 5 seconds and 30 days"},
      {{{"to", {bob_id}}, {"text", "x"}, {"plenked", true}, {"files", {tmp_.path().string()}}},
       "invalid input: an Ultra-Plenked message is text only"},
      {{{"to", {bob_id}}, {"files", {inside.string()}}}, "invalid input: this file was shared with forwarding disabled"},
      {{{"to", {"44444444-4444-4444-8444-444444444444"}}, {"text", "x"}},
       "not found: contact 44444444-4444-4444-8444-444444444444"},
      {{{"text", "x"}}, "invalid input: no recipients"},
      {{{"to", {bob_id}}, {"text", "x"}, {"conv", "another"}}, "invalid input: conversation does not match its members"},
  };
  // After these refusals the conversation is still empty, so none of them left a message in
  // alice's own list.
  for (const Refusal& r : refusals) EXPECT_EQ(alice.fails("send", r.args), r.sentence) << r.args;
  EXPECT_EQ(alice.ok("messages", {{"conv", conv}}), json::array());

  // A message with a file at each level; blanks around the text are kept,
  // a text of blanks is no text.
  const std::vector<std::string> levels = {"base", "strong", "ultra"};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const fs::path file = tmp_.path() / ("file-" + levels[i] + ".bin");
    // The files differ in size and content so that a mix-up would show: 1 byte of 'a', 1001 of 'b'
    // and 2001 of 'c'.
    write_file(file, std::string(1000 * i + 1, static_cast<char>('a' + i)));
    // The first message has a space, a tab and an ideographic space for its text, which arrives as
    // null. The others keep the blanks at both ends, as in "  at strong ".
    const json sent = alice.ok("send", {{"to", {bob_id}}, {"files", {file.string()}}, {"level", levels[i]},
                                        {"text", i == 0 ? json(" \t\u3000") : json("  at " + levels[i] + " ")}});
    EXPECT_EQ(keys(sent), (std::vector<std::string>{"conv", "id"}));
    EXPECT_EQ(sent["conv"], conv);
    ids.push_back(sent["id"]);
  }
  // The sender's copies went out: their records have the same keys as the
  // recipient's.
  for (const json& mine : alice.ok("messages", {{"conv", conv}})) expect_message_shape(mine);
  // The count is of messages not fetched before: three now, and none when asked again at once.
  EXPECT_EQ(bob.ok("sync"), json::parse(R"({"new":3})"));
  EXPECT_EQ(bob.ok("sync"), json::parse(R"({"new":0})"));
  const json got = bob.ok("messages", {{"conv", conv}});
  ASSERT_EQ(got.size(), 3u);
  // The list is in the order of sending, so index i is the message sent with levels[i].
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(levels[i]);
    expect_message_shape(got[i]);
    EXPECT_EQ(got[i]["id"], ids[i]);
    EXPECT_EQ(got[i]["level"], levels[i]);
    EXPECT_EQ(got[i]["from"], "alice");
    EXPECT_EQ(got[i]["outgoing"], false);
    EXPECT_EQ(got[i]["locked"], false);
    EXPECT_EQ(got[i]["sender_state"], "unverified");
    EXPECT_EQ(got[i]["text"], i == 0 ? json() : json("  at " + levels[i] + " "));
    ASSERT_EQ(got[i]["attachments"].size(), 1u);
    EXPECT_EQ(got[i]["attachments"][0],
              json({{"mime", nullptr}, {"name", "file-" + levels[i] + ".bin"}, {"size", 1000 * i + 1}}));
    // Downloaded as sent.
    const fs::path dest = tmp_.path() / ("got-" + levels[i]);
    EXPECT_EQ(bob.ok("download_attachment", {{"conv", conv}, {"msg_id", ids[i]}, {"dest", dest.string()}}),
              json({{"bytes", 1000 * i + 1}}));
    EXPECT_EQ(read_file(dest), read_file(tmp_.path() / ("file-" + levels[i] + ".bin")));
  }
  const json bob_list = conversation(bob.ok("conversations"), conv);
  EXPECT_EQ(bob_list["last_has_attachment"], true);
  EXPECT_EQ(bob_list["count"], 3);
  EXPECT_EQ(bob_list["title"], "alice");
  // This request and the next lack a destination too, yet the answer is about the message. The
  // missing "dest" is named only once the message has been found.
  EXPECT_EQ(bob.fails("download_attachment", {{"conv", conv}, {"msg_id", "nope"}}), "No such message");
  EXPECT_EQ(bob.fails("download_attachment", {{"conv", "nope"}, {"msg_id", ids[0]}}), "No such message");
  EXPECT_EQ(bob.fails("download_attachment", {{"conv", conv}, {"msg_id", ids[0]}}), "missing field dest");
  EXPECT_EQ(bob.fails("download_attachment", {{"conv", conv}, {"msg_id", ids[0]}, {"dest", "rel/x"}}),
            "invalid input: dest must be an absolute path");
  // The message has one attachment, at index 0, so index 1 is the first that does not exist.
  EXPECT_EQ(bob.fails("download_attachment", {{"conv", conv}, {"msg_id", ids[0]}, {"index", 1}, {"dest", (tmp_.path() / "x").string()}}),
            "not found: attachment");

  // Ultra-Plenked: revealed line by line; the sender keeps no lines.
  const json plenk = alice.ok("send", {{"to", {bob_id}}, {"text", "one\ntwo  \n\nthree\n"}, {"plenked", true},
                                       {"level", "base"}});
  EXPECT_EQ(bob.ok("sync"), json::parse(R"({"new":1})"));
  json m = bob.ok("messages", {{"conv", conv}}).back();
  EXPECT_EQ(m["id"], plenk["id"]);
  EXPECT_EQ(m["level"], "ultra");
  EXPECT_EQ(m["locked"], true);
  EXPECT_TRUE(m["text"].is_null());
  EXPECT_EQ(m["plenked"], true);
  EXPECT_EQ(m["plenked_total"], 3);
  // None of these restrictions was asked for in the request; they come with this kind of message.
  EXPECT_EQ(m["policy"], json::parse(R"({"expire_after_read":null,"expires_at":null,"no_copy":true,)"
                                     R"("no_forward":true,"read_once":true,"screen_protect":true})"));
  EXPECT_EQ(conversation(bob.ok("conversations"), conv)["last_text"], "Ultra-Plenked message");
  const json at = {{"conv", conv}, {"id", plenk["id"]}};
  // The same request is sent four times. Each call uses up a line, so the answers move from 1 to 3
  // of 3, and the fourth has only "done" to give. After that the message counts as expired.
  EXPECT_EQ(bob.ok("reveal_line", at), json::parse(R"({"line":"one","n":1,"total":3})"));
  EXPECT_EQ(bob.ok("reveal_line", at), json::parse(R"({"line":"two","n":2,"total":3})"));
  EXPECT_EQ(bob.ok("reveal_line", at), json::parse(R"({"line":"three","n":3,"total":3})"));
  EXPECT_EQ(bob.ok("reveal_line", at), json::parse(R"({"done":true})"));
  m = bob.ok("messages", {{"conv", conv}}).back();
  EXPECT_EQ(m["expired"], true);
  EXPECT_EQ(m["plenked_revealed"], 3);
  EXPECT_EQ(alice.fails("reveal_line", at), "invalid input: the sender keeps no copy of an Ultra-Plenked message");
  m = alice.ok("messages", {{"conv", conv}}).back();
  // On alice's side the message is expired from the start: her record keeps the number of lines
  // but not their text.
  EXPECT_EQ(m["expired"], true);
  EXPECT_TRUE(m["text"].is_null());
  EXPECT_EQ(m["plenked_total"], 3);

  // View once, with a file: hidden in the list, opened once, its file
  // viewed; "lock" then removes the view, and nothing but the session
  // commands answers.
  const fs::path photo = tmp_.path() / "photo.png";
  write_file(photo, "not really a png");
  const json once = alice.ok("send", {{"conv", conv}, {"to", {bob_id}}, {"text", "look"}, {"files", {photo.string()}},
                                      {"read_once", true}, {"expire_after_read", 60}, {"no_copy", true}});
  bob.ok("sync");
  m = bob.ok("messages", {{"conv", conv}}).back();
  EXPECT_EQ(m["locked"], true);
  EXPECT_TRUE(m["text"].is_null());
  // Before it is opened the message tells how many files it has, but not their names or sizes.
  EXPECT_EQ(m["attachments"], json::array());
  EXPECT_EQ(m["attachment_count"], 1);
  EXPECT_EQ(conversation(bob.ok("conversations"), conv)["last_text"], "View-once message");
  EXPECT_EQ(bob.fails("open_message", {{"conv", conv}}), "missing field id");
  const json read = bob.ok("open_message", {{"conv", conv}, {"id", once["id"]}});
  expect_message_shape(read);
  EXPECT_EQ(read["text"], "look");
  EXPECT_EQ(read["locked"], false);
  EXPECT_EQ(read["attachments"][0]["name"], "photo.png");
  EXPECT_EQ(read["attachments"][0]["mime"], "image/png");
  EXPECT_TRUE(read["read_at"].is_number());
  // One opening uses the message up in the list, though the file can still be viewed further down
  // for as long as the profile stays unlocked.
  EXPECT_EQ(bob.ok("messages", {{"conv", conv}}).back()["expired"], true);
  EXPECT_EQ(bob.fails("download_attachment", {{"conv", conv}, {"msg_id", once["id"]}, {"dest", (tmp_.path() / "x").string()}}),
            "invalid input: the sender does not allow saving this file; open it to view");
  const json view = bob.ok("open_attachment", {{"conv", conv}, {"msg_id", once["id"]}});
  EXPECT_EQ(keys(view), std::vector<std::string>{"path"});
  const fs::path view_path = view["path"].get<std::string>();
  // The decrypted copy lies inside the profile's own directory, where locking can find and remove
  // it.
  EXPECT_TRUE(view_path.string().starts_with((dir("bob") / "tmp" / "view").string())) << view_path;
  EXPECT_EQ(read_file(view_path), "not really a png");
  EXPECT_EQ(bob.ok("lock"), json::object());
  EXPECT_FALSE(fs::exists(view_path));
  EXPECT_FALSE(fs::exists(dir("bob") / "tmp" / "view"));
  // An unknown command is refused with "Locked" as well, so the lock is checked before the name of
  // the command.
  for (const char* cmd : {"open_attachment", "messages", "conversations", "sync", "send", "no_such_command"}) {
    EXPECT_EQ(bob.fails(cmd, {{"conv", conv}, {"msg_id", once["id"]}}), "Locked") << cmd;
  }
  EXPECT_EQ(bob.ok("status"), json::parse(R"({"account":null,"profile_exists":true,"unlocked":false})"));
  bob.ok("unlock", {{"passphrase", std::string(kPassphrase)}});
  // Unlocking does not bring the viewed file back; the permission to see it ended with the lock.
  EXPECT_EQ(bob.fails("open_attachment", {{"conv", conv}, {"msg_id", once["id"]}}), "not found: attachment");
}

// One process at a time works in a profile: a second host sees that the
// profile exists but cannot unlock it while the first has it loaded, and
// takes it once the first has locked.
TEST_F(HostE2E, OneProcessAtATimeWorksInAProfile) {
  const json unlock = {{"passphrase", std::string(kPassphrase)}};
  const std::string in_use = "invalid input: profile in use by another process";
  Profile first(dir("alice"));
  const json account_record = first.ok("create_account", account("alice"))["account"];
  Profile second(dir("alice"));
  EXPECT_EQ(second.ok("status"), json::parse(R"({"account":null,"profile_exists":true,"unlocked":false})"));
  // Two separate processes are needed for this: each has a Core of its own, and the refusal has to
  // come from something both can see. "status" needs no such hold and answers in either.
  EXPECT_EQ(second.fails("unlock", unlock), in_use);
  EXPECT_EQ(second.fails("create_account", account("carol")), kProfileExists);
  EXPECT_EQ(second.fails("sync"), "Locked");
  EXPECT_EQ(first.ok("status")["unlocked"], true);

  EXPECT_EQ(first.ok("lock"), json::object());
  EXPECT_EQ(second.ok("unlock", unlock), json({{"account", account_record}}));
  EXPECT_EQ(first.fails("unlock", unlock), in_use);
  // This time the profile is given up by ending the program, without a "lock" before it. The first
  // host can take it again at once because end() has waited for the exit.
  EXPECT_EQ(second.end(), 0);
  EXPECT_EQ(first.ok("unlock", unlock), json({{"account", account_record}}));
}

// Plaintext views do not outlive the host that opened them: they are
// closed when it ends, and cleared at the next opening when it was killed.
TEST_F(HostE2E, ViewsDoNotOutliveTheirProcess) {
  const json unlock = {{"passphrase", std::string(kPassphrase)}};
  Profile alice(dir("alice"));
  // Held by a pointer so that bob's program can be ended and started anew over the same directory
  // while alice's keeps running.
  auto bob = std::make_unique<Profile>(dir("bob"));
  const std::string bob_id = befriend(alice, *bob).bob;
  const fs::path photo = tmp_.path() / "photo.png";
  write_file(photo, "not really a png");
  const json sent = alice.ok("send", {{"to", {bob_id}}, {"text", "look"}, {"files", {photo.string()}}});
  bob->ok("sync");
  const json open = {{"conv", sent["conv"]}, {"msg_id", sent["id"]}};
  const fs::path views = dir("bob") / "tmp" / "view";

  const fs::path ended = bob->ok("open_attachment", open)["path"].get<std::string>();
  EXPECT_EQ(read_file(ended), "not really a png");
  EXPECT_EQ(bob->end(), 0);
  EXPECT_FALSE(fs::exists(ended));

  bob = std::make_unique<Profile>(dir("bob"));
  bob->ok("unlock", unlock);
  const fs::path killed = bob->ok("open_attachment", open)["path"].get<std::string>();
  EXPECT_EQ(read_file(killed), "not really a png");
  bob->kill_now();
  // The check that gives the next ones their meaning: the plaintext must really have survived the
  // kill, or its absence after the unlock would prove nothing.
  ASSERT_TRUE(fs::exists(killed));
  bob = std::make_unique<Profile>(dir("bob"));
  // A new host alone has not been shown to clear anything; the checks come after the unlock, which
  // is when the profile is opened.
  bob->ok("unlock", unlock);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killed.parent_path()));
  // The profile opened again works as before.
  EXPECT_EQ(read_file(bob->ok("open_attachment", open)["path"].get<std::string>()), "not really a png");
  EXPECT_EQ(bob->end(), 0);
  // The directory may be gone or may be left empty; either will do.
  EXPECT_FALSE(fs::exists(views) && !fs::is_empty(views));
}

TEST_F(HostE2E, LocalAndCloudVaultAndBackupThroughTheHost) {
  Profile alice(dir("alice"));
  alice.ok("create_account", account("alice"));
  const fs::path doc = tmp_.path() / "Doc One.pdf";
  write_file(doc, std::string(3000, 'd'));

  // The local vault.
  EXPECT_EQ(alice.ok("vault_list"), json::array());
  EXPECT_EQ(alice.fails("vault_add", {{"path", "Doc One.pdf"}}), "invalid input: path must be an absolute path");
  // The slashes around the folder are dropped, and the tag 3 is skipped because it is not text.
  const json item = alice.ok("vault_add", {{"path", doc.string()}, {"folder", "/work/docs/"}, {"tags", {"tax", 3}}});
  EXPECT_EQ(keys(item), (std::vector<std::string>{"accessed", "added", "favorite", "file", "folder", "id", "mime", "name",
                                                  "size", "tags"}));
  EXPECT_EQ(item["folder"], "work/docs");
  EXPECT_EQ(item["tags"], json::parse(R"(["tax"])"));
  EXPECT_EQ(item["name"], "Doc One.pdf");
  EXPECT_EQ(item["mime"], "application/pdf");
  EXPECT_EQ(item["size"], 3000);
  EXPECT_EQ(item["favorite"], false);
  // The match is on the folder "work/docs", without regard to capitals: neither the file name nor
  // the tag contains the word.
  EXPECT_EQ(alice.ok("vault_list", {{"query", "WORK"}}), json::array({item}));
  EXPECT_EQ(alice.ok("vault_list", {{"query", "zzz"}}), json::array());
  // A query that is not text counts as no query, so the whole list comes back.
  EXPECT_EQ(alice.ok("vault_list", {{"query", 5}}).size(), 1u);
  const std::string id = item["id"];
  // "yes" is not a JSON truth value and is ignored, so the item comes back unchanged.
  json changed = alice.ok("vault_update", {{"id", id}, {"favorite", "yes"}});
  EXPECT_EQ(changed, item);
  // Three kinds of value in one request: null empties the tags, true is taken, and the number
  // given as a folder is ignored.
  changed = alice.ok("vault_update", {{"id", id}, {"tags", nullptr}, {"favorite", true}, {"folder", 7}});
  EXPECT_EQ(changed["tags"], json::array());
  EXPECT_EQ(changed["favorite"], true);
  EXPECT_EQ(changed["folder"], "work/docs");
  EXPECT_EQ(alice.fails("vault_update", {{"favorite", true}}), "missing field id");
  // The stored form takes more room than the 3000 bytes of the file, so only a lower bound is
  // checked. After the deletion the figure must be back at exactly 0.
  EXPECT_GT(alice.ok("vault_usage")["bytes"].get<std::uint64_t>(), 3000u);
  const fs::path out = tmp_.path() / "exported.pdf";
  EXPECT_EQ(alice.fails("vault_export", {{"id", id}}), "missing field dest");
  EXPECT_EQ(alice.ok("vault_export", {{"id", id}, {"dest", out.string()}}), json::parse(R"({"bytes":3000})"));
  EXPECT_EQ(read_file(out), read_file(doc));
  EXPECT_EQ(alice.ok("vault_delete", {{"id", id}}), json::object());
  EXPECT_EQ(alice.fails("vault_delete", {{"id", id}}), "not found: " + id);
  EXPECT_EQ(alice.ok("vault_list"), json::array());
  EXPECT_EQ(alice.ok("vault_usage"), json::parse(R"({"bytes":0})"));

  // The cloud vault.
  EXPECT_EQ(alice.ok("cloud_list"), json::array());
  const json up = alice.ok("cloud_upload", {{"path", doc.string()}, {"folder", "/shared/"}, {"tags", {"q1"}}});
  EXPECT_EQ(keys(up), std::vector<std::string>{"id"});
  json cloud = alice.ok("cloud_list");
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(keys(cloud[0]), (std::vector<std::string>{"folder", "id", "name", "size", "stored_size", "tags",
                                                      "updated_at"}));
  EXPECT_EQ(cloud[0]["id"], up["id"]);
  EXPECT_EQ(cloud[0]["folder"], "shared");
  EXPECT_EQ(cloud[0]["name"], "Doc One.pdf");
  EXPECT_EQ(cloud[0]["size"], 3000);
  EXPECT_GT(cloud[0]["stored_size"].get<std::int64_t>(), 3000);
  const fs::path down = tmp_.path() / "down.pdf";
  EXPECT_EQ(alice.ok("cloud_download", {{"id", up["id"]}, {"dest", down.string()}}), json::parse(R"({"bytes":3000})"));
  EXPECT_EQ(read_file(down), read_file(doc));
  // The id must not be usable as a path: ".." is refused for its form, not looked up.
  EXPECT_EQ(alice.fails("cloud_download", {{"id", ".."}, {"dest", down.string()}}), "invalid input: vault id");
  const json usage = alice.ok("storage_usage");
  EXPECT_EQ(keys(usage), (std::vector<std::string>{"objects", "plan", "quota_bytes", "used_bytes"})) << usage;
  EXPECT_EQ(usage["objects"], 1);
  EXPECT_GT(usage["used_bytes"].get<std::int64_t>(), 3000);  // the sealed blob, larger than the file
  EXPECT_EQ(alice.ok("cloud_delete", {{"id", up["id"]}}), json::object());
  EXPECT_EQ(alice.ok("cloud_list"), json::array());

  // A backup lands in the cloud vault as an entry of its own.
  const json backup = alice.ok("backup_create");
  EXPECT_EQ(keys(backup), std::vector<std::string>{"id"});
  cloud = alice.ok("cloud_list");
  // The list was emptied just before, so its one entry is the backup, and the usual members of an
  // entry describe it.
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0]["id"], backup["id"]);
  EXPECT_EQ(cloud[0]["folder"], ".morvex-backups");
  EXPECT_EQ(cloud[0]["tags"], json::parse(R"(["backup"])"));
  EXPECT_TRUE(cloud[0]["name"].get<std::string>().starts_with("Morvex backup ")) << cloud[0];
}

// A server whose cloud vault holds almost nothing: uploads end with the
// sentence of a full vault.
TEST(HostFullVault, UploadBeyondTheQuota) {
  // This test needs a server with its own quota, so it does without the fixture and spells out the
  // account's arguments. The low Argon2 settings keep the server's password hashing short.
  ovra_bridge::test::TempDir tmp;
  ovra_account_server::Options o;
  o.argon2_t = 1;
  o.argon2_m_kib = 256;
  o.vault_quota_bytes = 1000;
  ovra_account_server::AccountServer server(o);
  // Port 0 lets the system choose a free port; the chosen one is returned and goes into the
  // address alice is given.
  auto port = server.start(0, tmp.path() / "server");
  ASSERT_TRUE(port.has_value());
  Profile alice(tmp.path() / "alice");
  alice.ok("create_account", {{"passphrase", std::string(kPassphrase)}, {"server", "http://127.0.0.1:" + std::to_string(*port)},
                              {"username", "alice"}, {"password", "password-alice"}, {"device_name", "laptop"}});
  const fs::path doc = tmp.path() / "big.bin";
  // 5000 bytes against a quota of 1000, so the upload cannot fit however it is sealed. The account
  // itself is made under the same quota.
  write_file(doc, std::string(5000, 'b'));
  EXPECT_EQ(alice.fails("cloud_upload", {{"path", doc.string()}}), "Your Morvex Cloud Vault is full.");
  EXPECT_EQ(alice.fails("backup_create"), "Your Morvex Cloud Vault is full.");
  server.stop();
}

TEST_F(HostE2E, AnswersArriveAsTheyCompleteEachOnce) {
  ovra_bridge::test::GateServer gate;
  ovra_bridge::test::make_profile(dir("p"), gate.base());
  // Runs without the light key cost, which concerns new key stores only; the profile was made
  // beforehand.
  Host host({"--profile", dir("p").string()});
  host.send(R"({"id":1,"cmd":"unlock","args":{"passphrase":")" + std::string(kPassphrase) + "\"}}");
  EXPECT_TRUE(host.read_line().starts_with(R"({"id":1,"ok":{"account":)"));
  host.send(R"({"id":2,"cmd":"ice_servers"})");
  // Waits until request 2 has reached the gate server, where it is held. Without this the next
  // request might be answered first by mere chance, and the test would not show that answers
  // overtake one another.
  gate.wait_entered();
  host.send(R"({"id":"three","cmd":"unlock","args":{}})");
  EXPECT_EQ(host.read_line(), R"({"error":"missing field passphrase","id":"three"})");
  // Sent while request 2 is still held. Its answer is awaited only after the gate opens, so the
  // two refusals below must come past both.
  host.send(R"({"id":[4],"cmd":"status"})");
  host.send("not json");
  EXPECT_EQ(host.read_line(), R"({"error":"invalid request"})");
  // The id is an object with its keys out of order, and it comes back as it was sent. Only the
  // envelope around it, "error" before "id", is put in order.
  host.send(R"({"args":{},"id":{"b":1,"a":2}})");
  EXPECT_EQ(host.read_line(), R"({"error":"missing field cmd","id":{"b":1,"a":2}})");
  gate.open();
  // The two waiting requests finish in either order once the gate opens.
  const std::set<std::string> rest = {host.read_line(), host.read_line()};
  ASSERT_EQ(rest.size(), 2u);
  // The set has sorted the two answers. They first differ after {"id": where '2' comes before '[',
  // so request 2 is at index 0 whichever arrived first.
  const std::vector<std::string> answers(rest.begin(), rest.end());
  EXPECT_EQ(answers[0], R"({"id":2,"ok":{"b":1.5,"ice_servers":[{"urls":["stun:127.0.0.1:3478"]}]}})");
  EXPECT_TRUE(answers[1].starts_with(R"({"id":[4],"ok":{"account":{"account_id":)")) << answers[1];
  // Many at once, client and session commands mixed: each answered once.
  std::set<int> ids;
  for (int i = 0; i < 40; ++i) {
    const char* cmd = i % 3 == 0 ? "status" : i % 3 == 1 ? "contacts" : "crypto_details";
    // Ids 100 to 139, each used once, let the answers be matched in any order. An id that comes
    // twice fails the insert below.
    host.send(R"({"cmd":")" + std::string(cmd) + R"(","id":)" + std::to_string(100 + i) + "}");
  }
  for (int i = 0; i < 40; ++i) {
    const json answer = json::parse(host.read_line());
    EXPECT_TRUE(answer.contains("ok")) << answer;
    EXPECT_TRUE(ids.insert(answer["id"].get<int>()).second) << "answered twice: " << answer["id"];
  }
  EXPECT_EQ(ids.size(), 40u);
  host.send(R"({"cmd":"lock"})");
  EXPECT_EQ(host.read_line(), R"({"ok":{}})");
  host.close_input();
  EXPECT_EQ(host.read_line(), "");  // nothing more: each request answered once
  EXPECT_EQ(host.wait(), 0);
}

// A figure of /proc/PID/status ("VmSize:" in KiB, "Threads:"), or -1.
long proc_status(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // A line such as "VmSize:" followed by blanks and 123456 kB gives 123456: stol skips the blanks
  // and stops at the unit. The name is given with its colon so that a longer name cannot match. A
  // process that has ended has no such figure and gives -1.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

// A long input while the slot is held: the requests wait in the input
// rather than on threads, and the threads of those that ended are joined
// (an ended thread that nobody joins keeps its stack).
TEST_F(HostE2E, ThreadsOfTheLineFormAreBoundedAndJoined) {
  ovra_bridge::test::GateServer gate;
  ovra_bridge::test::make_profile(dir("p"), gate.base());
  Host host({"--profile", dir("p").string()});
  host.send(R"({"cmd":"unlock","args":{"passphrase":")" + std::string(kPassphrase) + "\"}}");
  ASSERT_TRUE(host.read_line().starts_with(R"({"ok":{"account":)"));
  // Measured after the unlock, so that what opening the profile added to the address space is not
  // taken for growth by threads.
  const long size_before = proc_status(host.pid(), "VmSize:");
  ASSERT_GT(size_before, 0);
  host.send(R"({"id":0,"cmd":"ice_servers"})");
  gate.wait_entered();
  constexpr int kRequests = 600;
  // The gate is still closed, so the host may stop reading. These lines are at most 28 bytes each,
  // under 17 KB together, which fits into the 64 KiB a pipe holds on Linux; far more of them could
  // block this loop before it reaches the opening of the gate.
  for (int i = 1; i <= kRequests; ++i) host.send(R"({"cmd":"contacts","id":)" + std::to_string(i) + "}");
  gate.open();
  std::set<int> ids;
  // One more than kRequests, for the held request with id 0.
  for (int i = 0; i <= kRequests; ++i) {
    const json answer = json::parse(host.read_line());
    EXPECT_TRUE(answer.contains("ok")) << answer;
    ids.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests + 1));
  // Every stack of 8 MiB kept would add 4.8 GiB; the bounded threads, their
  // stacks and the allocator's arenas stay far below 2 GiB.
  const long grown_kib = proc_status(host.pid(), "VmSize:") - size_before;
  // The figure is in KiB, so 2 << 20 of them are 2 GiB.
  EXPECT_LT(grown_kib, 2L << 20) << "KiB";
  // The bound is on the request threads; the 8 on top leave room for the main thread and any
  // others in the process.
  EXPECT_LE(proc_status(host.pid(), "Threads:"), static_cast<long>(ovra_bridge_host::kMaxLinesInFlight) + 8);
  host.close_input();
  EXPECT_EQ(host.read_line(), "");
  EXPECT_EQ(host.wait(), 0);
}

// A default thread stack far larger than the address space: no thread can
// be started, and each request is answered with an error instead.
void no_room_for_threads() {
  // glibc takes the default size of a thread's stack from this limit at the start of a program,
  // and the limit is kept across exec. 127 TiB cannot be mapped, so creating a thread fails, while
  // the main thread, whose stack grows as needed, runs on.
  const rlimit huge{rlim_t{127} << 40, rlim_t{127} << 40};
  setrlimit(RLIMIT_STACK, &huge);
}

TEST_F(HostE2E, RequestsWithoutAThreadAreAnsweredWithAnError) {
  ovra_bridge::test::make_profile(dir("p"), base_);
  Host host({"--profile", dir("p").string()}, no_room_for_threads);
  // With no worker running there is nothing to wait for, so starting the job fails at once. The
  // reading thread then parses the line itself to find the id and writes the answer.
  host.send(R"({"id":1,"cmd":"status"})");
  EXPECT_EQ(host.read_line(), R"({"error":"no thread could be started for this request","id":1})");
  host.send(R"({"cmd":"unlock","args":{}})");
  // Lines are parsed on the workers, so without one even this text gets the sentence about threads
  // and not "invalid request".
  host.send("not json");
  EXPECT_EQ(host.read_line(), R"({"error":"no thread could be started for this request"})");
  EXPECT_EQ(host.read_line(), R"({"error":"no thread could be started for this request"})");
  host.close_input();
  EXPECT_EQ(host.read_line(), "");
  EXPECT_EQ(host.wait(), 0);
}

// `[0,0,...,0]` of `bytes` bytes (an odd number of at least 3).
std::string zeros(std::size_t bytes) {
  std::string s(bytes, '0');
  s.front() = '[';
  s.back() = ']';
  // With 5 bytes the text is [000] at first, then index 2 becomes a comma and the result is [0,0];
  // index 4 is the bracket and is left alone. An even count would put two zeros side by side at
  // the end.
  for (std::size_t i = 2; i + 1 < bytes; i += 2) s[i] = ',';
  return s;
}

// Lines beyond what a request may hold are answered with an error without
// being kept or parsed whole, and the lines after them are served.
TEST_F(HostE2E, LinesBeyondTheBoundsOfARequestAreRefused) {
  using ovra_bridge_host::kMaxLineElements;
  using ovra_bridge_host::kMaxRequestBytes;
  ovra_bridge::test::make_profile(dir("p"), base_);
  Host host({"--profile", dir("p").string()});
  host.send(R"({"id":0,"cmd":"status"})");
  ASSERT_TRUE(host.read_line().starts_with(R"({"id":0,"ok":)"));
  // The peak of resident memory only ever rises, so it has to be read before the large lines are
  // sent. The first request makes sure the program is up and has answered once.
  const long peak_before = proc_status(host.pid(), "VmHWM:");
  ASSERT_GT(peak_before, 0);

  std::string many = R"({"cmd":"status","id":1,"args":[0)";
  // The array starts with one 0 and gets kMaxLineElements more, so it alone holds one element too
  // many.
  for (std::size_t i = 0; i < kMaxLineElements; ++i) many += ",0";
  many += "]}";
  struct Case {
    const char* what;
    std::string line;
    bool refused;
  };
  const std::string within = R"({"cmd":"status","id":2})";
  // The padded lines add blanks after a complete request, which JSON allows, so the length alone
  // decides: kMaxRequestBytes passes and one more does not. The 16 MiB line has an odd length, as
  // zeros() needs. The last case shows that reading finds its place again after dropped lines.
  const Case cases[] = {
      {"16 MiB", zeros((std::size_t{16} << 20) + 1), true},
      {"one byte over", within + std::string(kMaxRequestBytes + 1 - within.size(), ' '), true},
      {"too many elements", many, true},
      {"the most bytes", within + std::string(kMaxRequestBytes - within.size(), ' '), false},
      {"a line after them", within, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.send(c.line);
    const std::string answer = host.read_line();
    if (c.refused) {
      // The refusal carries no id even where the line had one, because such a line is not turned
      // into a request. The test therefore sends one line at a time and pairs the answers by
      // order.
      EXPECT_EQ(answer, R"({"error":"request too large"})");
    } else {
      EXPECT_TRUE(answer.starts_with(R"({"id":2,"ok":{"account":null,)")) << answer.substr(0, 200);
    }
  }
  // A tree of the 16 MiB line alone would take gigabytes; the bounded
  // reader keeps at most one request's bytes, with a few copies of them.
  const long grown_kib = proc_status(host.pid(), "VmHWM:") - peak_before;
  // 256 << 10 KiB are 256 MiB, a wide margin over the few copies and far below what the whole tree
  // would need.
  EXPECT_LT(grown_kib, 256L << 10) << "KiB";
  host.close_input();
  EXPECT_EQ(host.read_line(), "");
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(HostE2E, DevelopmentBridgeOverHttp) {
  ovra_bridge::test::make_profile(dir("p"), base_);
  Host host({"--profile", dir("p").string(), "--listen", "127.0.0.1:0", "--token", "tok_1-A"});
  // Port 0 lets the system choose, and the program prints the port once it is bound. Reading that
  // line is also what makes the test wait until the client can connect.
  const int port = std::stoi(host.read_line());
  httplib::Client cli("127.0.0.1", port);
  const httplib::Headers auth = {{"authorization", "Bearer tok_1-A"}, {"origin", "http://127.0.0.1:1420"}};

  auto r = cli.Post("/rpc/status", auth, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"account":null,"profile_exists":true,"unlocked":false})");
  EXPECT_EQ(r->get_header_value("access-control-allow-origin"), "http://127.0.0.1:1420");

  r = cli.Post("/rpc/contacts", auth, "{}", "application/json");
  // A command's refusal is status 400 with the same sentence the line form gives. "Locked" here
  // shows that the profile is known but not open.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"Locked"})");
  r = cli.Post("/rpc/unlock", auth, R"({"passphrase":")" + std::string(kPassphrase) + "\"}", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with(R"({"account":{"account_id":"11111111-1111-4111-8111-111111111111")")) << r->body;
  // An empty body is accepted and stands for no arguments.
  r = cli.Post("/rpc/contacts", auth, "", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");
  // Command names are compared with their capitals, and the answer repeats the name as it was
  // sent.
  r = cli.Post("/rpc/Contacts", auth, "{}", "application/json");
  EXPECT_EQ(r->body, R"({"error":"unknown command Contacts"})");

  // The token: missing, wrong, a prefix, a longer one.
  for (const char* header : {"", "Bearer tok_1-B", "Bearer tok_1-", "Bearer tok_1-AA", "tok_1-A", "bearer tok_1-A"}) {
    SCOPED_TRACE(header);
    httplib::Headers h = {{"origin", "http://127.0.0.1:1420"}};
    // The empty entry stands for a request with no authorization header at all, not for one with
    // an empty value.
    if (*header != '\0') h.emplace("authorization", header);
    r = cli.Post("/rpc/status", h, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"error":"unauthorized"})");
    // The refusal still names the page's origin, so the page's script can read why it was turned
    // away.
    EXPECT_EQ(r->get_header_value("access-control-allow-origin"), "http://127.0.0.1:1420");
  }

  // Only the page's development origin may read the answers: no other
  // loopback origin either.
  for (const char* origin : {"https://127.0.0.1:5173", "http://evil.example", "http://127.0.0.1.evil.example",
                             "http://127.0.0.1:5173/path", "null", "http://127.0.0.1:5173", "http://localhost:1420",
                             "http://[::1]:8080", "http://127.0.0.1:1420/", "https://127.0.0.1:1420",
                             "http://127.0.0.1:14200"}) {
    SCOPED_TRACE(origin);
    r = cli.Post("/rpc/status", {{"authorization", "Bearer tok_1-A"}, {"origin", origin}}, "{}", "application/json");
    // The command is carried out, since the token is right. What is withheld is the header without
    // which a browser does not let a page of that origin read the answer. The list holds near
    // misses of the one origin: another scheme, another port, a trailing slash, a longer port.
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("access-control-allow-origin"));
  }

  // The page's preflight.
  r = cli.Options("/rpc/send", {{"origin", "http://127.0.0.1:1420"},
                                {"access-control-request-method", "POST"},
                                {"access-control-request-headers", "authorization,content-type"}});
  ASSERT_TRUE(r);
  // A browser sends this request without the token, so it has to be answered before any check of
  // one.
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->get_header_value("access-control-allow-origin"), "http://127.0.0.1:1420");
  EXPECT_EQ(r->get_header_value("access-control-allow-headers"), "authorization, content-type");
  EXPECT_EQ(r->get_header_value("access-control-allow-methods"), "POST");

  r = cli.Get("/rpc/status", auth);
  EXPECT_EQ(r->status, 405);
  r = cli.Post("/other", auth, "{}", "application/json");
  EXPECT_EQ(r->status, 404);
  // One byte over 8 MiB, all blanks, so only the size can be the reason for the refusal.
  r = cli.Post("/rpc/status", auth, std::string((8u << 20) + 1, ' '), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  // Checks the orderly stop as well: the program must turn the signal into an exit with 0, whereas
  // death by the signal would give -1.
  host.terminate();
  EXPECT_EQ(host.wait(), 0);
}

using Raw = ovra_testing::RawConnection;
using ovra_testing::status_of;

// The development bridge in this process, on a free port.
class InProcessHost {
 public:
  InProcessHost(const fs::path& profile, const ovra_bridge_host::ListenerLimits& limits)
      : core_(profile, [](const fs::path&) { return std::optional<std::string>("no opener"); }, true),
        host_(core_, "tok", limits) {
    // The constructor returns only once the listener has its port or run() has failed, which gives
    // -1. Tests can connect at once without trying again.
    std::promise<int> bound;
    thread_ = std::thread([&] {
      auto ran = host_.run(0, [&](std::uint16_t p) { bound.set_value(p); });
      if (!ran) bound.set_value(-1);
    });
    port_ = bound.get_future().get();
  }
  ~InProcessHost() {
    // stop() makes run() return, which lets the thread be joined. Both come before the members go,
    // because the thread uses host_, and host_ uses core_.
    host_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string host_header() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Declared before host_, which holds a reference to it: members are made in this order and
  // destroyed in the reverse.
  ovra_bridge::Core core_;
  ovra_bridge_host::HttpHost host_;
  std::thread thread_;
  int port_ = -1;
};

std::string status_request(const std::string& host_line) {
  // `host_line` is a complete header line with its line end, or empty for a request without one;
  // two of them in a row make a repeated header. The token is the one InProcessHost is given, so a
  // refusal cannot be put down to it.
  return "POST /rpc/status HTTP/1.1\r\n" + host_line + "Authorization: Bearer tok\r\nContent-Length: 2\r\n\r\n{}";
}

// Only requests addressed to the host's own address are served: a page that
// reaches the port under another name (one that resolves to this computer)
// gets nowhere, whatever it sends.
TEST_F(HostE2E, DevelopmentBridgeAnswersItsOwnHostOnly) {
  ovra_bridge::test::make_profile(dir("p"), base_);
  InProcessHost host(dir("p"), {});
  const std::string own = "Host: " + host.host_header() + "\r\n";
  Raw ok(host.port());
  ok.send(status_request(own));
  const std::string answer = ok.answer();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"account":null,"profile_exists":true,"unlocked":false})")) << answer;
  const std::string port = std::to_string(host.port());
  // A missing header, other names for this computer, a missing or different port, a port with a
  // digit added, and a dot for the colon. The right line sent twice is refused too, so a repeated
  // header is not settled by picking one.
  const std::vector<std::string> lines = {std::string(), "Host: evil.example:" + port + "\r\n",
                                          "Host: localhost:" + port + "\r\n", "Host: 127.0.0.1\r\n",
                                          "Host: 127.0.0.1:1\r\n", "Host: [::1]:" + port + "\r\n",
                                          "Host: 127.0.0.1:" + port + "0\r\n", own + own,
                                          "Host: 127.0.0.1." + port + "\r\n"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // A connection of its own for each request, since the listener serves one and then closes.
    Raw r(host.port());
    r.send(status_request(line));
    const std::string refused = r.answer();
    EXPECT_EQ(status_of(refused), 421) << refused;
    EXPECT_TRUE(refused.ends_with(R"({"error":"misdirected request"})")) << refused;
  }
}

// Idle connections and heads that never end wait on the gate, not on the
// workers: the page's request is answered while they stay open.
TEST_F(HostE2E, SlowClientsDoNotHoldTheDevelopmentBridge) {
  ovra_bridge::test::make_profile(dir("p"), base_);
  ovra_bridge_host::ListenerLimits limits;
  limits.request_deadline = std::chrono::hours(1);  // the slow ones certainly outlive the probe
  InProcessHost host(dir("p"), limits);
  std::vector<std::unique_ptr<Raw>> slow;
  // Half of them send nothing and half the start of a head. Together with the probe they must stay
  // within kMaxWaitingConnections, 256, or the probe itself could be answered 503; eight per
  // worker thread allows for 31 threads.
  for (std::size_t i = 0; i < 8 * limits.threads; ++i) {
    slow.push_back(std::make_unique<Raw>(host.port()));
    ASSERT_TRUE(slow.back()->connected());
    if (i % 2 == 1) slow.back()->send("POST /rpc/sta");  // a head that never ends
  }
  Raw probe(host.port());
  probe.send(status_request("Host: " + host.host_header() + "\r\n"));
  EXPECT_EQ(status_of(probe.answer()), 200);
  // The slow connections were not cut to make room, so the probe was answered beside them.
  for (auto& s : slow) EXPECT_TRUE(s->still_open());
}

// Bodies that stop coming once a worker has their request, on every
// worker at once: each is cut as soon as it falls behind the minimum rate,
// long before the request's deadline, and the page's request is answered.
TEST_F(HostE2E, SlowBodiesDoNotHoldTheDevelopmentBridge) {
  ovra_bridge::test::make_profile(dir("p"), base_);
  ovra_bridge_host::ListenerLimits limits;
  limits.request_deadline = std::chrono::hours(1);  // only the pace of the bodies can free the workers
  limits.body_grace = std::chrono::milliseconds(0);
  InProcessHost host(dir("p"), limits);
  std::vector<std::unique_ptr<Raw>> slow;
  // Twice as many as there are workers, so each worker can be taken up and others are left waiting
  // for one. The heads are complete and promise 100000 bytes, of which one is sent.
  for (std::size_t i = 0; i < 2 * limits.threads; ++i) {
    slow.push_back(std::make_unique<Raw>(host.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("POST /rpc/status HTTP/1.1\r\nHost: " + host.host_header() +
                      "\r\nAuthorization: Bearer tok\r\nContent-Length: 100000\r\n\r\n{");
  }
  Raw probe(host.port());
  probe.send(status_request("Host: " + host.host_header() + "\r\n"));
  EXPECT_EQ(status_of(probe.answer()), 200);
  // With no grace and a deadline an hour away, it is the minimum rate that ends these. Their heads
  // had arrived, so the answer is 400, not the 408 of a missing head.
  for (auto& s : slow) EXPECT_EQ(status_of(s->answer()), 400);
}

TEST_F(HostE2E, DevelopmentBridgeCutsRequestsThatDoNotArriveInTime) {
  ovra_bridge::test::make_profile(dir("p"), base_);
  ovra_bridge_host::ListenerLimits limits;
  limits.request_deadline = std::chrono::milliseconds(1);
  InProcessHost host(dir("p"), limits);
  Raw partial_head(host.port());
  // The blank line that ends a head is left out, so this request is still waiting at the gate when
  // its time is up. The second one has its whole head and 1 byte of 100, and is cut while its body
  // is read; hence the two different statuses.
  partial_head.send("POST /rpc/status HTTP/1.1\r\nHost: " + host.host_header() + "\r\n");
  Raw partial_body(host.port());
  partial_body.send("POST /rpc/status HTTP/1.1\r\nHost: " + host.host_header() +
                    "\r\nAuthorization: Bearer tok\r\nContent-Length: 100\r\n\r\n{");
  EXPECT_EQ(status_of(partial_head.answer()), 408);
  EXPECT_EQ(status_of(partial_body.answer()), 400);
  EXPECT_FALSE(partial_head.still_open());
  EXPECT_FALSE(partial_body.still_open());
}

TEST(HostProgram, RefusesWhatIsNotLoopback) {
  // Each list breaks one rule: another address, a name for loopback, no token, a port over 65535
  // that still has five digits, a blank in the token, no profile. The first list spells out its
  // type so that the others can be given as plain braces.
  for (std::vector<std::string> args : {std::vector<std::string>{"--profile", "/tmp/x", "--listen", "0.0.0.0:1430", "--token", "t"},
                                        {"--profile", "/tmp/x", "--listen", "localhost:1430", "--token", "t"},
                                        {"--profile", "/tmp/x", "--listen", "127.0.0.1:1430"},
                                        {"--profile", "/tmp/x", "--listen", "127.0.0.1:99999", "--token", "t"},
                                        {"--profile", "/tmp/x", "--listen", "127.0.0.1:1430", "--token", "a b"},
                                        {"--listen", "127.0.0.1:1430", "--token", "t"}}) {
    Host host(args);
    // Status 2 comes from the checks of the arguments, which run before a Core is made, so nothing
    // is opened at the profile path. args[2] only labels a failure and exists in the shortest
    // list, which has four entries.
    EXPECT_EQ(host.wait(), 2) << args[2];
  }
}

}  // namespace
