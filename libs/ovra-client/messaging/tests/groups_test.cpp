// Group descriptions: their rules, applying received ones, notices, channel
// keys and storing group messages.
#include <gtest/gtest.h>

#include "local_profile.h"
#include "ovra/client/messaging/group_history.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/uuid.h"
#include "ovra/identity/b64.h"

namespace {

using namespace ovra_client;
using namespace messaging_test;

// One received group message, judged on its own as a sync of one item.
Result<std::optional<StoredMessage>> process_group_inbound(Client& c, const InboxItem& item, MessageBody body,
                                                           const GroupMeta& group, std::string_view sender,
                                                           std::string_view sender_device, std::uint16_t suite) {
  StoredBodyIds bodies;
  return ovra_client::process_group_inbound(c, item, std::move(body), group, sender, sender_device, suite, bodies);
}

constexpr const char* kDave = "55555555-5555-4555-8555-555555555555";

std::string member_id(std::size_t i) {
  char text[40];
  std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-000000000000", i);
  return text;
}

TEST(GroupRules, EveryRuleAtItsBound) {
  struct Row {
    const char* name;
    std::function<void(GroupMeta&)> change;
    bool valid;
  };
  const Row rows[] = {
      {"as made", [](GroupMeta&) {}, true},
      {"upper-case nonce with its own id",
       [](GroupMeta& g) {
         g.nonce = std::string(32, 'A');
         g.id = group_id(g.creator, g.nonce);
       },
       true},
      {"upper-case nonce, id of the lower-case one", [](GroupMeta& g) { g.nonce = std::string(32, 'A'); }, false},
      {"nonce of 31", [](GroupMeta& g) { g.nonce.pop_back(); g.id = group_id(g.creator, g.nonce); }, false},
      {"nonce not hex", [](GroupMeta& g) { g.nonce[0] = 'g'; g.id = group_id(g.creator, g.nonce); }, false},
      {"two owners", [](GroupMeta& g) { g.owners.push_back(kBob); }, false},
      {"owner not the creator", [](GroupMeta& g) { g.owners = {kBob}; }, false},
      {"name of 100 bytes", [](GroupMeta& g) { g.name = std::string(100, 'n'); }, true},
      {"name of 101 bytes", [](GroupMeta& g) { g.name = std::string(101, 'n'); }, false},
      {"name of spaces", [](GroupMeta& g) { g.name = "   "; }, false},
      {"1,000 members",
       [](GroupMeta& g) {
         for (std::size_t i = 1; g.members.size() < 1000; ++i) g.members.push_back(member_id(i));
       },
       true},
      {"1,001 members",
       [](GroupMeta& g) {
         for (std::size_t i = 1; g.members.size() < 1001; ++i) g.members.push_back(member_id(i));
       },
       false},
      {"version 0", [](GroupMeta& g) { g.version = 0; }, false},
      {"upper-case member", [](GroupMeta& g) { g.members.push_back("AAAAAAAA-0000-4000-8000-000000000000"); }, false},
      {"creator not a member", [](GroupMeta& g) { g.members = {kBob}; }, false},
      {"name of 64 bytes", [](GroupMeta& g) { g.names[kBob] = std::string(64, 'x'); }, true},
      {"name of 65 bytes", [](GroupMeta& g) { g.names[kBob] = std::string(65, 'x'); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    GroupMeta g = group_of(kMe, {kMe, kBob});
    r.change(g);
    auto ok = validate_group_meta(g);
    EXPECT_EQ(ok.has_value(), r.valid);
    if (!ok) {
      EXPECT_EQ(ok.error().to_string(), "invalid input: malformed group state");
    }
  }
}

TEST(GroupApply, IntroductionsChangesAndNotices) {
  LocalProfile p;
  GroupMeta g = group_of(kBob, {kMe, kBob, kCarol});
  g.names = {{kBob, "Bob"}};
  // Introduced only by its creator.
  auto by_carol = apply_group_meta(p.state(), g, kCarol);
  ASSERT_FALSE(by_carol);
  EXPECT_EQ(by_carol.error().to_string(), "invalid input: group introduced by a non-owner");
  GroupMeta without_me = group_of(kBob, {kBob, kCarol});
  EXPECT_FALSE(apply_group_meta(p.state(), without_me, kBob));
  auto intro = apply_group_meta(p.state(), g, kBob);
  ASSERT_TRUE(intro);
  EXPECT_FALSE(*intro);
  // The same version changes nothing, even from a non-owner.
  GroupMeta same = g;
  same.name = "Other";
  auto unchanged = apply_group_meta(p.state(), same, kCarol);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(p.state().groups.at(g.id).name, "Crew");
  // A newer version from a non-owner, or with another kind, is refused.
  GroupMeta next = g;
  next.version = 2;
  next.members = {kMe, kBob, member_id(7)};
  next.names[member_id(7)] = "Dave";
  EXPECT_EQ(apply_group_meta(p.state(), next, kCarol).error().to_string(),
            "invalid input: group change by a non-owner");
  GroupMeta kind = next;
  kind.kind = GroupKind::Channel;
  EXPECT_FALSE(apply_group_meta(p.state(), kind, kBob));
  auto change = apply_group_meta(p.state(), next, kBob);
  ASSERT_TRUE(change && *change);
  EXPECT_EQ(**change, "Bob added Dave and removed 44444444");
  // Same members, newer version; an unnamed actor.
  GroupMeta touch = next;
  touch.version = 3;
  touch.names.erase(kBob);
  auto touched = apply_group_meta(p.state(), touch, kBob);
  ASSERT_TRUE(touched && *touched);
  EXPECT_EQ(**touched, "An owner updated the group");
}

// Two devices of the owner account each made a change from version 1 and
// then receive the other's description of version 2. Each merges them
// alike, so both end on one description: the next version, the same
// bytes, with both changes, owed to the members of both. Anyone else, and
// a description at that version from a member, changes nothing.
TEST(GroupApply, TwoOwnerDevicesAtOneVersionSettleOnOneDescription) {
  const GroupMeta start = group_of(kMe, {kMe, kBob, kCarol, kDave});
  GroupMeta without_carol = start.clone();
  without_carol.version = 2;
  without_carol.members = {kMe, kBob, kDave};
  without_carol.base = group_digest(start);
  GroupMeta without_bob = start.clone();
  without_bob.version = 2;
  without_bob.members = {kMe, kCarol, kDave};
  without_bob.base = group_digest(start);
  // A device of `account` that saw the start and holds `held`.
  auto device = [&start](const char* account, const GroupMeta& held) {
    State s;
    s.account_id = account;
    s.groups.emplace(held.id, start.clone());
    if (std::string_view(account) == kMe) note_seen(s, start, false);
    s.groups.at(held.id) = held.clone();
    return s;
  };

  State one = device(kMe, without_carol);
  State two = device(kMe, without_bob);
  ASSERT_TRUE(apply_group_meta(one, without_bob, kMe));
  ASSERT_TRUE(apply_group_meta(two, without_carol, kMe));
  const GroupMeta& merged = one.groups.at(start.id);
  EXPECT_EQ(merged, two.groups.at(start.id));
  EXPECT_EQ(merged.version, 3u);
  EXPECT_EQ(merged.members, (std::vector<std::string>{kMe, kDave}));
  for (State* s : {&one, &two}) {
    const OwedControls& owed = s->owed_controls.at(start.id);
    EXPECT_EQ(owed.update_to, (std::vector<std::string>{kBob, kCarol, kDave}));
    EXPECT_FALSE(owed.key_epoch);
  }

  struct Row {
    const char* name;
    const char* account;  // the receiving device's
    const char* sender;
  };
  const Row unchanged[] = {
      {"from a member", kMe, kBob},
      {"at a member's device", kBob, kMe},
  };
  for (const Row& r : unchanged) {
    SCOPED_TRACE(r.name);
    for (const GroupMeta* held : {&without_carol, &without_bob}) {
      State s = device(r.account, *held);
      auto applied = apply_group_meta(s, held == &without_carol ? without_bob : without_carol, r.sender);
      ASSERT_TRUE(applied);
      EXPECT_FALSE(*applied);
      EXPECT_EQ(s.groups.at(start.id).members, held->members);
      EXPECT_TRUE(s.owed_controls.empty());
    }
  }
}

// A device of the owner account that removed Bob: a description made after
// seeing its change replaces the held one (an undo stands), one made beside
// it is merged with it whatever its version (the removal stays), and one
// the held one saw, or one from a member, changes nothing.
TEST(GroupApply, AnOwnerDeviceKeepsItsChangeUnlessOneMadeAfterItChangedIt) {
  const GroupMeta start = group_of(kMe, {kMe, kBob, kCarol});
  // This device removed Bob at version 2.
  GroupMeta mine = start.clone();
  mine.version = 2;
  mine.members = {kMe, kCarol};
  mine.base = group_digest(start);
  GroupMeta dave_added = start.clone();
  dave_added.version = 2;
  dave_added.members = {kMe, kBob, kCarol, kDave};
  dave_added.base = group_digest(start);
  // A description of `version` with `members`, made on top of `base`.
  auto other = [&](std::uint64_t version, std::vector<std::string> members, const GroupMeta& base) {
    GroupMeta g = start.clone();
    g.version = version;
    g.members = std::move(members);
    g.base = group_digest(base);
    return g;
  };
  const GroupMeta shows = other(3, {kMe, kCarol, kDave}, dave_added);
  struct Row {
    const char* name;
    std::vector<const GroupMeta*> seen_before;
    GroupMeta got;
    const char* sender;
    std::vector<std::string> then;
    std::uint64_t version;
  };
  const Row rows[] = {
      {"newer, beside it, shows it", {&dave_added}, shows, kMe, {kMe, kCarol, kDave}, 4},
      {"newer, beside it", {&dave_added}, other(3, {kMe, kBob, kCarol, kDave}, dave_added), kMe, {kMe, kCarol, kDave}, 4},
      {"newer, made on top of it: a deliberate undo", {}, other(3, {kMe, kBob, kCarol}, mine), kMe, {kMe, kBob, kCarol}, 3},
      {"two newer, beside it", {&dave_added}, other(3, {kMe, kBob, kDave}, dave_added), kMe, {kMe, kDave}, 4},
      {"one version, beside it", {}, dave_added, kMe, {kMe, kCarol, kDave}, 3},
      {"older", {}, start, kMe, {kMe, kCarol}, 2},
      {"newer, from a member", {}, other(3, {kMe, kBob, kCarol, kDave}, dave_added), kBob, {kMe, kCarol}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    State s;
    s.account_id = kMe;
    note_seen(s, start, false);
    for (const GroupMeta* g : r.seen_before) note_seen(s, *g, false);
    note_seen(s, mine, true);
    s.groups.emplace(mine.id, mine.clone());
    (void)apply_group_meta(s, r.got, r.sender);
    EXPECT_EQ(s.groups.at(mine.id).members, r.then);
    EXPECT_EQ(s.groups.at(mine.id).version, r.version);
  }
}

TEST(ChannelKeys, NewEpochsAreStoredAndFound) {
  LocalProfile p;
  GroupMeta g = group_of(kMe, {kMe, kBob});
  g.kind = GroupKind::Channel;
  auto missing = channel_key(p.client().keystore().secrets, g.id, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "invalid input: channel key not available on this device");
  auto seed = new_channel_epoch(p.client(), g, 2);
  ASSERT_TRUE(seed);
  EXPECT_EQ(g.epoch, 1u);
  auto key = channel_key(p.client().keystore().secrets, g.id, 1);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key().suite.value(), 2);
  auto reopened = Keystore::open(p.dir() / "keystore.json", Protector::passphrase_with("pass", {256, 1, 1}));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->secrets.channel_keys.size(), 1u);
}

// Two owner devices changed a channel from one version, each making a key
// of the new epoch: a post is sealed with the key made for the description
// that stands, wherever its key lies among those held, and never with the
// key of the description that did not stand (which the members the
// standing one added never got). A key store of an earlier version, whose
// keys name no description, gives the first key of the epoch.
TEST(ChannelKeys, APostUsesTheKeyOfTheStandingDescription) {
  GroupMeta standing = group_of(kMe, {kMe, kBob, kCarol});
  standing.kind = GroupKind::Channel;
  standing.epoch = 1;
  GroupMeta lost = standing.clone();
  lost.members = {kMe, kBob};
  const auto entry = [&](const GroupMeta& made_for, std::string device) {
    auto key = ovra_crypto::KemSecretKey::generate(1);
    EXPECT_TRUE(key);
    ChannelKeySecret k;
    k.group = standing.id;
    k.epoch = 1;
    k.suite = 1;
    k.seed = ovra_identity::b64::enc_secret(key->to_seed_bytes().bytes());
    k.device = std::move(device);
    k.digest = group_digest(made_for);
    return std::make_pair(std::move(k), key->public_key().to_bytes());
  };
  auto [own, own_pk] = entry(lost, "this device");
  auto [theirs, their_pk] = entry(standing, "other device");
  Secrets secrets;
  secrets.channel_keys.push_back(own);
  secrets.channel_keys.push_back(theirs);
  auto key = standing_channel_key(secrets, standing, "this device");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->public_key().to_bytes(), their_pk);
  auto held = standing_channel_key(secrets, lost, "this device");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->public_key().to_bytes(), own_pk);

  for (auto& k : secrets.channel_keys) k.digest.clear();
  auto older = standing_channel_key(secrets, standing, "this device");
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(older->public_key().to_bytes(), own_pk);
}

TEST(GroupInbound, StoresMessagesAndRefusesWhatTheRulesForbid) {
  LocalProfile p;
  Contact unknown;
  unknown.account_id = kBob;
  unknown.username = "unknown-33333333";
  p.state().contacts.emplace(kBob, unknown);
  GroupMeta g = group_of(kBob, {kMe, kBob, kCarol});
  g.names = {{kBob, "Bob"}};
  InboxItem item;
  item.message_id = "m1";
  auto body_of = [&](const GroupMeta& meta) {
    MessageBody b;
    b.id = *uuid::v4();
    b.conv = meta.id;
    b.members = meta.members;
    b.group = meta;
    return b;
  };
  // An update from the creator introduces the group with a notice.
  MessageBody intro = body_of(g);
  intro.control = Control{Control::GroupUpdate{"created"}};
  auto r = process_group_inbound(p.client(), item, intro, g, kBob, "dev", 1);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().to_string());
  EXPECT_EQ((*r)->notice, "Bob added you to \"Crew\"");
  EXPECT_FALSE((*r)->body.control);
  EXPECT_EQ(p.state().contacts.at(kBob).username, "Bob (via Crew)");
  // The same update again: nothing new.
  auto again = process_group_inbound(p.client(), item, intro, g, kBob, "dev", 1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A message with lines is stored without the direct checks.
  MessageBody lines = body_of(g);
  lines.plenked = std::vector<std::string>{};
  auto stored = process_group_inbound(p.client(), item, lines, g, kBob, "dev", 1);
  ASSERT_TRUE(stored && *stored);

  struct Row {
    const char* name;
    std::string sender;
    std::function<void(MessageBody&)> change;
    const char* error;
  };
  const Row rows[] = {
      {"conversation id", kBob, [](MessageBody& b) { b.conv = "x"; }, "invalid input: group conversation id"},
      {"not a member", member_id(9), [](MessageBody&) {}, "invalid input: sender is not a group member"},
      {"call in a group", kBob,
       [](MessageBody& b) { b.control = Control{Control::CallEnd{"id", "ended"}}; },
       "invalid input: call signaling inside a group"},
      {"update from a member", kCarol,
       [](MessageBody& b) { b.control = Control{Control::GroupUpdate{""}}; },
       "invalid input: group update from a non-owner"},
      {"channel key in a group", kBob,
       [](MessageBody& b) { b.control = Control{Control::ChannelKey{b.conv, 1, 1, {}}}; },
       "invalid input: channel key from a non-owner"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MessageBody b = body_of(g);
    row.change(b);
    auto out = process_group_inbound(p.client(), item, b, g, row.sender, "dev", 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), row.error);
  }

  // Removed: later messages of the group are refused.
  GroupMeta after = g;
  after.version = 2;
  after.members = {kBob, kCarol};
  MessageBody removal = body_of(after);
  removal.control = Control{Control::GroupUpdate{"removed me"}};
  auto removed = process_group_inbound(p.client(), item, removal, after, kBob, "dev", 1);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->notice, "Bob removed 11111111");
  auto later = process_group_inbound(p.client(), item, body_of(after), after, kBob, "dev", 1);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "invalid input: message for a group I left");
}

}  // namespace
