// Call keys and verification codes, call-log lines, and the handling of
// received signals (with hostile times).
#include <gtest/gtest.h>

#include "local_profile.h"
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

// An incoming call rings on whatever the clock says, until its caller ends
// it; only the room of the table bounds the calls that ring.
TEST_F(Signals, RingingCallsRingOnUntilEndedAndTheTableIsBounded) {
  auto signal_at = [&](Control c, std::int64_t t, const std::string& sender = kBob) {
    const std::vector<std::string> members{kMe, sender};
    handle_call_control_at(p_.client(), std::move(c), sender, "device", t, 1, members, t);
  };
  const std::string first = "0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c10";
  LiveCall out;
  out.id = "0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c11";
  out.peer = kCarol;
  out.status = "ringing";
  out.outgoing = true;
  live_calls(p_.client()).emplace(out.id, out);
  signal_at(offer(first), kNow);
  for (const std::int64_t rung : {std::int64_t{90}, std::int64_t{91}, std::int64_t{86'400}}) {
    SCOPED_TRACE(rung);
    signal_at(Control{Control::CallEnd{"0b5a1e1e-1c6e-4d0a-9d1e-6b1b7f2d9c12", "ended"}}, kNow + rung);
    const auto listed = calls(p_.client());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, first);
    EXPECT_EQ(listed[0].status, "ringing");
    EXPECT_TRUE(log_lines().empty());
  }

  // Offers beyond the room of one peer, and of the table, are dropped.
  auto call_id = [](int n) {
    char text[40];
    std::snprintf(text, sizeof text, "0b5a1e1e-1c6e-4d0a-9d1e-%012d", n);
    return std::string(text);
  };
  const std::int64_t later = kNow + 100'000;
  for (int n = 0; n < 10; ++n) signal_at(offer(call_id(n)), later);
  EXPECT_EQ(live_calls(p_.client()).size(), 1 + kMaxRingingPerPeer);
  for (int n = 100; n < 200; ++n) {
    char peer[40];
    std::snprintf(peer, sizeof peer, "00000000-0000-4000-8000-%012d", n);
    signal_at(offer(call_id(n), 32, kMaxSdpBytes), later, peer);
  }
  EXPECT_EQ(live_calls(p_.client()).size(), kMaxLiveCalls);
  // The caller's end of the first call logs it as missed and makes room.
  signal_at(Control{Control::CallEnd{first, "ended"}}, later);
  EXPECT_FALSE(live_calls(p_.client()).contains(first));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Missed voice call"}));
  EXPECT_EQ(p_.saved().conversations.at(conv_id(members_)).messages.size(), 1u);
  signal_at(offer(call_id(10)), later);
  EXPECT_EQ(live_calls(p_.client()).size(), kMaxLiveCalls);
  EXPECT_TRUE(live_calls(p_.client()).contains(call_id(10)));
  EXPECT_TRUE(live_calls(p_.client()).contains(out.id));  // the own outgoing call rings on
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
