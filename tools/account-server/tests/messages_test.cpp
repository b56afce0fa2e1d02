// The message queue: posting to active devices of named accounts, each
// device's own queue in order, acknowledgements of its own items, expiry,
// ICE settings and the message faults.
#include "support.h"

namespace ast {
namespace {

// Fixture with two accounts that are registered and logged in before each test: a_ with two
// devices, b_ with one. The tests post as a_'s first device. Its second device serves as another
// recipient and as another sender, so a test can tell one device's queue from the rest of its
// account.
class MessagesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    a_.emplace(new_account("alice", 2));
    b_.emplace(new_account("bob"));
    create_and_login(*a_);
    create_and_login(*b_);
  }
  static json target(const Account& a, const Device& d) { return {{"account_id", a.id}, {"device_id", d.id}}; }
  // With the default null expiry the body still carries expires_at, as a JSON null. The wake kind
  // is fixed here, so the row that needs a bad one writes its body out by hand.
  json message(json to, const std::string& envelope = "ZW52ZWxvcGU", json expires = nullptr) {
    return {{"to", std::move(to)}, {"envelope", envelope}, {"expires_at", std::move(expires)}, {"wake", "message"}};
  }
  // Reading does not empty the queue: an item comes back on each fetch until it is acknowledged or
  // expires.
  Resp fetch(const Device& d, const std::string& query = "?limit=200") { return get("/messages" + query, d.token); }

  std::optional<Account> a_;
  std::optional<Account> b_;
};

TEST_F(MessagesTest, PostChecksTargetsAndTakesTheSenderFromTheToken) {
  const std::string& ta = a_->devices[0].token;
  struct Row {
    const char* name;
    json body;
    int status;
  };
  json too_many = json::array();
  // The same device is repeated 1,001 times, so the limit counts the targets as listed, not
  // distinct devices.
  for (int i = 0; i < 1001; ++i) too_many.push_back(target(*b_, b_->devices[0]));
  // Apart from its one defect each body is well formed. The third row pairs an existing account
  // with an existing device that belongs to someone else, and gets the same 404 as a device id
  // that does not exist.
  const std::vector<Row> rows = {
      {"no targets", message(json::array()), 400},
      {"1,001 targets", message(too_many), 413},
      {"device of another account", message(json::array({{{"account_id", a_->id}, {"device_id", b_->devices[0].id}}})), 404},
      {"unknown device", message(json::array({{{"account_id", b_->id}, {"device_id", uuid()}}})), 404},
      {"target without device", message(json::array({{{"account_id", b_->id}}})), 400},
      {"envelope not base64", message(json::array({target(*b_, b_->devices[0])}), "a+b="), 400},
      {"already expired", message(json::array({target(*b_, b_->devices[0])}), "ZW52", wall_now() - 1), 400},
      {"unknown wake", {{"to", json::array({target(*b_, b_->devices[0])})}, {"envelope", "ZW52"}, {"wake", "loud"}}, 400},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(post("/messages", r.body, ta).status, r.status);
  }
  // The body is valid here, so the 401 can only come from the missing session.
  EXPECT_EQ(post("/messages", message(json::array({target(*b_, b_->devices[0])})), "").status, 401);
  EXPECT_EQ(fetch(b_->devices[0]).j, json::array());  // nothing refused was queued

  json sent = message(json::array({target(*b_, b_->devices[0]), target(*a_, a_->devices[1])}));
  sent["sender_account"] = b_->id;  // ignored: the sender is the session's
  // One post with two targets puts an item in both queues under a single message_id, which the
  // loop below checks on each side.
  Resp ok = post("/messages", sent, ta);
  ASSERT_EQ(ok.status, 200) << ok.body;
  for (const Device* d : {&b_->devices[0], &a_->devices[1]}) {
    Resp q = fetch(*d);
    ASSERT_EQ(q.j.size(), 1u);
    EXPECT_EQ(q.j[0]["message_id"], ok.j["message_id"]);
    EXPECT_EQ(q.j[0]["sender_account"], a_->id);
    EXPECT_EQ(q.j[0]["sender_device"], a_->devices[0].id);
    EXPECT_EQ(q.j[0]["envelope"], "ZW52ZWxvcGU");
  }
  // The posting device gets no copy, although its account is among the targets through the second
  // device.
  EXPECT_EQ(fetch(a_->devices[0]).j, json::array());
}

TEST_F(MessagesTest, QueuesInOrderLimitsAndAcknowledgesOnlyOwnItems) {
  const Device& bd = b_->devices[0];
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(post("/messages", message(json::array({target(*b_, bd), target(*a_, a_->devices[1])})),
                       a_->devices[0].token).j["message_id"]);
  // With three items waiting, a limit of 2 yields the two oldest, in posting order.
  Resp two = fetch(bd, "?limit=2");
  ASSERT_EQ(two.j.size(), 2u);
  EXPECT_EQ(two.j[0]["message_id"], ids[0]);
  EXPECT_EQ(two.j[1]["message_id"], ids[1]);
  // A limit outside the range is refused, not clamped to the nearest allowed value.
  for (const char* bad : {"?limit=0", "?limit=1001", "?limit=x", "?limit=-1"}) EXPECT_EQ(fetch(bd, bad).status, 400);

  // A's second device acknowledges B's ids: its own items go, B's stay.
  EXPECT_EQ(post("/messages/ack", {{"ids", {ids[0]}}}, a_->devices[1].token).status, 200);
  // Both queues hold items with the same ids, so an acknowledgement has to match on the device as
  // well as the id: b_'s queue stays at 3 while the other goes from 3 to 2.
  EXPECT_EQ(fetch(bd).j.size(), 3u);
  EXPECT_EQ(fetch(a_->devices[1]).j.size(), 2u);
  // The random id matches nothing and is skipped without an error, so three ids sent give a count
  // of 2. That ids[0] was acknowledged by another device before makes no difference.
  Resp acked = post("/messages/ack", {{"ids", {ids[0], ids[2], uuid()}}}, bd.token);
  EXPECT_EQ(acked.j["acknowledged"], 2);
  Resp left = fetch(bd);
  ASSERT_EQ(left.j.size(), 1u);
  EXPECT_EQ(left.j[0]["message_id"], ids[1]);
}

TEST_F(MessagesTest, ExpiredItemsAreNotHandedOut) {
  const Device& bd = b_->devices[0];
  ASSERT_EQ(post("/messages", message(json::array({target(*b_, bd)}), "ZW52", wall_now() + 120), a_->devices[0].token).status,
            200);
  // This fetch shows the item was queued, so the empty answer after the clock moves is due to
  // expiry: 121 is one past the 120 given.
  EXPECT_EQ(fetch(bd).j.size(), 1u);
  server_->advance_clock(121);
  EXPECT_EQ(fetch(bd).j.size(), 0u);
}

TEST_F(MessagesTest, FaultsDropAcknowledgementsRedeliverAndInject) {
  const Device& bd = b_->devices[0];
  const std::string id =
      post("/messages", message(json::array({target(*b_, bd)})), a_->devices[0].token).j["message_id"];
  ovra_account_server::Faults f;
  // With this fault the acknowledgement is answered with 200 but the item is kept, as if the
  // acknowledgement had been lost.
  f.drop_acks = 1;
  server_->set_faults(f);
  EXPECT_EQ(post("/messages/ack", {{"ids", {id}}}, bd.token).status, 200);
  EXPECT_EQ(fetch(bd).j.size(), 1u);  // dropped: still queued
  // The first fault is switched off so that the second acts alone: the acknowledgement now counts,
  // yet the item shows up in one more fetch.
  f.drop_acks = 0;
  f.redeliver_acked = 1;
  server_->set_faults(f);
  EXPECT_EQ(post("/messages/ack", {{"ids", {id}}}, bd.token).status, 200);
  EXPECT_EQ(fetch(bd).j.size(), 1u);  // handed out again once
  EXPECT_EQ(fetch(bd).j.size(), 0u);

  // Injection queues an item without an HTTP post. The arguments are the receiving device, the
  // sender's account and device, and the envelope bytes; the id of the new item comes back. The
  // sender named is a device that has posted nothing in this test.
  auto injected = server_->inject_message({bd.id, a_->id, a_->devices[1].id, {1, 2, 3}});
  ASSERT_TRUE(injected);
  Resp q = fetch(bd);
  ASSERT_EQ(q.j.size(), 1u);
  EXPECT_EQ(q.j[0]["message_id"], *injected);
  EXPECT_EQ(q.j[0]["sender_device"], a_->devices[1].id);

  f = {};
  // The fault is keyed by the account whose log is read, not by the reader, and its number is how
  // many reads fail: the first gets 503, the second 200.
  f.log_unavailable[a_->id] = 1;
  server_->set_faults(f);
  EXPECT_EQ(get("/accounts/" + a_->id + "/identity-log", bd.token).status, 503);
  EXPECT_EQ(get("/accounts/" + a_->id + "/identity-log", bd.token).status, 200);
}

TEST_F(MessagesTest, IceSettingsNeedASession) {
  Resp r = get("/calls/ice", b_->devices[0].token);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.j.contains("ice_servers"));
  EXPECT_EQ(get("/calls/ice").status, 401);
}

}  // namespace
}  // namespace ast
