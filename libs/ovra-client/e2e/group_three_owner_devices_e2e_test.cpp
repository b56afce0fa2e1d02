// Three devices of the owner account each change one group, or one
// channel, from the same version, in every order, one of them behind, cut,
// answered late or failing its sync after reading the inbox: once every
// device has synced, each change is in effect on every device and member
// at one version, nothing is owed, the next sync makes no new version, and
// a post of each device is read once by every member.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "messaging_world.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/send.h"

namespace messaging_e2e {
namespace {

// What happens to one device's change (the device `Row::odd`).
enum class Odd : std::uint8_t {
  None,
  Behind,         // it changes the group only after the other two met, without syncing first
  CutBefore,      // its post is cut before the server; a sync delivers it
  AnswerLost,     // the server takes its post and the answer is lost
  HeldBack,       // its post reaches the server after the other two met, answered ok
  AckCutChange,   // it loses, its sync fails at the acknowledgement, then the person changes again
  AckCutPost,     // the same, then it posts before its next sync
};

struct Row {
  const char* name;
  bool channel;
  std::array<int, 3> order;  // which device (0 to 2) changes and syncs first, second, third
  Odd odd;
  int odd_device;  // 0 to 2; for the AckCut rows, the device whose description loses to both
};

class ThreeOwnerDevicesE2E : public ThreeAccounts, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ThreeAccounts::SetUp();
    a3_ = &w_.second_device("alice", 0, 3);
    d_ = &w_.create("dave");
    for (Client* x : {a1_, a2_, a3_, b_, c_}) World::befriend(*x, *d_);
    for (Client* x : {b_, c_}) {
      World::befriend(*a3_, *x);
      World::befriend(*d_, *x);
    }
    World::befriend(*d_, *a1_);
  }
  void TearDown() override { w_.server().set_body_tap({}); }

  Client& device(int i) const { return *std::array{a1_, a2_, a3_}[static_cast<std::size_t>(i)]; }
  std::vector<Client*> everyone() const { return {a1_, a2_, a3_, b_, c_, d_}; }

  // The changes from {A, B, D}: A1 removes B, A2 adds C, A3 removes D.
  Result<std::uint64_t> change(int i) {
    const std::array<std::pair<std::vector<std::string>, std::vector<std::string>>, 3> changes{{
        {{}, {id(b_)}},
        {{id(c_)}, {}},
        {{}, {id(d_)}},
    }};
    const auto& [add, remove] = changes[static_cast<std::size_t>(i)];
    return update_group_members(device(i), gid_, add, remove);
  }
  // Every device but `skip` syncs, three rounds.
  void settle(const Client* skip = nullptr) {
    for (int round = 0; round < 3; ++round)
      for (Client* r : everyone())
        if (r != skip) {
          ASSERT_TRUE(sync(*r)) << round << " " << r->state().device_name;
        }
  }
  void cut(std::string path, bool after) {
    ovra_account_server::Faults f;
    f.routes.push_back({"POST", std::move(path), ovra_account_server::FaultKind::Drop, after, 0, "", 1, 0});
    w_.server().set_faults(std::move(f));
  }
  // The device whose description of version 2 loses against both others.
  int loser() const {
    int worst = 0;
    for (int i = 1; i < 3; ++i)
      if (group_digest(device(i).state().groups.at(gid_)) > group_digest(device(worst).state().groups.at(gid_)))
        worst = i;
    return worst;
  }

  // Makes `odd`'s change while its post is held at the server until the
  // other two devices made theirs and met; then the post goes on, answered.
  void change_held_back(int odd, const std::vector<int>& others) {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = true;
    bool held = false;
    bool released = false;
    w_.server().set_body_tap([&](std::string_view method, std::string_view path, std::string_view) {
      std::unique_lock lock(mu);
      if (!armed || method != "POST" || path != "/api/v1/messages") return;
      armed = false;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
    Result<std::uint64_t> late = std::unexpected(ClientError::invalid_input("not made"));
    std::thread t([&] { late = change(odd); });
    bool was_held = false;
    {
      std::unique_lock lock(mu);
      was_held = cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; });
    }
    EXPECT_TRUE(was_held);
    if (was_held) {
      for (int i : others) EXPECT_TRUE(change(i));
      settle(&device(odd));
    }
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    t.join();
    w_.server().set_body_tap({});
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(*late, 2u);
  }
  // After the changes met, the losing device's sync fails at its
  // acknowledgement, after reading its inbox; then its person changes the
  // group again (nothing added or removed), or it posts, before it syncs.
  void ack_cut_then(int odd, Odd what) {
    for (int i = 0; i < 3; ++i)
      if (i != odd) {
        ASSERT_TRUE(sync(device(i)));
      }
    cut("/api/v1/messages/ack", false);
    ASSERT_FALSE(sync(device(odd)));
    w_.server().clear_faults();
    if (what == Odd::AckCutChange) {
      auto again = update_group_members(device(odd), gid_, {}, {});
      ASSERT_TRUE(again) << again.error();
    } else {
      auto sent = send_message_with(device(odd), gid_, {}, std::string("early"), {}, {}, {});
      ASSERT_TRUE(sent) << sent.error();
    }
  }

  void make_changes(const Row& row) {
    std::vector<int> others;
    for (int i : row.order)
      if (i != row.odd_device) others.push_back(i);
    if (row.odd == Odd::HeldBack) return change_held_back(row.odd_device, others);
    if (row.odd == Odd::Behind) {
      for (int i : others) ASSERT_TRUE(change(i));
      ASSERT_NO_FATAL_FAILURE(settle(&device(row.odd_device)));
      auto late = change(row.odd_device);
      ASSERT_TRUE(late) << late.error();
      EXPECT_EQ(*late, 2u);
      return;
    }
    for (int i : row.order) {
      const bool cut_here = i == row.odd_device && (row.odd == Odd::CutBefore || row.odd == Odd::AnswerLost);
      if (cut_here) cut("/api/v1/messages", row.odd == Odd::AnswerLost);
      auto made = change(i);
      w_.server().clear_faults();
      ASSERT_EQ(made.has_value(), !cut_here) << i;
    }
    if (row.odd == Odd::AckCutChange || row.odd == Odd::AckCutPost) ack_cut_then(loser(), row.odd);
  }

  // One description everywhere: {A, C}, at one version; B and D do not
  // count themselves in.
  void expect_one_description() {
    std::vector<std::string> end{id(a1_), id(c_)};
    std::sort(end.begin(), end.end());
    const GroupMeta& mine = a1_->state().groups.at(gid_);
    EXPECT_EQ(mine.members, end);
    for (Client* r : {a2_, a3_, c_}) {
      SCOPED_TRACE(r->state().device_name);
      const GroupMeta& held = r->state().groups.at(gid_);
      EXPECT_EQ(held.members, mine.members);
      EXPECT_EQ(held.version, mine.version);
      EXPECT_EQ(held.epoch, mine.epoch);
    }
    for (Client* r : {b_, d_}) {
      const GroupMeta& held = r->state().groups.at(gid_);
      EXPECT_EQ(std::count(held.members.begin(), held.members.end(), id(r)), 0) << r->state().username;
    }
    // A device may keep the change it made last until another device's
    // description shows it; what it keeps is in effect in what it holds.
    for (Client* r : {a1_, a2_, a3_}) {
      SCOPED_TRACE(r->state().device_name);
      EXPECT_FALSE(r->state().owed_controls);
      if (auto kept = r->state().own_group_changes.find(gid_); kept != r->state().own_group_changes.end()) {
        EXPECT_TRUE(shows_change(r->state().groups.at(gid_), kept->second));
      }
    }
  }
  // A post of each of A's devices is read once by C and the other two
  // devices, by no one removed, and nothing is refused.
  void expect_posts_read() {
    std::vector<std::size_t> refused;
    for (Client* r : everyone()) refused.push_back(count_events(r->state(), "message_rejected"));
    for (Client* from : {a1_, a2_, a3_}) {
      const std::string text = "from " + from->state().device_name;
      auto sent = send_message_with(*from, gid_, {}, text, {}, {}, {});
      ASSERT_TRUE(sent) << sent.error();
      ASSERT_NO_FATAL_FAILURE(settle());
      for (Client* r : everyone()) {
        if (r == from) continue;
        const bool in = r == c_ || r == a1_ || r == a2_ || r == a3_;
        std::size_t got = 0;
        if (auto conv = r->state().conversations.find(gid_); conv != r->state().conversations.end())
          got = static_cast<std::size_t>(std::count_if(conv->second.messages.begin(), conv->second.messages.end(),
                                                       [&](const StoredMessage& m) { return m.body.text == text; }));
        EXPECT_EQ(got, in ? 1u : 0u) << r->state().device_name << " " << text;
      }
    }
    std::size_t i = 0;
    for (Client* r : everyone())
      EXPECT_EQ(count_events(r->state(), "message_rejected"), refused[i++]) << r->state().device_name;
  }

  Client* a3_ = nullptr;
  Client* d_ = nullptr;
  std::string gid_;
};

TEST_P(ThreeOwnerDevicesE2E, EveryChangeAnsweredOkTakesEffectEverywhereAtOneVersion) {
  const Row& row = GetParam();
  auto made = create_group(*a1_, "Crew", std::vector<std::string>{id(b_), id(d_)}, 1, row.channel);
  ASSERT_TRUE(made) << made.error();
  gid_ = *made;
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_EQ(a3_->state().groups.at(gid_).version, 1u);

  ASSERT_NO_FATAL_FAILURE(make_changes(row));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(expect_one_description());
  // The next sync is idle: no device makes a new version.
  const std::uint64_t version = a1_->state().groups.at(gid_).version;
  ASSERT_NO_FATAL_FAILURE(settle());
  for (Client* r : {a1_, a2_, a3_, c_}) EXPECT_EQ(r->state().groups.at(gid_).version, version);
  expect_posts_read();
}

std::vector<Row> rows() {
  std::vector<Row> out;
  static constexpr std::array<std::array<int, 3>, 6> kOrders{{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  static constexpr const char* kOrderNames[] = {"Order123", "Order132", "Order213", "Order231", "Order312", "Order321"};
  for (bool channel : {false, true})
    for (std::size_t i = 0; i < kOrders.size(); ++i) out.push_back(Row{kOrderNames[i], channel, kOrders[i], Odd::None, 0});
  const Row odd[] = {
      {"ThirdBehind", false, {0, 1, 2}, Odd::Behind, 2},
      {"FirstBehind", true, {0, 1, 2}, Odd::Behind, 0},
      {"CutBefore", false, {0, 1, 2}, Odd::CutBefore, 2},
      {"CutBefore", true, {2, 1, 0}, Odd::CutBefore, 1},
      {"AnswerLost", false, {1, 2, 0}, Odd::AnswerLost, 0},
      {"AnswerLost", true, {0, 1, 2}, Odd::AnswerLost, 2},
      {"HeldBack", false, {0, 1, 2}, Odd::HeldBack, 2},
      {"HeldBack", true, {0, 1, 2}, Odd::HeldBack, 1},
      {"AckCutThenChange", false, {0, 1, 2}, Odd::AckCutChange, 0},
      {"AckCutThenChange", true, {2, 0, 1}, Odd::AckCutChange, 0},
      {"AckCutThenPost", false, {1, 0, 2}, Odd::AckCutPost, 0},
      {"AckCutThenPost", true, {0, 1, 2}, Odd::AckCutPost, 0},
  };
  for (const Row& r : odd) out.push_back(r);
  return out;
}

std::string row_name(const Row& r) { return std::string(r.channel ? "Channel" : "Group") + "_" + r.name; }
void PrintTo(const Row& r, std::ostream* os) { *os << row_name(r); }

INSTANTIATE_TEST_SUITE_P(Meetings, ThreeOwnerDevicesE2E, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& p) { return row_name(p.param); });

}  // namespace
}  // namespace messaging_e2e
