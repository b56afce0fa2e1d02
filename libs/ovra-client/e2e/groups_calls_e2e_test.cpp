// Groups, channels and calls end to end on the local account server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "messaging_world.h"
#include "ovra/client/messaging/calls.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/saturating.h"
#include "ovra/envelope/format.h"
#include "ovra/identity/b64.h"

namespace messaging_e2e {
namespace {

class GroupsCallsE2E : public ThreeAccounts {
 protected:
  static bool has_epoch(const Client& c, const std::string& group, std::uint64_t epoch) {
    return channel_key(c.keystore().secrets, group, epoch).has_value();
  }
  static std::string last_rejection(const Client& c) {
    for (auto it = c.state().security_events.rbegin(); it != c.state().security_events.rend(); ++it)
      if (it->kind == "message_rejected") return it->detail;
    return "";
  }
  // "ddd ddd".
  static bool is_code(const std::string& s) {
    if (s.size() != 7 || s[3] != ' ') return false;
    for (std::size_t i : {0u, 1u, 2u, 4u, 5u, 6u})
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
  }
  // A call-log line of a call shorter than ten seconds.
  static bool is_short_call(const std::string& line, const std::string& prefix) {
    return line.size() == prefix.size() + 4 && line.starts_with(prefix) && line.compare(prefix.size(), 3, "0:0") == 0 &&
           std::isdigit(static_cast<unsigned char>(line.back()));
  }
  static std::string rejected(const char* text) {
    return std::string("A message could not be authenticated and was discarded (invalid input: ") + text + ").";
  }

  // A channel post sealed to the channel's key of an epoch, routed to every
  // member device.
  Result<ovra_json::Value> post_to_channel(Client& from, const std::string& gid, std::uint64_t epoch,
                                           std::string text) {
    const MessageBody b = group_body(from, gid, std::move(text));
    auto key = channel_key(from.keystore().secrets, gid, epoch);
    if (!key) return std::unexpected(std::move(key.error()));
    const ovra_envelope::Recipient r{key->public_key()};
    const auto json = b.to_bytes();
    auto env = seal_small(from, 1, std::span(&r, 1), json.bytes());
    if (!env) return std::unexpected(std::move(env.error()));
    auto targets = routing_devices(from, b.members);
    if (!targets) return std::unexpected(std::move(targets.error()));
    return post_envelope_waking(from, *targets, *env, std::nullopt, "message");
  }
};

TEST_F(GroupsCallsE2E, GroupMembersComeAndGo) {
  const std::vector<std::string> bc{id(b_), id(c_)};
  auto gid = create_group(*a1_, "Crew", bc, 1, false);
  ASSERT_TRUE(gid) << gid.error();
  EXPECT_EQ(notices(*a1_, *gid), (std::vector<std::string>{"You created the group \"Crew\""}));
  for (Client* r : {b_, c_, a2_}) {
    ASSERT_TRUE(sync(*r));
    ASSERT_TRUE(r->state().groups.contains(*gid));
    EXPECT_EQ(notices(*r, *gid), (std::vector<std::string>{"alice added you to \"Crew\""}));
  }

  const std::vector<std::string> none;
  const std::vector<std::string> carol{id(c_)};
  auto v2 = update_group_members(*a1_, *gid, none, carol);
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ(*v2, 2u);
  EXPECT_EQ(notices(*a1_, *gid).back(), "You removed carol");
  for (Client* r : {b_, c_}) {
    ASSERT_TRUE(sync(*r));
    EXPECT_EQ(notices(*r, *gid).back(), "alice removed carol");
    EXPECT_EQ(r->state().groups.at(*gid).version, 2u);
  }

  // The removed member's later message is refused by the others.
  const MessageBody from_c = group_body(*c_, *gid, "still here?");
  ASSERT_TRUE(post_body(*c_, from_c, {id(a1_), id(b_)}));
  for (Client* r : {a1_, b_}) {
    ASSERT_TRUE(sync(*r));
    EXPECT_EQ(last_rejection(*r), rejected("sender is not a group member"));
  }
  // A's later message reaches C only if addressed to it, and C does not store it.
  const MessageBody from_a = group_body(*a1_, *gid, "after carol left");
  ASSERT_TRUE(post_body(*a1_, from_a, {id(b_), id(c_)}));
  const auto c_before = c_->state().conversations.at(*gid).messages.size();
  ASSERT_TRUE(sync(*c_));
  EXPECT_EQ(c_->state().conversations.at(*gid).messages.size(), c_before);
  EXPECT_EQ(last_rejection(*c_), rejected("message for a group I left"));
  ASSERT_TRUE(sync(*b_));
  EXPECT_EQ(b_->state().conversations.at(*gid).messages.back().body.text, "after carol left");
}

TEST_F(GroupsCallsE2E, ChannelEpochKeysGoToTheCurrentMembersOnly) {
  const std::vector<std::string> b_only{id(b_)};
  auto gid = create_group(*a1_, "News", b_only, 1, true);
  ASSERT_TRUE(gid) << gid.error();
  ASSERT_TRUE(sync(*b_));
  EXPECT_TRUE(has_epoch(*b_, *gid, 1));
  ASSERT_TRUE(post_to_channel(*a1_, *gid, 1, "first post"));
  ASSERT_TRUE(sync(*b_));
  EXPECT_EQ(b_->state().conversations.at(*gid).messages.back().body.text, "first post");

  const std::vector<std::string> none;
  const std::vector<std::string> carol{id(c_)};
  ASSERT_TRUE(update_group_members(*a1_, *gid, carol, none));
  ASSERT_TRUE(sync(*b_));
  ASSERT_TRUE(sync(*c_));
  EXPECT_TRUE(has_epoch(*b_, *gid, 2));
  EXPECT_TRUE(has_epoch(*c_, *gid, 2));
  EXPECT_FALSE(has_epoch(*c_, *gid, 1));
  EXPECT_EQ(notices(*c_, *gid).front(), "alice added you to \"News\"");

  ASSERT_TRUE(update_group_members(*a1_, *gid, none, carol));
  ASSERT_TRUE(sync(*b_));
  ASSERT_TRUE(sync(*c_));
  EXPECT_TRUE(has_epoch(*b_, *gid, 3));
  EXPECT_FALSE(has_epoch(*c_, *gid, 3));  // the removed member gets the update, not the key
  EXPECT_EQ(notices(*c_, *gid).back(), "alice removed carol");
  EXPECT_EQ(a1_->state().groups.at(*gid).epoch, 3u);

  // A member who is no owner cannot post.
  ASSERT_TRUE(post_to_channel(*b_, *gid, 3, "not mine to post"));
  ASSERT_TRUE(sync(*a1_));
  EXPECT_EQ(last_rejection(*a1_), rejected("only channel owners can post"));
  // The owner's post of the new epoch reaches B, and C cannot open it.
  ASSERT_TRUE(post_to_channel(*a1_, *gid, 3, "third epoch"));
  ASSERT_TRUE(sync(*b_));
  EXPECT_EQ(b_->state().conversations.at(*gid).messages.back().body.text, "third epoch");

  // A post sealed to an epoch key that arrives later in the same batch is
  // opened in the second pass.
  GroupMeta g = a1_->state().groups.at(*gid).clone();
  auto seed = new_channel_epoch(*a1_, g, 1);
  ASSERT_TRUE(seed);
  a1_->state().groups.insert_or_assign(*gid, g.clone());
  ASSERT_TRUE(post_to_channel(*a1_, *gid, 4, "before its key"));
  ASSERT_TRUE(send_control(*a1_, Control{Control::ChannelKey{*gid, 4, 1, std::move(*seed)}}, g,
                           std::vector<std::string>{id(b_)}, 1));
  const std::size_t events = b_->state().security_events.size();
  auto got = sync(*b_);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0].body.text, "before its key");
  EXPECT_EQ(b_->state().security_events.size(), events);
}

TEST_F(GroupsCallsE2E, ACallFromOfferToLogLines) {
  const std::string too_big(kMaxSdpBytes + 1, 'x');
  auto refused = call_start(*a1_, id(b_), too_big, false, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid input: session description too large");

  auto call = call_start(*a1_, id(b_), "offer-sdp", false, 1);
  ASSERT_TRUE(call) << call.error();
  ASSERT_TRUE(sync(*b_));
  auto ringing = calls(*b_);
  ASSERT_EQ(ringing.size(), 1u);
  EXPECT_EQ(ringing[0].status, "ringing");
  EXPECT_FALSE(ringing[0].outgoing);
  EXPECT_EQ(ringing[0].offer_sdp, "offer-sdp");
  auto pending = call_keys(*a1_, *call);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);

  auto b_keys = call_answer(*b_, *call, "answer-sdp");
  ASSERT_TRUE(b_keys) << b_keys.error();
  ASSERT_TRUE(sync(*a1_));
  auto a_keys = call_keys(*a1_, *call);
  ASSERT_TRUE(a_keys && *a_keys);
  const auto& ak = **a_keys;
  EXPECT_TRUE(std::equal(ak.send_key.bytes().begin(), ak.send_key.bytes().end(), b_keys->recv_key.bytes().begin()));
  EXPECT_TRUE(std::equal(ak.recv_key.bytes().begin(), ak.recv_key.bytes().end(), b_keys->send_key.bytes().begin()));
  EXPECT_EQ(ak.sas, b_keys->sas);
  EXPECT_TRUE(is_code(ak.sas)) << ak.sas;

  ASSERT_TRUE(call_end(*a1_, *call));
  ASSERT_TRUE(sync(*b_));
  EXPECT_TRUE(calls(*a1_).empty());
  EXPECT_TRUE(calls(*b_).empty());
  std::vector<std::string> pair{id(a1_), id(b_)};
  const std::string conv = conv_id(pair);
  ASSERT_EQ(notices(*a1_, conv).size(), 1u);
  ASSERT_EQ(notices(*b_, conv).size(), 1u);
  EXPECT_TRUE(is_short_call(notices(*a1_, conv)[0], "Outgoing voice call \u00b7 ")) << notices(*a1_, conv)[0];
  EXPECT_TRUE(is_short_call(notices(*b_, conv)[0], "Incoming voice call \u00b7 ")) << notices(*b_, conv)[0];

  // An offer claiming to be sent at the smallest time is a missed call.
  MessageBody offer;
  offer.id = *uuid::v4();
  offer.members = pair;
  std::sort(offer.members.begin(), offer.members.end());
  offer.conv = conv;
  offer.sent_at = sat::kMin;
  offer.control = Control{Control::CallOffer{*uuid::v4(), "v=0", true,
                                             ovra_identity::b64::enc_secret(std::vector<std::uint8_t>(32, 1))}};
  auto to = message_recipients(*a1_, std::vector<std::string>{id(b_)}, 1);
  ASSERT_TRUE(to);
  const auto json = offer.to_bytes();
  ASSERT_TRUE(seal_and_post(*a1_, *to, json.bytes(), 1, now() + 120, "call"));
  ASSERT_TRUE(sync(*b_));
  EXPECT_TRUE(calls(*b_).empty());
  EXPECT_EQ(notices(*b_, conv).back(), "Missed video call");
}

// An incoming call rings until its offer is two minutes old, the lifetime
// of its signalling envelopes. Rung for 91 s, it still rings and is
// answered: the answer reaches the caller, and the log counts from the
// offer. Rung for more than 120 s, the next sync ends it as missed and it
// can no longer be answered. (The tests move a call's start back, as the
// clock moving on would.)
TEST_F(GroupsCallsE2E, AnIncomingCallRingsUntilItsOfferIsTwoMinutesOld) {
  const std::string conv = conv_id(std::vector<std::string>{id(a1_), id(b_)});
  auto late = call_start(*a1_, id(b_), "offer-sdp", true, 1);
  ASSERT_TRUE(late) << late.error();
  ASSERT_TRUE(sync(*b_));
  live_calls(*b_).at(*late).started = now() - 121;
  ASSERT_TRUE(sync(*b_));
  EXPECT_TRUE(calls(*b_).empty());
  EXPECT_EQ(notices(*b_, conv), std::vector<std::string>{"Missed video call"});
  auto gone = call_answer(*b_, *late, "answer-sdp");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "not found: call");
  ASSERT_TRUE(call_end(*a1_, *late));

  auto call = call_start(*a1_, id(b_), "offer-sdp", true, 1);
  ASSERT_TRUE(call) << call.error();
  ASSERT_TRUE(sync(*b_));
  live_calls(*b_).at(*call).started = now() - 91;
  ASSERT_TRUE(sync(*b_));
  const auto listed = calls(*b_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, *call);
  EXPECT_EQ(listed[0].status, "ringing");
  auto b_keys = call_answer(*b_, *call, "answer-sdp");
  ASSERT_TRUE(b_keys) << b_keys.error();
  ASSERT_TRUE(sync(*a1_));
  auto a_keys = call_keys(*a1_, *call);
  ASSERT_TRUE(a_keys && *a_keys) << (a_keys ? "no keys yet" : a_keys.error().to_string());
  EXPECT_EQ((*a_keys)->sas, b_keys->sas);

  ASSERT_TRUE(call_end(*b_, *call));
  ASSERT_TRUE(sync(*a1_));
  EXPECT_TRUE(calls(*a1_).empty());
  ASSERT_EQ(notices(*b_, conv).size(), 2u);
  EXPECT_TRUE(notices(*b_, conv)[1].starts_with("Incoming video call \u00b7 1:3")) << notices(*b_, conv)[1];
}

// Both devices of the callee ring. Nothing reaches the one that did not
// take part when the other declines, nor any device when the caller went
// away: each rings until the offer is two minutes old and then logs the
// call as missed, once; the caller's side is as it was, and an end that
// comes later finds nothing and is dropped quietly.
TEST_F(GroupsCallsE2E, EveryDeviceOfTheCalleeRingsOutAfterTwoMinutes) {
  const std::string conv = conv_id(std::vector<std::string>{id(a1_), id(b_)});
  auto ring_both = [&] {
    auto call = call_start(*b_, id(a1_), "offer-sdp", false, 1);
    EXPECT_TRUE(call) << call.error();
    for (Client* a : {a1_, a2_}) {
      EXPECT_TRUE(sync(*a));
      EXPECT_EQ(calls(*a).size(), 1u);
    }
    return call.value_or("");
  };
  auto ring_out = [&](Client& a, const std::string& call) {
    for (const std::int64_t rung : {std::int64_t{120}, std::int64_t{121}}) {
      if (auto it = live_calls(a).find(call); it != live_calls(a).end()) it->second.started = now() - rung;
      ASSERT_TRUE(sync(a));
    }
  };

  // A1 declines; B's call ends, A2's rings out.
  const std::string declined = ring_both();
  ASSERT_TRUE(call_end(*a1_, declined));
  ASSERT_TRUE(sync(*b_));
  EXPECT_TRUE(calls(*b_).empty());
  ASSERT_TRUE(sync(*a2_));
  ASSERT_EQ(calls(*a2_).size(), 1u);
  ring_out(*a2_, declined);
  EXPECT_TRUE(calls(*a2_).empty());
  EXPECT_EQ(notices(*a2_, conv), std::vector<std::string>{"Missed voice call"});

  // B goes away: both of A's devices ring out, and B's end, long after, is
  // dropped quietly.
  const std::string left = ring_both();
  for (Client* a : {a1_, a2_}) {
    SCOPED_TRACE(a->state().device_id);
    ring_out(*a, left);
    EXPECT_TRUE(calls(*a).empty());
  }
  ASSERT_EQ(calls(*b_).size(), 1u);
  EXPECT_EQ(calls(*b_)[0].status, "ringing");
  ASSERT_TRUE(call_end(*b_, left));
  for (Client* a : {a1_, a2_}) {
    ASSERT_TRUE(sync(*a));
    EXPECT_EQ(notices(*a, conv).back(), "Missed voice call");
    EXPECT_EQ(count_events(a->state(), "message_rejected"), 0u);
  }
  EXPECT_EQ(notices(*a1_, conv), (std::vector<std::string>{"Missed voice call", "Missed voice call"}));
  EXPECT_EQ(notices(*a2_, conv), (std::vector<std::string>{"Missed voice call", "Missed voice call"}));
}

// A caller who went away without ending four calls: its fifth rings too, on
// each device of the callee, and the oldest of the four ends as missed.
TEST_F(GroupsCallsE2E, AFifthCallOfACallerWhoWentAwayRings) {
  std::vector<std::string> started;
  for (int n = 0; n < 5; ++n) {
    auto call = call_start(*b_, id(a1_), "offer-sdp", false, 1);
    ASSERT_TRUE(call) << call.error();
    started.push_back(*call);
  }
  const std::string conv = conv_id(std::vector<std::string>{id(a1_), id(b_)});
  for (Client* a : {a1_, a2_}) {
    SCOPED_TRACE(a->state().device_id);
    ASSERT_TRUE(sync(*a));
    std::vector<std::string> ringing;
    for (const LiveCall& c : calls(*a)) ringing.push_back(c.id);
    std::vector<std::string> expected(started.begin() + 1, started.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ringing, expected);
    EXPECT_EQ(notices(*a, conv), std::vector<std::string>{"Missed voice call"});
  }
}

}  // namespace
}  // namespace messaging_e2e
