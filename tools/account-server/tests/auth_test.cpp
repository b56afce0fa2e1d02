// Sign-in: challenges are single-use and bound to a device, signatures are
// checked under the key the verified identity log names, tokens are random
// and expire.
#include "support.h"

namespace ast {
namespace {

using AuthTest = ServerTest;

// Rebuilds the bytes a device signs: the 12 characters "ovra/v1/auth", the decoded nonce, then the
// device id as 16 raw bytes. The signing context is not part of them; it is passed to sign
// separately.
std::vector<std::uint8_t> auth_message(const std::string& nonce, const std::string& device_id) {
  std::vector<std::uint8_t> msg{'o', 'v', 'r', 'a', '/', 'v', '1', '/', 'a', 'u', 't', 'h'};
  const auto nb = unb64(nonce);
  msg.insert(msg.end(), nb.begin(), nb.end());
  std::string h;
  for (char c : device_id)
    if (c != '-') h.push_back(c);
  // Two hex digits make one byte, so "3f" becomes 0x3F. The id must hold 32 hex digits once the
  // hyphens are gone; a shorter one makes substr or stoi throw.
  for (std::size_t i = 0; i < 32; i += 2) msg.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return msg;
}

TEST_F(AuthTest, HonestSignInGivesRandomTokens) {
  Account a = new_account("alice");
  ASSERT_EQ(create(a).status, 201);
  const std::string t1 = login(a.devices[0]);
  const std::string t2 = login(a.devices[0]);
  ASSERT_FALSE(t1.empty());
  EXPECT_NE(t1, t2);
  EXPECT_EQ(unb64(t1).size(), 32u);
  // The first token is tried after the second sign-in: a new session must not end an older one of
  // the same device.
  EXPECT_EQ(get("/devices", t1).status, 200);
  EXPECT_EQ(get("/devices", t2).status, 200);
}

// Each row is a dishonest session request; every one is refused with 401.
TEST_F(AuthTest, DishonestSessionsAreRefused) {
  Account a = new_account("alice", 2);
  ASSERT_EQ(create(a).status, 201);
  Device& d0 = a.devices[0];
  Device& d1 = a.devices[1];
  // Never added to the account's log, so its key is unknown to the server.
  Device stranger = new_device();

  struct Row {
    const char* name;
    // Builds the session request from the nonce just issued to device 0.
    std::function<json(const std::string& nonce)> body;
    bool spends = true;  // whether the attempt names the issued challenge
  };
  const std::vector<Row> rows = {
      {"signed by another key",
       [&](const std::string& n) {
         // Message and context are right; only the key differs from the one certified for device
         // 0.
         return json{{"device_id", d0.id}, {"nonce", n}, {"signature", b64(*stranger.sig.sign("ovra-device-auth-v1", auth_message(n, d0.id)))}};
       }},
      {"wrong context",
       [&](const std::string& n) {
         // Right key and right message, but signed under another context, so a signature made for
         // one purpose must not pass for another.
         return json{{"device_id", d0.id}, {"nonce", n}, {"signature", b64(*d0.sig.sign("ovra-device-cert-v1", auth_message(n, d0.id)))}};
       }},
      {"message for another device",
       [&](const std::string& n) {
         // The request names device 0 while the signed bytes name device 1.
         return json{{"device_id", d0.id}, {"nonce", n}, {"signature", b64(*d0.sig.sign("ovra-device-auth-v1", auth_message(n, d1.id)))}};
       }},
      {"challenge of device 0 used by device 1",
       [&](const std::string& n) {
         // Id, key and signed message all agree on device 1; the only thing wrong is that the
         // challenge was issued to device 0.
         return json{{"device_id", d1.id}, {"nonce", n}, {"signature", b64(*d1.sig.sign("ovra-device-auth-v1", auth_message(n, d1.id)))}};
       }},
      {"signature not base64",
       [&](const std::string& n) { return json{{"device_id", d0.id}, {"nonce", n}, {"signature", "@@@"}}; }},
      {"empty signature", [&](const std::string& n) { return json{{"device_id", d0.id}, {"nonce", n}, {"signature", ""}}; }},
      {"made-up nonce",
       [&](const std::string&) {
         // A well-formed nonce with a correct signature, but one the server never issued. The real
         // challenge is left untouched, hence the false below.
         const std::string n = b64(std::vector<std::uint8_t>(32, 7));
         return json{{"device_id", d0.id}, {"nonce", n}, {"signature", b64(*d0.sig.sign("ovra-device-auth-v1", auth_message(n, d0.id)))}};
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new challenge for each row, because the row before has usually spent its own.
    Resp c = post("/auth/challenge", {{"device_id", d0.id}});
    ASSERT_EQ(c.status, 200);
    const std::string nonce = c.j["nonce"];
    Resp s = post("/auth/session", row.body(nonce));
    EXPECT_EQ(s.status, 401) << s.body;
    EXPECT_FALSE(s.error().empty());
    // The challenge was spent by the failed attempt: an honest retry with it fails too.
    Resp again = post("/auth/session", {{"device_id", d0.id}, {"nonce", nonce},
                                        {"signature", b64(*d0.sig.sign("ovra-device-auth-v1", auth_message(nonce, d0.id)))}});
    // The first six rows send the issued nonce and so burn it, even when they name the other
    // device or carry an unreadable signature. The last row does not, so its honest retry
    // succeeds.
    EXPECT_EQ(again.status, row.spends ? 401 : 200);
  }
}

TEST_F(AuthTest, ChallengeIsSingleUse) {
  Account a = new_account("alice");
  ASSERT_EQ(create(a).status, 201);
  Device& d = a.devices[0];
  Resp c = post("/auth/challenge", {{"device_id", d.id}});
  const std::string nonce = c.j["nonce"];
  const json body = {{"device_id", d.id}, {"nonce", nonce},
                     {"signature", b64(*d.sig.sign("ovra-device-auth-v1", auth_message(nonce, d.id)))}};
  EXPECT_EQ(post("/auth/session", body).status, 200);
  // The body is the same to the byte, so only the spent challenge can explain the refusal.
  EXPECT_EQ(post("/auth/session", body).status, 401);
}

TEST_F(AuthTest, ChallengesForUnknownOrMalformedDevicesAreRefused) {
  Account a = new_account("alice");
  ASSERT_EQ(create(a).status, 201);
  // An unknown id, malformed ids and an account's id in place of a device's all get the same 401,
  // so the status does not tell them apart. A field of the wrong type or a missing one is a 400
  // instead.
  for (const std::string& id : std::vector<std::string>{uuid(), std::string("not-a-uuid"), std::string(""), a.id}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(post("/auth/challenge", {{"device_id", id}}).status, 401);
  }
  EXPECT_EQ(post("/auth/challenge", {{"device_id", 5}}).status, 400);
  EXPECT_EQ(post("/auth/challenge", json::object()).status, 400);
}

TEST_F(AuthTest, ExpiredChallengeAndTokenAreRefused) {
  Account a = new_account("alice");
  ASSERT_EQ(create(a).status, 201);
  Device& d = a.devices[0];
  Resp c = post("/auth/challenge", {{"device_id", d.id}});
  const std::string nonce = c.j["nonce"];
  // One second past the lifetime. The signature below is honest, so age is the only reason for the
  // refusal.
  server_->advance_clock(options_.challenge_lifetime + 1);
  EXPECT_EQ(post("/auth/session", {{"device_id", d.id}, {"nonce", nonce},
                                   {"signature", b64(*d.sig.sign("ovra-device-auth-v1", auth_message(nonce, d.id)))}})
                .status,
            401);
  // Signing in works again after the jump because it asks for a new challenge, dated by the moved
  // clock.
  const std::string token = login(d);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(get("/devices", token).status, 200);
  server_->advance_clock(options_.session_lifetime + 1);
  EXPECT_EQ(get("/devices", token).status, 401);
}

TEST_F(AuthTest, DeviceOutsideItsCertificateWindowCannotSignIn) {
  Account a = new_account("alice");
  Device late = new_device();
  late.cert = certify(a, late, 0, 60);  // valid for one more minute
  append(a, ovra_identity::LogEvent::device_added(*late.cert));
  ASSERT_EQ(create(a).status, 201);
  ASSERT_FALSE(login(late).empty());
  const std::string token = late.token;
  // Two minutes on, the 60-second certificate has run out. A token issued while it was valid must
  // stop working, and no new challenge may be given.
  server_->advance_clock(120);
  EXPECT_EQ(get("/devices", token).status, 401);
  EXPECT_EQ(post("/auth/challenge", {{"device_id", late.id}}).status, 401);
}

TEST_F(AuthTest, BadBearerHeadersAreRefused) {
  Account a = new_account("alice");
  create_and_login(a);
  const std::string good = a.devices[0].token;
  // Garbage, a real token with its first character missing, a real token with one added, and a
  // well-formed 32-byte token that was never issued. The request after the loop sends no token.
  for (const std::string& t : std::vector<std::string>{std::string("x"), good.substr(1), good + "A", b64(std::vector<std::uint8_t>(32, 0))}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(get("/devices", t).status, 401);
  }
  EXPECT_EQ(get("/devices").status, 401);
}

TEST_F(AuthTest, ChallengesAskedForByOthersNeitherLockOutNorEvictTheDevice) {
  Account a = new_account("alice");
  ASSERT_EQ(create(a).status, 201);
  Device& d = a.devices[0];
  // Taken before the flood, which makes it the oldest of 41 open challenges and the first to go if
  // the server kept only a limited number.
  Resp mine = post("/auth/challenge", {{"device_id", d.id}});
  ASSERT_EQ(mine.status, 200);
  // Anyone may name the device: none of these is refused or pushes out the
  // device's own open challenge.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(post("/auth/challenge", {{"device_id", d.id}}).status, 200);
  const std::string nonce = mine.j["nonce"];
  EXPECT_EQ(post("/auth/session", {{"device_id", d.id}, {"nonce", nonce},
                                   {"signature", b64(*d.sig.sign("ovra-device-auth-v1", auth_message(nonce, d.id)))}})
                .status,
            200);
  EXPECT_FALSE(login(d).empty());
}

TEST_F(AuthTest, AlteredChallengesAreRefused) {
  Account a = new_account("alice");
  ASSERT_EQ(create(a).status, 201);
  Device& d = a.devices[0];
  const std::string nonce = post("/auth/challenge", {{"device_id", d.id}}).j["nonce"];
  const auto bytes = unb64(nonce);
  ASSERT_FALSE(bytes.empty());
  // Every byte matters: the random part, the device, the expiry and the tag.
  for (std::size_t i = 0; i < bytes.size(); i += 7) {
    // The step of 7 samples bytes 0, 7, 14 and so on across the whole nonce.
    SCOPED_TRACE(i);
    // Copied anew each round, so exactly one bit differs from the issued nonce.
    auto changed = bytes;
    changed[i] ^= 0x01;
    const std::string n = b64(changed);
    // The signature covers the altered nonce and is correct for it, so the server has to notice
    // the change in the nonce itself.
    EXPECT_EQ(post("/auth/session", {{"device_id", d.id}, {"nonce", n},
                                     {"signature", b64(*d.sig.sign("ovra-device-auth-v1", auth_message(n, d.id)))}})
                  .status,
              401);
  }
  // The untouched nonce still works, which shows that the altered copies did not spend it.
  EXPECT_EQ(post("/auth/session", {{"device_id", d.id}, {"nonce", nonce},
                                   {"signature", b64(*d.sig.sign("ovra-device-auth-v1", auth_message(nonce, d.id)))}})
                .status,
            200);
}

}  // namespace
}  // namespace ast
