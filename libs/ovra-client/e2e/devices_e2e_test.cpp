// Devices end to end against the local account server: a second profile of
// an account joins by enrollment with a comparison code, the manager
// approves, the device list, revocation, and push registration; and the
// faults of a dishonest server that either side must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ovra/account_server/server.h"
#include "ovra/client/api.h"
#include "ovra/client/clock.h"
#include "ovra/client/contacts.h"
#include "ovra/client/devices.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/keys.h"
#include "ovra/client/owed.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/push.h"
#include "ovra/client/session.h"
#include "ovra/client/vaults/devices.h"
#include "ovra/client/vaults/rekey.h"
#include "ovra/crypto/hash.h"
#include "ovra/identity/b64.h"

namespace ovra_client {
namespace {

namespace fs = std::filesystem;
using ovra_account_server::AccountServer;
using ovra_account_server::FaultKind;
using ovra_account_server::Faults;
using ovra_account_server::RouteFault;

Protector light_protector() { return Protector::passphrase_with("correct horse battery staple", {256, 1, 1}); }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return s;
}

std::size_t count_events(const State& s, std::string_view kind) {
  return static_cast<std::size_t>(std::count_if(s.security_events.begin(), s.security_events.end(),
                                                [&](const SecurityEvent& e) { return e.kind == kind; }));
}

class DevicesE2E : public ::testing::Test {
 protected:
  // `joining` completes its enrollment and joins as a manager or not, as
  // the approval that went out chose: its keys and its certificate agree.
  void joins_as(Client& joining, bool manager) {
    auto done = complete_enrollment(joining);
    ASSERT_TRUE(done.has_value() && *done) << (done ? "" : done.error().to_string());
    EXPECT_EQ(static_cast<bool>(joining.keystore().secrets.aik), manager);
    auto identity = own_identity(*manager_);
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(identity->devices.at(joining.state().device_id).manager != 0, manager);
  }
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("ovra-devices-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    server_ = std::make_unique<AccountServer>(o);
    auto port = server_->start(0, root_ / "server");
    ASSERT_TRUE(port.has_value()) << port.error();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    auto made = create_account(root_ / "manager", light_protector(), base_, "alice", "password-alice",
                               "alice's laptop", "desktop");
    ASSERT_TRUE(made.has_value()) << made.error();
    manager_ = std::make_unique<Client>(std::move(made->client));
  }
  void TearDown() override {
    manager_.reset();
    server_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Client begin(const std::string& name, std::string_view typed = "  Alice ") {
    auto c = begin_enrollment(root_ / name, light_protector(), base_, typed, "password-alice", name, "desktop");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    if (!c) std::abort();
    return std::move(*c);
  }

  // The request's entry in the manager's listing.
  PendingCode listed(const std::string& enrollment_id) {
    auto list = pending_enrollments(*manager_);
    EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().to_string());
    for (auto& p : *list)
      if (p.request.id == enrollment_id) return std::move(p);
    ADD_FAILURE() << "request not listed";
    std::abort();
  }

  // Both sides up to the shown codes; returns the new device's code.
  std::string exchange_codes(Client& joining) {
    const std::string id = joining.state().pending_enrollment->id;
    auto none = enrollment_code(joining);
    EXPECT_TRUE(none.has_value() && !none->has_value());
    EXPECT_FALSE(listed(id).code.has_value());  // the manager's nonce is posted here
    auto code = enrollment_code(joining);
    EXPECT_TRUE(code.has_value() && code->has_value());
    return code->value_or("");
  }

  // A whole enrollment approved as a manager (or not).
  Client enrolled(const std::string& name, bool manager) {
    Client joining = begin(name);
    const std::string code = exchange_codes(joining);
    EXPECT_EQ(listed(joining.state().pending_enrollment->id).code, code);
    auto approved = approve_enrollment(*manager_, joining.state().pending_enrollment->id, manager);
    EXPECT_TRUE(approved.has_value()) << (approved ? "" : approved.error().to_string());
    auto done = complete_enrollment(joining);
    EXPECT_TRUE(done.has_value() && *done) << (done ? "" : done.error().to_string());
    return joining;
  }

  fs::path root_;
  std::unique_ptr<AccountServer> server_;
  std::string base_;
  std::unique_ptr<Client> manager_;
};

TEST_F(DevicesE2E, NewDeviceJoinsWithMatchingCodes) {
  // The manager knows a contact and a backup key; both travel to the new device.
  Contact bob;
  bob.account_id = "6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b";
  bob.username = "bob";
  manager_->state().contacts.emplace(bob.account_id, bob.clone());
  ASSERT_TRUE(manager_->save());

  Client joining = begin("phone");
  const State& s = joining.state();
  EXPECT_EQ(s.username, "alice");
  EXPECT_EQ(s.account_id, manager_->state().account_id);
  EXPECT_FALSE(joining.api().has_token());
  ASSERT_TRUE(s.pending_enrollment.has_value());
  EXPECT_EQ(*s.enroll_aik_fp, manager_->state().own_pin->aik_fp);

  const std::string code = exchange_codes(joining);
  ASSERT_EQ(code.size(), 7u);
  EXPECT_EQ(code[3], ' ');
  EXPECT_TRUE(joining.state().enroll_revealed);
  EXPECT_EQ(enrollment_code(joining)->value_or(""), code);  // the same code, no second reveal
  const std::string id = s.pending_enrollment->id;
  EXPECT_EQ(listed(id).code, code);
  auto pending = complete_enrollment(joining);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  EXPECT_FALSE(*pending);

  ASSERT_TRUE(approve_enrollment(*manager_, id, true));
  EXPECT_FALSE(manager_->state().manager_nonces.contains(id));
  auto done = complete_enrollment(joining);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(joining.api().has_token());
  EXPECT_FALSE(joining.state().pending_enrollment.has_value());
  EXPECT_FALSE(joining.state().enroll_nonce.has_value());
  EXPECT_TRUE(joining.state().enroll_revealed);
  EXPECT_TRUE(aik(joining).has_value());  // a manager now
  EXPECT_TRUE(joining.state().contacts.contains(bob.account_id));
  EXPECT_EQ(joining.state().recovery_backup_pk, manager_->state().recovery_backup_pk);
  auto again = complete_enrollment(joining);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid input: no pending enrollment");

  // The new device signs in again from its own profile, and both list it.
  ASSERT_TRUE(login(joining));
  auto list = devices(*manager_);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  for (const auto& d : *list) EXPECT_EQ(d.status, "active") << d.id;
  ASSERT_TRUE(devices(joining).has_value());
}

TEST_F(DevicesE2E, NonManagerApprovalCarriesNoAccountKey) {
  Client joining = enrolled("tablet", false);
  EXPECT_FALSE(joining.keystore().secrets.aik.has_value());
  EXPECT_EQ(aik(joining).error().kind(), ClientError::Kind::NotManager);
  auto revoke = revoke_device(joining, manager_->state().device_id, "lost");
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error().kind(), ClientError::Kind::NotManager);
}

TEST_F(DevicesE2E, SwappedCommitmentIsRefusedByTheManager) {
  Client joining = begin("phone");
  exchange_codes(joining);
  Faults f;
  f.enrollment_commit = ovra_identity::b64::enc(std::vector<std::uint8_t>(48, 7));
  server_->set_faults(f);
  auto list = pending_enrollments(*manager_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), ClientError::Kind::ContactChanged);
  EXPECT_NE(list.error().to_string().find("failed its integrity check"), std::string::npos);
  auto approve = approve_enrollment(*manager_, joining.state().pending_enrollment->id, true);
  ASSERT_FALSE(approve);
  EXPECT_EQ(approve.error().kind(), ClientError::Kind::ContactChanged);
}

TEST_F(DevicesE2E, EarlyApprovalIsRefusedByTheNewDevice) {
  Client joining = begin("phone");
  const std::string path = "/api/v1/enrollments/" + joining.state().pending_enrollment->id;
  Faults f;
  f.routes.push_back(RouteFault{"GET", path, FaultKind::Json, false, 200, R"({"status":"approved"})", -1});
  server_->set_faults(f);
  server_->clear_request_log();
  auto done = complete_enrollment(joining);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "invalid input: approved without code comparison");
  EXPECT_EQ(server_->request_log().size(), 1u);  // no sign-in
  EXPECT_TRUE(joining.state().pending_enrollment.has_value());
}

TEST_F(DevicesE2E, SwappedAccountFingerprintIsRefusedByTheNewDevice) {
  // The server names another account key when the request is made; the
  // person approves anyway (the codes differ), and the new device refuses.
  Faults f;
  f.enrollment_aik_fp = ovra_crypto::hash::to_hex(std::vector<std::uint8_t>(48, 0xab));
  server_->set_faults(f);
  Client joining = begin("phone");
  server_->clear_faults();
  const std::string code = exchange_codes(joining);
  const std::string id = joining.state().pending_enrollment->id;
  EXPECT_NE(listed(id).code, code);
  ASSERT_TRUE(approve_enrollment(*manager_, id, true));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto done = complete_enrollment(joining);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ClientError::Kind::ContactChanged);
    EXPECT_NE(done.error().to_string().find("account identity does not match the confirmed code"), std::string::npos);
    EXPECT_FALSE(joining.state().own_pin.has_value());
    EXPECT_EQ(count_events(joining.state(), security_kind::kEnrollmentIdentityMismatch),
              static_cast<std::size_t>(attempt));
    EXPECT_TRUE(joining.state().pending_enrollment.has_value());
    EXPECT_FALSE(joining.keystore().secrets.aik.has_value());
  }
}

TEST_F(DevicesE2E, UpperCaseAccountFingerprintIsTheSameKey) {
  Faults f;
  f.enrollment_aik_fp = upper(manager_->state().own_pin->aik_fp);
  server_->set_faults(f);
  Client joining = begin("phone");
  server_->clear_faults();
  const std::string code = exchange_codes(joining);
  const std::string id = joining.state().pending_enrollment->id;
  EXPECT_EQ(listed(id).code, code);
  ASSERT_TRUE(approve_enrollment(*manager_, id, false));
  auto done = complete_enrollment(joining);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(*done);
}

TEST_F(DevicesE2E, RefusalsOfTheEnrollmentSteps) {
  // A second beginning over the same directory sends nothing.
  Client joining = begin("phone");
  server_->clear_request_log();
  auto twice = begin_enrollment(root_ / "phone", light_protector(), base_, "alice", "password-alice", "x", "desktop");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "invalid input: profile already exists");
  EXPECT_TRUE(server_->request_log().empty());
  auto wrong = begin_enrollment(root_ / "wrong", light_protector(), base_, "alice", "not the password", "x", "desktop");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ClientError::Kind::Server);
  EXPECT_FALSE(fs::exists(root_ / "wrong"));

  // Approval before the new device showed its code, of an unknown id, and
  // rejection.
  const std::string id = joining.state().pending_enrollment->id;
  auto early = approve_enrollment(*manager_, id, true);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), "invalid input: the new device has not shown its code yet");
  auto unknown = approve_enrollment(*manager_, "no-such-request", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "not found: no-such-request");
  // The early approval's listing posted the manager nonce already.
  auto code = enrollment_code(joining);
  ASSERT_TRUE(code.has_value() && code->has_value());
  ASSERT_TRUE(reject_enrollment(*manager_, id));
  EXPECT_TRUE(manager_->state().manager_nonces.contains(id));
  auto done = complete_enrollment(joining);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "invalid input: enrollment rejected");
}

// A request that can never complete says so at every step of the new
// device, before anything is revealed, and its profile can make way for a
// new one without leaving a file behind; a live request's profile, or a
// manager's, stays as it is.
TEST_F(DevicesE2E, ADeadRequestIsToldAndItsProfileLeavesNothing) {
  const auto expect_dead = [](Client& c, const std::string& word) {
    auto code = enrollment_code(c);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().to_string(), "invalid input: enrollment " + word);
    auto done = complete_enrollment(c);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "invalid input: enrollment " + word);
    EXPECT_EQ(dead_request_word(c), word);
  };
  const auto files = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // Turned down after the manager listed it, before this device fetched
  // its code: nothing is revealed to it.
  Client rejected = begin("rejected");
  const std::string id = rejected.state().pending_enrollment->id;
  (void)listed(id);
  ASSERT_TRUE(reject_enrollment(*manager_, id));
  server_->clear_request_log();
  expect_dead(rejected, "rejected");
  for (const auto& r : server_->request_log()) EXPECT_EQ(r.path.find("/reveal"), std::string::npos) << r.path;
  EXPECT_FALSE(rejected.state().enroll_revealed);

  // A profile with every kind of file a device leaves: a view, a working
  // file, a local vault item and the temporary of an interrupted save.
  const fs::path dir = root_ / "rejected";
  fs::create_directories(dir / "tmp" / "view" / "v1");
  std::ofstream(dir / "tmp" / "view" / "v1" / "secret.txt") << "plaintext";
  std::ofstream(dir / "tmp" / "upload-1") << "part";
  fs::create_directories(dir / "vault");
  std::ofstream(dir / "vault" / "item") << "sealed";
  std::ofstream(dir / ".tmpAb12Cd") << "sealed copy";
  auto gone = discard_dead_enrollment(rejected);
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(Client::exists(dir));
  EXPECT_EQ(files(dir), std::vector<std::string>{});
  // The directory takes a new request at once.
  Client again = begin("rejected");
  EXPECT_EQ(files(dir), (std::vector<std::string>{"keystore.json", "state.bin"}));

  // Past its deadline, and later forgotten by the server altogether.
  Client late = begin("late");
  server_->advance_clock(1801);
  expect_dead(late, "expired");
  server_->advance_clock(86400 + 120);  // the next request purges it
  expect_dead(late, "expired");
  EXPECT_EQ(server_->request_log().back().status, 404);
  ASSERT_TRUE(discard_dead_enrollment(late).value_or(false));
  EXPECT_EQ(files(root_ / "late"), std::vector<std::string>{});

  // A live request and a manager's profile stay.
  Client fresh = begin("fresh");
  EXPECT_EQ(dead_request_word(fresh), std::nullopt);
  EXPECT_EQ(discard_dead_enrollment(fresh).value_or(true), false);
  EXPECT_EQ(discard_dead_enrollment(*manager_).value_or(true), false);
  EXPECT_TRUE(Client::exists(root_ / "fresh"));
  EXPECT_TRUE(Client::exists(root_ / "manager"));
}

// A request cut before the server or an answer lost after it, at each
// request of a step that a person then retries once.
struct Cut {
  std::string method, path;  // path under "/api/v1"; "{id}" stands for the enrollment id
  bool after;
};

std::string cut_name(const Cut& cut) { return cut.method + " " + cut.path + (cut.after ? " (answer lost)" : " (cut)"); }

Faults dropping(const Cut& cut, const std::string& enrollment_id) {
  std::string path = "/api/v1" + cut.path;
  if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, enrollment_id);
  Faults f;
  f.routes.push_back(RouteFault{cut.method, path, FaultKind::Drop, cut.after, 500, "", 1});
  return f;
}

// An approval whose log entry or approval post is cut finishes on its
// retry: the certificate it already published is recognised, not refused
// as a used device id, and the new device completes.
TEST_F(DevicesE2E, AnApprovalRetryFinishesWhatItsCutAttemptBegan) {
  const Cut cuts[] = {{"POST", "/identity-log", false},
                      {"POST", "/identity-log", true},
                      {"POST", "/enrollments/{id}/approve", false}};
  int n = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut_name(cut));
    Client joining = begin("phone-" + std::to_string(n++));
    const std::string id = joining.state().pending_enrollment->id;
    const std::string code = exchange_codes(joining);
    EXPECT_EQ(listed(id).code, code);
    const std::size_t before = manager_->state().own_pin->log_len;
    server_->set_faults(dropping(cut, id));
    ASSERT_FALSE(approve_enrollment(*manager_, id, false));
    server_->clear_faults();
    auto again = approve_enrollment(*manager_, id, false);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(manager_->state().manager_nonces.contains(id));
    EXPECT_EQ(manager_->state().own_pin->log_len, before + 1);  // one certificate, not two
    auto done = complete_enrollment(joining);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(*done);
  }
  // A certificate the log has revoked since is not the approval's to
  // finish: the device id stays used.
  Client other = begin("other");
  const std::string id = other.state().pending_enrollment->id;
  exchange_codes(other);
  server_->set_faults(dropping(Cut{"POST", "/identity-log", true}, id));
  ASSERT_FALSE(approve_enrollment(*manager_, id, false));
  server_->clear_faults();
  ASSERT_TRUE(revoke_device(*manager_, other.state().device_id, "lost"));
  auto refused = approve_enrollment(*manager_, id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid input: device id already used in this account");
}

// A listing whose manager nonce never arrived, or whose answer was lost,
// sets it on the next listing: the code shows and the approval goes through.
TEST_F(DevicesE2E, AManagerNonceCutOnItsWayIsSetByTheNextListing) {
  int n = 0;
  for (const bool after : {false, true}) {
    const Cut cut{"POST", "/enrollments/{id}/manager-nonce", after};
    SCOPED_TRACE(cut_name(cut));
    Client joining = begin("phone-" + std::to_string(n++));
    const std::string id = joining.state().pending_enrollment->id;
    server_->set_faults(dropping(cut, id));
    ASSERT_FALSE(pending_enrollments(*manager_));
    server_->clear_faults();
    (void)enrollment_code(joining);
    (void)listed(id);
    auto code = enrollment_code(joining);
    ASSERT_TRUE(code.has_value()) << code.error();
    ASSERT_TRUE(code->has_value());
    EXPECT_EQ(listed(id).code, *code);
    auto approved = approve_enrollment(*manager_, id, false);
    ASSERT_TRUE(approved.has_value()) << approved.error();
    auto done = complete_enrollment(joining);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(*done);
  }
}

// A completion cut at the prekey count or upload is not done yet: its
// retry publishes the prekeys and completes.
TEST_F(DevicesE2E, ACompletionCutAtItsPrekeysFinishesOnItsRetry) {
  const Cut cuts[] = {{"GET", "/prekeys/count", false},
                      {"GET", "/prekeys/count", true},
                      {"POST", "/prekeys", false},
                      {"POST", "/prekeys", true}};
  int n = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut_name(cut));
    Client joining = begin("phone-" + std::to_string(n++));
    const std::string id = joining.state().pending_enrollment->id;
    exchange_codes(joining);
    (void)listed(id);
    ASSERT_TRUE(approve_enrollment(*manager_, id, true));
    server_->set_faults(dropping(cut, id));
    ASSERT_FALSE(complete_enrollment(joining));
    server_->clear_faults();
    EXPECT_TRUE(joining.state().pending_enrollment.has_value());  // the front end goes on completing
    auto done = complete_enrollment(joining);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(*done);
    EXPECT_FALSE(joining.state().pending_enrollment.has_value());
    EXPECT_TRUE(aik(joining).has_value());
    server_->clear_request_log();
    ASSERT_TRUE(replenish_prekeys(joining));  // the stock is full: nothing more to upload
    for (const auto& r : server_->request_log()) EXPECT_NE(r.method + r.path, "POST/api/v1/prekeys");
  }
}

// A beginning cut before the server or whose answer was lost is made
// again by the person. The device it kept is sent again, so the manager
// lists one request of it, of the same device id, whose code the retried
// device shows; the device completes, and another device of the same name
// keeps its own request.
TEST_F(DevicesE2E, ABeginningRetriedAfterItsAnswerWasLostIsOneRequest) {
  const auto ask = [&](const std::string& dir) {
    return begin_enrollment(root_ / dir, light_protector(), base_, "alice", "password-alice", "My computer",
                            "desktop");
  };
  auto other = ask("other");
  ASSERT_TRUE(other.has_value()) << other.error();
  const std::string other_id = other->state().pending_enrollment->id;
  int n = 0;
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "answer lost" : "cut before");
    const std::string dir = "phone-" + std::to_string(n++);
    Faults f;
    f.routes.push_back(RouteFault{"POST", "/api/v1/enrollments", FaultKind::Drop, after, 500, "", 1});
    server_->set_faults(f);
    ASSERT_FALSE(ask(dir));
    server_->clear_faults();
    EXPECT_FALSE(Client::exists(root_ / dir));
    EXPECT_TRUE(fs::exists(root_ / dir / "enrolling"));
    // What the manager sees meanwhile: the other device's request and,
    // once the server has it, this device's.
    auto seen = pending_enrollments(*manager_);
    ASSERT_TRUE(seen.has_value()) << seen.error();
    ASSERT_EQ(seen->size(), after ? 2u : 1u);
    std::string lost_device;
    for (const PendingCode& p : *seen)
      if (p.request.id != other_id) lost_device = p.request.device_id;

    auto retried = ask(dir);
    ASSERT_TRUE(retried.has_value()) << retried.error();
    Client& joining = *retried;
    EXPECT_FALSE(fs::exists(root_ / dir / "enrolling"));
    if (after) {
      EXPECT_EQ(joining.state().device_id, lost_device);
    }
    const std::string id = joining.state().pending_enrollment->id;
    (void)listed(id);  // the manager's nonce, when it had none
    auto code = enrollment_code(joining);
    ASSERT_TRUE(code.has_value() && code->has_value());
    auto list = pending_enrollments(*manager_);
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    const PendingCode& mine = list->front().request.id == other_id ? list->back() : list->front();
    EXPECT_EQ(mine.request.id, id);
    EXPECT_EQ(mine.request.device_id, joining.state().device_id);
    EXPECT_EQ(mine.code, *code);
    ASSERT_TRUE(approve_enrollment(*manager_, id, false));
    auto done = complete_enrollment(joining);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(*done);
    auto after_list = pending_enrollments(*manager_);
    ASSERT_TRUE(after_list.has_value()) << after_list.error();
    ASSERT_EQ(after_list->size(), 1u);
    EXPECT_EQ(after_list->front().request.id, other_id);
  }
}

// What a person gives a beginning, each value of which a repeat may change.
struct Asking {
  std::string username = "alice";
  std::string password = "password-alice";
  std::string device_name = "Laptop";
  std::string kind = "desktop";
};

// A beginning cut before the server or whose answer was lost, repeated with
// one value changed. The repeat never goes on with the first request: it
// asks for what it was given (under another device name, with a new
// device, the first request left to expire), or, where the server refuses
// what it was given, it is refused with the reason and the first values
// finish it.
TEST_F(DevicesE2E, ABeginningRepeatedWithAChangedValueIsNotTheFirstRequest) {
  auto bob = create_account(root_ / "bob", light_protector(), base_, "bob", "password-bob", "bob's laptop", "desktop");
  ASSERT_TRUE(bob.has_value()) << bob.error();
  std::map<std::string, Client*> managers = {{"alice", manager_.get()}, {"bob", &bob->client}};
  const struct {
    const char* name;
    void (*change)(Asking&);
    const char* refused_before;  // the repeat's error when the first never reached the server; "" for none
    const char* refused_after;   // when its answer was lost
  } rows[] = {
      {"device name", [](Asking& a) { a.device_name = "Work laptop"; }, "", ""},
      {"device name in other letters", [](Asking& a) { a.device_name = "laptop"; }, "", ""},
      {"password", [](Asking& a) { a.password = "not the password"; },
       "server error 401: invalid user name or password", "server error 401: invalid user name or password"},
      {"account", [](Asking& a) { a.username = "bob"; a.password = "password-bob"; }, "", ""},
      {"kind", [](Asking& a) { a.kind = "mobile"; }, "", ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    for (const bool after : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (after ? ", answer lost" : ", cut before"));
      const fs::path dir = root_ / ("joining-" + std::to_string(n++));
      const auto ask = [&](const Asking& a) {
        return begin_enrollment(dir, light_protector(), base_, a.username, a.password, a.device_name, a.kind);
      };
      const Asking first;
      Asking changed;
      row.change(changed);
      Faults f;
      f.routes.push_back(RouteFault{"POST", "/api/v1/enrollments", FaultKind::Drop, after, 500, "", 1});
      server_->set_faults(f);
      ASSERT_FALSE(ask(first));
      server_->clear_faults();

      auto repeat = ask(changed);
      const std::string refused = after ? row.refused_after : row.refused_before;
      const Asking& holds = refused.empty() ? changed : first;
      if (!refused.empty()) {
        ASSERT_FALSE(repeat);
        EXPECT_EQ(repeat.error().to_string(), refused);
        EXPECT_TRUE(fs::exists(dir / "enrolling"));
        repeat = ask(first);
      }
      ASSERT_TRUE(repeat.has_value()) << repeat.error();
      EXPECT_EQ(repeat->state().device_name, holds.device_name);
      EXPECT_EQ(repeat->state().device_kind, holds.kind);
      // The request the manager of the account is asked about is the one
      // of the values the device now holds.
      Client& manager = *managers.at(holds.username);
      auto list = pending_enrollments(manager);
      ASSERT_TRUE(list.has_value()) << list.error();
      const auto mine = std::find_if(list->begin(), list->end(), [&](const PendingCode& p) {
        return p.request.id == repeat->state().pending_enrollment->id;
      });
      ASSERT_NE(mine, list->end());
      EXPECT_EQ(mine->request.device_name, holds.device_name);
      EXPECT_EQ(mine->request.kind, holds.kind);
      EXPECT_EQ(mine->request.device_id, repeat->state().device_id);
      for (const auto& entry : managers) {
        Client& m = *entry.second;
        auto open = pending_enrollments(m);
        ASSERT_TRUE(open.has_value()) << open.error();
        for (const PendingCode& p : *open) ASSERT_TRUE(reject_enrollment(m, p.request.id));
      }
    }
  }
}

// What a failed beginning leaves follows what its failure means
// (api::failure_of): a new device stays only while its request may have
// been done; a device an earlier attempt kept stays for every failure but
// a refusal, since the server may hold that attempt's request, and the next
// beginning then goes on with it.
TEST_F(DevicesE2E, AFailedBeginningKeepsItsDeviceByWhatTheFailureMeans) {
  // More elements than any answer may hold.
  std::string too_large = R"({"pad":[0)";
  for (int i = 0; i < 300'000; ++i) too_large += ",0";
  too_large += "]}";
  const auto status = [](int code) {
    return RouteFault{"POST", "/api/v1/enrollments", FaultKind::Json, false, code, R"({"error":"no"})", 1};
  };
  const struct {
    const char* name;
    RouteFault fault;
    api::Failure meaning;
    bool new_stays, kept_stays;
  } rows[] = {
      {"401", status(401), api::Failure::NotDone, false, true},
      {"408", status(408), api::Failure::NotDone, false, true},
      {"429", status(429), api::Failure::NotDone, false, true},
      {"answer too large", RouteFault{"POST", "/api/v1/enrollments", FaultKind::Json, false, 200, too_large, 1},
       api::Failure::MaybeDone, true, true},
      {"500", status(500), api::Failure::MaybeDone, true, true},
      {"400", status(400), api::Failure::Refused, false, false},
      {"403", status(403), api::Failure::Refused, false, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    for (const bool kept_before : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (kept_before ? ", kept by an earlier attempt" : ", new device"));
      const fs::path dir = root_ / ("failing-" + std::to_string(n++));
      const auto ask = [&] {
        return begin_enrollment(dir, light_protector(), base_, "alice", "password-alice", "Laptop", "desktop");
      };
      std::string held_device;
      if (kept_before) {
        Faults lost;
        lost.routes.push_back(RouteFault{"POST", "/api/v1/enrollments", FaultKind::Drop, true, 500, "", 1});
        server_->set_faults(lost);
        ASSERT_FALSE(ask());
        auto listed = pending_enrollments(*manager_);
        ASSERT_TRUE(listed.has_value() && listed->size() == 1u);
        held_device = listed->front().request.device_id;
      }
      Faults f;
      f.routes.push_back(row.fault);
      server_->set_faults(f);
      auto failed = ask();
      server_->clear_faults();
      ASSERT_FALSE(failed);
      EXPECT_EQ(api::failure_of(failed.error()), row.meaning) << failed.error();
      EXPECT_FALSE(Client::exists(dir));
      const bool stays = kept_before ? row.kept_stays : row.new_stays;
      EXPECT_EQ(fs::exists(dir / "enrolling"), stays);
      if (!stays) {
        EXPECT_EQ(fs::exists(dir), kept_before);
      } else if (kept_before) {
        auto again = ask();
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->state().device_id, held_device);
      }
      auto open = pending_enrollments(*manager_);
      ASSERT_TRUE(open.has_value()) << open.error();
      for (const PendingCode& p : *open) ASSERT_TRUE(reject_enrollment(*manager_, p.request.id));
    }
  }
}

TEST_F(DevicesE2E, RevocationEndsTheDeviceOnce) {
  Client joining = enrolled("phone", true);
  const std::string victim = joining.state().device_id;

  auto self = revoke_device(*manager_, manager_->state().device_id, "lost");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().to_string(), "invalid input: cannot revoke the current device from itself");
  auto unknown = revoke_device(*manager_, "00000000-0000-4000-8000-000000000000", "lost");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ClientError::Kind::NotFound);

  // The append is stored, but its answer is lost: the retry revokes nothing
  // a second time and still finishes.
  const std::size_t before = manager_->state().own_pin->log_len;
  Faults f;
  f.routes.push_back(RouteFault{"POST", "/api/v1/identity-log", FaultKind::Html500, true, 500, "", 1});
  server_->set_faults(f);
  ASSERT_FALSE(revoke_device(*manager_, victim, "compromised"));
  server_->clear_faults();
  auto rewrapped = revoke_device(*manager_, victim, "compromised");
  ASSERT_TRUE(rewrapped.has_value()) << rewrapped.error();
  EXPECT_EQ(*rewrapped, 0u);
  EXPECT_EQ(manager_->state().own_pin->log_len, before + 1);
  EXPECT_EQ(count_events(manager_->state(), security_kind::kDeviceRevoked), 1u);
  EXPECT_EQ(manager_->state().security_events.back().detail, "Device " + victim + " was revoked.");

  auto list = devices(*manager_);
  ASSERT_TRUE(list.has_value()) << list.error();
  for (const auto& d : *list) {
    if (d.id == victim) {
      EXPECT_EQ(d.status, "revoked");
    }
  }
  auto signed_in = login(joining);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().kind(), ClientError::Kind::Server);
}

// An approval cut at its certificate or at the approval post and then
// repeated with the other manager choice is refused with the words for a
// used device id, whichever choice went first, with or without a sync
// that finished the approval between; the repeat with the first choice
// finishes it, and the device is what that choice said: it holds the
// account key only when the first approval said it was a manager.
TEST_F(DevicesE2E, AnApprovalRepeatedWithTheOtherManagerChoiceIsRefused) {
  const struct {
    Cut cut;
    bool sync_between;
  } rows[] = {
      {{"POST", "/identity-log", true}, false},
      {{"POST", "/enrollments/{id}/approve", false}, false},
      {{"POST", "/enrollments/{id}/approve", true}, false},
      {{"POST", "/enrollments/{id}/approve", true}, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    for (const bool first : {true, false}) {
      SCOPED_TRACE(cut_name(row.cut) + (row.sync_between ? ", synced" : "") + (first ? ", manager first" : ", member first"));
      Client joining = begin("tablet-" + std::to_string(n++));
      const std::string id = joining.state().pending_enrollment->id;
      exchange_codes(joining);
      server_->set_faults(dropping(row.cut, id));
      ASSERT_FALSE(approve_enrollment(*manager_, id, first));
      server_->clear_faults();
      if (row.sync_between) {
        ASSERT_TRUE(resume_rekey(*manager_));
      }
      auto other = approve_enrollment(*manager_, id, !first);
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().to_string(), "invalid input: device id already used in this account");
      auto same = approve_enrollment(*manager_, id, first);
      ASSERT_TRUE(same.has_value()) << same.error();
      joins_as(joining, first);
    }
  }
}

// An approval cut after its certificate went out, the request still
// waiting, and something between the cut and the person's repeat: another
// approval made whole, a revocation of another device, or a repeat 1,000 s
// later. The log shows the approval half done: the repeat with the other
// manager choice is refused with the words for a used device id, the
// repeat with the first choice finishes it, and the device is what that
// choice said. Nothing of the work between is
// lost, and no record of pending work is left.
TEST_F(DevicesE2E, AnApprovalCutAfterItsCertificateFinishesWhateverCameBetween) {
  Client spare = enrolled("spare", false);
  const struct {
    const char* name;
    Cut cut;
    std::function<void()> between;
    std::function<void()> after;
  } rows[] = {
      {"another approval", {"POST", "/enrollments/{id}/approve", false},
       [&] { enrolled("other-" + std::to_string(manager_->state().own_pin->log_len), false); }, [] {}},
      {"another approval, the log entry's answer lost", {"POST", "/identity-log", true},
       [&] { enrolled("other-" + std::to_string(manager_->state().own_pin->log_len), true); }, [] {}},
      {"a revocation", {"POST", "/enrollments/{id}/approve", false},
       [&] { ASSERT_TRUE(revoke_device(*manager_, spare.state().device_id, "retired")); }, [] {}},
      {"1,000 s", {"POST", "/enrollments/{id}/approve", false},
       [&] {
         server_->advance_clock(1000);
         advance_clock(1000);
       },
       [] { advance_clock(-1000); }},
  };
  int n = 0;
  for (const auto& row : rows) {
    for (const bool first : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + ", " + cut_name(row.cut) + (first ? ", manager" : ", member"));
      Client joining = begin("joining-" + std::to_string(n++));
      const std::string id = joining.state().pending_enrollment->id;
      exchange_codes(joining);
      server_->set_faults(dropping(row.cut, id));
      ASSERT_FALSE(approve_enrollment(*manager_, id, first));
      server_->clear_faults();
      row.between();
      auto other = approve_enrollment(*manager_, id, !first);
      auto same = approve_enrollment(*manager_, id, first);
      row.after();
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().to_string(), "invalid input: device id already used in this account");
      ASSERT_TRUE(same.has_value()) << same.error();
      EXPECT_TRUE(manager_->state().pending_rekeys.empty());
      joins_as(joining, first);
    }
  }
  auto list = devices(*manager_);
  ASSERT_TRUE(list.has_value()) << list.error();
  for (const DeviceInfo& d : *list) EXPECT_EQ(d.status, d.id == spare.state().device_id ? "revoked" : "active") << d.name;
}

// A profile written while one unfinished re-keying was kept at a time holds
// its record under "pending_rekey". Opened again, it finishes that work: an
// approval whose post was cut is finished by its repeat, one whose answer
// was lost by the next automatic try, which its repeat then answers.
TEST_F(DevicesE2E, AnOlderProfilesSingleRekeyRecordFinishesItsWork) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "answer lost" : "cut");
    Client joining = begin(lost ? "lost" : "cut");
    const std::string id = joining.state().pending_enrollment->id;
    exchange_codes(joining);
    server_->set_faults(dropping(Cut{"POST", "/enrollments/{id}/approve", lost}, id));
    ASSERT_FALSE(approve_enrollment(*manager_, id, true));
    server_->clear_faults();
    ASSERT_EQ(manager_->state().pending_rekeys.size(), 1u);
    // As the previous version wrote it.
    manager_->state().pending_rekey = std::move(manager_->state().pending_rekeys.front());
    manager_->state().pending_rekeys.clear();
    ASSERT_TRUE(manager_->save());
    manager_.reset();
    auto reopened = Client::open(root_ / "manager", light_protector());
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    manager_ = std::make_unique<Client>(std::move(*reopened));
    ASSERT_EQ(manager_->state().pending_rekeys.size(), 1u);
    EXPECT_FALSE(manager_->state().pending_rekey.has_value());
    if (lost) {
      ASSERT_TRUE(resume_rekey(*manager_));
      EXPECT_TRUE(manager_->state().pending_rekeys.empty());
    }
    auto again = approve_enrollment(*manager_, id, true);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(manager_->state().pending_rekeys.empty());
    auto done = complete_enrollment(joining);
    ASSERT_TRUE(done.has_value() && *done) << (done ? "" : done.error().to_string());
    EXPECT_TRUE(static_cast<bool>(joining.keystore().secrets.aik));
  }
}

// A lost approval that a sync finished, whose device the account's other
// manager device then revoked: the device's entry in the log moved, so the
// repeat of the approval is no longer answered from the finished work.
TEST_F(DevicesE2E, AnApprovalRepeatedAfterTheOtherDeviceRevokedItsDeviceIsNotAnsweredOk) {
  Client tablet = enrolled("tablet", true);
  Client joining = begin("phone");
  const std::string id = joining.state().pending_enrollment->id;
  exchange_codes(joining);
  server_->set_faults(dropping(Cut{"POST", "/enrollments/{id}/approve", true}, id));
  ASSERT_FALSE(approve_enrollment(*manager_, id, false));
  server_->clear_faults();
  ASSERT_TRUE(resume_rekey(*manager_));
  ASSERT_TRUE(manager_->state().pending_rekeys.empty());
  auto done = complete_enrollment(joining);
  ASSERT_TRUE(done.has_value() && *done) << (done ? "" : done.error().to_string());
  ASSERT_TRUE(revoke_device(tablet, joining.state().device_id, "retired"));
  auto list = devices(*manager_);
  ASSERT_TRUE(list.has_value()) << list.error();
  const auto phone = std::find_if(list->begin(), list->end(), [&](const DeviceInfo& d) {
    return d.id == joining.state().device_id;
  });
  ASSERT_NE(phone, list->end());
  EXPECT_EQ(phone->status, "revoked");
  auto again = approve_enrollment(*manager_, id, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ClientError::Kind::NotFound);
}

// A revocation whose answer was lost is recognised by its repeat only
// within the time a repeat is recognised: later (the record aged past the
// limit, as a clock moved on would leave it) the repeat is new work and
// revokes again, one more entry in the log; so is a deliberate repeat of a
// revocation that answered.
TEST_F(DevicesE2E, ARevocationRepeatedPastTheLimitOrDeliberatelyRevokesAgain) {
  Client joining = enrolled("phone", false);
  const std::string victim = joining.state().device_id;
  const std::size_t before = manager_->state().own_pin->log_len;
  Faults f;
  f.routes.push_back(RouteFault{"POST", "/api/v1/identity-log", FaultKind::Drop, true, 500, "", 1});
  server_->set_faults(f);
  ASSERT_FALSE(revoke_device(*manager_, victim, "lost"));
  server_->clear_faults();
  ASSERT_FALSE(manager_->state().pending_rekeys.empty());
  manager_->state().pending_rekeys.front().attempts.at -= kRepeatWithinSecs + 100;
  auto late = revoke_device(*manager_, victim, "lost");
  ASSERT_TRUE(late.has_value()) << late.error();
  EXPECT_EQ(manager_->state().own_pin->log_len, before + 2);
  auto deliberate = revoke_device(*manager_, victim, "lost");
  ASSERT_TRUE(deliberate.has_value()) << deliberate.error();
  EXPECT_EQ(manager_->state().own_pin->log_len, before + 3);
  EXPECT_TRUE(manager_->state().pending_rekeys.empty());
}

// A beginning whose answer was lost and whose request the manager then
// rejected: the retry, under the first name or another, asks anew and is
// the one request the manager lists with that name.
TEST_F(DevicesE2E, ABeginningRetriedAfterItsRequestWasRejectedAsksAnew) {
  int n = 0;
  for (const char* name : {"Laptop", "Work laptop"}) {
    SCOPED_TRACE(name);
    const fs::path dir = root_ / ("rejected-" + std::to_string(n++));
    const auto ask = [&](std::string_view device_name) {
      return begin_enrollment(dir, light_protector(), base_, "alice", "password-alice", device_name, "desktop");
    };
    Faults f;
    f.routes.push_back(RouteFault{"POST", "/api/v1/enrollments", FaultKind::Drop, true, 500, "", 1});
    server_->set_faults(f);
    ASSERT_FALSE(ask("Laptop"));
    server_->clear_faults();
    auto open = pending_enrollments(*manager_);
    ASSERT_TRUE(open.has_value() && open->size() == 1u);
    ASSERT_TRUE(reject_enrollment(*manager_, open->front().request.id));
    auto again = ask(name);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->state().device_name, name);
    auto listed = pending_enrollments(*manager_);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().request.id, again->state().pending_enrollment->id);
    EXPECT_EQ(listed->front().request.device_name, name);
    EXPECT_FALSE(fs::exists(dir / "enrolling"));
    ASSERT_TRUE(reject_enrollment(*manager_, listed->front().request.id));
  }
}

TEST_F(DevicesE2E, PushRegistration) {
  for (const char* provider : {"apns", "fcm"}) {
    auto on = register_push(*manager_, provider, "token-1", std::nullopt, false);
    ASSERT_TRUE(on.has_value()) << on.error();
    EXPECT_TRUE(*on);
  }
  server_->clear_request_log();
  for (const char* provider : {"APNS", "Fcm", "webpush", ""}) {
    auto refused = register_push(*manager_, provider, "token-1", "voip", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid input: provider must be apns or fcm") << provider;
  }
  EXPECT_TRUE(server_->request_log().empty());
  // An answer whose flag is not a boolean reports false.
  Faults f;
  f.routes.push_back(RouteFault{"POST", "/api/v1/push/register", FaultKind::Json, true, 200,
                                R"({"push_enabled":"yes"})", -1});
  server_->set_faults(f);
  EXPECT_EQ(register_push(*manager_, "fcm", "t", std::nullopt, false), false);
  server_->clear_faults();
  EXPECT_TRUE(unregister_push(*manager_));
}

}  // namespace
}  // namespace ovra_client
