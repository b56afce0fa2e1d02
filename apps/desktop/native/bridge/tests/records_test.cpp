// The records the page reads: what is withheld, how lists are ordered, and
// the exact keys of each record.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ovra/client/messaging/calls.h"
#include "records.h"

namespace ovra_bridge {
namespace {

using ovra_client::Contact;
using ovra_client::Conversation;
using ovra_client::State;
using ovra_client::StoredMessage;
using ovra_client::TrustState;

// These ids differ from their first character, so the eight-character start that stands in for a
// missing name ("22222222", "33333333") tells which account a record took it from. base_state()
// makes a contact of kBob alone; kStranger stays out of the contacts unless a test adds it.
constexpr const char* kMe = "11111111-1111-4111-8111-111111111111";
constexpr const char* kBob = "22222222-2222-4222-8222-222222222222";
constexpr const char* kStranger = "33333333-3333-4333-8333-333333333333";

// Builds an unread text message with no policy, from kBob or, when outgoing, from kMe. The one
// time given fills both the sender's sent_at and the local at, so a test that needs the two to
// differ must change one afterwards.
StoredMessage message(std::string id, bool outgoing, std::int64_t at) {
  StoredMessage m;
  m.body.id = std::move(id);
  m.body.text = "hello";
  m.body.sent_at = at;
  m.from_account = outgoing ? kMe : kBob;
  m.outgoing = outgoing;
  m.at = at;
  return m;
}

// Contacts are keyed by account id. Bob is verified and has no display name, so records fall back
// to his user name "bob" until a test sets one. There are no conversations or groups yet.
State base_state() {
  State st;
  st.account_id = kMe;
  Contact bob;
  bob.account_id = kBob;
  bob.username = "bob";
  bob.state = TrustState::Verified;
  st.contacts[kBob] = bob;
  return st;
}

// Checks one message in three places: the hidden() verdict, the record built from that verdict,
// and the preview in the conversation list. The preview is built separately from the record, so it
// must withhold the text of a hidden message by itself.
TEST(Records, HiddenMessagesAndTheirPreview) {
  struct Row {
    const char* what;
    // A plain function pointer, so the row lambdas can't capture anything; each one changes only
    // the message it is handed.
    void (*shape)(StoredMessage&);
    bool hidden;
    const char* preview;  // the conversation list's last_text
  };
  // An incoming message is hidden while a view-once or delete-after-read policy waits for its
  // first reading. Being outgoing or already read lifts that, but a plenked message stays hidden
  // even with read_at set and its total of 1 recorded. A deletion time or a copy ban alone hides
  // nothing. For an expired message the preview is its notice if it has one, otherwise "Message
  // deleted".
  const Row rows[] = {
      {"plain incoming", [](StoredMessage&) {}, false, "hello"},
      {"outgoing view-once", [](StoredMessage& m) { m.outgoing = true; m.body.policy.read_once = true; }, false, "hello"},
      {"unread view-once", [](StoredMessage& m) { m.body.policy.read_once = true; }, true, "View-once message"},
      {"read view-once, text erased", [](StoredMessage& m) { m.body.policy.read_once = true; m.read_at = 5; m.body.text.reset(); }, false, nullptr},
      {"unread delete-after-read", [](StoredMessage& m) { m.body.policy.expire_after_read_secs = 30; }, true, "Protected message"},
      {"deletion time only", [](StoredMessage& m) { m.body.policy.expires_at = 99; m.body.policy.no_copy = true; }, false, "hello"},
      {"plenked, read", [](StoredMessage& m) { m.body.plenked = std::vector<std::string>{"a"}; m.read_at = 1; m.plenked_total = 1; }, true, "Ultra-Plenked message"},
      {"expired", [](StoredMessage& m) { m.expired = true; m.body.text.reset(); }, false, "Message deleted"},
      {"expired notice", [](StoredMessage& m) { m.expired = true; m.notice = "Call ended"; }, false, "Call ended"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    State st = base_state();
    StoredMessage m = message("m1", false, 10);
    // The shape must be applied before hidden() and before the message is copied into the
    // conversation below, or the list would preview the unshaped message.
    r.shape(m);
    EXPECT_EQ(hidden(m), r.hidden);
    const Json rec = message_json(st, m, !hidden(m));
    const auto& o = *rec.as_object();
    EXPECT_EQ(o.at("locked"), Json(r.hidden));
    if (r.hidden) {
      EXPECT_TRUE(o.at("text").is_null());
    }
    // The message is the only one in the conversation, so it is also the last one, which is where
    // last_text comes from.
    Conversation c{"c1", {kMe, kBob}, {m}};
    st.conversations["c1"] = c;
    const Json list = conversations_json(st);
    // A null preview stands for JSON null, as for the read view-once message whose text is gone.
    // Choosing Json() here keeps the null pointer from being turned into a string.
    EXPECT_EQ(list.as_array()->at(0).as_object()->at("last_text"), r.preview ? Json(r.preview) : Json());
  }
}

// Compares whole dumps, so an added, renamed or dropped key fails here. Keys come out in
// alphabetical order.
TEST(Records, MessageRecordShape) {
  State st = base_state();
  StoredMessage m = message("m1", false, 10);
  m.body.policy.read_once = true;
  m.body.attachments.resize(2);
  m.body.attachments[0].name = "a.txt";
  m.body.attachments[0].size = 3;
  // Suite 9 has no level name, so the record says "unknown" instead of failing.
  m.suite = 9;
  // Without reveal, the text is null and the attachment list empty, yet attachment_count still
  // says 2, so the page can tell that something is there. sender_state is "unverified" although
  // base_state() holds Bob as verified: the record does not simply copy the contact's present
  // state.
  EXPECT_EQ(message_json(st, m, false).dump(),
            R"({"at":10,"attachment_count":2,"attachments":[],"expired":false,"from":"bob","id":"m1",)"
            R"("level":"unknown","locked":true,"notice":null,"outgoing":false,"plenked":false,"plenked_revealed":0,)"
            R"("plenked_total":0,"policy":{"expire_after_read":null,"expires_at":null,"no_copy":false,)"
            R"("no_forward":false,"read_once":true,"screen_protect":false},"read_at":null,)"
            R"("sender_state":"unverified","text":null})");
  // The same message revealed. The second attachment was never filled in and is still listed, with
  // an empty name, size 0 and a null mime, so the list's length matches the count.
  const Json open = message_json(st, m, true);
  EXPECT_EQ(open.as_object()->at("attachments").dump(),
            R"([{"mime":null,"name":"a.txt","size":3},{"mime":null,"name":"","size":0}])");
  EXPECT_EQ(open.as_object()->at("text"), Json("hello"));
  // The sender's name: "You" for outgoing, the contact's display name, a
  // stranger's id start.
  m.outgoing = true;
  // from_account is still kBob here, so it is the outgoing flag, not the account id, that gives
  // "You".
  EXPECT_EQ(message_json(st, m, false).as_object()->at("from"), Json("You"));
  m.outgoing = false;
  st.contacts[kBob].display_name = "Bobby";
  EXPECT_EQ(message_json(st, m, false).as_object()->at("from"), Json("Bobby"));
  m.from_account = kStranger;
  EXPECT_EQ(message_json(st, m, false).as_object()->at("from"), Json("33333333"));
}

// A record has the same seventeen keys whatever became of its message; only
// the sender's copy that did not go out (its post still owed, or refused
// for good, or its content erased before any post) adds "unsent": true.
TEST(Records, OnlyAMessageThatDidNotGoOutIsMarkedUnsent) {
  // Kept in alphabetical order because the test compares it in sequence with the keys as the
  // record yields them. "unsent" sorts after "text", which is why appending it below is enough;
  // another new key has to go in at its sorted place.
  const std::vector<std::string> keys = {"at", "attachment_count", "attachments", "expired", "from", "id",
                                         "level", "locked", "notice", "outgoing", "plenked",
                                         "plenked_revealed", "plenked_total", "policy", "read_at",
                                         "sender_state", "text"};
  struct Row {
    const char* what;
    bool outgoing;
    std::optional<std::string> unsent;
    bool expired;
    bool marked;
  };
  // The mark needs both an outgoing message and a set unsent field. Expiry has no say in it:
  // "sent, since expired" is unmarked, while "erased before its post" is marked.
  const Row rows[] = {
      {"sent", true, std::nullopt, false, false},
      {"received", false, std::nullopt, false, false},
      {"sent, since expired", true, std::nullopt, true, false},
      {"received, carrying a request digest", false, "r1", false, false},
      {"post owed", true, "r1", false, true},
      {"Ultra-Plenked, post owed", true, "", false, true},
      {"erased before its post", true, "r1", true, true},
  };
  const State st = base_state();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    StoredMessage m = message("m1", r.outgoing, 10);
    m.unsent = r.unsent;
    m.expired = r.expired;
    // Withholding may turn values into null but must not remove keys, so both forms are held to
    // the same list.
    for (const bool reveal : {false, true}) {
      const Json rec = message_json(st, m, reveal);
      std::vector<std::string> got;
      for (const auto& [key, value] : *rec.as_object()) got.push_back(key);
      std::vector<std::string> want = keys;
      if (r.marked) want.push_back("unsent");
      EXPECT_EQ(got, want);
      if (r.marked) {
        EXPECT_EQ(rec.as_object()->at("unsent"), Json(true));
      }
    }
    Conversation c{"c1", {kMe, kBob}, {m}};
    // Ties the list to the single record: messages_json must reveal a message exactly when
    // hidden() says it is not hidden.
    EXPECT_EQ(messages_json(st, c).as_array()->at(0), message_json(st, m, !hidden(m)));
  }
}

// Conversations are sorted by their last message, newest first: d (70), g (60), then a and b,
// which tie at 50 and fall back to id order. The empty c has no last time and comes last. The
// indexes used below rely on this order.
TEST(Records, ConversationListOrderAndTitles) {
  State st = base_state();
  st.conversations["b"] = Conversation{"b", {kMe, kBob, kStranger}, {message("1", false, 50)}};
  st.conversations["a"] = Conversation{"a", {kMe}, {message("2", true, 50)}};
  st.conversations["c"] = Conversation{"c", {kMe, kBob}, {}};
  st.conversations["d"] = Conversation{"d", {kMe, kBob}, {message("3", false, 70)}};
  // The group shares its id "g" with a conversation, and that match makes the entry's kind
  // "group". This account is in neither members nor owners, so both flags must be false although
  // the conversation is still listed.
  ovra_client::GroupMeta g;
  g.id = "g";
  g.name = "Team";
  g.members = {kBob};
  g.owners = {kBob};
  st.groups["g"] = g;
  st.conversations["g"] = Conversation{"g", {kBob}, {message("4", false, 60)}};
  const Json list = conversations_json(st);
  std::vector<std::string> order;
  // dump() returns the id as JSON text with its quotes, hence the escaped quotes in the expected
  // values.
  for (const Json& r : *list.as_array()) order.push_back(r.as_object()->at("id").dump());
  EXPECT_EQ(order, (std::vector<std::string>{"\"d\"", "\"g\"", "\"a\"", "\"b\"", "\"c\""}));
  const auto& b = *list.as_array()->at(3).as_object();
  // A title joins the names of the members other than this account: Bob's user name and the start
  // of the stranger's id. Conversation a has no other member, so its title is empty.
  EXPECT_EQ(b.at("title"), Json("bob, 33333333"));
  EXPECT_EQ(list.as_array()->at(2).as_object()->at("title"), Json(""));
  const auto& grp = *list.as_array()->at(1).as_object();
  EXPECT_EQ(grp.at("kind"), Json("group"));
  EXPECT_EQ(grp.at("member"), Json(false));
  EXPECT_EQ(grp.at("owner"), Json(false));
  EXPECT_EQ(list.as_array()->at(4).dump(),
            R"({"count":0,"id":"c","kind":"direct","last_at":null,"last_has_attachment":false,"last_text":null,)"
            R"("member":true,"members":[")" + std::string(kMe) + R"(",")" + kBob + R"("],"owner":false,"title":"bob"})");
}

// The sender's sent_at decides the order, not the position in the store. "early" and "tie2" both
// end up with 10, and the one stored first stays first; "late" has 30 and moves from the front to
// the end.
TEST(Records, MessagesInSendingOrder) {
  State st = base_state();
  Conversation c{"c", {kMe, kBob}, {message("late", false, 30), message("early", false, 10), message("tie2", false, 20)}};
  c.messages[2].body.sent_at = 10;  // same send time as "early", stored later locally
  const Json list = messages_json(st, c);
  std::vector<std::string> ids;
  for (const Json& r : *list.as_array()) ids.push_back(r.as_object()->at("id").dump());
  EXPECT_EQ(ids, (std::vector<std::string>{"\"early\"", "\"tie2\"", "\"late\""}));
}

// The ids run a0, b0, c0 while the expected names run the other way, so a list left in the order
// of the contact map would fail. "Alice" precedes "alice" because upper case sorts first.
TEST(Records, ContactsSortedByUserNameWithFiveNewestEvents) {
  State st;
  const char* names[] = {"bob", "alice", "Alice"};
  const char* ids[] = {"a0", "b0", "c0"};
  for (int i = 0; i < 3; ++i) {
    Contact c;
    c.account_id = ids[i];
    c.username = names[i];
    st.contacts[ids[i]] = c;
  }
  // Events are appended oldest first, as times 1 to 7. The record reverses them and stops after
  // five, giving 7 down to 3 and leaving out 2 and 1.
  for (std::int64_t t = 1; t <= 7; ++t) {
    st.contacts["a0"].events.push_back({t, ovra_identity::trust::TrustEvent{ovra_identity::trust::TrustEvent::IdentityRotated{}}});
  }
  ovra_client::Pin pin;
  // The stored fingerprint has 96 characters and the record shows 32 of them. A contact without a
  // pin, like bob here, gets null.
  pin.aik_fp = std::string(96, 'a');
  st.contacts["b0"].pin = pin;
  const Json list = contacts_json(st);
  std::vector<std::string> order;
  for (const Json& r : *list.as_array()) order.push_back(r.as_object()->at("username").dump());
  EXPECT_EQ(order, (std::vector<std::string>{"\"Alice\"", "\"alice\"", "\"bob\""}));
  const auto& bob = *list.as_array()->at(2).as_object();
  EXPECT_EQ(bob.at("events").dump(),
            R"([{"at":7,"event":{"type":"identity_rotated"}},{"at":6,"event":{"type":"identity_rotated"}},)"
            R"({"at":5,"event":{"type":"identity_rotated"}},{"at":4,"event":{"type":"identity_rotated"}},)"
            R"({"at":3,"event":{"type":"identity_rotated"}}])");
  EXPECT_TRUE(bob.at("fingerprint").is_null());
  EXPECT_EQ(list.as_array()->at(1).as_object()->at("fingerprint"), Json(std::string(32, 'a')));
}

// Covers each source of a member's name: this account, a known contact, a placeholder contact, a
// name given only by the group, and no name at all. Members keep the group's own order.
TEST(Records, GroupMembersShownNamesAndTrust) {
  State st = base_state();
  Contact placeholder;
  placeholder.account_id = kStranger;
  // For this placeholder the name given in the group, "Kim", is shown instead of the user name,
  // marked as named by the owner. The trust state still comes from the contact, so the changed
  // credential is not lost.
  placeholder.username = "unknown-33333333";
  placeholder.state = TrustState::CredentialChanged;
  st.contacts[kStranger] = placeholder;
  // Neither of these two is a contact. kNamed has a name in the group, while kNobody has none and
  // is shown by the first eight characters of its id.
  const char* kNamed = "44444444-4444-4444-8444-444444444444";
  const char* kNobody = "55555555-5555-4555-8555-555555555555";
  ovra_client::GroupMeta g;
  g.id = "g1";
  g.name = "Crew";
  g.kind = ovra_client::GroupKind::Channel;
  g.owners = {kMe};
  g.members = {kMe, kBob, kStranger, kNamed, kNobody};
  g.names[kStranger] = "Kim";
  g.names[kNamed] = "Lee";
  g.version = 4;
  g.epoch = 2;
  const Json rec = group_json(st, g);
  // Some pieces use the delimiter j because their text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_EQ(rec.dump(),
            std::string(R"({"epoch":2,"id":"g1","is_owner":true,"kind":"channel","members":[)") +
                R"({"account_id":")" + kMe + R"(","name":"You","owner":true,"state":"verified"},)" +
                R"({"account_id":")" + kBob + R"(","name":"bob","owner":false,"state":"verified"},)" +
                R"({"account_id":")" + kStranger +
                R"j(","name":"Kim (named by owner)","owner":false,"state":"credential_changed"},)j" +
                // Not a contact: nothing checked its identity, so not verified.
                R"({"account_id":")" + kNamed +
                R"j(","name":"Lee (named by owner)","owner":false,"state":"unverified"},)j" +
                R"({"account_id":")" + kNobody + R"(","name":"55555555","owner":false,"state":"unverified"}],)" +
                R"("name":"Crew","version":4})");
}

TEST(Records, CryptoDetails) {
  const std::uint16_t suites[] = {1, 3};
  // Suite 1 is "base"; the unknown values 0 and 7 must fall back to it, so the page is given a
  // usable default level whatever was stored.
  for (std::uint16_t stored : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{7}}) {
    SCOPED_TRACE(stored);
    const Json d = crypto_details_json(stored, suites);
    EXPECT_EQ(d.as_object()->at("default_level"), Json("base"));
  }
  // The stored suite 2 is not among the device's suites 1 and 3. The default suite and
  // device_levels are therefore reported independently, and levels describes all three whatever
  // the device has.
  const Json d = crypto_details_json(2, suites);
  const auto& o = *d.as_object();
  EXPECT_EQ(o.at("suite"), Json("MORVEX-STRONG (X25519+ML-KEM-1024 / Ed25519+ML-DSA-87 / AES-256-GCM / HKDF-SHA-384)"));
  EXPECT_EQ(o.at("device_levels").dump(), R"(["base","ultra"])");
  EXPECT_EQ(o.at("envelope_version"), Json(1u));
  EXPECT_EQ(o.at("fips_note"), Json("Algorithms align with FIPS 203/204 and SP 800-38D/56C; the implementation is not a "
                                    "FIPS 140-3 validated module."));
  const auto& levels = *o.at("levels").as_array();
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].as_object()->at("components").as_array()->size(), 7u);
  EXPECT_EQ(levels[1].as_object()->at("components").as_array()->size(), 7u);
  EXPECT_EQ(levels[2].dump(),
            R"({"components":["X25519","ML-KEM-1024","FrodoKEM-1344-SHAKE","HQC-256","Ed25519","ML-DSA-87",)"
            R"("SLH-DSA-SHAKE-256f","AES-256-GCM","HKDF-SHA-384","SHA-384"],"level":"ultra","name":"MORVEX-ULTRA )"
            R"((X25519+ML-KEM-1024+FrodoKEM-1344+HQC-256 / Ed25519+ML-DSA-87+SLH-DSA-SHAKE-256f / AES-256-GCM / )"
            R"j(HKDF-SHA-384)"})j");
}

// With 150 events the list keeps the newest 100, so it runs from 150 down to 51 (150 - 100 + 1).
// An empty state gives an empty array, not null.
TEST(Records, SecurityEventsNewestHundredFirst) {
  State st;
  EXPECT_EQ(security_events_json(st).dump(), "[]");
  for (std::int64_t t = 1; t <= 150; ++t) st.security_event_at(t, "message_rejected", "d" + std::to_string(t));
  const Json list = security_events_json(st);
  ASSERT_EQ(list.as_array()->size(), 100u);
  EXPECT_EQ(list.as_array()->front().dump(), R"({"at":150,"detail":"d150","kind":"message_rejected"})");
  EXPECT_EQ(list.as_array()->back().as_object()->at("at"), Json(std::int64_t{51}));
}

// Each side sees only the other's session description: an incoming call shows the offer, an
// outgoing one shows the answer once there is one. A peer who is not a contact has a null
// peer_state and the start of the id as its name.
TEST(Records, CallRecords) {
  State st = base_state();
  st.contacts[kBob].display_name = "Bobby";  // the call record shows the user name
  struct Row {
    const char* what;
    const char* peer;
    bool outgoing;
    std::optional<std::string> answer;
    std::uint16_t suite;
    const char* expected;
  };
  // Suites 1, 2 and 3 map to base, strong and ultra. Suite 9 gives "unknown" here, unlike the
  // default level in the crypto details, which falls back to base.
  const Row rows[] = {
      {"incoming, ringing, contact", kBob, false, std::nullopt, 2,
       R"({"answer_sdp":null,"id":"c1","level":"strong","offer_sdp":"OFFER","outgoing":false,"peer":"22222222-2222-4222-8222-222222222222","peer_name":"bob","peer_state":"verified","started":7,"status":"ringing","video":true})"},
      {"incoming, answered: still no answer shown", kBob, false, "ANSWER", 1,
       R"({"answer_sdp":null,"id":"c1","level":"base","offer_sdp":"OFFER","outgoing":false,"peer":"22222222-2222-4222-8222-222222222222","peer_name":"bob","peer_state":"verified","started":7,"status":"ringing","video":true})"},
      {"outgoing, not answered", kStranger, true, std::nullopt, 3,
       R"({"answer_sdp":null,"id":"c1","level":"ultra","offer_sdp":null,"outgoing":true,"peer":"33333333-3333-4333-8333-333333333333","peer_name":"33333333","peer_state":null,"started":7,"status":"ringing","video":true})"},
      {"outgoing, answered, odd suite", kBob, true, "ANSWER", 9,
       R"({"answer_sdp":"ANSWER","id":"c1","level":"unknown","offer_sdp":null,"outgoing":true,"peer":"22222222-2222-4222-8222-222222222222","peer_name":"bob","peer_state":"verified","started":7,"status":"ringing","video":true})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ovra_client::LiveCall call;
    call.id = "c1";
    call.peer = r.peer;
    call.status = "ringing";
    // Set for every row, so a null offer_sdp in the outgoing rows means it was withheld, not that
    // it was absent.
    call.offer_sdp = "OFFER";
    call.answer_sdp = r.answer;
    call.started = 7;
    call.suite = r.suite;
    call.outgoing = r.outgoing;
    call.video = true;
    EXPECT_EQ(call_json(st, call).dump(), r.expected);
  }
}

// The two keys are filled differently, so swapping them would show. Three bytes of 0xfb split into
// the six-bit values 62, 63, 47 and 59, which are "-_v7". 32 bytes make ten such groups plus two
// bytes, which end as "-_s": 43 characters, with no padding.
TEST(Records, CallKeysInUrlSafeBase64) {
  ovra_client::CallKeys keys;
  std::array<std::uint8_t, 32> send{};
  std::array<std::uint8_t, 32> recv{};
  send.fill(0xfb);  // bytes whose base64 needs the URL-safe letters
  recv.fill(0x00);
  keys.send_key = ovra_crypto::SecretKey32(send);
  keys.recv_key = ovra_crypto::SecretKey32(recv);
  keys.sas = "012 345";
  EXPECT_EQ(call_keys_json(keys).dump(),
            R"({"recv_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","sas":"012 345",)"
            R"("send_key":"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"})");
}

// Unset optional values are written as null and empty lists as [], so a reader finds the same keys
// in every record.
TEST(Records, StoredFormsKeepEveryKey) {
  Contact c;
  c.account_id = kBob;
  c.username = "bob";
  c.added_at = 3;
  EXPECT_EQ(stored_contact_json(c).dump(),
            std::string(R"({"account_id":")") + kBob +
                R"(","added_at":3,"display_name":null,"events":[],"pin":null,"state":"unverified","username":"bob"})");
  ovra_client::DeviceInfo d;
  d.id = "d1";
  d.name = "laptop";
  d.kind = "desktop";
  d.status = "revoked";
  // A negative serial must come out with its sign.
  d.serial = -1;
  d.suite = 3;
  d.sig_fp = "ab";
  d.enrolled_at = 5;
  d.not_after = 6;
  d.revoked_at = 7;
  d.current = true;
  EXPECT_EQ(device_json(d).dump(),
            R"({"current":true,"enrolled_at":5,"id":"d1","kind":"desktop","last_seen":null,"name":"laptop",)"
            R"("not_after":6,"revoked_at":7,"serial":-1,"sig_fp":"ab","status":"revoked","suite":3})");
  ovra_client::Pending p;
  p.id = "e1";
  p.device_name = "phone";
  p.kind = "mobile";
  p.created_at = 9;
  // The key is set only to show that it does not reach the record: the exact dumps below have no
  // field for it. The code is passed in separately, and is null when there is none.
  p.sig_pk = "secret-looking keys stay out";
  EXPECT_EQ(pending_enrollment_json(p, std::nullopt).dump(),
            R"({"code":null,"created_at":9,"device_name":"phone","id":"e1","kind":"mobile"})");
  EXPECT_EQ(pending_enrollment_json(p, "012 345").dump(),
            R"({"code":"012 345","created_at":9,"device_name":"phone","id":"e1","kind":"mobile"})");
  // Only the id and the tags are set. The other fields show their defaults, and of these only mime
  // is null; the texts are empty and the numbers 0.
  ovra_client::VaultItem v;
  v.id = "v";
  v.tags = {"t"};
  EXPECT_EQ(vault_item_json(v).dump(),
            R"({"accessed":0,"added":0,"favorite":false,"file":"","folder":"","id":"v","mime":null,"name":"",)"
            R"("size":0,"tags":["t"]})");
}

}  // namespace
}  // namespace ovra_bridge
