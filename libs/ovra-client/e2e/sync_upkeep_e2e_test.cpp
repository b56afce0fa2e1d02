// What one inbox sync costs the server and the disk: each sender's identity
// log is fetched once however many of its items a sync holds, and a sync
// that changed nothing writes no file of the profile.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>

#include "failing_saves.h"
#include "messaging_world.h"
#include "ovra/envelope/format.h"

namespace messaging_e2e {
namespace {

using ovra_account_server::InjectedMessage;

// The files written in a profile directory: every file closed after
// writing and every file moved into place (the state file and the key store
// are written to a temporary file beside them, then moved over them).
class FileWrites {
 public:
  explicit FileWrites(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  }
  ~FileWrites() { close(fd_); }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;

  // The writes since the last call: "written" for files closed after
  // writing, and the names moved into place with their counts.
  std::map<std::string, int> take() {
    std::map<std::string, int> out;
    alignas(inotify_event) char buf[65536];
    for (ssize_t got; (got = read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_CLOSE_WRITE) != 0) ++out["written"];
        if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0) ++out[e->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return out;
  }

 private:
  int fd_;
};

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
  queue(*b_, *a1_, kInboxFetchCount);
  w_.server().clear_request_log();
  auto got = sync(*a1_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->messages.size(), kInboxFetchCount);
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

TEST_F(SyncUpkeep, SyncsWriteTheProfileOnlyWhenSomethingChanged) {
  Client& c = *a1_;
  ASSERT_TRUE(sync(c));  // whatever upkeep is due after the set-up
  FileWrites writes(c.dir());
  for (int i = 0; i < 5; ++i) {
    auto idle = sync(c);
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_TRUE(idle->messages.empty());
  }
  EXPECT_EQ(writes.take(), (std::map<std::string, int>{})) << "five syncs with nothing new";

  // A received message: the state is written before the acknowledgement.
  queue(*b_, c, 1);
  ASSERT_TRUE(sync(c));
  EXPECT_EQ(writes.take()["state.bin"], 1) << "a received message";

  // A message whose deadline passed in memory only: the purge writes it.
  Conversation& conv = c.state().conversations.begin()->second;
  ASSERT_FALSE(conv.messages.empty());
  conv.messages.back().body.policy.expires_at = now() - 1;
  ASSERT_TRUE(sync(c));
  EXPECT_TRUE(conv.messages.back().expired);
  EXPECT_EQ(writes.take()["state.bin"], 1) << "a purge";

  // The server's stock of one-time prekeys ran low: the top-up writes both.
  ovra_account_server::Faults low;
  low.prekey_count_body = R"({"one_time":0,"signed":1})";
  w_.server().set_faults(low);
  ASSERT_TRUE(sync(c));
  w_.server().clear_faults();
  auto topped = writes.take();
  EXPECT_EQ(topped["state.bin"], 1) << "a prekey top-up";
  EXPECT_EQ(topped["keystore.json"], 1) << "a prekey top-up";

  ASSERT_TRUE(sync(c));
  EXPECT_EQ(writes.take(), (std::map<std::string, int>{})) << "nothing new again";
}

TEST_F(SyncUpkeep, AnIdleSyncWritesWhatAFailedSaveLeftUnwritten) {
  Client& c = *a1_;
  queue(*b_, c, 1);
  ASSERT_TRUE(sync(c));
  Conversation& conv = c.state().conversations.begin()->second;
  ASSERT_FALSE(conv.messages.empty());
  const std::string body_id = conv.messages.back().body.id;
  conv.messages.back().body.policy.expires_at = now() - 1;
  // The purge erases the message; its save fails, the sync with it.
  fail_next_replacements("state.bin", 1);
  auto failed = sync(c);
  fail_next_replacements("state.bin", 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::Io) << failed.error();
  ASSERT_TRUE(conv.messages.back().expired);

  FileWrites writes(c.dir());
  auto idle = sync(c);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_TRUE(idle->messages.empty());
  EXPECT_EQ(writes.take()["state.bin"], 1) << "the change the failed save left in memory";
  ASSERT_TRUE(sync(c));
  EXPECT_EQ(writes.take(), (std::map<std::string, int>{})) << "nothing left to write";

  auto reread = Client::open(c.dir(), light_protector());
  ASSERT_TRUE(reread) << reread.error();
  bool erased = false;
  for (const auto& [id, held] : reread->state().conversations)
    for (const auto& m : held.messages)
      if (m.body.id == body_id) erased = m.expired;
  EXPECT_TRUE(erased);
}

}  // namespace
}  // namespace messaging_e2e
