// Call keys and verification codes, call-log lines, and the handling of
// received signals (with hostile times).
#include <gtest/gtest.h>

#include "local_profile.h"
#include "ovra/client/clock.h"
#include "ovra/client/messaging/calls.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/saturating.h"
#include "ovra/identity/b64.h"

namespace {

using namespace ovra_client;
using namespace messaging_test;

ovra_crypto::SecretKey32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return ovra_crypto::SecretKey32(b);
}

// Both sides of one answered call.
std::pair<LiveCall, LiveCall> answered_pair() {
  LiveCall caller;
  caller.id = "5f0c6f36-9a57-4bd4-8b8c-0d6c4f1f6a11";
  caller.peer = kBob;
  caller.status = "active";
  caller.offer_sdp = "offer";
  caller.answer_sdp = "answer";
  caller.own_secret = key_of(1);
  caller.peer_secret = key_of(2);
  caller.suite = 2;
  caller.outgoing = true;
  LiveCall callee = caller;
  callee.peer = kMe;
  callee.own_secret = key_of(2);
  callee.peer_secret = key_of(1);
  callee.outgoing = false;
  return {caller, callee};
}

bool same(const ovra_crypto::SecretKey32& a, const ovra_crypto::SecretKey32& b) {
  return std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

TEST(CallKeys, BothSidesAgreeAndEveryTranscriptFieldMatters) {
  auto [caller, callee] = answered_pair();
  auto k1 = derive_call_keys(caller, kMe);
  auto k2 = derive_call_keys(callee, kBob);
  ASSERT_TRUE(k1 && k2);
  EXPECT_TRUE(same(k1->send_key, k2->recv_key));
  EXPECT_TRUE(same(k1->recv_key, k2->send_key));
  EXPECT_FALSE(same(k1->send_key, k1->recv_key));
  EXPECT_EQ(k1->sas, k2->sas);
  ASSERT_EQ(k1->sas.size(), 7u);
  EXPECT_EQ(k1->sas[3], ' ');

  const std::vector<std::pair<const char*, std::function<void(LiveCall&, std::string&)>>> changes = {
      {"offer", [](LiveCall& c, std::string&) { c.offer_sdp += " "; }},
      {"answer", [](LiveCall& c, std::string&) { *c.answer_sdp += " "; }},
      {"own secret", [](LiveCall& c, std::string&) { c.own_secret = key_of(9); }},
      {"peer secret", [](LiveCall& c, std::string&) { c.peer_secret = key_of(9); }},
      {"call id", [](LiveCall& c, std::string&) { c.id[0] = '6'; }},
      {"own account", [](LiveCall&, std::string& own) { own = kCarol; }},
      {"peer account", [](LiveCall& c, std::string&) { c.peer = kCarol; }},
      {"suite", [](LiveCall& c, std::string&) { c.suite = 3; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    LiveCall c = caller;
    std::string own = kMe;
    change(c, own);
    auto k = derive_call_keys(c, own);
    ASSERT_TRUE(k);
    EXPECT_FALSE(same(k->send_key, k1->send_key));
    EXPECT_FALSE(same(k->recv_key, k1->recv_key));
  }
  LiveCall unanswered = caller;
  unanswered.answer_sdp.reset();
  auto refused = derive_call_keys(unanswered, kMe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid input: call not answered");
}

TEST(CallLog, LinesAndDurations) {
  EXPECT_EQ(call_duration_text(0), "0:00");
  EXPECT_EQ(call_duration_text(65), "1:05");
  EXPECT_EQ(call_duration_text(3599), "59:59");
  EXPECT_EQ(call_duration_text(3600), "1:00:00");
  EXPECT_EQ(call_duration_text(36123), "10:02:03");
  EXPECT_EQ(call_duration_text(-5), "0:00");
  EXPECT_EQ(call_duration_text(sat::kMax), "2562047788015215:30:07");

  LiveCall c;
  c.started = 1000;
  c.outgoing = false;
  c.video = true;
  EXPECT_EQ(call_log_text(c, 2000), "Missed video call");
  c.outgoing = true;
  c.video = false;
  EXPECT_EQ(call_log_text(c, 2000), "voice call not answered");
  c.answer_sdp = "a";
  EXPECT_EQ(call_log_text(c, 1065), "Outgoing voice call \u00b7 1:05");
  EXPECT_EQ(call_log_text(c, 4600), "Outgoing voice call \u00b7 1:00:00");
  EXPECT_EQ(call_log_text(c, 10), "Outgoing voice call \u00b7 0:00");  // started in the future
  c.outgoing = false;
  c.started = sat::kMin;  // a hostile start does not wrap
  EXPECT_EQ(call_log_text(c, 10), "Incoming voice call \u00b7 2562047788015215:30:07");
}

Control offer(std::string id, std::size_t secret_len = 32, std::size_t sdp_len = 10, bool video = false) {
  return Control{Control::CallOffer{std::move(id), std::string(sdp_len, 's'), video,
                                    ovra_identity::b64::enc_secret(std::vector<std::uint8_t>(secret_len, 3))}};
}

class Signals : public ::testing::Test {
 protected:
  void SetUp() override { p_.add_contact(kBob, "bob"); }
  void handle(Control c, std::int64_t sent_at, std::string sender = kBob, std::uint16_t suite = 1) {
    handle_call_control_at(p_.client(), std::move(c), sender, "bob-device", sent_at, suite, members_, kNow);
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    const std::string conv = conv_id(members_);
    if (auto it = p_.state().conversations.find(conv); it != p_.state().conversations.end())
      for (const auto& m : it->second.messages) out.push_back(m.notice.value_or(""));
    return out;
  }
  static constexpr std::int64_t kNow = 1'800'000'000;
  LocalProfile p_;
  std::vector<std::string> members_{kMe, kBob};
};

TEST_F(Signals, BadOffersAreDropped) {
  const std::string id = "0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c01";
  handle(offer(id, 31), kNow);
  handle(offer(id, 33), kNow);
  handle(offer(id, 32, kMaxSdpBytes + 1), kNow);
  handle(offer("not-a-uuid"), kNow);
  handle(offer(id), kNow, kCarol);  // not a member
  handle(offer(id), kNow, kMe);     // this account's own device
  EXPECT_TRUE(live_calls(p_.client()).empty());
  handle(offer(id, 32, kMaxSdpBytes), kNow);
  ASSERT_EQ(live_calls(p_.client()).size(), 1u);
  const LiveCall& call = live_calls(p_.client()).at(id);
  EXPECT_EQ(call.status, "ringing");
  EXPECT_FALSE(call.outgoing);
  EXPECT_EQ(call.peer_device, "bob-device");
  // Upper-case and braced ids are UUIDs too; a repeat changes nothing.
  handle(offer("{0B5A1E1E-1C6E-4D0A-9D1E-6B1B7F2D9C02}"), kNow);
  EXPECT_EQ(live_calls(p_.client()).size(), 2u);
  handle(offer(id, 32, 5, true), kNow);
  EXPECT_FALSE(live_calls(p_.client()).at(id).video);
}

TEST_F(Signals, OldOffersAreMissedAtOnceEvenWithHostileTimes) {
  handle(offer("0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c03"), kNow - 90);
  EXPECT_EQ(live_calls(p_.client()).size(), 1u);  // 90 s old: still ringing
  handle(offer("0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c04", 32, 10, true), kNow - 91);
  handle(offer("0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c05"), sat::kMin);
  EXPECT_EQ(live_calls(p_.client()).size(), 1u);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Missed video call", "Missed voice call"}));
  // A sent time far in the future starts the call now.
  handle(offer("0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c06"), sat::kMax);
  EXPECT_EQ(live_calls(p_.client()).at("0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c06").started, kNow);
  const auto saved = p_.saved();
  EXPECT_EQ(saved.conversations.at(conv_id(members_)).members,
            (std::vector<std::string>{kMe, kBob}));  // sorted pair
}

// The call-log lines of a conversation as `s` holds them.
std::vector<std::string> notices_of(const State& s, const std::string& conv) {
  std::vector<std::string> out;
  if (auto it = s.conversations.find(conv); it != s.conversations.end())
    for (const auto& m : it->second.messages) out.push_back(m.notice.value_or(""));
  return out;
}

std::string call_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0b5a1e1e-1c6e-4d0a-9d1e-%012d", n);
  return std::string(text);
}

// An incoming call rings until its offer is two minutes old, the lifetime
// of its signalling envelopes (an offer 90 s old on arrival still rings),
// and then ends as a missed call with its one line, whenever this device
// next looks: at the next signal it receives, or when it lists its calls.
// Its own outgoing calls and the calls it answered go on; a late end from
// the caller finds nothing and leaves no second line.
TEST(RingingCalls, RingUntilTheirOfferIsTwoMinutesOld) {
  constexpr std::int64_t kAt = 1'800'000'000;
  struct Row {
    const char* name;
    std::int64_t age_on_arrival;  // the arrival time less the offer's sent time
    std::int64_t later;           // when this device looks again, after the arrival
    bool rings;
  };
  const std::vector<Row> rows = {
      {"new, 90 s later", 0, 90, true},
      {"new, 120 s later", 0, 120, true},
      {"new, 121 s later", 0, 121, false},
      {"new, a day later", 0, 86'400, false},
      {"90 s old on arrival", 90, 0, true},
      {"90 s old on arrival, 30 s later", 90, 30, true},
      {"90 s old on arrival, 31 s later", 90, 31, false},
      {"sent an hour ahead of the clock, 121 s later", -3'600, 121, false},
  };
  const std::vector<std::string> members{kMe, kBob};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LocalProfile p;
    p.add_contact(kBob, "bob");
    auto signal_at = [&](Control c, std::int64_t sent_at, std::int64_t t) {
      handle_call_control_at(p.client(), std::move(c), kBob, "bob-device", sent_at, 1, members, t);
    };
    LiveCall mine;  // rang out a day ago, this side calling
    mine.id = call_id(1);
    mine.peer = kBob;
    mine.status = "ringing";
    mine.outgoing = true;
    mine.started = kAt - 86'400;
    LiveCall answered = mine;  // answered a day ago
    answered.id = call_id(2);
    answered.status = "active";
    answered.outgoing = false;
    answered.answer_sdp = "answer";
    for (const LiveCall& c : {mine, answered}) live_calls(p.client()).emplace(c.id, c);

    const std::string id = call_id(3);
    signal_at(offer(id), kAt - row.age_on_arrival, kAt);
    ASSERT_TRUE(live_calls(p.client()).contains(id));
    signal_at(Control{Control::CallEnd{call_id(4), "ended"}}, kAt + row.later, kAt + row.later);
    const std::string conv = conv_id(members);
    auto lines = [&] { return notices_of(p.state(), conv); };
    EXPECT_EQ(live_calls(p.client()).contains(id), row.rings);
    EXPECT_EQ(lines(), row.rings ? std::vector<std::string>{} : std::vector<std::string>{"Missed voice call"});
    EXPECT_EQ(notices_of(p.saved(), conv), lines());
    EXPECT_TRUE(live_calls(p.client()).contains(mine.id));
    EXPECT_TRUE(live_calls(p.client()).contains(answered.id));
    if (!row.rings) {
      signal_at(Control{Control::CallEnd{id, "ended"}}, kAt + row.later, kAt + row.later + 5);
      EXPECT_EQ(lines().size(), 1u);
    }
  }

  // Listing the calls looks at the wall clock.
  LocalProfile p;
  p.add_contact(kBob, "bob");
  for (const auto& [n, arrived] : {std::pair{5, now() - 60}, std::pair{6, now() - 200}})
    handle_call_control_at(p.client(), offer(call_id(n)), kBob, "bob-device", arrived, 1, members, arrived);
  const auto listed = calls(p.client());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, call_id(5));
  EXPECT_EQ(notices_of(p.state(), conv_id(members)), std::vector<std::string>{"Missed voice call"});
}

// A caller who went away without ending its calls: four of them ring, and
// the next offer of that peer rings too, the oldest of its ringing calls
// (by the start time, then by arrival) ending as missed with its line. The
// table as a whole stays bounded: offers of further peers beyond its room
// are dropped until a call ends.
TEST_F(Signals, AFullTableMissesThePeersOldestRingingCallForItsNewOffer) {
  auto signal_at = [&](Control c, std::int64_t t, const std::string& sender = kBob) {
    const std::vector<std::string> members{kMe, sender};
    handle_call_control_at(p_.client(), std::move(c), sender, "device", t, 1, members, t);
  };
  auto ringing = [&] {
    std::vector<std::string> out;
    for (const auto& [id, call] : live_calls(p_.client())) out.push_back(id);
    return out;
  };
  // Four calls a second apart, their ids in the reverse order of their times.
  signal_at(offer(call_id(19), 32, 10, true), kNow);
  for (int n = 18; n >= 16; --n) signal_at(offer(call_id(n)), kNow + 19 - n);
  EXPECT_EQ(ringing().size(), kMaxRingingPerPeer);
  signal_at(offer(call_id(15)), kNow + 4);
  EXPECT_EQ(ringing(), (std::vector<std::string>{call_id(15), call_id(16), call_id(17), call_id(18)}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Missed video call"}));
  EXPECT_EQ(notices_of(p_.saved(), conv_id(members_)), log_lines());
  // Offers of one second go by their arrival.
  for (const int n : {11, 10, 13, 12, 14}) signal_at(offer(call_id(n)), kNow + 5);
  EXPECT_EQ(ringing(), (std::vector<std::string>{call_id(10), call_id(12), call_id(13), call_id(14)}));
  EXPECT_EQ(log_lines().size(), 6u);

  // Offers beyond the room of the table are dropped.
  const std::int64_t later = kNow + 10;
  for (int n = 100; n < 200; ++n) {
    char peer[40];
    std::snprintf(peer, sizeof peer, "00000000-0000-4000-8000-%012d", n);
    signal_at(offer(call_id(n), 32, kMaxSdpBytes), later, peer);
  }
  EXPECT_EQ(live_calls(p_.client()).size(), kMaxLiveCalls);
  EXPECT_FALSE(live_calls(p_.client()).contains(call_id(199)));
  // The caller's end of a call logs it as missed and makes room.
  signal_at(Control{Control::CallEnd{call_id(10), "ended"}}, later);
  EXPECT_EQ(log_lines().size(), 7u);
  signal_at(offer(call_id(20)), later);
  EXPECT_EQ(live_calls(p_.client()).size(), kMaxLiveCalls);
  EXPECT_TRUE(live_calls(p_.client()).contains(call_id(20)));
  // In a full table the peer's next offer takes the place of its oldest:
  // 13, the first of its three of one second.
  signal_at(offer(call_id(21)), later + 1);
  EXPECT_EQ(live_calls(p_.client()).size(), kMaxLiveCalls);
  EXPECT_TRUE(live_calls(p_.client()).contains(call_id(21)));
  EXPECT_FALSE(live_calls(p_.client()).contains(call_id(13)));
  EXPECT_EQ(log_lines().size(), 8u);
}

TEST_F(Signals, AnswersOnlyFromThePeerAtTheSuiteWhileRinging) {
  LiveCall out;
  out.id = "0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c07";
  out.peer = kBob;
  out.status = "ringing";
  out.suite = 2;
  out.outgoing = true;
  live_calls(p_.client()).emplace(out.id, out);
  auto answer = [&](std::size_t secret_len = 32) {
    return Control{Control::CallAnswer{out.id, "answer-sdp",
                                       ovra_identity::b64::enc_secret(std::vector<std::uint8_t>(secret_len, 4))}};
  };
  members_ = {kMe, kBob, kCarol};
  handle(answer(), kNow, kCarol, 2);  // another account
  members_ = {kMe, kBob};
  handle(answer(), kNow, kBob, 1);    // another suite
  handle(answer(31), kNow, kBob, 2);  // a short secret
  EXPECT_EQ(live_calls(p_.client()).at(out.id).status, "ringing");
  handle(answer(), kNow, kBob, 2);
  const LiveCall& now_active = live_calls(p_.client()).at(out.id);
  EXPECT_EQ(now_active.status, "active");
  EXPECT_EQ(now_active.answer_sdp, "answer-sdp");
  auto keys = call_keys(p_.client(), out.id);
  ASSERT_TRUE(keys && *keys);
  // An answer to an active call changes nothing.
  handle(Control{Control::CallAnswer{out.id, "other", ovra_identity::b64::enc_secret(std::vector<std::uint8_t>(32, 5))}},
         kNow, kBob, 2);
  EXPECT_EQ(live_calls(p_.client()).at(out.id).answer_sdp, "answer-sdp");
  // An end from someone else is ignored; from the peer it logs and removes.
  members_ = {kMe, kBob, kCarol};
  handle(Control{Control::CallEnd{out.id, "ended"}}, kNow, kCarol);
  members_ = {kMe, kBob};
  EXPECT_EQ(live_calls(p_.client()).size(), 1u);
  handle(Control{Control::CallEnd{out.id, "ended"}}, kNow);
  EXPECT_TRUE(live_calls(p_.client()).empty());
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(log_lines()[0].starts_with("Outgoing voice call \u00b7 "));
}

TEST_F(Signals, LocalChecksOfTheCallOperations) {
  auto none = call_keys(p_.client(), "nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "not found: call");
  EXPECT_EQ(call_end(p_.client(), "nope").error().to_string(), "not found: call");
  handle(offer("0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c08"), kNow);
  auto ringing = call_keys(p_.client(), "0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c08");
  ASSERT_TRUE(ringing);
  EXPECT_FALSE(*ringing);  // nothing yet
}

}  // namespace
