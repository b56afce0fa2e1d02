// Enrollment: the password gates the request, poll tokens are checked in
// constant time, nonces are set once and in order, only the account's
// manager devices see and decide requests, and the commitment is left to
// the manager device to judge.
#include <functional>
#include <map>

#include "ovra/crypto/hash.h"
#include "ovra/crypto/rand.h"
#include "support.h"

namespace ast {
namespace {

struct NewDevice {
  Device dev = new_device();
  std::vector<std::uint8_t> nonce = std::vector<std::uint8_t>(32, 0x5a);
  std::string enrollment_id;
  std::string poll_token;
};

class EnrollmentTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    create_and_login(a);
  }
  json begin_body(const NewDevice& n, const std::string& username = " ALICE ", const std::string& name = "laptop") {
    return {{"username", username},
            {"password", a.password},
            {"device_id", n.dev.id},
            {"device_name", name},
            {"kind", "desktop"},
            {"suite", 1},
            {"sig_pk", b64(n.dev.sig.verifying_key().to_bytes())},
            {"kem_pk", b64(n.dev.kem.public_key().to_bytes())},
            {"extra_keys", b64(std::vector<std::uint8_t>{0})},
            {"commit", b64(std::vector<std::uint8_t>(48, 0xc0))}};
  }
  void begin(NewDevice& n, const std::string& name = "laptop") {
    Resp r = post("/enrollments", begin_body(n, " ALICE ", name));
    ASSERT_EQ(r.status, 200) << r.body;
    n.enrollment_id = r.j["enrollment_id"];
    n.poll_token = r.j["poll_token"];
    EXPECT_EQ(r.j["account_id"], a.id);
    EXPECT_EQ(r.j["aik_fp"], ovra_crypto::hash::to_hex(a.aik.verifying_key().fingerprint()));
  }
  Resp status(const NewDevice& n) { return get("/enrollments/" + n.enrollment_id + "?token=" + n.poll_token); }
  Resp reveal(const NewDevice& n, const std::vector<std::uint8_t>& nonce) {
    return post("/enrollments/" + n.enrollment_id + "/reveal", {{"token", n.poll_token}, {"nonce", b64(nonce)}});
  }
  Resp manager_nonce(const NewDevice& n, const std::vector<std::uint8_t>& nonce, const std::string& token) {
    return post("/enrollments/" + n.enrollment_id + "/manager-nonce", {{"nonce", b64(nonce)}}, token);
  }
  void certify_in_log(NewDevice& n) {
    n.dev.cert = certify(a, n.dev);
    append(a, ovra_identity::LogEvent::device_added(*n.dev.cert));
    ASSERT_EQ(push_log(a, a.log.entries.size() - 1, mgr().token).status, 200);
  }
  Resp approve(const NewDevice& n, const std::string& token) {
    return post("/enrollments/" + n.enrollment_id + "/approve", {{"provisioning", b64(std::vector<std::uint8_t>{1, 2, 3})}}, token);
  }
  Device& mgr() { return a.devices[0]; }
  Account a = new_account("alice", 2);  // device 0 a manager, device 1 not
};

TEST_F(EnrollmentTest, HonestEnrollmentRunsToApproval) {
  NewDevice n;
  begin(n);
  Resp s = status(n);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.j["status"], "pending");
  EXPECT_TRUE(s.j["manager_nonce"].is_null());
  EXPECT_TRUE(s.j["provisioning"].is_null());

  Resp list = get("/enrollments", mgr().token);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.j.size(), 1u);
  const json p = list.j[0];
  EXPECT_EQ(p["id"], n.enrollment_id);
  EXPECT_EQ(p["device_id"], n.dev.id);
  EXPECT_EQ(p["device_name"], "laptop");
  EXPECT_EQ(p["kind"], "desktop");
  EXPECT_EQ(p["suite"], 1);
  EXPECT_EQ(p["sig_pk"], b64(n.dev.sig.verifying_key().to_bytes()));
  EXPECT_EQ(p["manager_nonce_set"], false);
  EXPECT_TRUE(p["device_nonce"].is_null());

  const std::vector<std::uint8_t> mn(32, 0x11);
  ASSERT_EQ(manager_nonce(n, mn, mgr().token).status, 200);
  EXPECT_EQ(status(n).j["manager_nonce"], b64(mn));
  ASSERT_EQ(reveal(n, n.nonce).status, 200);
  list = get("/enrollments", mgr().token);
  EXPECT_EQ(list.j[0]["manager_nonce_set"], true);
  EXPECT_EQ(list.j[0]["device_nonce"], b64(n.nonce));

  certify_in_log(n);
  Resp ap = approve(n, mgr().token);
  ASSERT_EQ(ap.status, 200) << ap.body;
  s = status(n);
  EXPECT_EQ(s.j["status"], "approved");
  EXPECT_EQ(s.j["provisioning"], b64(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(get("/enrollments", mgr().token).j.size(), 0u);
  EXPECT_FALSE(login(n.dev).empty());
}

TEST_F(EnrollmentTest, WrongPasswordsAreRefusedAndLimited) {
  NewDevice n;
  json body = begin_body(n);
  body["password"] = "wrong password";
  Resp r1 = post("/enrollments", body);
  EXPECT_EQ(r1.status, 401);
  json unknown = begin_body(n, "nobody");
  Resp r2 = post("/enrollments", unknown);
  EXPECT_EQ(r2.status, 401);
  EXPECT_EQ(r1.error(), r2.error());  // the same answer for both
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/enrollments", body).status, 401);
  // Five failures for the name: now even the right password waits.
  EXPECT_EQ(post("/enrollments", begin_body(n)).status, 429);
  server_->advance_clock(901);
  ASSERT_FALSE(login(mgr()).empty());
  EXPECT_EQ(post("/enrollments", begin_body(n)).status, 200);
}

TEST_F(EnrollmentTest, MalformedRequestsAre400Or409) {
  struct Row {
    const char* name;
    int status;
    std::function<void(json&)> spoil;
  };
  const std::vector<Row> rows = {
      {"commit of 47 bytes", 400, [](json& b) { b["commit"] = b64(std::vector<std::uint8_t>(47, 1)); }},
      {"sig_pk of the wrong length", 400, [](json& b) { b["sig_pk"] = b64(std::vector<std::uint8_t>(100, 1)); }},
      {"kem_pk of another suite", 400, [](json& b) { b["kem_pk"] = b64(ovra_crypto::KemSecretKey::generate(2)->public_key().to_bytes()); }},
      {"kind in capitals", 400, [](json& b) { b["kind"] = "Desktop"; }},
      {"suite 4", 400, [](json& b) { b["suite"] = 4; }},
      {"suite as text", 400, [](json& b) { b["suite"] = "1"; }},
      {"extra keys garbage", 400, [](json& b) { b["extra_keys"] = b64(std::vector<std::uint8_t>{1, 0, 1}); }},
      {"device id not a UUID", 400, [](json& b) { b["device_id"] = "laptop"; }},
      {"empty device name", 400, [](json& b) { b["device_name"] = ""; }},
      {"device id of an existing device", 409, [this](json& b) { b["device_id"] = a.devices[1].id; }},
      {"missing commit", 400, [](json& b) { b.erase("commit"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NewDevice n;
    json body = begin_body(n);
    row.spoil(body);
    Resp r = post("/enrollments", body);
    EXPECT_EQ(r.status, row.status) << r.body;
  }
  // Without extra keys is fine.
  NewDevice n;
  json body = begin_body(n);
  body.erase("extra_keys");
  EXPECT_EQ(post("/enrollments", body).status, 200);
}

TEST_F(EnrollmentTest, PollTokensMustMatch) {
  NewDevice n, other;
  begin(n);
  begin(other);
  std::string flipped = n.poll_token;
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  for (const std::string& t : std::vector<std::string>{std::string(""), flipped, other.poll_token, n.poll_token + "A", n.poll_token.substr(1)}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(get("/enrollments/" + n.enrollment_id + "?token=" + t).status, 401);
    EXPECT_EQ(post("/enrollments/" + n.enrollment_id + "/reveal", {{"token", t}, {"nonce", b64(n.nonce)}}).status, 401);
  }
  EXPECT_EQ(get("/enrollments/" + n.enrollment_id).status, 401);
  EXPECT_EQ(get("/enrollments/" + uuid() + "?token=" + n.poll_token).status, 404);
  EXPECT_EQ(status(n).status, 200);
}

TEST_F(EnrollmentTest, NoncesAreSetOnceAndInOrder) {
  NewDevice n;
  begin(n);
  // The device's nonce cannot come before the manager's.
  EXPECT_EQ(reveal(n, n.nonce).status, 409);
  const std::vector<std::uint8_t> mn(32, 0x11);
  EXPECT_EQ(manager_nonce(n, std::vector<std::uint8_t>(31, 1), mgr().token).status, 400);
  ASSERT_EQ(manager_nonce(n, mn, mgr().token).status, 200);
  EXPECT_EQ(manager_nonce(n, mn, mgr().token).status, 200);  // repeated, unchanged
  EXPECT_EQ(manager_nonce(n, std::vector<std::uint8_t>(32, 0x22), mgr().token).status, 409);
  // A second manager device cannot replace it either.
  Device m2 = new_device();
  m2.cert = certify(a, m2, 1);
  append(a, ovra_identity::LogEvent::device_added(*m2.cert));
  ASSERT_EQ(push_log(a, a.log.entries.size() - 1, mgr().token).status, 200);
  ASSERT_FALSE(login(m2).empty());
  EXPECT_EQ(manager_nonce(n, mn, m2.token).status, 409);
  EXPECT_EQ(status(n).j["manager_nonce"], b64(mn));

  // Approval needs the device's nonce too.
  certify_in_log(n);
  EXPECT_EQ(approve(n, mgr().token).status, 409);
  ASSERT_EQ(reveal(n, n.nonce).status, 200);
  EXPECT_EQ(reveal(n, n.nonce).status, 200);  // a retried reveal
  EXPECT_EQ(reveal(n, std::vector<std::uint8_t>(32, 0x33)).status, 409);
  EXPECT_EQ(reveal(n, std::vector<std::uint8_t>(16, 0x33)).status, 400);
  EXPECT_EQ(get("/enrollments", mgr().token).j[0]["device_nonce"], b64(n.nonce));
  // Only the device that fixed the manager nonce approves.
  EXPECT_EQ(approve(n, m2.token).status, 409);
  EXPECT_EQ(approve(n, mgr().token).status, 200);
  EXPECT_EQ(approve(n, mgr().token).status, 409);
}

TEST_F(EnrollmentTest, ApprovalNeedsTheDeviceCertifiedInTheLog) {
  NewDevice n;
  begin(n);
  ASSERT_EQ(manager_nonce(n, std::vector<std::uint8_t>(32, 1), mgr().token).status, 200);
  ASSERT_EQ(reveal(n, n.nonce).status, 200);
  EXPECT_EQ(approve(n, mgr().token).status, 409);
  EXPECT_EQ(post("/enrollments/" + n.enrollment_id + "/approve", {{"provisioning", ""}}, mgr().token).status, 400);
  EXPECT_EQ(post("/enrollments/" + n.enrollment_id + "/approve", {{"provisioning", "%%"}}, mgr().token).status, 400);
  certify_in_log(n);
  EXPECT_EQ(approve(n, mgr().token).status, 200);
}

TEST_F(EnrollmentTest, OnlyTheAccountsManagersDecide) {
  NewDevice n;
  begin(n);
  Device& plain = a.devices[1];
  EXPECT_EQ(get("/enrollments", plain.token).status, 403);
  EXPECT_EQ(manager_nonce(n, std::vector<std::uint8_t>(32, 1), plain.token).status, 403);
  EXPECT_EQ(approve(n, plain.token).status, 403);
  EXPECT_EQ(post("/enrollments/" + n.enrollment_id + "/reject", json::object(), plain.token).status, 403);
  EXPECT_EQ(get("/enrollments").status, 401);

  Account b = new_account("bob");
  create_and_login(b);
  EXPECT_EQ(get("/enrollments", b.devices[0].token).j.size(), 0u);
  EXPECT_EQ(manager_nonce(n, std::vector<std::uint8_t>(32, 1), b.devices[0].token).status, 404);
  EXPECT_EQ(post("/enrollments/" + n.enrollment_id + "/reject", json::object(), b.devices[0].token).status, 404);
  EXPECT_EQ(status(n).j["status"], "pending");
}

TEST_F(EnrollmentTest, RejectedAndExpiredRequestsGoNowhere) {
  NewDevice r, e;
  begin(r);
  begin(e);
  ASSERT_EQ(post("/enrollments/" + r.enrollment_id + "/reject", json::object(), mgr().token).status, 200);
  EXPECT_EQ(status(r).j["status"], "rejected");
  EXPECT_EQ(manager_nonce(r, std::vector<std::uint8_t>(32, 1), mgr().token).status, 409);
  EXPECT_EQ(get("/enrollments", mgr().token).j.size(), 1u);

  ASSERT_EQ(manager_nonce(e, std::vector<std::uint8_t>(32, 1), mgr().token).status, 200);
  server_->advance_clock(options_.enrollment_lifetime + 1);
  ASSERT_FALSE(login(mgr()).empty());
  EXPECT_EQ(status(e).j["status"], "expired");
  EXPECT_EQ(reveal(e, e.nonce).status, 409);
  EXPECT_EQ(get("/enrollments", mgr().token).j.size(), 0u);
}

// A device the log certifies has joined only once its request is approved:
// until then the device list shows the request's status, which is how a
// manager device whose approval lost its answer learns the outcome (the
// request has left the list of open requests either way).
TEST_F(EnrollmentTest, ACertifiedDeviceShowsItsRequestsStatusUntilApproved) {
  struct Row {
    const char* name;
    std::function<void(const NewDevice&)> decide;
    const char* status;
  };
  const std::vector<Row> rows = {
      {"waiting", [](const NewDevice&) {}, "pending"},
      {"approved", [this](const NewDevice& n) { ASSERT_EQ(approve(n, mgr().token).status, 200); }, "active"},
      {"rejected",
       [this](const NewDevice& n) {
         ASSERT_EQ(post("/enrollments/" + n.enrollment_id + "/reject", json::object(), mgr().token).status, 200);
       },
       "rejected"},
      {"expired",
       [this](const NewDevice&) {
         server_->advance_clock(options_.enrollment_lifetime + 1);
         ASSERT_FALSE(login(mgr()).empty());
       },
       "expired"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NewDevice n;
    begin(n);
    ASSERT_EQ(manager_nonce(n, std::vector<std::uint8_t>(32, 1), mgr().token).status, 200);
    ASSERT_EQ(reveal(n, n.nonce).status, 200);
    certify_in_log(n);
    row.decide(n);
    const Resp list = get("/devices", mgr().token);
    ASSERT_EQ(list.status, 200);
    std::map<std::string, std::string> status;
    for (const json& d : list.j) status[d["id"]] = d["status"];
    EXPECT_EQ(status[n.dev.id], row.status);
    // The account's own devices stay active whatever became of the request.
    EXPECT_EQ(status[mgr().id], "active");
    // What became of a request is not asked of the server in any other way.
    EXPECT_EQ(get("/enrollments/" + n.enrollment_id + "/decision", mgr().token).status, 404);
  }
}

// Two new devices that both carry the default name ask to join: they are
// two requests, and approving the one that showed its code first leaves
// the other listed and approvable.
TEST_F(EnrollmentTest, TwoDevicesOfOneNameAreTwoRequests) {
  NewDevice first, second;
  begin(first, "My computer");
  begin(second, "My computer");
  for (NewDevice* n : {&first, &second})
    ASSERT_EQ(manager_nonce(*n, std::vector<std::uint8_t>(32, 1), mgr().token).status, 200);
  ASSERT_EQ(reveal(second, second.nonce).status, 200);
  certify_in_log(second);
  ASSERT_EQ(approve(second, mgr().token).status, 200);

  const Resp list = get("/enrollments", mgr().token);
  ASSERT_EQ(list.j.size(), 1u);
  EXPECT_EQ(list.j[0]["id"], first.enrollment_id);
  EXPECT_EQ(list.j[0]["device_id"], first.dev.id);
  EXPECT_EQ(status(first).j["status"], "pending");
  ASSERT_EQ(reveal(first, first.nonce).status, 200);
  certify_in_log(first);
  ASSERT_EQ(approve(first, mgr().token).status, 200) << approve(first, mgr().token).body;
  EXPECT_EQ(status(first).j["status"], "approved");
}

// The same request asked again (the same device id, keys and commitment)
// is the device retrying after its answer was lost: it gets the same
// request with a new poll token, which replaces the old one, and nothing
// new is listed. Any other use of a requested device id is refused.
TEST_F(EnrollmentTest, TheSameRequestAskedAgainIsTheSameRequest) {
  NewDevice n;
  begin(n);
  ASSERT_EQ(manager_nonce(n, std::vector<std::uint8_t>(32, 1), mgr().token).status, 200);
  const std::string first_id = n.enrollment_id, lost_token = n.poll_token;
  begin(n);  // the same answer: the account, its key and the request
  EXPECT_EQ(n.enrollment_id, first_id);
  EXPECT_NE(n.poll_token, lost_token);
  EXPECT_EQ(get("/enrollments/" + n.enrollment_id + "?token=" + lost_token).status, 401);  // replaced
  EXPECT_EQ(status(n).j["status"], "pending");
  EXPECT_EQ(status(n).j["manager_nonce"], b64(std::vector<std::uint8_t>(32, 1)));
  EXPECT_EQ(get("/enrollments", mgr().token).j.size(), 1u);

  const Device stranger = new_device();
  struct Row {
    const char* name;
    std::function<void(json&)> change;
  };
  const std::vector<Row> other_requests = {
      {"other keys", [&](json& b) { b["sig_pk"] = b64(stranger.sig.verifying_key().to_bytes()); }},
      {"other KEM key", [&](json& b) { b["kem_pk"] = b64(stranger.kem.public_key().to_bytes()); }},
      {"other extra keys", [](json& b) { b.erase("extra_keys"); }},
      {"other commitment", [](json& b) { b["commit"] = b64(std::vector<std::uint8_t>(48, 0xc1)); }},
      {"other name", [](json& b) { b["device_name"] = "tablet"; }},
  };
  for (const auto& row : other_requests) {
    SCOPED_TRACE(row.name);
    json body = begin_body(n);
    row.change(body);
    EXPECT_EQ(post("/enrollments", body).status, 409);
  }
  EXPECT_EQ(status(n).j["status"], "pending");

  // Once revealed, rejected or expired, the request is not asked again.
  ASSERT_EQ(reveal(n, n.nonce).status, 200);
  EXPECT_EQ(post("/enrollments", begin_body(n)).status, 409);
  EXPECT_EQ(status(n).status, 200);  // its token stays
  NewDevice rejected, expired;
  begin(rejected);
  ASSERT_EQ(post("/enrollments/" + rejected.enrollment_id + "/reject", json::object(), mgr().token).status, 200);
  EXPECT_EQ(post("/enrollments", begin_body(rejected)).status, 409);
  begin(expired);
  server_->advance_clock(options_.enrollment_lifetime + 1);
  EXPECT_EQ(post("/enrollments", begin_body(expired)).status, 409);
  // Nor by another account with its own password.
  Account b = new_account("bob");
  create_and_login(b);
  NewDevice other;
  begin(other);
  json body = begin_body(other, "bob");
  body["password"] = b.password;
  EXPECT_EQ(post("/enrollments", body).status, 409);
}

TEST_F(EnrollmentTest, OpenRequestsPerAccountAreLimited) {
  for (int i = 0; i < 5; ++i) {
    NewDevice n;
    begin(n);
  }
  NewDevice n;
  EXPECT_EQ(post("/enrollments", begin_body(n)).status, 429);
}

TEST_F(EnrollmentTest, TheCommitmentIsLeftToTheManagerDevice) {
  // A commitment that matches nothing is stored and shown as sent: only the
  // manager device, which knows how to recompute it, can refuse it.
  NewDevice n;
  json body = begin_body(n);
  body["commit"] = b64(std::vector<std::uint8_t>(48, 0xff));
  Resp r = post("/enrollments", body);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(get("/enrollments", mgr().token).j[0]["commit"], b64(std::vector<std::uint8_t>(48, 0xff)));
}

}  // namespace
}  // namespace ast
