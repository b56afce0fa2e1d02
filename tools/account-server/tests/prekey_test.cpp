// Prekeys: only the caller's own, correctly signed, unexpired prekeys are
// kept; batches are bounded; one-time prekeys are handed out once.
#include "support.h"

namespace ast {
namespace {

using PrekeyTest = ServerTest;

// Suites are keyed by their number as text, so suite 1 is found under "1". The answer is const
// here and a const lookup cannot add a missing key, so the suite has to be present; the server
// lists suites 1 to 3 even when their counts are zero.
json counts(const Resp& r, int suite) { return r.j["suites"][std::to_string(suite)]; }

TEST_F(PrekeyTest, CountsFollowUploadsAndHandOuts) {
  Account a = new_account("alice");
  Account b = new_account("bob");
  create_and_login(a);
  create_and_login(b);
  Device& d = a.devices[0];
  const std::int64_t exp = wall_now() + 86400;
  Resp c0 = get("/prekeys/count", d.token);
  ASSERT_EQ(c0.status, 200);
  for (int s = 1; s <= 3; ++s) EXPECT_EQ(counts(c0, s), (json{{"one_time", 0}, {"signed", 0}}));

  // The second argument is the kind of prekey and the third its id: kind 1 is one-time, kind 2 is
  // signed. This batch therefore gives counts of 2 and 1, all in suite 1.
  const std::vector<std::string> up = {prekey_text(d, 1, 1, exp), prekey_text(d, 1, 2, exp), prekey_text(d, 2, 3, exp)};
  Resp u = post("/prekeys", {{"prekeys", up}}, d.token);
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.j["stored"], 3);
  EXPECT_EQ(counts(get("/prekeys/count", d.token), 1), (json{{"one_time", 2}, {"signed", 1}}));
  // The same upload again is harmless.
  EXPECT_EQ(post("/prekeys", {{"prekeys", up}}, d.token).j["stored"], 0);

  // Bob fetches Alice's bundle: each one-time prekey once, then the signed one.
  std::vector<std::string> seen;
  // Four fetches against two one-time prekeys and one signed: the first two use up ids 1 and 2 in
  // upload order, and the last two both get id 3, because a signed prekey is not consumed.
  for (int i = 0; i < 4; ++i) {
    Resp bun = get("/accounts/" + a.id + "/bundle?suite=1", b.devices[0].token);
    ASSERT_EQ(bun.status, 200) << bun.body;
    ASSERT_EQ(bun.j.size(), 1u);
    EXPECT_EQ(bun.j[0]["device_id"], d.id);
    seen.push_back(bun.j[0]["prekey"].get<std::string>());
  }
  EXPECT_EQ(seen[0], up[0]);
  EXPECT_EQ(seen[1], up[1]);
  EXPECT_EQ(seen[2], up[2]);
  EXPECT_EQ(seen[3], up[2]);
  // Handing out brought the one-time count from 2 to 0 and left the signed one in place.
  EXPECT_EQ(counts(get("/prekeys/count", d.token), 1), (json{{"one_time", 0}, {"signed", 1}}));
  // A suite without prekeys: the device is listed without one.
  Resp s2 = get("/accounts/" + a.id + "/bundle?suite=2", b.devices[0].token);
  ASSERT_EQ(s2.status, 200);
  EXPECT_TRUE(s2.j[0]["prekey"].is_null());
  // The suite is required and must be a number from 1 to 3; there is no default.
  for (const std::string& q : std::vector<std::string>{"", "?suite=0", "?suite=4", "?suite=x"}) {
    EXPECT_EQ(get("/accounts/" + a.id + "/bundle" + q, b.devices[0].token).status, 400) << q;
  }
  EXPECT_EQ(get("/accounts/" + uuid() + "/bundle?suite=1", b.devices[0].token).status, 404);
  // The asking device's own prekeys are not handed to itself.
  EXPECT_EQ(get("/accounts/" + a.id + "/bundle?suite=1", d.token).j.size(), 0u);
}

// Each row is a dishonest prekey; the batch holding it is refused whole.
TEST_F(PrekeyTest, DishonestPrekeysAreRefused) {
  Account a = new_account("alice", 2);
  create_and_login(a);
  Device& d = a.devices[0];
  // This device is in no account, so its signatures match no certificate the server knows.
  Device stranger = new_device();
  const std::int64_t exp = wall_now() + 86400;
  struct Row {
    const char* name;
    // The prekey is made when its row runs, through references to the locals above, so the rows
    // must not outlive this test body.
    std::function<std::string()> make;
  };
  // The second and third rows split the two halves of ownership: one is signed by d but names the
  // other device, the other names d but is signed by the stranger. Both the name and the signature
  // have to belong to the calling device.
  const std::vector<Row> rows = {
      {"another device's prekey", [&] { return prekey_text(a.devices[1], 1, 10, exp); }},
      {"names another device", [&] { return prekey_text(d, 1, 11, exp, a.devices[1].id); }},
      {"signed by a stranger", [&] { return prekey_text(stranger, 1, 12, exp, d.id); }},
      {"expired", [&] { return prekey_text(d, 1, 13, wall_now() - 10); }},
      {"expiry too far ahead", [&] { return prekey_text(d, 1, 14, wall_now() + 200 * 86400); }},
      {"suite the device holds no key for",
       [&] {
         // The key inside is of suite 2, while d's certificate holds only its basic key set, so no
         // key of that suite can vouch for it.
         auto kem = *ovra_crypto::KemSecretKey::generate(2);
         auto pk = ovra_identity::SignedPrekey::sign(d.sig, 1, d.id, 15, exp, kem.public_key());
         return b64(pk->encode());
       }},
      {"tampered id",
       [&] {
         auto bytes = unb64(prekey_text(d, 1, 16, exp));
         // 46 bytes come before the eight-byte id, so index 46 + 7 = 53 is its last byte. Flipping
         // one bit still leaves a readable prekey, but the signature was made over another id.
         bytes[4 + 1 + 1 + 4 + 36 + 7] ^= 1;  // last byte of prekey_id
         return b64(bytes);
       }},
      {"not base64", [] { return std::string("!!"); }},
      {"garbage bytes", [] { return b64(std::vector<std::uint8_t>(40, 9)); }},
      {"trailing byte",
       [&] {
         auto bytes = unb64(prekey_text(d, 1, 17, exp));
         // Everything before the extra byte is a valid prekey, so decoding must also insist that
         // the input ends where the prekey does.
         bytes.push_back(0);
         return b64(bytes);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A good prekey goes first in each batch. If the server stored items as it checked them, that
    // one would remain, and the count below would be 1 instead of 0.
    Resp r = post("/prekeys", {{"prekeys", {prekey_text(d, 1, 1, exp), row.make()}}}, d.token);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(counts(get("/prekeys/count", d.token), 1)["one_time"], 0);
  }
  // Another key under a used id.
  ASSERT_EQ(post("/prekeys", {{"prekeys", {prekey_text(d, 1, 1, exp)}}}, d.token).status, 200);
  // Each prekey_text call makes a new key, so id 1 now comes with different content and conflicts.
  // Sending the identical text again is a different case: it gets 200 with nothing stored.
  EXPECT_EQ(post("/prekeys", {{"prekeys", {prekey_text(d, 1, 1, exp)}}}, d.token).status, 409);
}

TEST_F(PrekeyTest, BatchAndStockLimits) {
  Account a = new_account("alice");
  create_and_login(a);
  Device& d = a.devices[0];
  const std::int64_t exp = wall_now() + 86400;
  std::vector<std::string> many;
  for (std::uint64_t i = 0; i < 101; ++i) many.push_back(prekey_text(d, 1, 100 + i, exp));
  EXPECT_EQ(post("/prekeys", {{"prekeys", many}}, d.token).status, 413);
  // Dropping one of the 101 leaves exactly 100, the largest batch accepted.
  many.pop_back();
  EXPECT_EQ(post("/prekeys", {{"prekeys", many}}, d.token).status, 200);
  many.clear();
  // A second full batch under new ids brings the stock to 200. The single prekey after it is
  // within the batch limit but over the stock limit, hence 507 and not 413.
  for (std::uint64_t i = 0; i < 100; ++i) many.push_back(prekey_text(d, 1, 300 + i, exp));
  EXPECT_EQ(post("/prekeys", {{"prekeys", many}}, d.token).status, 200);
  EXPECT_EQ(post("/prekeys", {{"prekeys", {prekey_text(d, 1, 999, exp)}}}, d.token).status, 507);
  EXPECT_EQ(post("/prekeys", {{"prekeys", json::array()}}, d.token).status, 400);
  EXPECT_EQ(post("/prekeys", {{"prekeys", "x"}}, d.token).status, 400);
}

TEST_F(PrekeyTest, ExpiredPrekeysAreNotCountedOrHandedOut) {
  Account a = new_account("alice");
  Account b = new_account("bob");
  create_and_login(a);
  create_and_login(b);
  Device& d = a.devices[0];
  ASSERT_EQ(post("/prekeys", {{"prekeys", {prekey_text(d, 1, 1, wall_now() + 100)}}}, d.token).status, 200);
  server_->advance_clock(200);
  // Both devices log in at the moved clock, because the two checks below need working sessions.
  ASSERT_FALSE(login(d).empty());
  ASSERT_FALSE(login(b.devices[0]).empty());
  EXPECT_EQ(counts(get("/prekeys/count", d.token), 1)["one_time"], 0);
  // The device stays in the bundle with a null prekey; expiry removes the prekey, not the listing.
  EXPECT_TRUE(get("/accounts/" + a.id + "/bundle?suite=1", b.devices[0].token).j[0]["prekey"].is_null());
}

TEST_F(PrekeyTest, BundleFetchesAreRateLimited) {
  Account a = new_account("alice");
  Account b = new_account("bob");
  create_and_login(a);
  create_and_login(b);
  int limited = 0;
  for (int i = 0; i < 65; ++i) {
    if (get("/accounts/" + a.id + "/bundle?suite=1", b.devices[0].token).status == 429) ++limited;
  }
  // 65 fetches with 5 refused means 60 were let through. Alice has uploaded nothing, so fetches
  // that yield no prekey count towards the limit too.
  EXPECT_EQ(limited, 5);
}

}  // namespace
}  // namespace ast

namespace ast {
namespace {

// A device whose certificate carries key sets of suites 2 and 3 signs its
// prekeys of those suites with the matching key, and only with it.
TEST_F(PrekeyTest, PrekeysOfFurtherSuitesUseTheirOwnKeys) {
  // The account starts without devices so that its only one can get the hand-made certificate
  // below.
  Account a = new_account("alice", 0);
  Device d = new_device();
  auto sig2 = *ovra_crypto::SigningKey::generate(2);
  auto kem2 = *ovra_crypto::KemSecretKey::generate(2);
  auto sig3 = *ovra_crypto::SigningKey::generate(3);
  auto kem3 = *ovra_crypto::KemSecretKey::generate(3);
  std::vector<ovra_identity::SuiteKeys> extra = {{sig2.verifying_key(), kem2.public_key()},
                                                 {sig3.verifying_key(), kem3.public_key()}};
  const std::int64_t now = wall_now();
  // The device's basic keys go in as usual and the further suites through extra. Validity starts
  // 300 before now and ends 86400 after it.
  d.cert = *ovra_identity::DeviceCert::issue_with_suites(a.aik, a.id, d.id, "d", 1, 1, now - 300, now + 86400, 1,
                                                         d.sig.verifying_key(), d.kem.public_key(), extra);
  append(a, ovra_identity::LogEvent::device_added(*d.cert));
  // This stores a copy, so the login below gives its token to a.devices[0] and not to d. That is
  // why the token is read from there.
  a.devices.push_back(d);
  create_and_login(a);
  const std::string& token = a.devices[0].token;
  // Makes a signed prekey, kind 2, for device d with a fresh key of the given suite. The signing
  // key is passed separately so that it can be of the wrong suite.
  auto make = [&](const ovra_crypto::SigningKey& by, std::uint16_t suite, std::uint64_t id) {
    auto kem = *ovra_crypto::KemSecretKey::generate(suite);
    return b64(ovra_identity::SignedPrekey::sign(by, 2, d.id, id, now + 3600, kem.public_key())->encode());
  };
  EXPECT_EQ(post("/prekeys", {{"prekeys", {make(sig2, 2, 1)}}}, token).status, 200);
  EXPECT_EQ(post("/prekeys", {{"prekeys", {make(sig3, 3, 2)}}}, token).status, 200);
  // The basic key may not sign for suite 2, and the suite 2 key may not sign for suite 3, though
  // the device owns all of them. Both use new ids, so the 400 is not about a repeated one.
  EXPECT_EQ(post("/prekeys", {{"prekeys", {make(d.sig, 2, 3)}}}, token).status, 400);
  EXPECT_EQ(post("/prekeys", {{"prekeys", {make(sig2, 3, 4)}}}, token).status, 400);
  Resp c = get("/prekeys/count", token);
  // One each: the two refused prekeys added nothing.
  EXPECT_EQ(c.j["suites"]["2"]["signed"], 1);
  EXPECT_EQ(c.j["suites"]["3"]["signed"], 1);
}

}  // namespace
}  // namespace ast
