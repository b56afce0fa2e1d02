// The account operations end to end against the local account server:
// creation, lock and unlock, contacts and their verification, identity
// changes, restore from the recovery code, prekey upkeep over simulated
// days, and the logs a faulty server serves.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <atomic>
#include <map>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovra/account_server/server.h"
#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/devices.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/recovery_setup.h"
#include "ovra/client/session.h"
#include "ovra/client/verify.h"
#include "ovra/client/clock.h"
#include "ovra/client/recovery.h"
#include "ovra/client/uuid.h"
#include "ovra/crypto/hash.h"
#include "ovra/identity/b64.h"
#include "ovra/identity/safety.h"

namespace ovra_client {
namespace {

namespace fs = std::filesystem;
using ovra_account_server::AccountServer;
using ovra_account_server::Faults;
using ovra_account_server::FaultKind;
using ovra_account_server::RouteFault;

constexpr std::string_view kPassphrase = "correct horse battery staple";

Protector light_protector(std::string_view pass = kPassphrase) {
  return Protector::passphrase_with(pass, {256, 1, 1});
}

ovra_account_server::Options server_options() {
  ovra_account_server::Options o;
  o.argon2_t = 1;
  o.argon2_m_kib = 256;
  o.session_lifetime = std::int64_t{10} * 365 * 86400;  // the days simulated below stay inside one session
  return o;
}

class AccountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("ovra-account-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    server_ = std::make_unique<AccountServer>(server_options());
    auto port = server_->start(0, root_ / "server");
    ASSERT_TRUE(port.has_value()) << port.error();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path profile(const std::string& name) const { return root_ / "profiles" / name; }

  NewAccount create(const std::string& name, const std::string& typed_name = "") {
    auto made = create_account(profile(name), light_protector(), base_, typed_name.empty() ? name : typed_name,
                                       "password-" + name, name + "'s laptop", "desktop");
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().to_string());
    if (!made) std::abort();
    return std::move(*made);
  }

  // The server's answer to GET "/prekeys/count" for a client.
  nlohmann::json counts(Client& c) {
    auto v = c.api().get("/prekeys/count");
    EXPECT_TRUE(v.has_value());
    // Re-read through nlohmann for convenient access.
    std::string text;
    text = dump(*v);
    return nlohmann::json::parse(text);
  }

  static std::string dump(const ovra_json::Value& v) {
    using K = ovra_json::Value::Kind;
    switch (v.kind()) {
      case K::Null: return "null";
      case K::Bool: return v.boolean() ? "true" : "false";
      case K::Integer: return std::to_string(v.integer());
      case K::Unsigned: return std::to_string(v.unsigned_integer());
      case K::Float: return std::string(v.float_text());
      case K::String: return nlohmann::json(std::string(v.string())).dump();
      case K::Array: {
        std::string s = "[";
        for (std::size_t i = 0; i < v.array().size(); ++i) s += (i ? "," : "") + dump(v.array()[i]);
        return s + "]";
      }
      case K::Object: {
        std::string s = "{";
        for (std::size_t i = 0; i < v.object().size(); ++i)
          s += (i ? "," : "") + nlohmann::json(std::string(v.object()[i].key)).dump() + ":" +
               dump(v.object()[i].value);
        return s + "}";
      }
    }
    return "null";
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_->request_log()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // The server's current log of an account, as base64 texts.
  std::vector<std::string> stored_log(Client& c, const std::string& account_id) {
    auto entries = c.api().identity_log(account_id);
    EXPECT_TRUE(entries.has_value());
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(ovra_identity::b64::enc(e));
    return out;
  }

  static std::size_t count_events(const State& s, std::string_view kind) {
    std::size_t n = 0;
    for (const auto& e : s.security_events)
      if (e.kind == kind) ++n;
    return n;
  }

  fs::path root_;
  std::unique_ptr<AccountServer> server_;
  std::string base_;
};

// ----- creation, lock and unlock ------------------------------------------------

TEST_F(AccountE2E, CreateLockUnlock) {
  auto made = create("alice", "  Alice ");
  Client& c = made.client;
  const State& s = c.state();
  EXPECT_TRUE(uuid::is_canonical(s.account_id));
  EXPECT_TRUE(uuid::is_canonical(s.device_id));
  EXPECT_EQ(s.username, "alice");
  EXPECT_EQ(s.device_kind, "desktop");
  EXPECT_EQ(s.default_suite, 0);
  ASSERT_TRUE(s.own_pin.has_value());
  EXPECT_TRUE(s.own_pin->verified);
  EXPECT_EQ(s.own_pin->log_len, 2u);
  EXPECT_FALSE(s.recovery_acknowledged);
  ASSERT_TRUE(s.recovery_backup_pk.has_value());
  EXPECT_EQ(ovra_identity::b64::dec(*s.recovery_backup_pk)->size(), 30357u);
  EXPECT_FALSE(made.recovery.save_error.has_value());

  // The code: 14 groups of 4, and it reads back.
  const std::string& code = made.recovery.code;
  ASSERT_EQ(code.size(), 69u);
  auto key = RecoveryKey::from_code(code);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->backup_kem_for(3)->public_key().to_bytes(), *ovra_identity::b64::dec(*s.recovery_backup_pk));

  // The account key is a suite-3 key; the first device a manager with all three suites.
  const Secrets& sec = c.keystore().secrets;
  ASSERT_TRUE(sec.aik.has_value());
  EXPECT_EQ(sec.aik_suite, 3);
  EXPECT_EQ(aik(c)->suite().value(), 3);
  EXPECT_EQ(device_suites(c), (std::vector<std::uint16_t>{1, 2, 3}));

  // The server's log: genesis by the suite-3 key, then this device's certificate.
  auto log = fetch_log(c, s.account_id);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->entries.size(), 2u);
  const auto* genesis = std::get_if<ovra_identity::LogEvent::Genesis>(&log->entries[0].event.v);
  ASSERT_NE(genesis, nullptr);
  EXPECT_EQ(genesis->aik.suite.value(), 3);
  const auto* added = std::get_if<ovra_identity::LogEvent::DeviceAdded>(&log->entries[1].event.v);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->cert.serial, 1u);
  EXPECT_EQ(added->cert.manager, 1u);
  EXPECT_EQ(added->cert.kind, 1);
  EXPECT_EQ(added->cert.device_name, "alice's laptop");
  EXPECT_EQ(added->cert.extra_keys.size(), 2u);
  EXPECT_EQ(added->cert.device_id, s.device_id);

  // Prekeys stocked to the targets, one signed prekey per suite.
  auto n = counts(c);
  EXPECT_EQ(n["suites"]["1"]["one_time"], 50);
  EXPECT_EQ(n["suites"]["2"]["one_time"], 20);
  EXPECT_EQ(n["suites"]["3"]["one_time"], 10);
  for (const char* suite : {"1", "2", "3"}) EXPECT_EQ(n["suites"][suite]["signed"], 1);
  EXPECT_EQ(sec.prekeys.size(), 83u);
  EXPECT_EQ(s.next_prekey_id, 84u);

  const std::string account_id = s.account_id;
  const std::string fingerprint = *device_fingerprint(c);
  const auto [short_fp, link] = *my_verification(c);
  EXPECT_EQ(link.rfind("ovra://verify?v=1&acct=" + account_id + "&fp=", 0), 0u);

  // Lock: the client goes. A second creation in the same directory is
  // refused before anything is sent.
  {
    Client gone = std::move(made.client);
  }
  server_->clear_request_log();
  auto again = create_account(profile("alice"), light_protector(), base_, "alice2", "password-x", "x", "desktop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid input: profile already exists");
  EXPECT_TRUE(requests().empty());

  // Unlock with a wrong passphrase, then the right one.
  auto wrong = Client::open(profile("alice"), light_protector("wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ClientError::Kind::KeystoreLocked);
  auto opened = Client::open(profile("alice"), light_protector());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_FALSE(opened->api().has_token());
  EXPECT_EQ(*device_fingerprint(*opened), fingerprint);
  ASSERT_TRUE(ensure_session(*opened));
  auto me = own_identity(*opened);
  ASSERT_TRUE(me.has_value()) << me.error();
  EXPECT_EQ(me->account_id, account_id);
  ASSERT_TRUE(ensure_session(*opened));
  // Holding a token, ensure_session asks nothing.
  server_->clear_request_log();
  ASSERT_TRUE(ensure_session(*opened));
  EXPECT_TRUE(requests().empty());
  // Upkeep right after creation has nothing to make.
  const auto next_id = opened->state().next_prekey_id;
  ASSERT_TRUE(replenish_prekeys(*opened));
  EXPECT_EQ(opened->state().next_prekey_id, next_id);
  for (const auto& r : requests()) EXPECT_NE(r, "POST /api/v1/prekeys");
}

TEST_F(AccountE2E, CreationFailures) {
  auto a = create("alice");
  // A name the server already has: its error, and no profile left behind.
  auto taken = create_account(profile("alice-2"), light_protector(), base_, "ALICE", "password-2", "x",
                                      "desktop");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ClientError::Kind::Server);
  EXPECT_EQ(taken.error().status(), 409);
  EXPECT_FALSE(fs::exists(profile("alice-2")));
  EXPECT_EQ(create_account(profile("k"), light_protector(), base_, "kay", "password-k", "x", "Desktop")
                .error()
                .to_string(),
            "invalid input: device kind Desktop");

  // Sign-in fails after the account was made: the profile stays and opens.
  Faults f;
  f.routes.push_back(RouteFault{"POST", "/api/v1/auth/session", FaultKind::Html500, false, 500, "", 1});
  server_->set_faults(f);
  auto half = create_account(profile("frank"), light_protector(), base_, "frank", "password-f", "x",
                                     "desktop");
  server_->clear_faults();
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().to_string(), "server error 500: unknown");
  auto opened = Client::open(profile("frank"), light_protector());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_FALSE(opened->state().own_pin.has_value());
  EXPECT_EQ(opened->state().next_prekey_id, 1u);
  EXPECT_EQ(opened->state().default_suite, 0);
  // The missing pieces are made later by the ordinary operations.
  ASSERT_TRUE(ensure_session(*opened));
  ASSERT_TRUE(own_identity(*opened));
  ASSERT_TRUE(replenish_prekeys(*opened));
  auto code = setup_recovery(*opened);
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_TRUE(set_default_suite(*opened, 3));
  EXPECT_EQ(set_default_suite(*opened, 4).error().to_string(), "invalid input: this device has no unknown keys");
}

TEST_F(AccountE2E, RecoverySetUpRightAfterUnlockSignsInFirst) {
  auto made = create("carol");
  { Client gone = std::move(made.client); }
  auto c = Client::open(profile("carol"), light_protector());
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->api().has_token());
  ASSERT_TRUE(acknowledge_recovery(*c));
  EXPECT_TRUE(c->state().recovery_acknowledged);
  auto first = setup_recovery(*c);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = setup_recovery(*c);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->code, second->code);
  EXPECT_FALSE(c->state().recovery_acknowledged);
  auto key = RecoveryKey::from_code(second->code);
  EXPECT_EQ(key->backup_kem_for(3)->public_key().to_bytes(),
            *ovra_identity::b64::dec(*c->state().recovery_backup_pk));
  // The first code no longer opens the account.
  auto old = recover(profile("carol-old"), light_protector(), base_, "carol", first->code, "new", true,
                             "desktop");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), ClientError::Kind::Server);
  EXPECT_EQ(old.error().status(), 401);
  // A server refusal leaves the set-up state as it was.
  const auto pk_before = c->state().recovery_backup_pk;
  Faults f;
  f.routes.push_back(RouteFault{"PUT", "/api/v1/recovery/kit", FaultKind::Json, false, 409, R"({"error":"conflict"})", 1});
  server_->set_faults(f);
  auto refused = setup_recovery(*c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "server error 409: conflict");
  EXPECT_EQ(c->state().recovery_backup_pk, pk_before);
  server_->clear_faults();
}

// The server stops accepting the session while the client still holds its
// token (here: one 401 answer): the client signs in again once and the call
// goes through. The client is moved first, so the hook must follow the
// object.
TEST_F(AccountE2E, RefusedSessionSignsInAgainOnce) {
  auto made = create("erin");
  ASSERT_TRUE(setup_recovery(made.client).has_value());
  ASSERT_TRUE(made.client.api().has_token());
  Client moved = std::move(made.client);
  Faults f;
  f.routes.push_back(
      RouteFault{"PUT", "/api/v1/recovery/kit", FaultKind::Json, false, 401, R"({"error":"unauthorized"})", 1});
  server_->set_faults(f);
  const auto before = requests().size();
  auto again = setup_recovery(moved);
  server_->clear_faults();
  ASSERT_TRUE(again.has_value()) << again.error();
  std::vector<std::string> after = requests();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(std::count(after.begin(), after.end(), "POST /api/v1/auth/session"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "PUT /api/v1/recovery/kit"), 2);  // refused, then retried

  // A second refusal right after signing in again is returned, not retried
  // for ever.
  f.routes[0].times = 2;
  server_->set_faults(f);
  auto refused = setup_recovery(moved);
  server_->clear_faults();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "server error 401: unauthorized");
}

TEST_F(AccountE2E, NewCodeSurvivesAFailedSave) {
  auto made = create("dave");
  Client& c = made.client;
  // "state.bin" can no longer be replaced: a directory stands in its way.
  const fs::path state_file = profile("dave") / "state.bin";
  fs::remove(state_file);
  fs::create_directories(state_file / "blocker");
  auto r = setup_recovery(c);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->save_error.has_value());
  EXPECT_EQ(r->save_error->kind(), ClientError::Kind::Io);
  ASSERT_EQ(r->code.size(), 69u);
  // The code handed back is the one the server now holds.
  auto restored = recover(profile("dave-2"), light_protector(), base_, "dave", r->code, "phone", false,
                                  "desktop");
  ASSERT_TRUE(restored.has_value()) << restored.error();
}

TEST_F(AccountE2E, ConcurrentCreationsInOneDirectory) {
  std::atomic<int> ok{0};
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = create_account(profile("race"), light_protector(), base_, "racer" + std::to_string(i),
                                      "password-race", "dev", "desktop");
      if (r) {
        ++ok;
      } else {
        errors[static_cast<std::size_t>(i)] = r.error().to_string();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_TRUE(errors[0] == "invalid input: profile already exists" ||
              errors[1] == "invalid input: profile already exists");
  auto opened = Client::open(profile("race"), light_protector());
  ASSERT_TRUE(opened.has_value()) << opened.error();
}

// Runs the creation child in `dir` until its replacement step `step`; gives
// its exit status, or -1 when it did not start or end normally.
int create_child(const fs::path& dir, const std::string& base, const std::string& username, long step) {
  std::string exe = OVRA_CREATE_CHILD_EXE;
  std::string where = dir.string();
  std::string server = base;
  std::string name = username;
  std::string at = std::to_string(step);
  char* argv[] = {exe.data(), where.data(), server.data(), name.data(), at.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A creation stopped at any of its writes leaves either a profile that
// opens or nothing that counts as one, and the next creation in the same
// directory starts again over what it left (under another name: the server
// may hold the first one). It begins over an empty key store, what an older
// build left when stopped while it derived the passphrase key.
TEST_F(AccountE2E, CreationStoppedAtEachWriteCanStartAgain) {
  const fs::path dir = profile("stopped");
  fs::create_directories(dir);
  { std::ofstream touch(dir / "keystore.json"); }
  EXPECT_FALSE(Client::exists(dir));
  bool complete = false;
  for (long step = 1; step <= 40 && !complete; ++step) {
    SCOPED_TRACE(step);
    const std::string name = "stop" + std::to_string(step);
    const int status = create_child(dir, base_, name, step);
    ASSERT_TRUE(status == 0 || status == 42) << status;
    if (!Client::exists(dir)) continue;
    // From the key store's write on, the profile is whole.
    auto opened = Client::open(dir, light_protector());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->state().username, name);
    EXPECT_GT(step, 2);  // the state file is written before the key store
    complete = true;
  }
  EXPECT_TRUE(complete);
}

// An account request cut before the server or whose answer is lost: the
// retry with the same name, password and passphrase completes the same
// account (the one the name leads others to), not a second one, and is not
// told that its own name is taken.
TEST_F(AccountE2E, CreationWhoseRequestIsCutIsCompletedByItsRetry) {
  auto bob = create("bob");
  const struct {
    const char* name;
    bool after;
  } rows[] = {{"cutbefore", false}, {"answerlost", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto attempt = [&] {
      return create_account(profile(row.name), light_protector(), base_, row.name,
                            std::string("password-") + row.name, "laptop", "desktop");
    };
    Faults f;
    f.routes.push_back(RouteFault{"POST", "/api/v1/accounts", FaultKind::Drop, row.after, 500, "", 1});
    server_->set_faults(f);
    auto first = attempt();
    server_->clear_faults();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ClientError::Kind::Network) << first.error();
    EXPECT_FALSE(Client::exists(profile(row.name)));

    auto again = attempt();
    ASSERT_TRUE(again.has_value()) << again.error();
    Client& made = again->client;
    EXPECT_EQ(made.state().username, row.name);
    EXPECT_FALSE(fs::exists(profile(row.name) / "creating"));
    // The name leads others to the account whose keys this profile holds.
    auto contact = add_contact(bob.client, row.name);
    ASSERT_TRUE(contact.has_value()) << contact.error();
    EXPECT_EQ(contact->account_id, made.state().account_id);
    auto listed = devices(made);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].current);
    // Its recovery code is the one the server keeps.
    auto restored = recover(profile(std::string(row.name) + "-restored"), light_protector(), base_, row.name,
                            again->recovery.code, "phone", false, "desktop");
    ASSERT_TRUE(restored.has_value()) << restored.error();
  }

  // A kept creation whose name someone else took meanwhile is told so, and
  // what it kept goes.
  Faults f;
  f.routes.push_back(RouteFault{"POST", "/api/v1/accounts", FaultKind::Drop, false, 500, "", 1});
  server_->set_faults(f);
  ASSERT_FALSE(create_account(profile("zed"), light_protector(), base_, "zed", "password-zed", "x", "desktop"));
  server_->clear_faults();
  ASSERT_TRUE(fs::exists(profile("zed") / "creating"));
  (void)create("zed-elsewhere", "zed");
  auto taken = create_account(profile("zed"), light_protector(), base_, "zed", "password-zed", "x", "desktop");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().status(), 409);
  EXPECT_FALSE(fs::exists(profile("zed") / "creating"));
  EXPECT_FALSE(Client::exists(profile("zed")));
}

// ----- sign-in ------------------------------------------------------------------------

TEST_F(AccountE2E, SignInWithoutTokenFails) {
  auto made = create("erin");
  Client& c = made.client;
  Faults f;
  f.routes.push_back(RouteFault{"POST", "/api/v1/auth/session", FaultKind::Json, false, 200, R"({"token":null})", 1});
  f.routes.push_back(RouteFault{"POST", "/api/v1/auth/session", FaultKind::Json, false, 200, R"({})", 1});
  server_->set_faults(f);
  for (int i = 0; i < 2; ++i) {
    auto r = login(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "network: bad session");
    EXPECT_FALSE(c.api().has_token());
  }
  f.routes.clear();
  f.routes.push_back(RouteFault{"POST", "/api/v1/auth/challenge", FaultKind::Json, false, 200, R"({"nonce":5})", 1});
  f.routes.push_back(RouteFault{"POST", "/api/v1/auth/challenge", FaultKind::Json, false, 200, R"({"nonce":"a+b"})", 1});
  server_->set_faults(f);
  EXPECT_EQ(login(c).error().to_string(), "network: bad challenge");
  EXPECT_EQ(login(c).error().to_string(), "network: nonce");
  server_->clear_faults();
  ASSERT_TRUE(login(c));
  EXPECT_TRUE(c.api().has_token());
}

// ----- contacts and verification --------------------------------------------------------

TEST_F(AccountE2E, ContactsVerificationAndIdentityChange) {
  auto a = create("alice");
  auto b = create("bob");
  Client& alice = a.client;
  Client& bob = b.client;
  const std::string bob_id = bob.state().account_id;
  const std::string alice_id = alice.state().account_id;

  auto added = add_contact(alice, "  BOB ");
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->account_id, bob_id);
  EXPECT_EQ(added->username, "bob");
  EXPECT_EQ(added->state, TrustState::Unverified);
  ASSERT_TRUE(added->pin.has_value());
  EXPECT_FALSE(added->pin->verified);
  EXPECT_EQ(add_contact(alice, "alice").error().to_string(), "invalid input: cannot add yourself");
  EXPECT_EQ(add_contact(alice, "nobody").error().to_string(), "not found: nobody");
  ASSERT_TRUE(add_contact(bob, "alice"));

  // Both sides see the same safety number.
  auto sn_a = safety_number(alice, bob_id);
  auto sn_b = safety_number(bob, alice_id);
  ASSERT_TRUE(sn_a && sn_b);
  EXPECT_EQ(*sn_a, *sn_b);
  EXPECT_EQ(sn_a->size(), 71u);

  // A wrong code: false and one mismatch entry naming the contact.
  std::string wrong = *sn_a;
  wrong[0] = wrong[0] == '1' ? '2' : '1';
  auto no = verify_contact(alice, bob_id, wrong);
  ASSERT_TRUE(no.has_value());
  EXPECT_FALSE(*no);
  ASSERT_EQ(count_events(alice.state(), "verification_mismatch"), 1u);
  EXPECT_EQ(alice.state().security_events.back().detail, "Verification code for bob did not match.");
  EXPECT_EQ(alice.state().contacts.at(bob_id).state, TrustState::Unverified);
  EXPECT_FALSE(*verify_contact(alice, bob_id, sn_a->substr(0, 70)));  // one digit short

  // The number typed with other separators matches.
  std::string typed;
  for (char ch : *sn_a) typed += ch == ' ' ? std::string("-\n") : std::string(1, ch);
  auto yes = verify_contact(alice, bob_id, typed);
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
  EXPECT_EQ(alice.state().contacts.at(bob_id).state, TrustState::Verified);
  EXPECT_TRUE(alice.state().contacts.at(bob_id).pin->verified);

  // Bob verifies Alice by her link; the fingerprint written in upper case
  // still matches (the bytes are compared, not the text).
  const auto [alice_short, alice_link] = *my_verification(alice);
  EXPECT_EQ(alice_short.size(), 39u);
  std::string upper_link = alice_link;
  const auto fp_at = upper_link.find("&fp=") + 4;
  for (std::size_t i = fp_at; i < fp_at + 96; ++i)
    upper_link[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_link[i])));
  auto by_link = verify_contact(bob, alice_id, upper_link);
  ASSERT_TRUE(by_link.has_value());
  EXPECT_TRUE(*by_link);
  EXPECT_EQ(bob.state().contacts.at(alice_id).state, TrustState::Verified);
  // A link of another account is a mismatch.
  EXPECT_FALSE(*verify_contact(bob, alice_id, my_verification(bob)->second));

  // Renaming.
  ASSERT_TRUE(rename_contact(alice, bob_id, "  Bobby  "));
  EXPECT_EQ(alice.state().contacts.at(bob_id).display_name, "Bobby");
  ASSERT_TRUE(rename_contact(alice, bob_id, std::string(70, 'z')));
  EXPECT_EQ(alice.state().contacts.at(bob_id).display_name->size(), 64u);
  ASSERT_TRUE(rename_contact(alice, bob_id, "   "));
  EXPECT_FALSE(alice.state().contacts.at(bob_id).display_name.has_value());
  EXPECT_EQ(rename_contact(alice, "nope", "x").error().to_string(), "not found: nope");

  // A refresh of an unchanged log keeps it verified.
  auto same = refresh_contact(alice, bob_id);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->first, TrustState::Verified);
  ASSERT_TRUE(identity_for(alice, bob_id).has_value());

  // Bob's account key changes on the server's side: a log of the same
  // account under a new key.
  auto new_aik = ovra_crypto::SigningKey::generate(3);
  auto new_dev = new_device_secrets();
  ASSERT_TRUE(new_aik && new_dev);
  auto new_log = ovra_identity::IdentityLog::genesis(*new_aik, bob_id, now());
  ASSERT_TRUE(new_log);
  auto cert = issue_cert(*new_aik, bob_id, bob.state().device_id, "bob's laptop", 1, 1, true,
                                 new_dev->sig.verifying_key(), new_dev->kem.public_key(), new_dev->extra);
  ASSERT_TRUE(cert);
  ASSERT_TRUE(new_log->append(*new_aik, ovra_identity::LogEvent::device_added(*cert), now()));
  Faults f;
  for (const auto& e : new_log->entries) f.log_override[bob_id].push_back(ovra_identity::b64::enc(e.encode()));
  server_->set_faults(f);

  auto changed = refresh_contact(alice, bob_id);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->first, TrustState::CredentialChanged);
  EXPECT_FALSE(changed->second.has_value());
  EXPECT_EQ(count_events(alice.state(), "credential_changed"), 1u);
  EXPECT_EQ(alice.state().security_events.back().detail,
            "bob's security credentials changed. Verify before sending.");
  auto blocked = identity_for(alice, bob_id);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "contact " + bob_id + " requires re-verification before sending");
  // Still changed on the next refresh, with no new entry; a matching code changes nothing.
  EXPECT_EQ(refresh_contact(alice, bob_id)->first, TrustState::CredentialChanged);
  EXPECT_EQ(count_events(alice.state(), "credential_changed"), 1u);
  EXPECT_TRUE(*verify_contact(alice, bob_id, *sn_a));
  EXPECT_EQ(alice.state().contacts.at(bob_id).state, TrustState::CredentialChanged);

  // Accepting the new identity, right after an unlock (no session yet).
  ASSERT_TRUE(alice.save());
  const fs::path alice_dir = alice.dir();
  { Client gone = std::move(a.client); }
  auto reopened = Client::open(alice_dir, light_protector());
  ASSERT_TRUE(reopened.has_value());
  ASSERT_FALSE(reopened->api().has_token());
  ASSERT_TRUE(accept_identity(*reopened, bob_id)) << "accept";
  const Contact& bob_c = reopened->state().contacts.at(bob_id);
  EXPECT_EQ(bob_c.state, TrustState::Unverified);
  ASSERT_TRUE(bob_c.pin.has_value());
  EXPECT_FALSE(bob_c.pin->verified);
  EXPECT_EQ(bob_c.pin->aik_fp, ovra_crypto::hash::to_hex(new_aik->verifying_key().fingerprint()));
  ASSERT_FALSE(bob_c.events.empty());
  EXPECT_EQ(bob_c.events.back().second.type(), "identity_rotated");
  // And the state on disk says the same.
  auto disk = Client::open(alice_dir, light_protector());
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(disk->state().contacts.at(bob_id).events.back().second.type(), "identity_rotated");
  server_->clear_faults();
}

TEST_F(AccountE2E, DirectoryAnswersInOtherUuidFormsAreStoredCanonically) {
  auto a = create("alice");
  auto b = create("bob");
  const std::string bob_id = b.client.state().account_id;
  std::string braces = "{" + bob_id + "}";
  for (auto& ch : braces) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Faults f;
  f.routes.push_back(RouteFault{"GET", "/api/v1/directory/bob", FaultKind::Json, false, 200,
                                R"({"account_id":")" + braces + R"("})", 1});
  f.routes.push_back(RouteFault{"GET", "/api/v1/directory/bob", FaultKind::Json, false, 200,
                                R"({"account_id":"urn:uuid:)" + bob_id + R"("})", 1});
  f.routes.push_back(RouteFault{"GET", "/api/v1/directory/zed", FaultKind::Json, false, 200,
                                R"({"account_id":"not-a-uuid"})", 1});
  f.routes.push_back(RouteFault{"GET", "/api/v1/directory/yan", FaultKind::Json, false, 200, R"({"id":1})", 1});
  server_->set_faults(f);
  auto c = add_contact(a.client, "bob");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->account_id, bob_id);
  EXPECT_EQ(c->state, TrustState::Unverified);
  EXPECT_EQ(a.client.state().contacts.count(bob_id), 1u);
  // The same account in another form is the same contact.
  auto again = add_contact(a.client, "bob");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(a.client.state().contacts.size(), 1u);
  EXPECT_EQ(add_contact(a.client, "zed").error().to_string(), "invalid input: account id");
  EXPECT_EQ(add_contact(a.client, "yan").error().to_string(), "not found: yan");
  ASSERT_TRUE(refresh_contact(a.client, bob_id));
  EXPECT_EQ(a.client.state().contacts.at(bob_id).state, TrustState::Unverified);
}

TEST_F(AccountE2E, RevocationsAndPlaceholderNames) {
  auto a = create("alice");
  auto b = create("bob");
  Client& alice = a.client;
  const std::string bob_id = b.client.state().account_id;
  const std::string bob_old_device = b.client.state().device_id;

  // A contact first met as a sender carries a placeholder name; looking the
  // account up by name replaces it without fetching the log.
  Contact placeholder;
  placeholder.account_id = bob_id;
  placeholder.username = "unknown-" + bob_id.substr(0, 8);
  placeholder.state = TrustState::Unverified;
  alice.state().contacts.insert_or_assign(bob_id, placeholder);
  server_->clear_request_log();
  auto named = add_contact(alice, "Bob");
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(named->username, "bob");
  for (const auto& r : requests()) EXPECT_EQ(r.find("identity-log"), std::string::npos) << r;
  // Any other name is left alone.
  alice.state().contacts.at(bob_id).username = "robert";
  EXPECT_EQ(add_contact(alice, "bob")->username, "robert");

  // A link carrying a name names a placeholder contact when it matches.
  alice.state().contacts.erase(bob_id);
  ASSERT_TRUE(add_contact(alice, "bob"));
  alice.state().contacts.at(bob_id).username = "unknown-" + bob_id.substr(0, 8);
  ASSERT_TRUE(*verify_contact(alice, bob_id, my_verification(b.client)->second));
  EXPECT_EQ(alice.state().contacts.at(bob_id).username, "bob");
  EXPECT_EQ(alice.state().contacts.at(bob_id).state, TrustState::Verified);

  // Bob restores his account and revokes his old device: Alice's refresh
  // sees one device added and one revoked, keeps Bob verified (the key did
  // not change) and records one revocation entry.
  auto restored = recover(profile("bob-new"), light_protector(), base_, "bob", b.recovery.code, "phone", true,
                                  "desktop");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  const auto events_before = alice.state().contacts.at(bob_id).events.size();
  auto r = refresh_contact(alice, bob_id);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->first, TrustState::Verified);
  ASSERT_TRUE(r->second.has_value());
  EXPECT_TRUE(r->second->is_revoked(bob_old_device));
  const auto& events = alice.state().contacts.at(bob_id).events;
  ASSERT_EQ(events.size(), events_before + 2);
  EXPECT_EQ(events[events_before].second.type(), "device_added");
  EXPECT_EQ(events[events_before + 1].second.type(), "device_revoked");
  EXPECT_EQ(count_events(alice.state(), "device_revoked"), 1u);
  EXPECT_EQ(alice.state().security_events.back().detail, "bob revoked a device.");
  auto state = identity_for(alice, bob_id);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->active_devices(now()).size(), 1u);
  // An account that is not a contact: its log is fetched first, then refused.
  const std::string own = alice.state().account_id;
  EXPECT_EQ(refresh_contact(alice, own).error().to_string(), "not found: " + own);
  EXPECT_EQ(refresh_contact(alice, "nobody").error().kind(), ClientError::Kind::Server);
}

// ----- logs a faulty server serves --------------------------------------------------------

TEST_F(AccountE2E, ForkedRolledBackAndForeignLogsAreRefused) {
  auto a = create("alice");
  auto b = create("bob");
  auto m = create("mallory");
  Client& alice = a.client;
  const std::string alice_id = alice.state().account_id;
  const std::string bob_id = b.client.state().account_id;
  const std::string mallory_id = m.client.state().account_id;
  ASSERT_TRUE(add_contact(alice, "bob"));

  struct Case {
    const char* what;
    Faults faults;
    TrustState trust;
    const char* event;
    const char* detail;
  };
  std::vector<Case> cases;
  {
    Faults f;
    f.log_rollback[bob_id] = 1;
    cases.push_back({"rolled back", f, TrustState::Warning, "identity_warning", "bob's identity history is inconsistent."});
  }
  {
    // Another account's log breaks from the pinned history under another key.
    Faults f;
    f.log_foreign[bob_id] = mallory_id;
    cases.push_back({"foreign", f, TrustState::CredentialChanged, "credential_changed",
                     "bob's security credentials changed. Verify before sending."});
  }
  {
    // A fork under Bob's own key: another history from the same genesis key.
    auto bob_aik = aik(b.client);
    auto log = ovra_identity::IdentityLog::genesis(*bob_aik, bob_id, now());
    auto dev = new_device_secrets();
    auto cert = issue_cert(*bob_aik, bob_id, "6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f", "fork", 1, 1, true,
                                   dev->sig.verifying_key(), dev->kem.public_key(), dev->extra);
    (void)log->append(*bob_aik, ovra_identity::LogEvent::device_added(*cert), now());
    Faults f;
    for (const auto& e : log->entries) f.log_override[bob_id].push_back(ovra_identity::b64::enc(e.encode()));
    cases.push_back({"forked-same-key", f, TrustState::Warning, "identity_warning",
                     "bob's identity history is inconsistent."});
  }
  {
    // A fork: the same account's history signed by another key.
    auto other = ovra_crypto::SigningKey::generate(1);
    auto log = ovra_identity::IdentityLog::genesis(*other, bob_id, now());
    auto dev = new_device_secrets();
    auto cert = issue_cert(*other, bob_id, b.client.state().device_id, "x", 1, 1, true,
                                   dev->sig.verifying_key(), dev->kem.public_key(), dev->extra);
    (void)log->append(*other, ovra_identity::LogEvent::device_added(*cert), now());
    Faults f;
    for (const auto& e : log->entries) f.log_override[bob_id].push_back(ovra_identity::b64::enc(e.encode()));
    cases.push_back({"forked", f, TrustState::CredentialChanged, "credential_changed",
                     "bob's security credentials changed. Verify before sending."});
  }
  {
    Faults f;
    f.log_override[bob_id] = {"AAAA"};  // not a log at all
    cases.push_back({"garbage", f, TrustState::Warning, "identity_warning", nullptr});
  }

  const fs::path dir = alice.dir();
  ASSERT_TRUE(alice.save());
  for (auto& c : cases) {
    // Each case starts from the good pin: a fresh copy of the profile.
    const fs::path copy = root_ / (std::string("copy-") + c.what);
    fs::copy(dir, copy, fs::copy_options::recursive);
    auto cl = Client::open(copy, light_protector());
    ASSERT_TRUE(cl.has_value());
    server_->set_faults(c.faults);
    auto r = refresh_contact(*cl, bob_id);
    server_->clear_faults();
    if (std::string(c.what) == "garbage") {
      // An entry that does not decode fails the fetch itself.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), ClientError::Kind::Identity);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    EXPECT_EQ(r->first, c.trust) << c.what;
    EXPECT_FALSE(r->second.has_value()) << c.what;
    EXPECT_EQ(count_events(cl->state(), c.event), 1u) << c.what;
    EXPECT_EQ(cl->state().security_events.back().detail, c.detail) << c.what;
    EXPECT_EQ(cl->state().contacts.at(bob_id).state, c.trust);
    // The verdict sticks, even once the server is honest again.
    EXPECT_EQ(refresh_contact(*cl, bob_id)->first, c.trust) << c.what;
    EXPECT_FALSE(identity_for(*cl, bob_id).has_value());
  }

  // An account met for the first time whose log is another account's: kept
  // as "warning", without a pin, and no security entry.
  {
    Faults f;
    f.log_foreign[mallory_id] = bob_id;
    server_->set_faults(f);
    const auto events_before = alice.state().security_events.size();
    auto c = add_contact(alice, "mallory");
    server_->clear_faults();
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->state, TrustState::Warning);
    EXPECT_FALSE(c->pin.has_value());
    EXPECT_EQ(alice.state().security_events.size(), events_before);
    EXPECT_EQ(safety_number(alice, mallory_id).error().to_string(), "invalid input: no pin");
  }

  // The own log, rolled back or foreign: refused, the pin kept, one warning.
  const auto pin = alice.state().own_pin;
  for (int i = 0; i < 2; ++i) {
    Faults f;
    if (i == 0) f.log_rollback[alice_id] = 1;
    else f.log_foreign[alice_id] = mallory_id;
    server_->set_faults(f);
    auto r = own_identity(alice);
    server_->clear_faults();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "contact own account requires re-verification before sending");
    EXPECT_EQ(alice.state().own_pin, pin);
    EXPECT_EQ(count_events(alice.state(), "own_identity_warning"), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(alice.state().security_events.back().detail,
              "Your identity log could not be verified against the pinned history");
  }
  ASSERT_TRUE(own_identity(alice));
}

// ----- restore ------------------------------------------------------------------------------

TEST_F(AccountE2E, RestoreFromRecoveryCode) {
  auto a = create("alice");
  const std::string account_id = a.client.state().account_id;
  const std::string old_device = a.client.state().device_id;
  const std::string code = a.recovery.code;
  ASSERT_TRUE(add_contact(a.client, "alice") .error().kind() == ClientError::Kind::InvalidInput);

  // Mistyped codes fail locally, before anything is sent.
  server_->clear_request_log();
  std::string flat;
  for (char ch : code)
    if (ch != '-') flat.push_back(ch);
  std::string typo = flat;
  typo[5] = typo[5] == 'X' ? 'Y' : 'X';
  std::string u_code = flat;
  u_code[3] = 'U';
  const std::pair<std::string, std::string> bad[] = {
      {typo, "invalid input: recovery key checksum mismatch (typo?)"},
      {flat.substr(0, 55), "invalid input: recovery key must be 56 characters"},
      {u_code, "invalid input: invalid character"},
  };
  for (const auto& [input, text] : bad) {
    auto r = recover(profile("alice-new"), light_protector(), base_, "alice", input, "phone", true, "desktop");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(fs::exists(profile("alice-new")));

  // The code typed sloppily: lower case, blanks, I/L/O for 1/0; the user
  // name with blanks and capitals.
  std::string sloppy;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(flat[i])));
    if (ch == '1') ch = 'l';
    if (ch == '0') ch = 'O';
    sloppy.push_back(ch);
    if (i % 4 == 3) sloppy.push_back(' ');
  }
  auto restored = recover(profile("alice-new"), light_protector(), base_, " Alice ", sloppy, "phone", true,
                                  "desktop");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  const State& s = restored->state();
  EXPECT_EQ(s.account_id, account_id);
  EXPECT_EQ(s.username, "alice");
  EXPECT_NE(s.device_id, old_device);
  EXPECT_TRUE(s.recovery_acknowledged);
  EXPECT_EQ(s.device_kind, "desktop");
  EXPECT_EQ(ovra_identity::b64::dec(*s.recovery_backup_pk)->size(), 30357u);
  ASSERT_TRUE(s.own_pin.has_value());
  EXPECT_EQ(restored->keystore().secrets.aik_suite, 3);
  EXPECT_EQ(counts(*restored)["suites"]["1"]["one_time"], 50);

  // The log gained this device and the revocation of the old one.
  auto log = fetch_log(*restored, account_id);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->entries.size(), 4u);
  auto st = log->verify();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->is_revoked(old_device));
  EXPECT_EQ(st->revoked.at(old_device).reason, 1);
  EXPECT_FALSE(st->is_revoked(s.device_id));
  // The old device can no longer sign in.
  auto old_login = login(a.client);
  ASSERT_FALSE(old_login);
  EXPECT_EQ(old_login.error().status(), 401);

  // Again on another fresh profile, keeping the other devices: one entry more.
  auto kept = recover(profile("alice-third"), light_protector(), base_, "alice", code, "tablet", false,
                              "desktop");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  auto log2 = fetch_log(*kept, account_id);
  ASSERT_EQ(log2->entries.size(), 5u);
  EXPECT_FALSE(log2->verify()->is_revoked(s.device_id));
  ASSERT_TRUE(login(*restored));

  // An existing profile is refused at once.
  auto exists = recover(profile("alice-new"), light_protector(), base_, "alice", code, "x", true, "desktop");
  EXPECT_EQ(exists.error().to_string(), "invalid input: profile already exists");
  // A wrong user name is the server's refusal.
  auto other = recover(profile("nobody"), light_protector(), base_, "nobody", code, "x", true, "desktop");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status(), 401);
}

TEST_F(AccountE2E, RestoreRefusesForeignKitsAndLogs) {
  auto a = create("alice");
  auto b = create("bob");
  const std::string code = a.recovery.code;
  const std::string alice_id = a.client.state().account_id;
  // A kit that is not base64, and none at all.
  Faults f;
  f.recovery_kit = "***";
  server_->set_faults(f);
  EXPECT_EQ(recover(profile("n1"), light_protector(), base_, "alice", code, "x", true, "desktop")
                .error()
                .to_string(),
            "invalid input: kit");
  f.recovery_kit = "";
  server_->set_faults(f);
  EXPECT_EQ(recover(profile("n2"), light_protector(), base_, "alice", code, "x", true, "desktop")
                .error()
                .to_string(),
            "invalid input: recovery key does not match this account");
  // A log of another account (whose key is not the kit's).
  Faults g;
  g.log_foreign[alice_id] = b.client.state().account_id;
  server_->set_faults(g);
  EXPECT_EQ(recover(profile("n3"), light_protector(), base_, "alice", code, "x", true, "desktop")
                .error()
                .to_string(),
            "invalid input: recovery key does not match current identity");
  server_->clear_faults();
  EXPECT_FALSE(fs::exists(profile("n3")));
  auto log = fetch_log(a.client, alice_id);
  EXPECT_EQ(log->entries.size(), 2u);  // the server's log is unchanged
}

// A restore whose completion is cut before the server or whose answer is
// lost: the retry with the same passphrase goes on with the same new
// device, so the account lists it once, active, and no copy of it revoked.
TEST_F(AccountE2E, RestoreWhoseCompletionIsCutMakesOneDevice) {
  auto a = create("alice");
  const std::string code = a.recovery.code;
  const struct {
    const char* device;
    bool after;
  } rows[] = {{"cut-before", false}, {"answer-lost", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.device);
    const fs::path dir = profile(row.device);
    Faults f;
    f.routes.push_back(RouteFault{"POST", "/api/v1/recovery/complete", FaultKind::Drop, row.after, 500, "", 1});
    server_->set_faults(f);
    auto first = recover(dir, light_protector(), base_, "alice", code, row.device, true, "desktop");
    server_->clear_faults();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ClientError::Kind::Network) << first.error();
    EXPECT_FALSE(Client::exists(dir));

    auto again = recover(dir, light_protector(), base_, "alice", code, row.device, true, "desktop");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(fs::exists(dir / "restoring"));
    auto listed = devices(*again);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::size_t named = 0;
    for (const DeviceInfo& d : *listed) {
      if (d.name != row.device) continue;
      ++named;
      EXPECT_EQ(d.status, "active");
      EXPECT_TRUE(d.current);
    }
    EXPECT_EQ(named, 1u);
    // Every other device was revoked; only this one signs in.
    for (const DeviceInfo& d : *listed) {
      if (!d.current) {
        EXPECT_EQ(d.status, "revoked") << d.name;
      }
    }
    ASSERT_TRUE(login(*again));
  }
}

// ----- prekey upkeep over simulated days -----------------------------------------------------

TEST_F(AccountE2E, PrekeyStockOverSimulatedDays) {
  auto a = create("alice");
  auto b = create("bob");
  Client& alice = a.client;
  const std::string alice_id = alice.state().account_id;
  std::int64_t t = now();
  std::size_t one_time_secrets = 0;
  std::vector<std::string> first_signed;
  for (const auto& [id, p] : alice.keystore().secrets.prekeys) {
    if (p.kind == 1) ++one_time_secrets;
    if (p.kind == 2) first_signed.push_back(id);
  }
  ASSERT_EQ(first_signed.size(), 3u);

  for (int day = 1; day <= 30; ++day) {
    server_->advance_clock(86400);
    t += 86400;
    // Senders use up some of the stock: one bundle fetch takes one one-time
    // prekey of the suite for the device.
    const int used[] = {0, day % 3 == 0 ? 35 : 7, day % 5 == 0 ? 15 : 2, day % 4 == 0 ? 8 : 1};
    for (std::uint16_t suite = 1; suite <= 3; ++suite) {
      for (int i = 0; i < used[suite]; ++i) {
        auto bundle = b.client.api().bundle(alice_id, suite);
        ASSERT_TRUE(bundle.has_value()) << bundle.error();
      }
    }
    const auto next_before = alice.state().next_prekey_id;
    ASSERT_TRUE(replenish_prekeys_at(alice, t)) << "day " << day;
    auto n = counts(alice);
    for (std::uint16_t suite = 1; suite <= 3; ++suite) {
      const auto level = client::stock_level(suite);
      const std::int64_t have = n["suites"][std::to_string(suite)]["one_time"];
      EXPECT_GE(have, level.low) << "day " << day << " suite " << suite;
      EXPECT_LE(have, level.target) << "day " << day << " suite " << suite;
      EXPECT_GE(n["suites"][std::to_string(suite)]["signed"].get<std::int64_t>(), 1);
    }
    // Bounded generation per run: at most the targets and three signed prekeys.
    EXPECT_LE(alice.state().next_prekey_id - next_before, 83u);
    // No signed-prekey secret older than its lifetime; one-time secrets stay far longer than 30 days.
    std::size_t ot = 0;
    for (const auto& [id, p] : alice.keystore().secrets.prekeys) {
      if (p.kind == 2) {
        EXPECT_LE(t - p.created, client::kSignedLifetime) << "day " << day;
      }
      if (p.kind == 1) ++ot;
    }
    EXPECT_GE(ot, one_time_secrets);
    one_time_secrets = ot;
    // A signed prekey per suite is made at most every 7 days (or when none is left).
    EXPECT_LE(t - alice.state().spk_created, client::kSignedRotation);
  }
  // The signed prekeys made at creation are gone (older than 21 days); at
  // most four per suite remain (one every eight days here, kept for 21 days).
  for (const auto& id : first_signed) EXPECT_EQ(alice.keystore().secrets.prekeys.count(id), 0u);
  std::map<std::uint16_t, int> signed_left;
  for (const auto& [id, p] : alice.keystore().secrets.prekeys)
    if (p.kind == 2) ++signed_left[p.suite];
  for (std::uint16_t suite = 1; suite <= 3; ++suite) {
    EXPECT_GE(signed_left[suite], 2);
    EXPECT_LE(signed_left[suite], 4);
  }
  // The state on disk holds the counters and the secrets.
  const auto next_id = alice.state().next_prekey_id;
  auto disk = Client::open(alice.dir(), light_protector());
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(disk->state().next_prekey_id, next_id);
  EXPECT_EQ(disk->keystore().secrets.prekeys.size(), alice.keystore().secrets.prekeys.size());
}

TEST_F(AccountE2E, PrekeySecretsLeaveOnceNoSenderCanUseThem) {
  auto a = create("alice");
  Client& alice = a.client;
  const std::int64_t t = now();
  struct Row {
    const char* key;
    std::uint8_t kind;
    std::int64_t age;
    bool kept;
  };
  // A one-time prekey handed out but never used: its secret stays through
  // the prekey's lifetime and the time its messages may still take.
  const std::vector<Row> rows = {
      {"one-time, fresh", 1, 0, true},
      {"one-time, expired a day ago", 1, client::kOneTimeLifetime + 86400, true},
      {"one-time, at the limit", 1, client::kOneTimeSecretKept, true},
      {"one-time, past the limit", 1, client::kOneTimeSecretKept + 1, false},
      {"one-time, a year old", 1, 365 * 86400, false},
      {"signed, at its lifetime", 2, client::kSignedLifetime, true},
      {"signed, past its lifetime", 2, client::kSignedLifetime + 1, false},
  };
  for (const auto& r : rows) {
    PrekeySecret p;
    p.kind = r.kind;
    p.suite = 1;
    p.prekey_id = 1'000'000;
    p.seed = ovra_crypto::SecretBytes(std::vector<std::uint8_t>{1, 2, 3});
    p.created = t - r.age;
    alice.keystore().secrets.prekeys.insert_or_assign(r.key, std::move(p));
  }
  ASSERT_TRUE(replenish_prekeys_at(alice, t));
  auto disk = Client::open(alice.dir(), light_protector());
  ASSERT_TRUE(disk.has_value());
  for (const auto& r : rows) {
    EXPECT_EQ(alice.keystore().secrets.prekeys.count(r.key), r.kept ? 1u : 0u) << r.key;
    EXPECT_EQ(disk->keystore().secrets.prekeys.count(r.key), r.kept ? 1u : 0u) << r.key;
  }
}

TEST(AccountServerLimits, EveryIdentityLogTheServerKeepsFitsAnAnswerTheClientTakes) {
  const ovra_account_server::Options o;
  // The log is served whole: base64 of every entry, each quoted and
  // separated (at most 4096 entries), inside a small object.
  const std::size_t served = (o.max_log_bytes + 2) / 3 * 4 + 4096 * 3 + 1024;
  EXPECT_LE(served, Api::kMaxAnswerBytes);
  // And the limit of a log answer in particular, entries counted too.
  EXPECT_LE(served, api::kLogAnswer.max_bytes);
  EXPECT_LE(std::size_t{4096} + 16, api::kLogAnswer.max_elements);
}

TEST_F(AccountE2E, HostilePrekeyCountsAreBounded) {
  auto a = create("alice");
  Client& alice = a.client;
  struct Case {
    std::string body;
    std::uint64_t max_made;
  };
  const Case cases[] = {
      {R"({"one_time":-1000000,"signed":1})", 80},           // a negative count: the targets, no more
      {R"({"one_time":9223372036854775807,"signed":1})", 0},  // a huge count: nothing to make
      {R"({"suites":{"1":{"one_time":-9223372036854775808,"signed":-3}}})", 83},
  };
  for (const auto& c : cases) {
    Faults f;
    f.prekey_count_body = c.body;
    server_->set_faults(f);
    const auto before = alice.state().next_prekey_id;
    auto r = replenish_prekeys_at(alice, now());
    server_->clear_faults();
    // The server may refuse the surplus (its storage bound); what matters
    // is how many the client made.
    (void)r;
    EXPECT_LE(alice.state().next_prekey_id - before, c.max_made) << c.body;
  }
}

}  // namespace
}  // namespace ovra_client
