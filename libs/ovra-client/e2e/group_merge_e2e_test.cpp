// Changes that the owner account's devices made beside each other meet:
// every device of every account ends on one description, every change
// answered ok is in effect unless a change made after seeing it changed
// it, a post is read exactly by the members of that description, and no
// one records a refusal. Which of two descriptions has the smaller digest
// is chance; each row makes groups until it met the order in which two
// descriptions of one version once left devices apart (at most kTries).
// Where a change lost, the person of the device that made it is told once,
// and no one else is.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "messaging_world.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/send.h"

namespace messaging_e2e {
namespace {

constexpr int kTries = 8;

// One step of a row: an owner device (0 to 2) changes the group (accounts
// by letter, "bcde"), syncs, or posts; `cut_key` cuts the post of the
// change's channel key (the second post it makes), `cut` every post of the
// command (the change stays owed).
struct Step {
  enum Kind : std::uint8_t { Change, Sync, Post } kind;
  int device;
  const char* add = "";
  const char* remove = "";
  bool cut_key = false;
  bool cut = false;
};

struct Row {
  const char* name;
  bool channel;
  const char* start;  // the members besides A, by letter
  std::vector<Step> steps;
  const char* end;  // the members besides A at rest
  // The devices whose descriptions, compared by digest after the steps,
  // give the order to meet: the first's smaller. -1: any order.
  std::array<int, 2> order;
  const char* poster;  // a member who posts at rest, by letter; "" none
  // The owner device whose person is told once that a change of theirs
  // lost to one made beside it; -1: none is. A row that names one checks
  // the groups that met its order only.
  int told = -1;
};

class GroupMergeE2E : public ThreeAccounts, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ThreeAccounts::SetUp();
    a3_ = &w_.second_device("alice", 0, 3);
    d_ = &w_.create("dave");
    e_ = &w_.create("erin");
    for (Client* a : {a1_, a2_, a3_})
      for (Client* m : {d_, e_}) World::befriend(*a, *m);
    World::befriend(*a3_, *b_);
    World::befriend(*a3_, *c_);
    for (Client* x : {b_, c_, d_, e_})
      for (Client* y : {b_, c_, d_, e_})
        if (x != y && (x == d_ || x == e_ || y == d_ || y == e_)) World::befriend(*x, *y);
  }

  Client& owner(int i) const { return *std::array{a1_, a2_, a3_}[static_cast<std::size_t>(i)]; }
  Client* member(char letter) const {
    return letter == 'b' ? b_ : letter == 'c' ? c_ : letter == 'd' ? d_ : e_;
  }
  std::vector<Client*> everyone() const { return {a1_, a2_, a3_, b_, c_, d_, e_}; }
  std::vector<std::string> ids(std::string_view letters) const {
    std::vector<std::string> out;
    for (char l : letters) out.push_back(id(member(l)));
    return out;
  }
  std::vector<std::string> members(std::string_view letters) const {
    auto out = ids(letters);
    out.push_back(id(a1_));
    std::sort(out.begin(), out.end());
    return out;
  }
  void settle() {
    for (int round = 0; round < 4; ++round)
      for (Client* r : everyone()) ASSERT_TRUE(sync(*r)) << round << " " << r->state().username;
  }
  std::size_t read(Client* r, const std::string& text) const {
    auto conv = r->state().conversations.find(gid_);
    if (conv == r->state().conversations.end()) return 0;
    return static_cast<std::size_t>(std::count_if(conv->second.messages.begin(), conv->second.messages.end(),
                                                  [&](const StoredMessage& m) { return m.body.text == text; }));
  }

  void run(const Step& s, int n) {
    Client& on = owner(s.device);
    if (s.kind == Step::Sync) {
      ASSERT_TRUE(sync(on));
    } else if (s.kind == Step::Post) {
      auto sent = send_message_with(on, gid_, {}, "post " + std::to_string(n), {}, {}, {});
      ASSERT_TRUE(sent) << sent.error();
      posts_.emplace_back("post " + std::to_string(n), on.state().groups.at(gid_).members);
    } else {
      if (s.cut_key || s.cut) {
        ovra_account_server::Faults f;
        f.routes.push_back({"POST", "/api/v1/messages", ovra_account_server::FaultKind::Drop, false, 0, "",
                            s.cut ? -1 : 1, s.cut ? 0 : 1});
        w_.server().set_faults(std::move(f));
      }
      auto made = update_group_members(on, gid_, ids(s.add), ids(s.remove));
      w_.server().clear_faults();
      ASSERT_EQ(made.has_value(), !s.cut_key && !s.cut) << s.device;
    }
  }

  // One description on every device of every account, the end's; nothing
  // owed; the next round of syncs idle.
  void expect_one_description(const Row& row) {
    const GroupMeta& held = a1_->state().groups.at(gid_);
    EXPECT_EQ(held.members, members(row.end));
    for (Client* r : everyone()) {
      SCOPED_TRACE(r->state().device_name);
      const bool in = std::find(held.members.begin(), held.members.end(), id(r)) != held.members.end();
      const auto got = r->state().groups.find(gid_);
      if (!in) {
        if (got != r->state().groups.end()) {
          EXPECT_EQ(std::count(got->second.members.begin(), got->second.members.end(), id(r)), 0);
        }
        continue;
      }
      ASSERT_NE(got, r->state().groups.end());
      EXPECT_EQ(group_digest(got->second), group_digest(held))
          << got->second.version << " " << got->second.members.size() << " against " << held.version << " "
          << held.members.size();
      EXPECT_FALSE(r->state().owed_controls);
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(a1_->state().groups.at(gid_), held);
  }

  // Every post, those of the steps and one by each owner device and the
  // row's member now, read exactly once by the members of the description
  // it was made with.
  void expect_posts_read(const Row& row) {
    std::vector<Client*> from{a1_, a2_, a3_};
    if (*row.poster) from.push_back(member(row.poster[0]));
    for (Client* f : from) {
      const std::string text = "at rest from " + f->state().device_name + " " + f->state().username;
      auto sent = send_message_with(*f, gid_, {}, text, {}, {}, {});
      ASSERT_TRUE(sent) << sent.error();
      posts_.emplace_back(text, members(row.end));
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    for (const auto& [text, to] : posts_)
      for (Client* r : everyone()) {
        const bool in = std::find(to.begin(), to.end(), id(r)) != to.end();
        const bool sender = text.ends_with(r->state().device_name + " " + r->state().username);
        if (sender) continue;
        EXPECT_EQ(read(r, text), in ? 1u : 0u) << r->state().device_name << " " << r->state().username << ": " << text;
      }
  }

  Client* a3_ = nullptr;
  Client* d_ = nullptr;
  Client* e_ = nullptr;
  std::string gid_;
  std::vector<std::pair<std::string, std::vector<std::string>>> posts_;  // text, readers
};

TEST_P(GroupMergeE2E, EveryDeviceEndsOnOneDescriptionWithEveryChangeInEffect) {
  const Row& row = GetParam();
  bool met = false;
  // A row that checks only the groups of its order tries longer: the
  // chance that none meets it stays below one in 65,536.
  const int most = row.told >= 0 ? 2 * kTries : kTries;
  for (int tries = 0; tries < most && !met; ++tries) {
    SCOPED_TRACE("group " + std::to_string(tries));
    auto made = create_group(*a1_, "Crew", ids(row.start), 1, row.channel);
    ASSERT_TRUE(made) << made.error();
    gid_ = *made;
    posts_.clear();
    ASSERT_NO_FATAL_FAILURE(settle());
    int n = 0;
    for (const Step& s : row.steps) ASSERT_NO_FATAL_FAILURE(run(s, n++));
    const auto [x, y] = row.order;
    met = x < 0 || group_digest(owner(x).state().groups.at(gid_)) < group_digest(owner(y).state().groups.at(gid_));
    if (!met && row.told >= 0) {
      ASSERT_NO_FATAL_FAILURE(settle());
      continue;
    }
    std::vector<std::size_t> refused;
    for (Client* r : everyone()) refused.push_back(count_events(r->state(), "message_rejected"));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(expect_one_description(row));
    ASSERT_NO_FATAL_FAILURE(expect_posts_read(row));
    std::size_t i = 0;
    for (Client* r : everyone())
      EXPECT_EQ(count_events(r->state(), "message_rejected"), refused[i++]) << r->state().username;
    for (int d = 0; d < 3; ++d) {
      const auto all = notices(owner(d), gid_);
      EXPECT_EQ(std::count(all.begin(), all.end(), "Your change of the members did not take effect"), d == row.told)
          << "owner device " << d;
    }
  }
  if (row.told >= 0) {
    EXPECT_TRUE(met) << "no group met the row's order";
  }
}

using S = Step;
const Row kRows[] = {
    // Members held a description the owner devices dropped, and a removed
    // member kept reading.
    {"RemovalsMeet", false, "bcd", {{S::Change, 0, "", "b"}, {S::Change, 1, "", "bd"}}, "c", {1, 0}, "c"},
    {"AdditionsMeet", false, "b", {{S::Change, 0, "c", ""}, {S::Change, 1, "cd", ""}}, "bcd", {1, 0}, "d"},
    {"ChannelRemovalsMeet", true, "bcd", {{S::Change, 0, "", "b"}, {S::Change, 1, "", "bd"}}, "c", {1, 0}, ""},
    {"PostOfTheStandingSide", false, "bcd", {{S::Change, 0, "", "d"}, {S::Change, 1, "e", ""}, {S::Post, 1}}, "bce",
     {1, 0}, "c"},
    // A change answered ok was lost when the description that showed it
    // later lost at its own version.
    {"ShownChangeLosesLater", false, "bd",
     {{S::Change, 1, "", "d"}, {S::Sync, 0}, {S::Change, 0, "c", ""}, {S::Change, 2, "e", ""}, {S::Change, 2, "", "b"}},
     "ce", {2, 0}, "c"},
    // A deliberate undo made after seeing the change was reverted.
    {"UndoAfterSeeing", false, "b", {{S::Change, 0, "c", ""}, {S::Sync, 1}, {S::Change, 1, "", "c"}, {S::Change, 0, "d", ""}},
     "bd", {1, 0}, "b"},
    // A channel post was sealed to a key the members of the standing
    // description lacked.
    {"ChannelKeyCut", true, "bc", {{S::Change, 0, "e", ""}, {S::Change, 1, "d", "", true}, {S::Sync, 2}, {S::Post, 2}},
     "bcde", {1, 0}, ""},
    // A member removed by the first description it got recorded the
    // owner's keys of the other as refused.
    {"RemovedMemberGetsTheOtherKey", true, "bcd", {{S::Change, 0, "", "d"}, {S::Change, 1, "e", ""}}, "bce", {-1, -1}, ""},
    // A device that changed the group twice while both went undelivered
    // sends both: the other device, whose change of the same member lost
    // to the first, can tell so and tells its person.
    {"TwoUndeliveredChangesBeatAnother", false, "bc",
     {{S::Change, 1, "", "c", false, true},
      {S::Change, 1, "d", "", false, true},
      {S::Change, 0, "e", "c"},
      {S::Change, 0, "c", ""}},
     "bde", {1, 0}, "b", 0},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

INSTANTIATE_TEST_SUITE_P(Meetings, GroupMergeE2E, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace messaging_e2e
