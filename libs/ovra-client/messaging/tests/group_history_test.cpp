// The history of a group's descriptions on an owner device: how two
// descriptions stand to each other, the three-way merge, the merge's
// description, the bound, and the choice of a channel key.
#include <gtest/gtest.h>

#include "local_profile.h"
#include "ovra/client/messaging/group_history.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/identity/b64.h"

namespace {

using namespace ovra_client;
using namespace messaging_test;

constexpr const char* kDave = "55555555-5555-4555-8555-555555555555";
constexpr const char* kErin = "66666666-6666-4666-8666-666666666666";

// A person's change of `parent`: the next version, made on it.
GroupMeta made(const GroupMeta& parent, std::vector<std::string> add, std::vector<std::string> remove) {
  GroupMeta g = parent.clone();
  for (const auto& r : remove) std::erase(g.members, r);
  for (const auto& a : add)
    if (std::find(g.members.begin(), g.members.end(), a) == g.members.end()) g.members.push_back(a);
  std::sort(g.members.begin(), g.members.end());
  g.version += 1;
  g.base = group_digest(parent);
  g.merged.clear();
  return g;
}

std::vector<SeenGroup> history_of(std::initializer_list<const GroupMeta*> seen, const GroupMeta* own = nullptr) {
  State s;
  for (const GroupMeta* g : seen) note_seen(s, *g, g == own);
  return s.group_history.begin()->second;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Start {Me, Bob, Carol}. One device removes Bob, then adds Dave on top;
// another, beside it, adds Erin; a third saw the removal and undid it.
TEST(GroupHistory, TellsAfterBeforeAndBeside) {
  const GroupMeta start = group_of(kMe, {kMe, kBob, kCarol});
  const GroupMeta no_bob = made(start, {}, {kBob});
  const GroupMeta dave = made(no_bob, {kDave}, {});
  const GroupMeta erin = made(start, {kErin}, {});
  const GroupMeta undo = made(no_bob, {kBob}, {});
  const auto h = history_of({&start, &no_bob, &dave, &erin, &undo});
  struct Row {
    const char* name;
    const GroupMeta* held;
    const GroupMeta* got;
    Relation want;
  };
  const Row rows[] = {
      {"the same", &dave, &dave, Relation::Same},
      {"made on the held one", &no_bob, &dave, Relation::After},
      {"two steps after", &start, &dave, Relation::After},
      {"an undo after seeing", &no_bob, &undo, Relation::After},
      {"one the held one saw", &dave, &start, Relation::Before},
      {"beside, lower version", &dave, &erin, Relation::Beside},
      {"beside, one version", &undo, &dave, Relation::Beside},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(relation(h, *r.held, *r.got), r.want);
  }
  // A description whose parent the history lacks cannot be told.
  const auto partial = history_of({&dave, &erin});
  EXPECT_EQ(relation(partial, dave, erin), Relation::Unknown);
  EXPECT_TRUE(saw(h, group_digest(dave), group_digest(start)));
  EXPECT_FALSE(saw(h, group_digest(dave), group_digest(erin)));
}

// The three-way merge, both ways round: what one side changed takes its
// change, what both changed alike stays changed, a deliberate undo on one
// side stands against the other's untouched end, and a conflict (one side
// removed an account the other removed and added again) goes to the side
// of the smaller digest, the loser's person told once.
TEST(GroupHistory, MergesWhatEachSideChanged) {
  const GroupMeta start = group_of(kMe, {kMe, kBob, kCarol});
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> a_adds, a_removes;  // A's changes, one description each
    std::vector<std::vector<std::string>> b_adds, b_removes;
    std::vector<std::string> only_a, only_b;  // the members when A's, B's digest is smaller
  };
  const Row rows[] = {
      {"each changes its own", {{kDave}}, {{}}, {{}}, {{kBob}}, {kMe, kCarol, kDave}, {kMe, kCarol, kDave}},
      {"both remove one", {{}}, {{kBob}}, {{kErin}}, {{kBob}}, {kMe, kCarol, kErin}, {kMe, kCarol, kErin}},
      {"one adds, then removes", {{kDave}, {}}, {{}, {kDave}}, {{kErin}}, {{}}, {kMe, kBob, kCarol, kErin},
       {kMe, kBob, kCarol, kErin}},
      {"removed against removed and added again", {{}}, {{kBob}}, {{}, {kBob}}, {{kBob}, {}}, {kMe, kCarol},
       {kMe, kBob, kCarol}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    State s;
    note_seen(s, start, false);
    auto side = [&](const auto& adds, const auto& removes, bool own) {
      GroupMeta at = start.clone();
      for (std::size_t i = 0; i < adds.size(); ++i) {
        at = made(at, adds[i], removes[i]);
        at.name = own ? "A" : "B";  // two sides never make the same bytes
        note_seen(s, at, own);
      }
      return at;
    };
    const GroupMeta a = side(r.a_adds, r.a_removes, true);
    const GroupMeta b = side(r.b_adds, r.b_removes, false);
    const auto& h = s.group_history.at(start.id);
    ASSERT_EQ(relation(h, a, b), Relation::Beside);
    const bool a_first = group_digest(a) < group_digest(b);
    for (bool swap : {false, true}) {
      auto m = swap ? merge_members(h, group_digest(b), group_digest(a)) : merge_members(h, group_digest(a), group_digest(b));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->members, sorted(a_first ? r.only_a : r.only_b));
    }
    // A's changes are this device's: told when they lost.
    const GroupMeta merge = merged_description(a, b, merge_members(h, group_digest(a), group_digest(b))->members);
    note_seen(s, merge, false);
    const auto& with_merge = s.group_history.at(start.id);
    const auto lost = lost_own_changes(with_merge, with_merge.back());
    EXPECT_EQ(lost.size(), r.only_a != r.only_b && !a_first ? 1u : 0u);
  }
}

// A change made beside the common base, which an earlier merge on one
// side already settled, is no change of that side. This device removed Bob
// and Carol, then added Bob again; another device removed Bob beside it and
// lost (the merge keeps Bob); this device, which never saw the merge,
// removes Bob again, and the other adds Carol on the merge. Bob is out and
// Carol in, whichever digest is the smaller, and no one's change lost.
TEST(GroupHistory, AChangeBesideTheBaseCountsOnlyThroughItsMerge) {
  const GroupMeta start = group_of(kMe, {kMe, kBob, kCarol});
  const GroupMeta gone = made(start, {}, {kBob, kCarol});
  const GroupMeta back = made(gone, {kBob}, {});
  GroupMeta theirs = made(start, {}, {kBob});
  theirs.name = "Theirs";
  const GroupMeta merge = merged_description(back, theirs, {kMe, kBob});
  const GroupMeta again = made(back, {}, {kBob});
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order == 0 ? "theirs the smaller" : "mine the smaller");
    GroupMeta carol = made(merge, {kCarol}, {});
    for (int n = 0; (group_digest(carol) < group_digest(again)) != (order == 0); ++n)
      carol.name = "Crew " + std::to_string(n);
    State s;
    for (const GroupMeta* g : {&start, &gone, &back, &again}) note_seen(s, *g, g != &start);
    for (const GroupMeta* g : std::array<const GroupMeta*, 3>{&theirs, &merge, &carol}) note_seen(s, *g, false);
    const auto& h = s.group_history.at(start.id);
    for (bool swap : {false, true}) {
      const auto m = swap ? merge_members(h, group_digest(carol), group_digest(again))
                          : merge_members(h, group_digest(again), group_digest(carol));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->members, sorted({kMe, kCarol}));
    }
    const GroupMeta end = merged_description(again, carol, {kMe, kCarol});
    note_seen(s, end, false);
    EXPECT_TRUE(lost_own_changes(s.group_history.at(start.id), s.group_history.at(start.id).back()).empty());
  }
}

// Two merges that share two bases: one device removed Carol, another
// added Dave; a third merged both; the second then removed Dave again
// (after seeing only its own addition), and the first merged that with
// its removal. The first merge only carried the addition: the undo made
// after seeing it stands, whichever digest is the smaller.
TEST(GroupHistory, AMergeThatCarriedAChangeDoesNotRevertItsUndo) {
  const GroupMeta start = group_of(kMe, {kMe, kBob, kCarol});
  GroupMeta no_carol = made(start, {}, {kCarol});
  no_carol.name = "One";
  GroupMeta dave = made(start, {kDave}, {});
  dave.name = "Two";
  const GroupMeta both = merged_description(no_carol, dave, {kMe, kBob, kDave});
  bool checked[2] = {false, false};
  for (int n = 0; n < 64 && !(checked[0] && checked[1]); ++n) {
    GroupMeta undo = made(dave, {}, {kDave});
    undo.name = "Two " + std::to_string(n);
    const GroupMeta other = merged_description(no_carol, undo, {kMe, kBob});
    const int order = group_digest(both) < group_digest(other) ? 0 : 1;
    if (checked[order]) continue;
    checked[order] = true;
    SCOPED_TRACE(order == 0 ? "the carrying merge the smaller" : "the other merge the smaller");
    State s;
    for (const GroupMeta* g : std::array<const GroupMeta*, 6>{&start, &no_carol, &dave, &both, &undo, &other})
      note_seen(s, *g, false);
    const auto m = merge_members(s.group_history.at(start.id), group_digest(both), group_digest(other));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->members, sorted({kMe, kBob}));
  }
  EXPECT_TRUE(checked[0] && checked[1]);
}

// A change of this device's person that lost in a merge is told once,
// wherever the merge was made. Start {Me, Bob, Carol}: this device removed
// Bob, then added him again; another device removed Bob beside it, and its
// digest is the smaller, so Bob stays out.
TEST(GroupHistory, TellsALostChangeOnceWherever) {
  const GroupMeta start = group_of(kMe, {kMe, kBob, kCarol});
  const GroupMeta gone = made(start, {}, {kBob});
  const GroupMeta back = made(gone, {kBob}, {});
  GroupMeta theirs = made(start, {}, {kBob});
  for (int n = 0; group_digest(theirs) > group_digest(back); ++n) theirs.name = "Crew " + std::to_string(n);
  const GroupMeta merge = merged_description(back, theirs, {kMe, kCarol});
  GroupMeta erin = made(start, {kErin}, {});
  erin.name = "Erin's";
  // Another device saw Bob back and removed him again: an undo on his side.
  GroupMeta undo = made(back, {}, {kBob});
  undo.name = "Undo";
  // A third device removed Bob and added him again, beside the undo, and
  // its digest is the smaller: the undo lost, this device's changes not.
  GroupMeta out = made(start, {}, {kBob});
  out.name = "Out";
  const GroupMeta undo_out = merged_description(undo, out, {kMe, kCarol});
  GroupMeta in = made(out, {kBob}, {});
  for (int n = 0; group_digest(in) > group_digest(undo_out); ++n) in.name = "In " + std::to_string(n);
  struct Row {
    const char* name;
    std::vector<const GroupMeta*> got;  // from the account's other devices, in order
    std::size_t told;
    bool bob;  // whether Bob is a member at the end
  };
  const Row rows[] = {
      {"merged here", {&theirs}, 1, false},
      {"the merge made by the other device, then its other side", {&merge, &theirs}, 1, false},
      {"the merge made by the other device, its other side never held", {&merge}, 0, false},
      {"the same conflict seen twice", {&theirs, &erin}, 1, false},
      {"undone on its own side", {&undo, &erin}, 0, false},
      {"undone on its own side, and the undo lost", {&undo, &out, &in}, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    State s;
    s.account_id = kMe;
    note_seen(s, start, false);
    note_seen(s, gone, true);
    note_seen(s, back, true);
    s.groups.emplace(back.id, back.clone());
    for (const GroupMeta* g : r.got) ASSERT_TRUE(apply_group_meta(s, *g, kMe));
    // A merge made here is told of once it goes out.
    ASSERT_TRUE(finish_merge(s, start.id));
    std::size_t told = 0;
    if (auto conv = s.conversations.find(start.id); conv != s.conversations.end())
      told = static_cast<std::size_t>(std::count_if(conv->second.messages.begin(), conv->second.messages.end(),
          [](const StoredMessage& m) { return m.notice == "Your change of the members did not take effect"; }));
    EXPECT_EQ(told, r.told);
    const auto& end = s.groups.at(start.id).members;
    EXPECT_EQ(std::find(end.begin(), end.end(), kBob) != end.end(), r.bob);
  }
}

// The merge is the same bytes whichever device makes it, from whichever
// side: the next version above both, a channel's next epoch, both names,
// the smaller digest as base and the greater as merged.
TEST(GroupHistory, TheMergeIsTheSameBytesEitherWay) {
  GroupMeta start = group_of(kMe, {kMe, kBob, kCarol});
  start.kind = GroupKind::Channel;
  start.epoch = 1;
  GroupMeta a = made(start, {kDave}, {});
  a.names[kDave] = "Dave";
  a.epoch = 2;
  GroupMeta b = made(made(start, {}, {kBob}), {kErin}, {});
  b.names[kErin] = "Erin";
  b.epoch = 3;
  const GroupMeta one = merged_description(a, b, {kMe, kCarol, kErin, kDave});
  const GroupMeta two = merged_description(b, a, {kDave, kErin, kCarol, kMe});
  EXPECT_EQ(group_digest(one), group_digest(two));
  EXPECT_EQ(one.version, 4u);
  EXPECT_EQ(one.epoch, 4u);
  EXPECT_EQ(one.members, sorted({kMe, kCarol, kDave, kErin}));
  EXPECT_EQ(one.names.at(kDave), "Dave");
  EXPECT_EQ(one.names.at(kErin), "Erin");
  EXPECT_EQ(one.base, std::min(group_digest(a), group_digest(b)));
  EXPECT_EQ(one.merged, std::max(group_digest(a), group_digest(b)));
  EXPECT_TRUE(validate_group_meta(one));
}

// Three devices change the group beside each other, and a fourth saw one
// of them and changed it again. Whatever order they arrive in, the heads
// are the three that nothing saw, and their fold is the same bytes: what
// each changed, in one description above them all, made on the merge of
// the first two (by digest), which goes out before it.
TEST(GroupHistory, FoldsTheHeadsTheSameWhateverTheirOrder) {
  const GroupMeta start = group_of(kMe, {kMe, kBob, kCarol});
  const GroupMeta no_bob = made(start, {}, {kBob});
  const GroupMeta dave = made(start, {kDave}, {});
  const GroupMeta erin = made(start, {kErin}, {});
  const GroupMeta erin_no_carol = made(erin, {}, {kCarol});
  const auto h = history_of({&start, &no_bob, &dave, &erin, &erin_no_carol});
  std::vector<GroupMeta> order{erin, no_bob, erin_no_carol, dave, start};
  const auto by_digest = [](const GroupMeta& a, const GroupMeta& b) { return group_digest(a) < group_digest(b); };
  std::sort(order.begin(), order.end(), by_digest);
  std::optional<std::string> first;
  do {
    const auto heads = heads_of(h, order);
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(std::count(heads.begin(), heads.end(), erin), 0);
    const Fold fold = fold_heads(h, heads, nullptr);
    EXPECT_EQ(fold.held.members, sorted({kMe, kDave, kErin}));
    EXPECT_GT(fold.held.version, erin_no_carol.version);
    ASSERT_EQ(fold.between.size(), 1u);
    EXPECT_TRUE(fold.held.base == group_digest(fold.between[0]) || fold.held.merged == group_digest(fold.between[0]));
    if (!first) first = group_digest(fold.held);
    EXPECT_EQ(group_digest(fold.held), *first);
  } while (std::next_permutation(order.begin(), order.end(), by_digest));
  // One made after seeing every other stands alone and is no merge.
  const auto alone = heads_of(h, {start, erin, erin_no_carol});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(fold_heads(h, alone, nullptr).held, erin_no_carol);
  EXPECT_TRUE(fold_heads(h, alone, nullptr).between.empty());
}

// The history keeps the newest kGroupHistoryLength descriptions of a
// group, each once; a description seen again as one's own is marked so.
TEST(GroupHistory, KeepsABoundedHistory) {
  State s;
  GroupMeta g = group_of(kMe, {kMe, kBob});
  std::vector<GroupMeta> all{g.clone()};
  for (std::size_t i = 0; i < kGroupHistoryLength + 8; ++i) all.push_back(made(all.back(), {}, {}));
  for (const auto& d : all) note_seen(s, d, false);
  note_seen(s, all.back(), true);
  const auto& h = s.group_history.at(g.id);
  ASSERT_EQ(h.size(), kGroupHistoryLength);
  EXPECT_EQ(h.front().version, all.size() - kGroupHistoryLength + 1);
  EXPECT_EQ(h.back().digest, group_digest(all.back()));
  EXPECT_TRUE(h.back().own);
  EXPECT_FALSE(h.front().own);
  // What lies beyond the history cannot be told apart.
  EXPECT_EQ(relation(h, all.back(), all.front()), Relation::Unknown);
  EXPECT_EQ(relation(h, all.front(), all.back()), Relation::Unknown);
}

// The key a device seals with and hands out for the description it holds:
// its own key made for it, else the key another device made for it, else
// its own key of a key store that did not note descriptions; never a key
// made for another description of the epoch, nor another device's without
// a description.
TEST(GroupHistory, ChoosesTheKeyOfTheHeldDescription) {
  GroupMeta held = group_of(kMe, {kMe, kBob, kCarol});
  held.kind = GroupKind::Channel;
  held.epoch = 2;
  GroupMeta other = held.clone();
  other.members = {kMe, kBob};
  const auto key = [&](const char* device, const GroupMeta* made_for) {
    ChannelKeySecret k;
    k.group = held.id;
    k.epoch = 2;
    k.suite = 1;
    k.seed = ovra_identity::b64::enc_secret(std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(device[0])));
    k.device = device;
    if (made_for) k.digest = group_digest(*made_for);
    return k;
  };
  struct Row {
    const char* name;
    std::vector<ChannelKeySecret> keys;
    int want;  // index, or -1 for none
  };
  const Row rows[] = {
      {"own for it", {key("x", &held), key("self", &held)}, 1},
      {"another device's for it", {key("self", &other), key("x", &held)}, 1},
      {"own, description unknown", {key("x", &other), key("self", nullptr)}, 1},
      {"only for another description", {key("x", &other)}, -1},
      {"another device's, description unknown", {key("x", nullptr)}, -1},
      {"none", {}, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Secrets secrets;
    for (const auto& k : r.keys) secrets.channel_keys.push_back(k);
    const ChannelKeySecret* got = held_channel_key(secrets, held, "self");
    if (r.want < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(got, &secrets.channel_keys[static_cast<std::size_t>(r.want)]);
    }
  }
}

// With none held, the device makes one for the description, once, and
// owes it to the members before any post.
TEST(GroupHistory, MakesAndOwesAKeyWhenItHoldsNone) {
  LocalProfile p;
  GroupMeta held = group_of(kMe, {kMe, kBob});
  held.kind = GroupKind::Channel;
  held.epoch = 3;
  auto made_key = ensure_held_channel_key(p.client(), held, 1);
  ASSERT_TRUE(made_key) << made_key.error();
  EXPECT_EQ(made_key->digest, group_digest(held));
  EXPECT_EQ(p.state().owed_controls.at(held.id).key_epoch, 3u);
  auto again = ensure_held_channel_key(p.client(), held, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(p.client().keystore().secrets.channel_keys.size(), 1u);
}

}  // namespace
