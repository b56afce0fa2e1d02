// Messaging end to end on the local account server: delivery to every
// device, the receiver's checks against crafted items, transient failures
// and re-deliveries.
#include <gtest/gtest.h>

#include "messaging_world.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/envelope/format.h"
#include "ovra/identity/b64.h"
#include "ovra/testing/files.h"

namespace messaging_e2e {
namespace {

using ovra_account_server::InjectedMessage;

class MessagingE2E : public ThreeAccounts {
 protected:
  // An envelope signed by `signer` with the given metadata, sealed to one
  // key, queued for `to` as if posted by `signer`.
  std::string inject(Client& signer, const ovra_envelope::Metadata& meta, std::span<const std::uint8_t> plain,
                     ovra_crypto::KemPublicKey key, Client& to, bool tamper = false) {
    auto env = sealed(signer, meta, plain, std::move(key));
    if (tamper) env[env.size() - 200] ^= 0x01;  // inside the last sealed part
    auto mid = w_.server().inject_message(InjectedMessage{to.state().device_id, signer.state().account_id,
                                                          signer.state().device_id, env});
    EXPECT_TRUE(mid);
    return *mid;
  }
};

TEST_F(MessagingE2E, MessagesReachEveryDeviceOfTheRecipientsAndTheSender) {
  const MessageBody body = direct_body(*a1_, id(b_), "hello bob");
  auto posted = post_body(*a1_, body, {id(b_)});
  ASSERT_TRUE(posted) << posted.error();

  for (Client* r : {b_, a2_}) {
    auto got = sync(*r);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->messages.size(), 1u);
    const auto& conv = r->state().conversations.at(body.conv);
    ASSERT_EQ(conv.messages.size(), 1u);
    const StoredMessage& m = conv.messages[0];
    EXPECT_EQ(m.body.text, "hello bob");
    EXPECT_EQ(m.from_account, id(a1_));
    EXPECT_EQ(m.from_device, a1_->state().device_id);
    EXPECT_FALSE(m.outgoing);
    EXPECT_TRUE(m.server_id);
    EXPECT_EQ(m.sender_state, r == a2_ ? TrustState::Verified : TrustState::Unverified);
  }
  // Nothing is left queued anywhere, and A's first device got nothing.
  for (Client* r : {b_, a2_, a1_}) {
    auto again = sync(*r);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->messages.empty());
  }

  // C to A reaches both of A's devices.
  const MessageBody to_a = direct_body(*c_, id(a1_), "hi alice");
  ASSERT_TRUE(post_body(*c_, to_a, {id(a1_)}));
  for (Client* r : {a1_, a2_}) {
    auto got = sync(*r);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->messages.size(), 1u);
    EXPECT_EQ(got->messages[0].body.text, "hi alice");
  }

  // A one-time prekey that opened an envelope is gone even when the body
  // is then refused.
  auto to = message_recipients(*a1_, std::vector<std::string>{id(b_)}, 1);
  ASSERT_TRUE(to);
  const std::string used = ovra_crypto::hash::to_hex(to->recipients[0].key.fingerprint());
  ASSERT_TRUE(b_->keystore().secrets.prekeys.contains(used));
  ASSERT_EQ(b_->keystore().secrets.prekeys.at(used).kind, 1);
  const std::string not_a_body = "not a message body";
  ASSERT_TRUE(seal_and_post(*a1_, *to, std::span(reinterpret_cast<const std::uint8_t*>(not_a_body.data()), not_a_body.size()),
                            1, std::nullopt, "message"));
  ASSERT_TRUE(sync(*b_));
  EXPECT_EQ(b_->state().security_events.back().detail,
            "A message could not be authenticated and was discarded (invalid input: message body).");
  EXPECT_FALSE(b_->keystore().secrets.prekeys.contains(used));
}

TEST_F(MessagingE2E, CraftedItemsAreRejectedOnceAcknowledgedAndLeaveNothing) {
  // B knows A; C stays unknown to B for this test.
  b_->state().contacts.erase(id(c_));
  ASSERT_TRUE(b_->save());
  const auto b_key = device_key(*a1_, *b_);
  const auto before = stored_messages(b_->state());

  // Group G of A, B and C, known to B through A's creation.
  const std::vector<std::string> bc{id(b_), id(c_)};
  auto gid = create_group(*a1_, "Crew", bc, 1, false);
  ASSERT_TRUE(gid) << gid.error();
  ASSERT_TRUE(sync(*b_));
  ASSERT_TRUE(b_->state().groups.contains(*gid));
  const std::size_t with_group = stored_messages(b_->state());

  struct Case {
    const char* name;
    Client* signer;
    std::string device_in_meta;
    MessageBody body;
    bool tamper;
    const char* detail;
  };
  auto meta_for = [](Client* s, const std::string& device) {
    ovra_envelope::Metadata m(1, s->state().account_id, device);
    m.created = static_cast<std::uint64_t>(now());
    return m;
  };
  MessageBody not_member = direct_body(*c_, id(b_), "I am not in it");
  not_member.members = {id(a1_), id(b_)};
  not_member.conv = conv_id(not_member.members);
  MessageBody group_update;
  group_update.id = *uuid::v4();
  group_update.group = a1_->state().groups.at(*gid).clone();
  group_update.conv = *gid;
  group_update.members = group_update.group->members;
  group_update.control = Control{Control::GroupUpdate{"hijack"}};
  MessageBody offer3 = direct_body(*a1_, id(b_), "");
  offer3.text.reset();
  offer3.members = {id(a1_), id(b_), id(c_)};
  offer3.conv = conv_id(offer3.members);
  offer3.control = Control{Control::CallOffer{*uuid::v4(), "v=0", false,
                                              ovra_identity::b64::enc_secret(std::vector<std::uint8_t>(32, 7))}};

  const std::vector<Case> cases = {
      {"metadata names another device", a1_, a2_->state().device_id, direct_body(*a1_, id(b_), "x"), false,
       "invalid input: sender metadata mismatch"},
      {"signer not a member", c_, c_->state().device_id, not_member, false, "invalid input: membership mismatch"},
      {"tampered chunk", a1_, a1_->state().device_id, direct_body(*a1_, id(b_), "y"), true, nullptr},
      {"group update from a non-owner", c_, c_->state().device_id, group_update, false,
       "invalid input: group update from a non-owner"},
      {"call offer among three", a1_, a1_->state().device_id, offer3, false,
       "invalid input: call signaling outside a direct conversation"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t events = count_events(b_->state(), "message_rejected");
    const auto plain = k.body.to_bytes();
    inject(*k.signer, meta_for(k.signer, k.device_in_meta), plain.bytes(), b_key, *b_, k.tamper);
    auto got = sync(*b_);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->messages.empty());
    EXPECT_EQ(got->left_queued, 0u);
    ASSERT_EQ(count_events(b_->state(), "message_rejected"), events + 1);
    const std::string& detail = b_->state().security_events.back().detail;
    if (k.detail != nullptr) {
      EXPECT_EQ(detail, std::string("A message could not be authenticated and was discarded (") + k.detail + ").");
    }
    EXPECT_EQ(stored_messages(b_->state()), with_group);
    // A sender B did not know stays a contact, also with a refused item;
    // unknown again for the next case.
    EXPECT_EQ(b_->state().contacts.contains(id(c_)), k.signer == c_);
    b_->state().contacts.erase(id(c_));
    // Acknowledged: the next sync finds nothing.
    auto again = sync(*b_);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->messages.empty());
    EXPECT_EQ(count_events(b_->state(), "message_rejected"), events + 1);
  }
  EXPECT_GT(with_group, before);

  // A replayed item (the same envelope queued twice) is stored once.
  const MessageBody once = direct_body(*a1_, id(b_), "only once");
  const auto plain = once.to_bytes();
  auto keys = device_keys(*a1_, 1);
  ASSERT_TRUE(keys);
  const ovra_envelope::Recipient r{b_key};
  auto env = ovra_envelope::format::encrypt_bytes(
      ovra_envelope::EncryptSettings{std::span(&r, 1), keys->first, meta_for(a1_, a1_->state().device_id), 65'536, 1},
      plain.bytes());
  ASSERT_TRUE(env);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(w_.server().inject_message(InjectedMessage{b_->state().device_id, id(a1_), a1_->state().device_id, *env}));
  ASSERT_TRUE(sync(*b_));
  const auto& conv = b_->state().conversations.at(once.conv).messages;
  EXPECT_EQ(std::count_if(conv.begin(), conv.end(), [&](const StoredMessage& m) { return m.body.id == once.id; }), 1);

  // A sender id from the server that is no UUID never reaches a request
  // path; one in another UUID form is read as the canonical id.
  w_.server().clear_request_log();
  const std::size_t events = count_events(b_->state(), "message_rejected");
  ASSERT_TRUE(w_.server().inject_message(InjectedMessage{b_->state().device_id, "../../directory/bob", "x", *env}));
  ASSERT_TRUE(sync(*b_));
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), events + 1);
  EXPECT_EQ(b_->state().security_events.back().detail,
            "A message could not be authenticated and was discarded (invalid input: sender id).");
  for (const auto& rec : w_.server().request_log()) EXPECT_EQ(rec.path.find("directory"), std::string::npos) << rec.path;
  std::string upper = id(a1_);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const MessageBody braced = direct_body(*a1_, id(b_), "braced sender");
  const auto braced_plain = braced.to_bytes();
  auto braced_env = ovra_envelope::format::encrypt_bytes(
      ovra_envelope::EncryptSettings{std::span(&r, 1), keys->first, meta_for(a1_, a1_->state().device_id), 65'536, 1},
      braced_plain.bytes());
  ASSERT_TRUE(braced_env);
  ASSERT_TRUE(w_.server().inject_message(
      InjectedMessage{b_->state().device_id, "{" + upper + "}", a1_->state().device_id, *braced_env}));
  auto got = sync(*b_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->messages.size(), 1u);
  EXPECT_EQ(got->messages[0].from_account, id(a1_));
}

TEST_F(MessagingE2E, UnavailableSenderLogLeavesTheItemQueued) {
  const MessageBody body = direct_body(*a1_, id(b_), "after the outage");
  ASSERT_TRUE(post_body(*a1_, body, {id(b_)}));
  auto faults = ovra_account_server::Faults{};
  faults.log_unavailable[id(a1_)] = 1;
  w_.server().set_faults(faults);
  auto first = sync(*b_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->messages.empty());
  EXPECT_EQ(first->left_queued, 1u);
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), 0u);
  auto second = sync(*b_);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->messages.size(), 1u);
  EXPECT_EQ(second->messages[0].body.text, "after the outage");
}

// A file from a contact whose log cannot be fetched is a failure to reach
// the server, not a signature to warn of; once the log is had it opens, and
// a signer nobody vouches for is still reported as one.
TEST_F(MessagingE2E, AFileWhoseSendersLogIsCutIsANetworkFailure) {
  const fs::path plain = w_.root() / "note.txt";
  const fs::path sealed_path = w_.root() / "note.morvex";
  ovra_testing::write_file(plain, "for bob only");
  ASSERT_TRUE(encrypt_file(*a1_, plain, sealed_path, std::vector<std::string>{id(b_)}));
  const std::string log = "/api/v1/accounts/" + id(a1_) + "/identity-log";
  struct Row {
    const char* name;
    ovra_account_server::Faults faults;
    ClientError::Kind kind;
  };
  std::vector<Row> rows;
  rows.push_back({"cut before the server", {}, ClientError::Kind::Network});
  rows.back().faults.routes.push_back({"GET", log, ovra_account_server::FaultKind::Drop, false, 0, "", -1});
  rows.push_back({"answer lost", {}, ClientError::Kind::Network});
  rows.back().faults.routes.push_back({"GET", log, ovra_account_server::FaultKind::Drop, true, 0, "", -1});
  rows.push_back({"log unavailable", {}, ClientError::Kind::Server});
  rows.back().faults.log_unavailable[id(a1_)] = 1'000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    w_.server().set_faults(r.faults);
    auto opened = decrypt_file(*b_, sealed_path, w_.root() / "out.txt");
    w_.server().clear_faults();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), r.kind) << opened.error();
    EXPECT_FALSE(fs::exists(w_.root() / "out.txt"));
  }
  auto opened = decrypt_file(*b_, sealed_path, w_.root() / "out.txt");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->signed_by, "alice");
  EXPECT_EQ(ovra_testing::read_file(w_.root() / "out.txt"), "for bob only");

  // A signer nobody vouches for, every log fetched: an unknown signer.
  b_->state().contacts.erase(id(a1_));
  auto unknown = decrypt_file(*b_, sealed_path, w_.root() / "unknown.txt");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ClientError(ovra_envelope::EnvelopeError::unknown_signer())) << unknown.error();
}

TEST_F(MessagingE2E, ARejectedItemsEventLeavesTheServersWordsOut) {
  // An item naming a sender account the server does not know: the sender's
  // log is answered 404 with the server's own text, which the client's
  // sentence in the security event does not repeat.
  const MessageBody body = direct_body(*a1_, id(b_), "from nobody");
  const auto plain = body.to_bytes();
  auto keys = device_keys(*a1_, 1);
  ASSERT_TRUE(keys);
  const ovra_envelope::Recipient r{device_key(*a1_, *b_)};
  ovra_envelope::Metadata meta(1, a1_->state().account_id, a1_->state().device_id);
  meta.created = static_cast<std::uint64_t>(now());
  auto env = ovra_envelope::format::encrypt_bytes(
      ovra_envelope::EncryptSettings{std::span(&r, 1), keys->first, meta, 65'536, 1}, plain.bytes());
  ASSERT_TRUE(env);
  ASSERT_TRUE(w_.server().inject_message(InjectedMessage{b_->state().device_id, *uuid::v4(), *uuid::v4(), *env}));
  const std::size_t events = count_events(b_->state(), "message_rejected");
  ASSERT_TRUE(sync(*b_));
  ASSERT_EQ(count_events(b_->state(), "message_rejected"), events + 1);
  EXPECT_EQ(b_->state().security_events.back().detail,
            "A message could not be authenticated and was discarded (server error 404).");
}

TEST_F(MessagingE2E, DroppedAcknowledgementRedeliversWithoutADuplicate) {
  const MessageBody body = direct_body(*a1_, id(b_), "twice delivered");
  ASSERT_TRUE(post_body(*a1_, body, {id(b_)}));
  auto faults = ovra_account_server::Faults{};
  faults.drop_acks = 1;
  w_.server().set_faults(faults);
  ASSERT_TRUE(sync(*b_));
  ASSERT_TRUE(sync(*b_));  // the same item again
  EXPECT_EQ(b_->state().conversations.at(body.conv).messages.size(), 1u);
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), 0u);

  // An acknowledged item handed out again is not stored twice either.
  const MessageBody more = direct_body(*a1_, id(b_), "acknowledged, then again");
  ASSERT_TRUE(post_body(*a1_, more, {id(b_)}));
  faults.drop_acks = 0;
  faults.redeliver_acked = 1;
  w_.server().set_faults(faults);
  ASSERT_TRUE(sync(*b_));
  ASSERT_TRUE(sync(*b_));
  EXPECT_EQ(b_->state().conversations.at(body.conv).messages.size(), 2u);
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), 0u);
}

TEST_F(MessagingE2E, AFailedSaveAcknowledgesNothing) {
  const MessageBody body = direct_body(*a1_, id(b_), "kept for later");
  ASSERT_TRUE(post_body(*a1_, body, {id(b_)}));
  // The state file cannot be replaced while a directory stands in its place.
  const fs::path state = b_->dir() / "state.bin";
  const fs::path aside = b_->dir() / "state.aside";
  fs::rename(state, aside);
  fs::create_directories(state / "blocker");
  auto failed = sync(*b_);
  ASSERT_FALSE(failed);
  fs::remove_all(state);
  fs::rename(aside, state);
  auto again = sync(*b_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(b_->state().conversations.at(body.conv).messages.size(), 1u);
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), 0u);
}

TEST_F(MessagingE2E, RecipientsAtTheirEdges) {
  using ovra_account_server::FaultKind;
  using ovra_account_server::RouteFault;
  const std::vector<std::string> b_and_me{id(b_), id(a1_)};
  auto normal = message_recipients(*a1_, b_and_me, 1);
  ASSERT_TRUE(normal) << normal.error();
  ASSERT_EQ(normal->targets.size(), 2u);  // B's device, then A's other device; never this one
  EXPECT_EQ(normal->targets[0], (To{id(b_), b_->state().device_id}));
  EXPECT_EQ(normal->targets[1], (To{id(a1_), a2_->state().device_id}));
  EXPECT_EQ(normal->left_out, 0u);

  // A 404 to the own account's bundle request means no bundles; for a
  // contact it ends the operation.
  ovra_account_server::Faults f;
  f.routes.push_back(RouteFault{"GET", "/api/v1/accounts/" + id(a1_) + "/bundle", FaultKind::Json, false, 404,
                                R"({"error":"no bundles"})", -1});
  w_.server().set_faults(f);
  auto own_404 = message_recipients(*a1_, b_and_me, 1);
  ASSERT_TRUE(own_404) << own_404.error();
  EXPECT_EQ(own_404->targets.size(), 1u);
  EXPECT_EQ(own_404->left_out, 1u);  // A's other device has no prekey to use
  const std::vector<std::string> me_and_b{id(a1_), id(b_)};
  f.routes[0].path = "/api/v1/accounts/" + id(b_) + "/bundle";
  w_.server().set_faults(f);
  auto contact_404 = message_recipients(*a1_, me_and_b, 1);
  ASSERT_FALSE(contact_404);
  EXPECT_EQ(contact_404.error().to_string(), "server error 404: no bundles");

  // Prekeys that do not verify leave every device out.
  f = {};
  f.bundle_prekey = ovra_identity::b64::enc(std::vector<std::uint8_t>{1, 2, 3});
  w_.server().set_faults(f);
  auto unreachable = message_recipients(*a1_, std::vector<std::string>{id(b_)}, 2);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().to_string(),
            "invalid input: no reachable device for " + id(b_) +
                " at the strong level (no valid strong prekeys); try again later");
  w_.server().clear_faults();

  // Long-term keys: every device of the accounts and of this one.
  auto kept = persistent_recipients(*a1_, std::vector<std::string>{}, 3);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->size(), 2u);
  auto with_b = persistent_recipients(*a1_, std::vector<std::string>{id(b_)}, 1);
  ASSERT_TRUE(with_b);
  EXPECT_EQ(with_b->size(), 3u);
  auto routed = routing_devices(*a1_, std::vector<std::string>{id(a1_), id(b_)});
  ASSERT_TRUE(routed);
  EXPECT_EQ(*routed, (std::vector<To>{{id(a1_), a2_->state().device_id}, {id(b_), b_->state().device_id}}));
}

}  // namespace
}  // namespace messaging_e2e
