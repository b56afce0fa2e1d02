// Two devices of the owner account change one group from the same version,
// neither having seen the other's change: after the syncs every device of
// every account holds one description, and both changes took effect. A
// change cut on one device and repeated after the two met is new work.
#include <gtest/gtest.h>

#include <algorithm>

#include "messaging_world.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/send.h"

namespace messaging_e2e {
namespace {

// Who is in the group: the owner A, Bob, Carol.
struct Who {
  bool b = false;
  bool c = false;
};

// A member change by name: the accounts to add and to remove.
struct Change {
  Who add;
  Who remove;
};

struct Collision {
  const char* name;
  bool channel;
  Who start;   // besides A
  Change on1;  // A1's change
  Change on2;  // A2's change
  Who end;     // besides A, once both took effect
};

// How A1's change fares: made at once, or cut at the messages endpoint
// (before the server, or with its answer lost) and repeated by the person
// after the two changes met.
enum class A1Change : std::uint8_t { Made, CutBefore, AnswerLost };

struct Case {
  Collision row;
  A1Change a1;
};

std::string case_name(const Case& c) {
  static constexpr const char* kHow[] = {"", "_CutBefore", "_AnswerLost"};
  return std::string(c.row.name) + kHow[static_cast<int>(c.a1)];
}
void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

class OwnerDevicesE2E : public ThreeAccounts, public ::testing::WithParamInterface<Case> {
 protected:
  std::vector<std::string> ids(Who w) const {
    std::vector<std::string> out;
    if (w.b) out.push_back(id(b_));
    if (w.c) out.push_back(id(c_));
    return out;
  }
  std::vector<std::string> members(Who w) const {
    auto out = ids(w);
    out.push_back(id(a1_));
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<std::uint64_t> change(Client& on, const std::string& gid, const Change& ch) const {
    return update_group_members(on, gid, ids(ch.add), ids(ch.remove));
  }
  // Every device syncs, three rounds: what one makes on its sync is read
  // by the others on theirs.
  void settle() {
    for (int round = 0; round < 3; ++round)
      for (Client* r : {a1_, a2_, b_, c_}) ASSERT_TRUE(sync(*r)) << round;
  }
  void cut(bool after) {
    ovra_account_server::Faults f;
    f.routes.push_back({"POST", "/api/v1/messages", ovra_account_server::FaultKind::Drop, after, 0, "", -1});
    w_.server().set_faults(std::move(f));
  }
  // Both devices of A and every member hold the same description, with
  // the expected members; a removed account no longer counts itself in.
  void expect_one_description(const std::string& gid, const Who& end) {
    const GroupMeta& mine = a1_->state().groups.at(gid);
    EXPECT_EQ(mine.members, members(end));
    const GroupMeta& other = a2_->state().groups.at(gid);
    EXPECT_EQ(other.members, mine.members);
    EXPECT_EQ(other.version, mine.version);
    EXPECT_EQ(other.epoch, mine.epoch);
    for (auto [r, in] : {std::pair{b_, end.b}, std::pair{c_, end.c}}) {
      SCOPED_TRACE(r->state().username);
      const auto held = r->state().groups.find(gid);
      if (!in) {
        if (held != r->state().groups.end()) {
          EXPECT_EQ(std::count(held->second.members.begin(), held->second.members.end(), id(r)), 0);
        }
        continue;
      }
      ASSERT_NE(held, r->state().groups.end());
      EXPECT_EQ(held->second.members, mine.members);
      EXPECT_EQ(held->second.version, mine.version);
    }
  }
  // A post of each of A's devices reaches every member once and no one
  // removed, and none is refused; on a channel every member holds the key
  // it is sealed to. (While the two changes met, a member that had taken
  // the description that did not stand may have refused the other one's
  // channel key, as it was no member there; that key's epoch is never
  // posted to after the change made again.)
  void expect_posts_read(const std::string& gid, const Who& end) {
    std::vector<std::size_t> refused;
    for (Client* r : {a1_, a2_, b_, c_}) refused.push_back(count_events(r->state(), "message_rejected"));
    for (Client* from : {a1_, a2_}) {
      const std::string text = "from " + from->state().device_id;
      auto sent = send_message_with(*from, gid, {}, text, {}, {}, {});
      ASSERT_TRUE(sent) << sent.error();
      settle();
      for (auto [r, in] : {std::pair{b_, end.b}, std::pair{c_, end.c}, std::pair{from == a1_ ? a2_ : a1_, true}}) {
        std::size_t got = 0;
        if (auto conv = r->state().conversations.find(gid); conv != r->state().conversations.end())
          got = static_cast<std::size_t>(std::count_if(conv->second.messages.begin(), conv->second.messages.end(),
                                                       [&](const StoredMessage& m) { return m.body.text == text; }));
        EXPECT_EQ(got, in ? 1u : 0u) << r->state().username << " " << text;
      }
    }
    std::size_t i = 0;
    for (Client* r : {a1_, a2_, b_, c_})
      EXPECT_EQ(count_events(r->state(), "message_rejected"), refused[i++]) << r->state().username;
  }
};

TEST_P(OwnerDevicesE2E, ChangesFromOneVersionOnBothDevicesAllTakeEffectEverywhere) {
  const Case& k = GetParam();
  const Collision& row = k.row;
  auto made = create_group(*a1_, "Crew", ids(row.start), 1, row.channel);
  ASSERT_TRUE(made) << made.error();
  const std::string gid = *made;
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_EQ(a2_->state().groups.at(gid).version, 1u);

  if (k.a1 != A1Change::Made) cut(k.a1 == A1Change::AnswerLost);
  auto first = change(*a1_, gid, row.on1);
  w_.server().clear_faults();
  ASSERT_EQ(first.has_value(), k.a1 == A1Change::Made);
  auto second = change(*a2_, gid, row.on2);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 2u);
  ASSERT_NO_FATAL_FAILURE(settle());

  if (k.a1 != A1Change::Made) {
    // The group met another change since the cut: the repeat is a new
    // change, not an answer from memory.
    const std::uint64_t before = a1_->state().groups.at(gid).version;
    ASSERT_GE(before, 3u);
    auto again = change(*a1_, gid, row.on1);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, before + 1);
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  ASSERT_NO_FATAL_FAILURE(expect_one_description(gid, row.end));
  EXPECT_FALSE(a1_->state().owed_controls);
  EXPECT_FALSE(a2_->state().owed_controls);
  // A group left with its owner alone has no one to post to.
  if (row.end.b || row.end.c) expect_posts_read(gid, row.end);
}

// Both devices of the owner remove the same member of a channel from one
// version: one description, but each device made a key of the new epoch
// and seals its posts to its own. Every member keeps both keys and reads
// the posts of either device.
TEST_F(OwnerDevicesE2E, TheSameRemovalOnBothDevicesOfAChannelLeavesEveryPostReadable) {
  auto made = create_group(*a1_, "Crew", ids(Who{true, true}), 1, true);
  ASSERT_TRUE(made) << made.error();
  const std::string gid = *made;
  ASSERT_NO_FATAL_FAILURE(settle());
  const Change remove_c{Who{}, Who{false, true}};
  for (Client* on : {a1_, a2_}) {
    auto changed = change(*on, gid, remove_c);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 2u);
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(expect_one_description(gid, Who{true, false}));
  expect_posts_read(gid, Who{true, false});
}

std::vector<Case> cases() {
  const Who none;
  const Who b{true, false};
  const Who c{false, true};
  const Who bc{true, true};
  const Collision rows[] = {
      {"RemovalOnEach", false, bc, {none, c}, {none, b}, none},
      {"AdditionOnEach", false, none, {b, none}, {c, none}, bc},
      {"RemovalAndAddition", false, b, {none, b}, {c, none}, c},
      {"ChannelAdditionAndRemoval", true, b, {c, none}, {none, b}, c},
  };
  std::vector<Case> out;
  for (const Collision& row : rows)
    for (A1Change how : {A1Change::Made, A1Change::CutBefore, A1Change::AnswerLost}) out.push_back(Case{row, how});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Collisions, OwnerDevicesE2E, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return case_name(p.param); });

}  // namespace
}  // namespace messaging_e2e
