// Group and channel changes whose delivery to the members is cut at the
// messages endpoint, before the server takes the post or with its answer
// lost after: what a change owes the members goes out with the next post,
// sync or repetition of the command, the same key and the same group.
#include <gtest/gtest.h>

#include <algorithm>

#include "messaging_world.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/send.h"

namespace messaging_e2e {
namespace {

constexpr std::string_view kBrokeOff = "network: the connection broke off";

struct Cut {
  const char* name;
  bool after;  // the server takes the post and its answer is lost
};

class GroupDeliveryE2E : public ThreeAccounts, public ::testing::WithParamInterface<Cut> {
 protected:
  // Every post to "/messages" dropped until heal().
  void cut() {
    ovra_account_server::Faults f;
    f.routes.push_back({"POST", "/api/v1/messages", ovra_account_server::FaultKind::Drop, GetParam().after, 0, "", -1});
    w_.server().set_faults(std::move(f));
  }
  void heal() { w_.server().clear_faults(); }

  static Result<StoredMessage> post(Client& from, const std::string& gid, std::string text) {
    return send_message_with(from, gid, {}, std::move(text), {}, {}, {});
  }
  // The texts of the conversation's messages, notices left out.
  static std::vector<std::string> texts(const Client& c, const std::string& conv) {
    std::vector<std::string> out;
    if (auto it = c.state().conversations.find(conv); it != c.state().conversations.end())
      for (const auto& m : it->second.messages)
        if (!m.notice && m.body.text) out.push_back(*m.body.text);
    return out;
  }
  static std::size_t groups_named(const Client& c, std::string_view name) {
    return static_cast<std::size_t>(std::count_if(c.state().groups.begin(), c.state().groups.end(),
                                                  [&](const auto& g) { return g.second.name == name; }));
  }
  static bool has_epoch(const Client& c, const std::string& group, std::uint64_t epoch) {
    return channel_key(c.keystore().secrets, group, epoch).has_value();
  }
  void sync_all() {
    for (Client* r : {b_, c_, a2_}) {
      auto got = sync(*r);
      ASSERT_TRUE(got) << got.error();
    }
  }
  void expect_no_rejections() {
    for (Client* r : {a1_, a2_, b_, c_}) EXPECT_EQ(count_events(r->state(), "message_rejected"), 0u);
  }
};

// Creating a channel and removing a member, each with the delivery cut:
// no post goes out before its epoch's key, every post the owner was told
// had gone out is read by every current member and by no removed one.
TEST_P(GroupDeliveryE2E, ChannelPostsWaitForTheirKeyAndReachEveryMember) {
  const std::vector<std::string> bc{id(b_), id(c_)};
  cut();
  auto made = create_group(*a1_, "News", bc, 1, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), kBrokeOff);
  ASSERT_EQ(a1_->state().groups.size(), 1u);
  const std::string gid = a1_->state().groups.begin()->first;

  auto early = post(*a1_, gid, "while cut");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), kBrokeOff);
  heal();
  auto first = post(*a1_, gid, "first");
  ASSERT_TRUE(first) << first.error();

  const std::vector<std::string> none;
  const std::vector<std::string> carol{id(c_)};
  cut();
  auto removed = update_group_members(*a1_, gid, none, carol);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().to_string(), kBrokeOff);
  EXPECT_EQ(a1_->state().groups.at(gid).epoch, 2u);
  heal();
  auto second = post(*a1_, gid, "second");
  ASSERT_TRUE(second) << second.error();

  ASSERT_NO_FATAL_FAILURE(sync_all());
  const std::vector<std::string> both{"first", "second"};
  EXPECT_EQ(texts(*a1_, gid), both);
  EXPECT_EQ(texts(*a2_, gid), both);
  EXPECT_EQ(texts(*b_, gid), both);
  EXPECT_EQ(texts(*c_, gid), std::vector<std::string>{"first"});
  EXPECT_TRUE(has_epoch(*b_, gid, 2));
  EXPECT_FALSE(has_epoch(*c_, gid, 2));
  EXPECT_EQ(notices(*b_, gid), (std::vector<std::string>{"alice added you to \"News\"", "alice removed carol"}));
  EXPECT_EQ(notices(*c_, gid), (std::vector<std::string>{"alice added you to \"News\"", "alice removed carol"}));
  EXPECT_FALSE(a1_->state().owed_controls);
  ASSERT_TRUE(sync(*a1_));
  expect_no_rejections();
}

// A plain group: creating it again after a cut finishes the first one, a
// removal reaches the members with the owner's next sync, and repeating
// an addition whose delivery was cut does not make it twice.
TEST_P(GroupDeliveryE2E, GroupChangesReachTheMembersOnceAfterARetryOrSync) {
  const std::vector<std::string> bc{id(b_), id(c_)};
  cut();
  auto made = create_group(*a1_, "Crew", bc, 1, false);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), kBrokeOff);
  heal();
  auto again = create_group(*a1_, "Crew", bc, 1, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(groups_named(*a1_, "Crew"), 1u);
  EXPECT_EQ(notices(*a1_, *again), std::vector<std::string>{"You created the group \"Crew\""});

  const std::vector<std::string> none;
  const std::vector<std::string> carol{id(c_)};
  cut();
  ASSERT_FALSE(update_group_members(*a1_, *again, none, carol));
  heal();
  ASSERT_TRUE(sync(*a1_));
  cut();
  ASSERT_FALSE(update_group_members(*a1_, *again, carol, none));
  heal();
  auto readded = update_group_members(*a1_, *again, carol, none);
  ASSERT_TRUE(readded) << readded.error();
  EXPECT_EQ(*readded, 3u);
  EXPECT_EQ(a1_->state().groups.at(*again).version, 3u);

  ASSERT_NO_FATAL_FAILURE(sync_all());
  for (Client* r : {b_, c_}) {
    EXPECT_EQ(groups_named(*r, "Crew"), 1u);
    EXPECT_EQ(r->state().groups.at(*again).version, 3u);
  }
  EXPECT_EQ(notices(*b_, *again), (std::vector<std::string>{"alice added you to \"Crew\"", "alice removed carol",
                                                             "alice added carol"}));
  EXPECT_EQ(notices(*c_, *again), (std::vector<std::string>{"alice added you to \"Crew\"", "alice removed carol",
                                                             "alice added carol"}));
  EXPECT_EQ(notices(*a1_, *again), (std::vector<std::string>{"You created the group \"Crew\"", "You removed carol",
                                                              "You added carol"}));
  EXPECT_FALSE(a1_->state().owed_controls);
  expect_no_rejections();
}

INSTANTIATE_TEST_SUITE_P(Cuts, GroupDeliveryE2E,
                         ::testing::Values(Cut{"BeforeTheServer", false}, Cut{"AnswerLost", true}),
                         [](const ::testing::TestParamInfo<Cut>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace messaging_e2e
