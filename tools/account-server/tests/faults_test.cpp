// The fault switch: only the AccountServer object turns it on, and each kind
// of fault reaches the client as a test expects it. Also the request log,
// which never holds query strings or secrets.

#include "ovra/crypto/hash.h"
#include "support.h"

namespace ast {
namespace {

using ovra_account_server::FaultKind;
using ovra_account_server::Faults;
using ovra_account_server::RouteFault;

// Drives a running server through its C++ object and over HTTP side by side: a test fills a Faults
// value, hands it to set_faults, sends ordinary requests and checks what the client gets back.
// Each set_faults call in these tests passes a whole Faults, so going from one fault to the next
// starts from an empty one. Most tests finish by clearing the faults and asking again, which shows
// whether the stored data stayed as it was. The signed-in account made in SetUp supplies the
// tokens for these requests.
class FaultsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Some answers in these tests are deliberately not JSON, such as an empty 200 or an HTML page.
    expect_json_ = false;
    // Runs after the base SetUp because it needs the server; the tests take their device tokens
    // from here.
    create_and_login(a);
  }
  // Returns the entries in the order the server sent them. The status is not checked here, so
  // callers compare the result with a list they already know.
  std::vector<std::string> served_log(const std::string& account) {
    Resp r = get("/accounts/" + account + "/identity-log", a.devices[0].token);
    std::vector<std::string> out;
    for (const auto& e : r.j["entries"]) out.push_back(e);
    return out;
  }
  // Two devices, because some tests need a second one with its own token, for example to offer a
  // prekey that the first device then fetches.
  Account a = new_account("alice", 2);
};

TEST_F(FaultsTest, AnswerFaults) {
  struct Row {
    const char* name;
    FaultKind kind;
    int status;          // what the client sees; 0 for no answer
    bool body_empty;
  };
  const std::vector<Row> rows = {
      {"empty 200", FaultKind::Empty200, 200, true},
      {"204", FaultKind::NoContent204, 204, true},
      {"HTML 500", FaultKind::Html500, 500, false},
      {"drop", FaultKind::Drop, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Faults f;
    // The final 1 is the number of requests the fault takes. The 500 is the same for every row,
    // yet the client sees 200 for Empty200 and 204 for NoContent204, so for those kinds the status
    // comes from the kind.
    f.routes.push_back(RouteFault{"GET", "/api/v1/devices", row.kind, false, 500, "", 1});
    server_->set_faults(f);
    Resp r = get("/devices", a.devices[0].token);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body.empty(), row.body_empty);
    if (row.kind == FaultKind::Html500) {
      EXPECT_FALSE(r.is_json());
      EXPECT_EQ(r.content_type, "text/html");
    }
    // Counted down: the next request is answered normally.
    EXPECT_EQ(get("/devices", a.devices[0].token).status, 200);
  }
  server_->clear_faults();
}

TEST_F(FaultsTest, JsonFaultAndPrefixMatch) {
  Faults f;
  // The empty method matches this GET, and the trailing star makes the path a prefix:
  // /api/v1/prekeys/count is caught, /api/v1/devices is not. Fault paths carry the /api/v1 part
  // that the request helpers leave out. The kind Json sends the given status and body as they
  // stand.
  f.routes.push_back(RouteFault{"", "/api/v1/prekeys*", FaultKind::Json, false, 500, R"({"error":7})", -1});
  server_->set_faults(f);
  Resp r = get("/prekeys/count", a.devices[0].token);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":7})");
  EXPECT_EQ(get("/devices", a.devices[0].token).status, 200);
  // The count of -1 is not a number of requests to use up, so the test ends the fault itself
  // before expecting a 200.
  server_->clear_faults();
  EXPECT_EQ(get("/prekeys/count", a.devices[0].token).status, 200);
}

TEST_F(FaultsTest, DropAfterTheWorkIsDone) {
  // The answer to an upload is lost, but the upload happened.
  Faults f;
  // The true is what differs from the other drops here: the request is handled first and only its
  // answer is lost. The client sees status 0, yet the count afterwards is 1. That second request
  // is a GET on another path, so this fault does not touch it.
  f.routes.push_back(RouteFault{"POST", "/api/v1/prekeys", FaultKind::Drop, true, 0, "", 1});
  server_->set_faults(f);
  Resp r = post("/prekeys", {{"prekeys", {prekey_text(a.devices[0], 1, 1, wall_now() + 1000)}}}, a.devices[0].token);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(get("/prekeys/count", a.devices[0].token).j["suites"]["1"]["one_time"], 1);
}

TEST_F(FaultsTest, SkippedRequestsPassBeforeTheFaultTakesOne) {
  // Every path matches; the first two requests pass, the third is cut, the
  // fourth passes again.
  Faults f;
  // The last two numbers are one request to take after two to let through. Skips are counted per
  // fault, not per path: one /devices and one /prekeys/count request together use up both.
  f.routes.push_back(RouteFault{"", "*", FaultKind::Drop, false, 0, "", 1, 2});
  server_->set_faults(f);
  EXPECT_EQ(get("/devices", a.devices[0].token).status, 200);
  EXPECT_EQ(get("/prekeys/count", a.devices[0].token).status, 200);
  EXPECT_EQ(get("/devices", a.devices[0].token).status, 0);
  EXPECT_EQ(get("/devices", a.devices[0].token).status, 200);
  server_->clear_faults();
}

TEST_F(FaultsTest, ForkedRolledBackAndForeignLogs) {
  // Taken before any fault is set, as the baseline for the rollback and for the final check. It
  // holds three entries: the genesis and one for each of the two devices.
  const auto honest = served_log(a.id);
  // Rolled back: the newest entry is left off.
  Faults f;
  // The key is the account whose log is altered and the value is how many of the newest entries
  // are left off, so two of the three remain.
  f.log_rollback[a.id] = 1;
  server_->set_faults(f);
  auto rolled = served_log(a.id);
  ASSERT_EQ(rolled.size(), honest.size() - 1);
  // The size alone would not tell which entry is gone; comparing with the start of the honest log
  // shows that it was the last.
  EXPECT_TRUE(std::equal(rolled.begin(), rolled.end(), honest.begin()));

  // Forked: the test's own log, signed by another key, under the same account.
  Account fork = new_account("mallory", 1);
  // The id must be set before the log is rebuilt, because the genesis and the device certificate
  // both carry it. The log that new_account made belongs to another id and is thrown away.
  fork.id = a.id;
  fork.log = *ovra_identity::IdentityLog::genesis(fork.aik, a.id, wall_now());
  append(fork, ovra_identity::LogEvent::device_added(certify(fork, fork.devices[0], 1)));
  // Starting again from an empty Faults keeps the rollback from also applying to the forked log.
  f = Faults{};
  f.log_override[a.id] = entry_texts(fork.log);
  server_->set_faults(f);
  EXPECT_EQ(served_log(a.id), entry_texts(fork.log));

  // Foreign: another account's log served under this account's id.
  Account b = new_account("bob");
  // Bob has to exist on the server, since the fault names him only by id and the entries come from
  // his stored log.
  ASSERT_EQ(create(b).status, 201);
  f = Faults{};
  f.log_foreign[a.id] = b.id;
  server_->set_faults(f);
  EXPECT_EQ(served_log(a.id), entry_texts(b.log));

  // The stored log itself never changed.
  server_->clear_faults();
  EXPECT_EQ(served_log(a.id), honest);
}

TEST_F(FaultsTest, HostileCountsAndSwappedEnrollmentValues) {
  Faults f;
  // The first text set in a fresh Faults is emplaced: g++ 12 at -O3 takes
  // operator= into an empty optional<string> for a read of the string it
  // would replace (maybe-uninitialized).
  f.prekey_count_body.emplace(R"({"suites":{"1":{"one_time":-5,"signed":"many"},"2":null,"3":{"one_time":1.5}}})");
  server_->set_faults(f);
  Resp c = get("/prekeys/count", a.devices[0].token);
  // No real count is negative, so seeing -5 shows that the given body reached the client in place
  // of the server's own count.
  EXPECT_EQ(c.j["suites"]["1"]["one_time"], -5);

  // An enrollment whose values the server swaps on the way.
  Device nd = new_device();
  // Started while no enrollment fault is set, so the values stored for it are the ones sent here.
  // The commit is filler, and the reveal further down still expects 200 with it.
  Resp b = post("/enrollments", {{"username", "alice"}, {"password", a.password}, {"device_id", nd.id},
                                 {"device_name", "n"}, {"kind", "desktop"}, {"suite", 1},
                                 {"sig_pk", b64(nd.sig.verifying_key().to_bytes())},
                                 {"kem_pk", b64(nd.kem.public_key().to_bytes())}, {"commit", b64(std::vector<std::uint8_t>(48, 1))}});
  ASSERT_EQ(b.status, 200);
  const std::string id = b.j["enrollment_id"], tok = b.j["poll_token"];
  const std::string swapped = b64(std::vector<std::uint8_t>(32, 0xee));
  Device other = new_device();
  f = Faults{};
  f.enrollment_manager_nonce = swapped;
  f.enrollment_device_nonce = swapped;
  f.enrollment_sig_pk = b64(other.sig.verifying_key().to_bytes());
  f.enrollment_aik_fp = std::string(96, 'f');
  server_->set_faults(f);
  // The server is sent 32 bytes of 1 and accepts them, but the new device, polling with its token,
  // reads the 0xee bytes. The swap is made in the answer, which the last line of the test relies
  // on.
  ASSERT_EQ(post("/enrollments/" + id + "/manager-nonce", {{"nonce", b64(std::vector<std::uint8_t>(32, 1))}}, a.devices[0].token).status, 200);
  EXPECT_EQ(get("/enrollments/" + id + "?token=" + tok).j["manager_nonce"], swapped);
  ASSERT_EQ(post("/enrollments/" + id + "/reveal", {{"token", tok}, {"nonce", b64(std::vector<std::uint8_t>(32, 2))}}).status, 200);
  // The signed-in device sees the same enrollment through the list, where the nonce and the
  // signing key are replaced too. Only one enrollment is open at this point, so index 0 is the
  // right one.
  Resp list = get("/enrollments", a.devices[0].token);
  EXPECT_EQ(list.j[0]["device_nonce"], swapped);
  EXPECT_EQ(list.j[0]["sig_pk"], b64(other.sig.verifying_key().to_bytes()));
  Device nd2 = new_device();
  // The fingerprint is part of the answer that starts an enrollment, and the first one was started
  // before the swap was set, so a second start is needed to see it.
  Resp b2 = post("/enrollments", {{"username", "alice"}, {"password", a.password}, {"device_id", nd2.id},
                                  {"device_name", "n"}, {"kind", "desktop"}, {"suite", 1},
                                  {"sig_pk", b64(nd2.sig.verifying_key().to_bytes())},
                                  {"kem_pk", b64(nd2.kem.public_key().to_bytes())}, {"commit", b64(std::vector<std::uint8_t>(48, 1))}});
  EXPECT_EQ(b2.j["aik_fp"], std::string(96, 'f'));
  // Off again: the stored values show.
  server_->clear_faults();
  EXPECT_EQ(get("/enrollments/" + id + "?token=" + tok).j["manager_nonce"], b64(std::vector<std::uint8_t>(32, 1)));
}

TEST_F(FaultsTest, TheSwitchCannotBeReachedOverTheNetwork) {
  // No request of any kind turns a fault on: try the obvious spellings.
  for (const std::string& p : std::vector<std::string>{"/faults", "/admin/faults", "/test/faults", "/debug"}) {
    // The token is valid, so a 404 cannot be mistaken for a refusal to a caller who is not signed
    // in.
    EXPECT_EQ(post(p, {{"routes", json::array()}}, a.devices[0].token).status, 404);
  }
  EXPECT_EQ(get("/devices", a.devices[0].token).status, 200);
}

TEST_F(FaultsTest, RequestLogHoldsNoQueriesOrSecrets) {
  // SetUp has already sent requests to create the account and sign in. Without this they would
  // come first, and the indexes below would point at the wrong ones.
  server_->clear_request_log();
  Device nd = new_device();
  const std::string password = a.password;
  Resp b = post("/enrollments", {{"username", "alice"}, {"password", password}, {"device_id", nd.id},
                                 {"device_name", "n"}, {"kind", "desktop"}, {"suite", 1},
                                 {"sig_pk", b64(nd.sig.verifying_key().to_bytes())},
                                 {"kem_pk", b64(nd.kem.public_key().to_bytes())}, {"commit", b64(std::vector<std::uint8_t>(48, 1))}});
  const std::string poll = b.j["poll_token"];
  const std::string id = b.j["enrollment_id"];
  get("/enrollments/" + id + "?token=" + poll);
  get("/accounts/" + a.id + "/bundle?suite=1", a.devices[1].token);
  const auto log = server_->request_log();
  // Stops the test on a mismatch, because the lines below index the first three records.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/v1/enrollments");
  EXPECT_EQ(log[0].status, 200);
  // The request ended in ?token= and the poll token; the log keeps only the part before the
  // question mark.
  EXPECT_EQ(log[1].path, "/api/v1/enrollments/" + id);
  EXPECT_EQ(log[2].path, "/api/v1/accounts/" + a.id + "/bundle");
  for (const auto& r : log) {
    EXPECT_EQ(r.path.find('?'), std::string::npos);
    EXPECT_EQ(r.path.find(poll), std::string::npos);
    EXPECT_EQ(r.path.find(a.devices[1].token), std::string::npos);
  }
  // Nor does the database keep any token or password in the clear.
  server_->stop();
  std::string all;
  // Reads every file in the server's directory, so side files left next to the database are
  // searched as well.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    all += read_file(e.path());
  }
  // The search is for the exact text, so a hash of a token would not be found, only the token
  // itself.
  for (const std::string& secret : {poll, a.devices[0].token, a.devices[1].token, password}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace ast

namespace ast {
namespace {

TEST_F(FaultsTest, SwappedKitProvisioningBundleAndRequestKeys) {
  Faults f;
  // All the swaps are set at once. They do not hide each other, because each one replaces a
  // different field, and the requests below still have to succeed on their real values.
  f.recovery_kit.emplace("a2l0");
  f.bundle_prekey = "cHJla2V5";
  f.provisioning = "cHJvdg";
  f.enrollment_commit = "Y29tbWl0";
  f.enrollment_kem_pk = "a2Vt";
  f.enrollment_extra_keys = "ZXh0cmE";
  server_->set_faults(f);

  // The kit is stored as 60 bytes of 1. The fetch sends no session token and has to give the same
  // auth value as this upload.
  ASSERT_EQ(put("/recovery/kit", {{"kit", b64(std::vector<std::uint8_t>(60, 1))}, {"auth", b64(std::vector<std::uint8_t>(32, 2))}},
                a.devices[0].token).status,
            200);
  Resp fetched = post("/recovery/fetch", {{"username", "alice"}, {"auth", b64(std::vector<std::uint8_t>(32, 2))}});
  EXPECT_EQ(fetched.j["kit"], "a2l0");

  ASSERT_EQ(post("/prekeys", {{"prekeys", {prekey_text(a.devices[1], 1, 1, wall_now() + 1000)}}}, a.devices[1].token).status, 200);
  Resp bundle = get("/accounts/" + a.id + "/bundle?suite=1", a.devices[0].token);
  // The account has two devices; the one entry is for the second, which has just uploaded a
  // prekey, and not for the device that asks.
  ASSERT_EQ(bundle.j.size(), 1u);
  EXPECT_EQ(bundle.j[0]["prekey"], "cHJla2V5");

  Device nd = new_device();
  Resp b = post("/enrollments", {{"username", "alice"}, {"password", a.password}, {"device_id", nd.id},
                                 {"device_name", "n"}, {"kind", "desktop"}, {"suite", 1},
                                 {"sig_pk", b64(nd.sig.verifying_key().to_bytes())},
                                 {"kem_pk", b64(nd.kem.public_key().to_bytes())}, {"commit", b64(std::vector<std::uint8_t>(48, 1))}});
  ASSERT_EQ(b.status, 200);
  const std::string id = b.j["enrollment_id"], tok = b.j["poll_token"];
  Resp list = get("/enrollments", a.devices[0].token);
  EXPECT_EQ(list.j[0]["commit"], "Y29tbWl0");
  EXPECT_EQ(list.j[0]["kem_pk"], "a2Vt");
  // The enrollment request sent no extra keys, so this value can only come from the fault.
  EXPECT_EQ(list.j[0]["extra_keys"], "ZXh0cmE");
  ASSERT_EQ(post("/enrollments/" + id + "/manager-nonce", {{"nonce", b64(std::vector<std::uint8_t>(32, 1))}}, a.devices[0].token).status, 200);
  ASSERT_EQ(post("/enrollments/" + id + "/reveal", {{"token", tok}, {"nonce", b64(std::vector<std::uint8_t>(32, 2))}}).status, 200);
  nd.cert = certify(a, nd);
  append(a, ovra_identity::LogEvent::device_added(*nd.cert));
  // Sends only the entry just appended: the log has grown from three entries to four, so the push
  // starts at index 3. It goes in before the approval, so the new device is in the log by then.
  ASSERT_EQ(push_log(a, a.log.entries.size() - 1, a.devices[0].token).status, 200);
  ASSERT_EQ(post("/enrollments/" + id + "/approve", {{"provisioning", b64(std::vector<std::uint8_t>{9})}}, a.devices[0].token).status, 200);
  EXPECT_EQ(get("/enrollments/" + id + "?token=" + tok).j["provisioning"], "cHJvdg");
  server_->clear_faults();
  // With the fault gone, the same poll returns the single byte 9 sent with the approval.
  EXPECT_EQ(get("/enrollments/" + id + "?token=" + tok).j["provisioning"], b64(std::vector<std::uint8_t>{9}));
}

}  // namespace
}  // namespace ast
