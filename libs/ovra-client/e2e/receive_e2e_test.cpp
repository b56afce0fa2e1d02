// Receiving end to end on the local account server: a sync stopped at any
// step loses nothing, large items do not block the queue behind them, and
// bodies the sender's own check would refuse are refused here too.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <set>

#include "api_access.h"
#include "failing_saves.h"
#include "messaging_world.h"
#include "ovra/client/messaging/calls.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/send.h"
#include "ovra/envelope/format.h"

extern char** environ;

namespace messaging_e2e {
namespace {

constexpr int kChildStopped = 42;

// Runs the sync child on a profile until its replacement step `step`;
// gives its exit status, or -1 when it did not start or end normally.
int sync_child(const fs::path& profile, long step) {
  std::string exe = OVRA_SYNC_CHILD_EXE;
  std::string dir = profile.string();
  std::string at = std::to_string(step);
  char* argv[] = {exe.data(), dir.data(), at.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Receiving : public ::testing::Test {
 protected:
  explicit Receiving(ovra_account_server::Options options = server_options()) : w_(options) {}
  void SetUp() override {
    a_ = &w_.create("alice");
    b_ = &w_.create("bob");
    World::befriend(*a_, *b_);
    World::befriend(*b_, *a_);
    bob_ = b_->state().account_id;
  }
  const std::string& bob() const { return bob_; }

  // Seals a body from A for B's device and posts it; gives the hex keys of
  // the one-time prekeys it was sealed to.
  std::set<std::string> post(const MessageBody& body) {
    auto to = message_recipients(*a_, std::vector<std::string>{bob()}, 1);
    EXPECT_TRUE(to) << (to ? "" : to.error().to_string());
    if (!to) return {};
    std::set<std::string> used;
    for (const auto& r : to->recipients) used.insert(ovra_crypto::hash::to_hex(r.key.fingerprint()));
    const auto json = body.to_bytes();
    auto posted = seal_and_post(*a_, *to, json.bytes(), 1, std::nullopt, "message");
    EXPECT_TRUE(posted) << (posted ? "" : posted.error().to_string());
    return used;
  }

  World w_;
  Client* a_ = nullptr;
  Client* b_ = nullptr;
  std::string bob_;
};

std::size_t copies(const State& s, const std::string& body_id) {
  std::size_t n = 0;
  for (const auto& [id, conv] : s.conversations)
    for (const auto& m : conv.messages)
      if (m.body.id == body_id) ++n;
  return n;
}

TEST_F(Receiving, AProcessStoppedAtAnyStepOfASyncLosesNoMessage) {
  // B's profile is synced by child processes from here on; the client
  // loaded here is released first, as one process at a time works in a
  // profile.
  const fs::path dir = b_->dir();
  w_.close(*b_);
  b_ = nullptr;
  bool ran_through = false;
  long step = 1;
  for (; step <= 40 && !ran_through; ++step) {
    SCOPED_TRACE("stopped at step " + std::to_string(step));
    std::vector<std::string> ids;
    std::set<std::string> prekeys;
    for (int i = 0; i < 3; ++i) {
      const MessageBody body = direct_body(*a_, bob(), "step " + std::to_string(step) + " message " + std::to_string(i));
      ids.push_back(body.id);
      prekeys.merge(post(body));
    }
    const int status = sync_child(dir, step);
    ASSERT_TRUE(status == kChildStopped || status == 0) << status;
    ran_through = status == 0;

    // Restarted: every message is there once, none was refused.
    auto again = Client::open(dir, light_protector());
    ASSERT_TRUE(again) << again.error();
    auto got = sync(*again);
    ASSERT_TRUE(got) << got.error();
    for (const auto& id : ids) EXPECT_EQ(copies(again->state(), id), 1u);
    EXPECT_EQ(count_events(again->state(), "message_rejected"), 0u);
    if (!ran_through) continue;
    // A sync that ran through took the one-time prekeys that opened its
    // messages out of the key store.
    auto reread = Client::open(dir, light_protector());
    ASSERT_TRUE(reread) << reread.error();
    for (const auto& key : prekeys) {
      auto it = reread->keystore().secrets.prekeys.find(key);
      EXPECT_TRUE(it == reread->keystore().secrets.prekeys.end() || it->second.kind != 1) << key;
    }
  }
  EXPECT_TRUE(ran_through);
  EXPECT_GT(step, 4);  // the sync has several steps to stop at
}

TEST_F(Receiving, AReplayedEnvelopeOpensOnceWithinARun) {
  // The same envelope queued twice: its one-time prekey is spent by the
  // first, so the second is not addressed to any key any more.
  const MessageBody body = direct_body(*a_, bob(), "once");
  auto to = message_recipients(*a_, std::vector<std::string>{bob()}, 1);
  ASSERT_TRUE(to);
  auto keys = device_keys(*a_, 1);
  ASSERT_TRUE(keys);
  ovra_envelope::Metadata meta = a_->metadata(1);
  const auto json = body.to_bytes();
  auto env = ovra_envelope::format::encrypt_bytes(
      ovra_envelope::EncryptSettings{to->recipients, keys->first, meta, 65'536, 1}, json.bytes());
  ASSERT_TRUE(env);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(w_.server().inject_message(ovra_account_server::InjectedMessage{
        b_->state().device_id, a_->state().account_id, a_->state().device_id, *env}));
  auto got = sync(*b_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(copies(b_->state(), body.id), 1u);
  ASSERT_EQ(count_events(b_->state(), "message_rejected"), 1u);
  EXPECT_EQ(b_->state().security_events.back().detail,
            "A message could not be authenticated and was discarded (this device is not a recipient of the object).");
}

// A body whose compact JSON is exactly `bytes` long.
MessageBody body_of_size(const Client& from, const std::string& to, std::size_t bytes) {
  MessageBody b = direct_body(from, to, "");
  const std::size_t bare = b.to_bytes().size();
  b.text = std::string(bytes - bare, 'x');
  return b;
}

TEST_F(Receiving, BodiesPastTheSendingLimitAreRefusedAndAcknowledged) {
  const MessageBody at_limit = body_of_size(*a_, bob(), kMaxBodyBytes);
  const MessageBody past_limit = body_of_size(*a_, bob(), kMaxBodyBytes + 1);
  ASSERT_EQ(at_limit.to_bytes().size(), kMaxBodyBytes);
  ASSERT_EQ(past_limit.to_bytes().size(), kMaxBodyBytes + 1);
  post(at_limit);
  post(past_limit);
  auto got = sync(*b_);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0].body.id, at_limit.id);
  EXPECT_EQ(copies(b_->state(), past_limit.id), 0u);
  ASSERT_EQ(count_events(b_->state(), "message_rejected"), 1u);
  // Its signature was valid: the event gives the refusal's own reason.
  EXPECT_EQ(b_->state().security_events.back().detail,
            "A message was discarded because it was longer than a sender may send.");
  auto again = sync(*b_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->messages.empty());
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), 1u);
}

// Four items of about 1 MB each, then an ordinary message; B reads answers
// of at most 3 MiB.
class LargeQueue : public Receiving {
 protected:
  static ovra_account_server::Options with_fetch_bytes(std::size_t bytes) {
    auto o = server_options();
    o.max_fetch_bytes = bytes;
    return o;
  }
  explicit LargeQueue(std::size_t fetch_bytes) : Receiving(with_fetch_bytes(fetch_bytes)) {}

  void run(bool refusal_expected) {
    ovra_client::ApiTestAccess::set_answer_cap(b_->api(), std::size_t{3} << 20);
    for (int i = 0; i < 4; ++i) post(body_of_size(*a_, bob(), 1'000'000));
    const MessageBody normal = direct_body(*a_, bob(), "behind the large ones");
    post(normal);

    std::size_t fetches = 0;
    int syncs = 0;
    while (copies(b_->state(), normal.id) == 0 && syncs < 8) {
      w_.server().clear_request_log();
      auto got = sync(*b_);
      ASSERT_TRUE(got) << got.error();
      ++syncs;
      for (const auto& r : w_.server().request_log())
        if (r.method == "GET" && r.path.ends_with("/messages")) ++fetches;
    }
    EXPECT_EQ(copies(b_->state(), normal.id), 1u);
    EXPECT_EQ(count_events(b_->state(), "message_rejected"), 4u);
    EXPECT_EQ(refusal_expected, fetches > static_cast<std::size_t>(syncs));
    // Everything was acknowledged.
    auto again = sync(*b_);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->messages.empty());
    EXPECT_EQ(count_events(b_->state(), "message_rejected"), 4u);
  }
};

class ClientRefusesLongAnswers : public LargeQueue {
 protected:
  ClientRefusesLongAnswers() : LargeQueue(std::size_t{16} << 20) {}
};
class ServerPagesByBytes : public LargeQueue {
 protected:
  ServerPagesByBytes() : LargeQueue(std::size_t{3} << 20) {}
};

TEST_F(ClientRefusesLongAnswers, AskingForFewerItemsReachesTheMessageBehind) { run(true); }
TEST_F(ServerPagesByBytes, AnswersWithinTheClientsBoundReachTheMessageBehind) { run(false); }


TEST_F(Receiving, ItemsHandedOutAgainAreFinishedWithoutOpeningThem) {
  // Signalling, group control and a refused item, each sealed to one of
  // B's one-time prekeys; the first acknowledgement is lost.
  auto faults = ovra_account_server::Faults{};
  faults.drop_acks = 1;
  w_.server().set_faults(faults);
  auto call = call_start(*a_, bob(), "offer-sdp", false, 1);
  ASSERT_TRUE(call) << call.error();
  const std::vector<std::string> b_only{bob()};
  auto gid = create_group(*a_, "News", b_only, 1, true);
  ASSERT_TRUE(gid) << gid.error();
  post(body_of_size(*a_, bob(), kMaxBodyBytes + 1));

  ASSERT_TRUE(sync(*b_));
  ASSERT_EQ(calls(*b_).size(), 1u);
  ASSERT_TRUE(b_->state().groups.contains(*gid));
  const std::size_t lines = b_->state().conversations.at(*gid).messages.size();
  ASSERT_EQ(count_events(b_->state(), "message_rejected"), 1u);

  auto again = sync(*b_);  // the same items once more
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->messages.empty());
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), 1u);
  EXPECT_EQ(calls(*b_).size(), 1u);
  EXPECT_EQ(b_->state().conversations.at(*gid).messages.size(), lines);
  // This time they were acknowledged: the queue is empty.
  w_.server().clear_request_log();
  auto empty = sync(*b_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  for (const auto& r : w_.server().request_log()) EXPECT_FALSE(r.path.ends_with("/messages/ack")) << r.path;
}

// The texts stored under a body id in one conversation, in its order.
std::vector<std::string> texts_of(const State& s, const std::string& conv, const std::string& body_id) {
  std::vector<std::string> out;
  if (auto it = s.conversations.find(conv); it != s.conversations.end())
    for (const auto& m : it->second.messages)
      if (m.body.id == body_id) out.push_back(m.body.text.value_or(""));
  return out;
}

TEST_F(Receiving, ABodyIdAlreadyHeldIsKeptOnceAsFirstStored) {
  // Where a body goes: the conversation with A, a direct one with A and a
  // third member, a group of A's.
  enum Where { kWithA, kWithThree, kGroup };
  const std::string a = a_->state().account_id;
  const std::vector<std::string> with_a{a, bob()};
  const std::vector<std::string> with_three{a, bob(), *uuid::v4()};
  const std::vector<std::string> b_only{bob()};
  auto gid = create_group(*a_, "Crew", b_only, 1, false);
  ASSERT_TRUE(gid) << gid.error();
  ASSERT_TRUE(sync(*b_));  // B learns of the group
  const std::string convs[] = {conv_id(with_a), conv_id(with_three), *gid};

  // B holds 300 messages from A already; two cases send the ids of two.
  const std::string among = *uuid::v4();
  const std::string last = *uuid::v4();
  Conversation held{convs[kWithA], with_a, {}};
  for (int i = 0; i < 300; ++i) {
    MessageBody body = direct_body(*a_, bob(), "held " + std::to_string(i));
    if (i == 150) body.id = among;
    if (i == 299) body.id = last;
    StoredMessage m;
    m.body = std::move(body);
    m.from_account = a;
    m.from_device = a_->state().device_id;
    m.at = now();
    held.messages.push_back(std::move(m));
  }
  b_->state().conversations.insert_or_assign(held.id, std::move(held));

  struct Sent {
    std::string text;
    Where where = kWithA;
  };
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::vector<Sent>> syncs;  // what A sends before each sync of B
    std::vector<std::string> want[3];      // the texts B keeps under the id, by Where
  };
  const std::vector<Case> cases = {
      {"held among earlier messages", among, {{{"again"}}}, {{"held 150"}, {}, {}}},
      {"held last", last, {{{"again"}}}, {{"held 299"}, {}, {}}},
      {"stored by an earlier sync", *uuid::v4(), {{{"first"}}, {{"second"}}}, {{"first"}, {}, {}}},
      {"twice in one sync", *uuid::v4(), {{{"first"}, {"second"}}}, {{"first"}, {}, {}}},
      {"in another conversation too", *uuid::v4(),
       {{{"first"}, {"other", kWithThree}}, {{"again"}, {"other again", kWithThree}}},
       {{"first"}, {"other"}, {}}},
      {"in a group", *uuid::v4(), {{{"first", kGroup}, {"second", kGroup}}, {{"third", kGroup}}}, {{}, {}, {"first"}}},
      {"new", *uuid::v4(), {{{"new"}}}, {{"new"}, {}, {}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& round : k.syncs) {
      for (const Sent& sent : round) {
        MessageBody body = sent.where == kGroup ? group_body(*a_, *gid, sent.text) : direct_body(*a_, bob(), sent.text);
        body.id = k.id;
        if (sent.where == kWithThree) {
          body.members = with_three;
          body.conv = convs[kWithThree];
        }
        post(body);
      }
      // Every item is accepted and reported, the ones not stored again too.
      auto got = sync(*b_);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->messages.size(), round.size());
    }
    for (int where : {kWithA, kWithThree, kGroup})
      EXPECT_EQ(texts_of(b_->state(), convs[where], k.id), k.want[where]) << where;
  }
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), 0u);
  // The new messages follow the held ones in the order they came.
  const auto& messages = b_->state().conversations.at(convs[kWithA]).messages;
  ASSERT_EQ(messages.size(), 304u);
  const std::string order[] = {cases[2].id, cases[3].id, cases[4].id, cases[6].id};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(messages[300 + i].body.id, order[i]) << i;
  auto empty = sync(*b_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
}

TEST_F(Receiving, ItemsAPassingFailureKeepsQueuedDoNotHideNewerOnes) {
  Client& carol = w_.create("carol");
  World::befriend(carol, *b_);
  World::befriend(*b_, carol);
  // A whole fetch of items from A, whose log cannot be had for now.
  auto identity = identity_for(*a_, bob());
  ASSERT_TRUE(identity);
  const ovra_envelope::Recipient to_b{identity->devices.at(b_->state().device_id).keys_for(1)->kem_pk};
  auto keys = device_keys(*a_, 1);
  ASSERT_TRUE(keys);
  std::vector<std::string> from_a;
  for (std::size_t i = 0; i < kInboxFetchCount; ++i) {
    const MessageBody body = direct_body(*a_, bob(), "held up " + std::to_string(i));
    from_a.push_back(body.id);
    const auto json = body.to_bytes();
    auto env = ovra_envelope::format::encrypt_bytes(
        ovra_envelope::EncryptSettings{std::span(&to_b, 1), keys->first, a_->metadata(1), 65'536, 1}, json.bytes());
    ASSERT_TRUE(env);
    ASSERT_TRUE(w_.server().inject_message(ovra_account_server::InjectedMessage{
        b_->state().device_id, a_->state().account_id, a_->state().device_id, *env}));
  }
  const MessageBody newer = direct_body(carol, bob(), "behind the held-up ones");
  auto to = message_recipients(carol, std::vector<std::string>{bob()}, 1);
  ASSERT_TRUE(to);
  const auto json = newer.to_bytes();
  ASSERT_TRUE(seal_and_post(carol, *to, json.bytes(), 1, std::nullopt, "message"));

  auto faults = ovra_account_server::Faults{};
  faults.log_unavailable[a_->state().account_id] = 1'000'000;
  w_.server().set_faults(faults);
  auto first = sync(*b_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->left_queued, kInboxFetchCount);
  auto second = sync(*b_);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->messages.size(), 1u);
  EXPECT_EQ(second->messages[0].body.id, newer.id);

  // Nothing was lost: once the log can be had, every held-up item arrives.
  w_.server().set_faults({});
  auto third = sync(*b_);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->left_queued, 0u);
  for (const auto& id : from_a) EXPECT_EQ(copies(b_->state(), id), 1u);
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), 0u);
}

TEST_F(Receiving, AnItemLeftQueuedAfterItWasOpenedKeepsItsOneTimePrekey) {
  const std::vector<std::string> b_only{bob()};
  auto gid = create_group(*a_, "Crew", b_only, 1, false);
  ASSERT_TRUE(gid) << gid.error();
  ASSERT_TRUE(sync(*b_));
  ASSERT_TRUE(b_->state().conversations.contains(*gid));
  // The group as B holds it already: receiving it only saves the state.
  MessageBody same = group_body(*a_, *gid, "");
  same.text.reset();
  same.control = Control{Control::GroupUpdate{"created"}};
  const std::set<std::string> prekeys = post(same);
  ASSERT_EQ(prekeys.size(), 1u);
  const std::string& prekey = *prekeys.begin();
  ASSERT_EQ(b_->keystore().secrets.prekeys.at(prekey).kind, 1);

  // That save fails once: the item stays queued, opened with its prekey.
  // (A save with nothing new writes nothing, so the state first holds
  // something the file does not.)
  b_->state().security_event(security_kind::kPrekeyMissing, "a change not yet saved");
  fail_next_replacements("state.bin", 1);
  auto failed = sync(*b_);
  fail_next_replacements("state.bin", 0);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->left_queued, 1u);
  EXPECT_TRUE(b_->keystore().secrets.prekeys.contains(prekey));

  // It comes again, opens with the same prekey, and is finished; only now
  // the prekey goes.
  auto again = sync(*b_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->left_queued, 0u);
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), 0u);
  EXPECT_FALSE(b_->keystore().secrets.prekeys.contains(prekey));
  auto reread = Client::open(b_->dir(), light_protector());
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_FALSE(reread->keystore().secrets.prekeys.contains(prekey));
  w_.server().clear_request_log();
  ASSERT_TRUE(sync(*b_));
  for (const auto& r : w_.server().request_log()) EXPECT_FALSE(r.path.ends_with("/messages/ack")) << r.path;
}

}  // namespace
}  // namespace messaging_e2e
