// What one inbox sync costs the server: each sender's identity log is
// fetched once however many of its items a sync holds.
#include <gtest/gtest.h>

#include <map>

#include "messaging_world.h"
#include "ovra/envelope/format.h"

namespace messaging_e2e {
namespace {

using ovra_account_server::InjectedMessage;

class SyncUpkeep : public ThreeAccounts {
 protected:
  // Seals `n` direct messages from `from` to the device key of `to` and
  // queues them for that device as `from` posted them.
  void queue(Client& from, Client& to, std::size_t n) {
    auto identity = identity_for(from, to.state().account_id);
    ASSERT_TRUE(identity) << identity.error();
    const ovra_envelope::Recipient r{identity->devices.at(to.state().device_id).keys_for(1)->kem_pk};
    auto keys = device_keys(from, 1);
    ASSERT_TRUE(keys);
    for (std::size_t i = 0; i < n; ++i) {
      const MessageBody b = direct_body(from, to.state().account_id, "queued " + std::to_string(i));
      const auto plain = b.to_bytes();
      auto env = ovra_envelope::format::encrypt_bytes(
          ovra_envelope::EncryptSettings{std::span(&r, 1), keys->first, from.metadata(1), 65'536, 1}, plain.bytes());
      ASSERT_TRUE(env);
      ASSERT_TRUE(w_.server().inject_message(
          InjectedMessage{to.state().device_id, from.state().account_id, from.state().device_id, *env}));
    }
  }

  // The requests made since the last clear, as "METHOD path", with counts.
  std::map<std::string, int> requests() {
    std::map<std::string, int> out;
    for (const auto& r : w_.server().request_log()) ++out[r.method + " " + r.path];
    return out;
  }
  static std::string log_path(Client* c) { return "GET /api/v1/accounts/" + c->state().account_id + "/identity-log"; }
  static std::size_t total(const std::map<std::string, int>& m) {
    std::size_t n = 0;
    for (const auto& [k, v] : m) n += static_cast<std::size_t>(v);
    return n;
  }
};

TEST_F(SyncUpkeep, AFullInboxFromOneContactFetchesItsLogOnce) {
  queue(*b_, *a1_, kInboxBatch);
  w_.server().clear_request_log();
  auto got = sync(*a1_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->messages.size(), kInboxBatch);
  EXPECT_EQ(got->left_queued, 0u);
  const auto asked = requests();
  EXPECT_EQ(asked.at(log_path(b_)), 1);
  EXPECT_EQ(asked.at("POST /api/v1/messages/ack"), 1);
  // The inbox, the sender's log and the prekey count, then the
  // acknowledgement.
  EXPECT_LE(total(asked), 5u + 1u);
  EXPECT_EQ(count_events(a1_->state(), "message_rejected"), 0u);
}

TEST_F(SyncUpkeep, EachSenderOfASyncIsJudgedFromOneFetchOfItsLog) {
  // A contact, another contact, this account's other device and an account
  // that is not yet a contact (it becomes one with its first item).
  Client& dave = w_.create("dave");
  World::befriend(dave, *a1_);
  const std::vector<std::pair<Client*, std::size_t>> senders{{b_, 5}, {c_, 3}, {a2_, 4}, {&dave, 3}};
  std::size_t queued = 0;
  for (const auto& [from, n] : senders) {
    queue(*from, *a1_, n);
    queued += n;
  }
  w_.server().clear_request_log();
  auto got = sync(*a1_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->messages.size(), queued);
  const auto asked = requests();
  for (const auto& [from, n] : senders) {
    SCOPED_TRACE(from->state().username);
    EXPECT_EQ(asked.at(log_path(from)), 1);
  }
  EXPECT_EQ(a1_->state().contacts.at(dave.state().account_id).username, "unknown-" + dave.state().account_id.substr(0, 8));
  for (const auto& [id, conv] : a1_->state().conversations) {
    for (const auto& m : conv.messages) {
      if (m.from_account == b_->state().account_id) {
        EXPECT_EQ(m.sender_state, TrustState::Unverified);
      }
    }
  }

  // The next sync fetches again: nothing is kept from one run to the next.
  queue(*b_, *a1_, 2);
  w_.server().clear_request_log();
  ASSERT_TRUE(sync(*a1_));
  EXPECT_EQ(requests().at(log_path(b_)), 1);
}

TEST_F(SyncUpkeep, AFailedLogFetchIsAskedAgainForTheSendersNextItem) {
  queue(*b_, *a1_, 2);
  ovra_account_server::Faults faults;
  faults.log_unavailable[id(b_)] = 1;
  w_.server().set_faults(faults);
  w_.server().clear_request_log();
  auto got = sync(*a1_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->left_queued, 1u);
  EXPECT_EQ(requests().at(log_path(b_)), 2);
  auto again = sync(*a1_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->messages.size(), 1u);
  EXPECT_EQ(count_events(a1_->state(), "message_rejected"), 0u);
}

}  // namespace
}  // namespace messaging_e2e
