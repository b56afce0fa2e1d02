// Conversation ids, opening a direct conversation, keeping a group's
// conversation in step, writing local notices and the body ids a run of
// received messages checks against.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "local_profile.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/groups.h"

namespace {

using namespace ovra_client;
using namespace messaging_test;

TEST(ConversationId, OrderAndDuplicatesDoNotMatter) {
  const std::string a = kMe;
  const std::string b = kBob;
  const std::vector<std::string> ab{a, b}, ba{b, a}, abab{a, b, a, b}, one{a}, twice{a, a};
  EXPECT_EQ(conv_id(ab), conv_id(ba));
  EXPECT_EQ(conv_id(ab), conv_id(abab));
  EXPECT_EQ(conv_id(one), conv_id(twice));
  EXPECT_NE(conv_id(one), conv_id(ab));
  EXPECT_EQ(conv_id(ab).size(), 96u);
  EXPECT_EQ(conv_id(ab).find_first_not_of("0123456789abcdef"), std::string::npos);
  // A prefix sorts first ("a" before "ab"), so [ab, a] hashes as [a, ab].
  const std::vector<std::string> p1{"ab", "a"}, p2{"a", "ab"};
  EXPECT_EQ(conv_id(p1), conv_id(p2));
}

TEST(StartDirect, NeedsAContactAndKeepsAnExistingEntry) {
  LocalProfile p;
  auto refused = start_direct(p.client(), kBob);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), std::string("not found: ") + kBob);
  auto own = start_direct(p.client(), kMe);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind(), ClientError::Kind::NotFound);
  EXPECT_TRUE(p.saved().conversations.empty());

  p.add_contact(kBob, "bob");
  auto id = start_direct(p.client(), kBob);
  ASSERT_TRUE(id) << id.error();
  const Conversation conv = p.saved().conversations.at(*id);
  EXPECT_EQ(conv.members, (std::vector<std::string>{kMe, kBob}));  // own id first, not sorted

  // Again, with a message and reordered members: untouched, but saved.
  p.state().conversations.at(*id).members = {kBob, kMe};
  p.state().conversations.at(*id).messages.emplace_back();
  auto again = start_direct(p.client(), kBob);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  const auto saved = p.saved().conversations.at(*id);
  EXPECT_EQ(saved.members, (std::vector<std::string>{kBob, kMe}));
  EXPECT_EQ(saved.messages.size(), 1u);
}

TEST(EnsureConversation, ReplacesMembersAndKeepsMessages) {
  LocalProfile p;
  GroupMeta g = group_of(kMe, {kMe, kBob});
  ensure_conversation(p.state(), g);
  p.state().conversations.at(g.id).messages.emplace_back();
  g.members = {kMe, kCarol};
  ensure_conversation(p.state(), g);
  const auto& conv = p.state().conversations.at(g.id);
  EXPECT_EQ(conv.id, g.id);
  EXPECT_EQ(conv.members, g.members);
  EXPECT_EQ(conv.messages.size(), 1u);
  EXPECT_TRUE(p.saved().conversations.empty());  // memory only
}

TEST(LocalNotice, IsTheLastMessageAndIsNotSaved) {
  LocalProfile p;
  const GroupMeta g = group_of(kMe, {kMe, kBob});
  ASSERT_TRUE(local_notice_at(p.state(), g, "You created the group \"Crew\"", 1'700'000'000));
  const auto& m = p.state().conversations.at(g.id).messages.back();
  EXPECT_EQ(m.notice, "You created the group \"Crew\"");
  EXPECT_TRUE(m.outgoing);
  EXPECT_FALSE(m.body.text);
  EXPECT_TRUE(m.body.attachments.empty());
  EXPECT_EQ(m.body.policy, MessagePolicy{});
  EXPECT_EQ(m.body.group, g);
  EXPECT_EQ(m.body.conv, g.id);
  EXPECT_EQ(m.from_account, kMe);
  EXPECT_EQ(m.from_device, kMyDevice);
  EXPECT_EQ(m.sender_state, TrustState::Verified);
  EXPECT_EQ(m.at, 1'700'000'000);
  EXPECT_EQ(m.suite, 1);
  EXPECT_TRUE(p.saved().conversations.empty());
}

StoredMessage with_id(std::string id) {
  StoredMessage m;
  m.body.id = std::move(id);
  return m;
}

// One StoredBodyIds kept over a run of changes to two conversations, made
// by others and through the index itself, answers after each change as a
// look through the conversation would.
TEST(StoredBodyIds, AnswersAsALookThroughTheMessagesWould) {
  Conversation one{"one", {}, {}};
  Conversation two{"two", {}, {}};
  StoredBodyIds bodies;
  auto add = [](Conversation& c, std::vector<std::string> ids) {
    for (auto& id : ids) c.messages.push_back(with_id(std::move(id)));
  };
  auto add_new = [&](Conversation& c, std::vector<std::string> ids) {
    for (auto& id : ids) (void)bodies.append_if_new(c, with_id(std::move(id)));
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"both empty", [] {}},
      {"first messages", [&] { add(one, {"a", "b", "c"}); }},
      {"more appended", [&] { add(one, {"d", "a"}); add(two, {"x"}); }},
      {"appended through the index", [&] { add_new(one, {"g", "a"}); add_new(two, {"z", "x"}); }},
      {"appended by others after the index", [&] { add(two, {"h"}); add_new(two, {"h", "y"}); }},
      {"an earlier one taken out", [&] { one.messages.erase(one.messages.begin() + 1); }},
      {"replaced by a shorter list", [&] { one.messages.clear(); add(one, {"e"}); }},
      {"replaced by a list as long", [&] { two.messages.clear(); add(two, {"y"}); }},
      {"the last one changed", [&] { one.messages.back().body.id = "f"; }},
      {"nothing changed", [] {}},
      {"emptied", [&] { two.messages.clear(); }},
  };
  const std::vector<std::string> asked{"a", "b", "c", "d", "e", "f", "g", "h", "x", "y", "z", ""};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const Conversation* conv : {&one, &two}) {
      for (const auto& id : asked) {
        const bool held = std::any_of(conv->messages.begin(), conv->messages.end(),
                                      [&](const StoredMessage& m) { return m.body.id == id; });
        EXPECT_EQ(bodies.holds(*conv, id), held) << conv->id << " " << id;
      }
    }
  }
}

// Appending through the index keeps each body id once, in the order first
// offered: ids held before, offered twice in one run, or appended by others
// in between (as a local notice is) are not appended again.
TEST(StoredBodyIds, AppendsEachBodyIdOnce) {
  struct Row {
    const char* name;
    std::vector<std::string> held;     // the conversation's messages before
    std::vector<std::string> offered;  // "+id" is appended by others, not offered
    std::vector<std::string> stored;   // the conversation's messages after
    std::vector<bool> appended;        // what append_if_new answered, in order
  };
  const std::vector<Row> rows = {
      {"empty conversation", {}, {"a", "b"}, {"a", "b"}, {true, true}},
      {"held before", {"a", "b"}, {"b", "c", "a"}, {"a", "b", "c"}, {false, true, false}},
      {"twice in one run", {"a"}, {"c", "d", "c", "c"}, {"a", "c", "d"}, {true, true, false, false}},
      {"appended by others", {"a"}, {"b", "+n", "n", "c"}, {"a", "b", "n", "c"}, {true, false, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Conversation conv{"conv", {}, {}};
    for (const auto& id : row.held) conv.messages.push_back(with_id(id));
    StoredBodyIds bodies;
    std::vector<bool> appended;
    for (const auto& id : row.offered) {
      if (id.starts_with('+')) {
        conv.messages.push_back(with_id(id.substr(1)));
        continue;
      }
      appended.push_back(bodies.append_if_new(conv, with_id(id)));
    }
    std::vector<std::string> stored;
    for (const auto& m : conv.messages) stored.push_back(m.body.id);
    EXPECT_EQ(stored, row.stored);
    EXPECT_EQ(appended, row.appended);
  }
}

}  // namespace
