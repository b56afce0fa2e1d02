// Every refusal of a received item, one case each: the item is crafted to
// fail one check only after passing every earlier one, and is refused with
// that check's error, stores nothing, and (handed out by the server to a
// sync) is acknowledged with one "message_rejected" event.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "messaging_world.h"
#include "ovra/client/messaging/send.h"
#include "ovra/envelope/format.h"
#include "ovra/identity/b64.h"

namespace messaging_e2e {
namespace {

using ovra_envelope::EnvelopeError;

// The span borrows the characters and copies nothing, so the string behind it must outlive its
// use; the test passes a local that lives to the end.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class InboundRefusals : public ThreeAccounts {
 protected:
  // The key of `owner`'s device as A verifies it.
  ovra_crypto::KemPublicKey device_key(Client& owner) { return messaging_e2e::device_key(*a1_, owner); }

  // Account and device are the signer's own, so metadata and signature agree unless a case changes
  // a field afterwards. Kind 1 is the one B takes as a message; a case below passes 2 to be
  // refused.
  static ovra_envelope::Metadata meta_of(Client& signer, std::uint8_t kind = 1) {
    ovra_envelope::Metadata m(kind, signer.state().account_id, signer.state().device_id);
    m.created = static_cast<std::uint64_t>(now());
    return m;
  }

  // The sender is whatever the caller names, independent of who signed the envelope. That lets a
  // case deliver an envelope signed by C under A's account id.
  static InboxItem item_of(std::string sender, std::string envelope_text) {
    return InboxItem{*uuid::v4(), std::move(sender), *uuid::v4(), std::move(envelope_text), now()};
  }

  // A body signed by `signer`'s device and sealed to B's device.
  InboxItem from(Client& signer, const MessageBody& body) {
    const auto plain = body.to_bytes();
    // The named sender, the metadata and the signature all belong to `signer`, so B's sender
    // checks pass and the body decides the outcome.
    return item_of(id(&signer), ovra_identity::b64::enc(sealed(signer, meta_of(signer), plain.bytes(), device_key(*b_))));
  }
  InboxItem from_a(const MessageBody& body) { return from(*a1_, body); }

  // A direct body of A with these members and the conversation id of them.
  MessageBody a_body(std::vector<std::string> members) {
    MessageBody b = direct_body(*a1_, id(b_), "x");
    b.members = std::move(members);
    // Computed from the replaced list, and from `b.members` because `members` has been moved from.
    // A wrong member list thus still has a matching conversation id and isn't refused for that
    // instead.
    b.conv = conv_id(b.members);
    return b;
  }

  // Hands `item` to the next sync of B as the whole inbox.
  void serve_once(const InboxItem& item) {
    ovra_account_server::Faults f;
    // The answer is a JSON array holding just this item, with status 200, set up for a single use
    // so that it does not carry over to later syncs.
    f.routes.push_back(ovra_account_server::RouteFault{"GET", "/api/v1/messages", ovra_account_server::FaultKind::Json,
                                                       false, 200, nlohmann::json::array({to_tree(item)}).dump(), 1});
    w_.server().set_faults(f);
  }
};

// What B holds that a refused item must leave as it was.
struct Held {
  std::size_t messages = 0;
  std::size_t conversations = 0;
  std::size_t contacts = 0;
  std::size_t events = 0;
  // Compares all four counts, so one EXPECT_EQ covers everything a refused item could add or
  // remove.
  bool operator==(const Held&) const = default;
  // Found by the test library when a comparison fails, which then prints the counts in words
  // instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Held& h) {
    return os << h.messages << " messages, " << h.conversations << " conversations, " << h.contacts << " contacts, "
              << h.events << " security events";
  }
};

Held held_by(const Client& c) {
  // Security events of every kind are counted, so a stray event of another kind breaks the
  // comparison too.
  return Held{stored_messages(c.state()), c.state().conversations.size(), c.state().contacts.size(),
              c.state().security_events.size()};
}

// Each item is refused twice: first by process_inbound directly, which shows the exact error and
// adds no event, then through a sync, which must acknowledge it and record the event.
TEST_F(InboundRefusals, EachRefusalGivesItsErrorStoresNothingAndIsRecordedOnce) {
  const std::string a = id(a1_);
  const std::string b = id(b_);
  const std::string c = id(c_);
  const std::string not_a_body = "not a message body";
  const auto valid_plain = direct_body(*a1_, b, "fine").to_bytes();
  // Tampered inside the last sealed part.
  auto tampered = sealed(*a1_, meta_of(*a1_), valid_plain.bytes(), device_key(*b_));
  // One bit flips 200 bytes before the end. The head stays readable and B stays a recipient, so
  // the refusal comes from authentication. The index is unsigned, so the envelope must be at least
  // 200 bytes long.
  tampered[tampered.size() - 200] ^= 0x01;

  MessageBody group_update = a_body({a, b});
  // Members and conversation id remain those of a proper direct message; only the control is out
  // of place.
  group_update.control = Control{Control::GroupUpdate{"hijack"}};
  const auto offer = Control{Control::CallOffer{*uuid::v4(), "v=0", false,
                                                ovra_identity::b64::enc_secret(std::vector<std::uint8_t>(32, 7))}};
  MessageBody offer_among_three = a_body({a, b, c});
  offer_among_three.text.reset();
  offer_among_three.control = offer;
  MessageBody offer_elsewhere = a_body({a, b});
  offer_elsewhere.text.reset();
  // This id doesn't match the members either, yet the expected error is the call signaling one.
  // The case therefore also pins that the call check comes before the comparison of id and
  // members, which `other_conv` reaches by having no control.
  offer_elsewhere.conv = *uuid::v4();
  offer_elsewhere.control = offer;
  MessageBody odd_member = a_body({a, b, "not-a-uuid"});
  MessageBody upper_member = a_body({a, b, c});
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper_member.members[2]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // a_body derived the id from the lower-case form, so it is derived again to leave the spelling
  // of the member as the only fault.
  upper_member.conv = conv_id(upper_member.members);
  // Starts with 2 members and grows while the size is at most 256, so 255 are added and it ends at
  // 257. A and B stay in the list to pass the membership checks.
  std::vector<std::string> crowd{a, b};
  while (crowd.size() <= 256) crowd.push_back(*uuid::v4());
  MessageBody too_many = a_body(crowd);
  MessageBody other_conv = a_body({a, b});
  other_conv.conv = *uuid::v4();
  MessageBody plenked_with_text = a_body({a, b});
  plenked_with_text.plenked = std::vector<std::string>{"line"};
  MessageBody plenked_empty = a_body({a, b});
  plenked_empty.text.reset();
  plenked_empty.plenked = std::vector<std::string>{};
  // Copied from the body whose text is already removed, so the number of lines is the fault here
  // and not a mix of lines and text.
  MessageBody plenked_too_long = plenked_empty;
  plenked_too_long.plenked = std::vector<std::string>(501, "line");
  MessageBody plenked_low = plenked_empty;
  // A single line without text is well formed, so this body gets past the shape check and fails on
  // the level of its envelope.
  plenked_low.plenked = std::vector<std::string>{"line"};

  const std::string ab_conv = conv_id(std::vector<std::string>{a, b});
  // Declared outside the table because the arrange and restore lambdas capture it by reference:
  // one puts B's contact for C here, the other puts it back.
  Contact c_of_b;
  struct Case {
    const char* name;
    InboxItem item;
    ClientError want;
    // Changes B's state before the item arrives; `restore` undoes it. Both do nothing by default,
    // as most items are refused on their own content.
    std::function<void()> arrange = [] {};
    std::function<void()> restore = [] {};
    // The event's detail when it is not the unauthenticated one.
    std::string detail = {};
    // The sender B does not know, who becomes a contact however the item
    // ends.
    std::optional<std::string> made_contact = std::nullopt;
  };
  // All items are built here, before the first `arrange` runs, so arranged state affects only how
  // B receives them.
  const std::vector<Case> cases = {
      {"envelope text not base64", item_of(a, "not base64!"), ClientError::invalid_input("envelope encoding")},
      {"head unreadable", item_of(a, ovra_identity::b64::enc(std::vector<std::uint8_t>(200, 0))),
       EnvelopeError::invalid(ovra_envelope::reason::kBadMagic)},
      {"sealed to another device",
       item_of(a, ovra_identity::b64::enc(sealed(*a1_, meta_of(*a1_), valid_plain.bytes(), device_key(*c_)))),
       EnvelopeError::not_recipient()},
      {"sender id not a UUID", [&] {
         InboxItem i = from_a(direct_body(*a1_, b, "x"));
         // Replaced after sealing, so the envelope is still a good one from A and only the id
         // given beside it is wrong.
         i.sender_account = "../directory/bob";
         return i;
       }(), ClientError::invalid_input("sender id")},
      {"sender's log unknown to the server", [&] {
         InboxItem i = from_a(direct_body(*a1_, b, "x"));
         // A well-formed id passes the form check, so the refusal comes from the 404 to the
         // request for the sender's log.
         i.sender_account = *uuid::v4();
         return i;
       }(), ClientError::server(404, "")},
      {"sender awaits re-verification", from_a(direct_body(*a1_, b, "x")), ClientError::contact_changed(a),
       [&] { b_->state().contacts.at(a).state = TrustState::CredentialChanged; },
       [&] { b_->state().contacts.at(a).state = TrustState::Unverified; }},
      {"tampered envelope", item_of(a, ovra_identity::b64::enc(tampered)),
       EnvelopeError::from_crypto(ovra_crypto::CryptoError::authentication_failed())},
      {"signed by a key not the sender's",
       item_of(a, ovra_identity::b64::enc(sealed(*c_, meta_of(*c_), valid_plain.bytes(), device_key(*b_)))),
       EnvelopeError::unknown_signer()},
      {"metadata names another device", [&] {
         ovra_envelope::Metadata m = meta_of(*a1_);
         // A's second device belongs to the same account, so only the device differs from the one
         // that signed.
         m.sender_device = a2_->state().device_id;
         return item_of(a, ovra_identity::b64::enc(sealed(*a1_, m, valid_plain.bytes(), device_key(*b_))));
       }(), ClientError::invalid_input("sender metadata mismatch")},
      {"metadata kind not a message",
       item_of(a, ovra_identity::b64::enc(sealed(*a1_, meta_of(*a1_, 2), valid_plain.bytes(), device_key(*b_)))),
       ClientError::invalid_input("sender metadata mismatch")},
      {"body longer than a sender may send", from_a(direct_body(*a1_, b, std::string(kMaxBodyBytes, 'x'))),
       ClientError::invalid_input("message too long"), [] {}, [] {},
       "A message was discarded because it was longer than a sender may send."},
      {"body not a message body",
       item_of(a, ovra_identity::b64::enc(sealed(*a1_, meta_of(*a1_), as_bytes(not_a_body), device_key(*b_)))),
       ClientError::invalid_input("message body")},
      {"receiver not a member", from_a(a_body({a, c})), ClientError::invalid_input("membership mismatch")},
      {"signer not a member", from_a(a_body({b, c})), ClientError::invalid_input("membership mismatch")},
      // The contact made for a sender B does not know stays.
      {"unknown sender not a member", from(*c_, a_body({a, b})), ClientError::invalid_input("membership mismatch"),
       [&] { c_of_b = b_->state().contacts.at(c).clone(); b_->state().contacts.erase(c); },
       [&] { b_->state().contacts.insert_or_assign(c, c_of_b.clone()); }, {}, c},
      {"group control in a direct message", from_a(group_update),
       ClientError::invalid_input("control message outside a group")},
      {"call offer among three", from_a(offer_among_three),
       ClientError::invalid_input("call signaling outside a direct conversation")},
      {"call offer in another conversation", from_a(offer_elsewhere),
       ClientError::invalid_input("call signaling outside a direct conversation")},
      {"member not a UUID", from_a(odd_member), ClientError::invalid_input("member ids")},
      {"member not in canonical form", from_a(upper_member), ClientError::invalid_input("member ids")},
      {"257 members", from_a(too_many), ClientError::invalid_input("member ids")},
      {"conversation id not the members'", from_a(other_conv),
       ClientError::invalid_input("conversation id does not match members")},
      {"stored conversation has other members", from_a(a_body({a, b})),
       ClientError::invalid_input("conversation members changed"),
       [&] { b_->state().conversations.insert_or_assign(ab_conv, Conversation{ab_conv, {a, b, c}, {}}); },
       [&] { b_->state().conversations.erase(ab_conv); }},
      {"plenked lines and text", from_a(plenked_with_text),
       ClientError::invalid_input("malformed Ultra-Plenked message")},
      {"no plenked lines", from_a(plenked_empty), ClientError::invalid_input("malformed Ultra-Plenked message")},
      {"501 plenked lines", from_a(plenked_too_long), ClientError::invalid_input("malformed Ultra-Plenked message")},
      {"plenked lines below the Ultra level", from_a(plenked_low),
       ClientError::invalid_input("Ultra-Plenked message below Ultra level")},
  };

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.arrange();
    // Taken after `arrange`, so a planted conversation or a removed contact is part of the
    // baseline and not mistaken for an effect of the item.
    const Held before = held_by(*b_);
    const std::size_t prekeys = b_->keystore().secrets.prekeys.size();
    auto got = process_inbound(*b_, k.item);
    // Must stop the test on success, since the next lines read the error.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), k.want.kind()) << got.error();
    EXPECT_EQ(got.error().own_text(), k.want.own_text());
    Held kept = before;
    if (k.made_contact) {
      // With n contacts after C's removal, n + 1 are expected: the contact is made before the
      // membership check refuses the body.
      ++kept.contacts;
      const auto made = b_->state().contacts.find(*k.made_contact);
      ASSERT_NE(made, b_->state().contacts.end());
      EXPECT_EQ(made->second.username, "unknown-" + k.made_contact->substr(0, 8));
      EXPECT_EQ(made->second.state, TrustState::Unverified);
      EXPECT_TRUE(made->second.pin.has_value());
    }
    EXPECT_EQ(held_by(*b_), kept);
    EXPECT_EQ(b_->keystore().secrets.prekeys.size(), prekeys);
    // Unknown again for the sync below.
    if (k.made_contact) b_->state().contacts.erase(*k.made_contact);

    // The same item handed out by the server: refused, acknowledged and
    // recorded once.
    serve_once(k.item);
    auto synced = sync(*b_);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_TRUE(synced->messages.empty());
    // Zero means the item was settled by the refusal and not kept for another try, as happens when
    // a sender's log is temporarily unavailable.
    EXPECT_EQ(synced->left_queued, 0u);
    Held after = kept;
    ++after.events;
    EXPECT_EQ(held_by(*b_), after);
    if (k.made_contact) {
      EXPECT_TRUE(b_->state().contacts.contains(*k.made_contact));
      // Read back from disk to show that the sync saved the new contact and didn't just hold it in
      // memory.
      auto saved = State::load(b_->dir() / "state.bin", b_->keystore());
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_TRUE(saved->contacts.contains(*k.made_contact));
    }
    const SecurityEvent& e = b_->state().security_events.back();
    EXPECT_EQ(e.kind, "message_rejected");
    // For the malformed sender id this gives "... was discarded (invalid input: sender id)." Only
    // the overlong body sets its own sentence.
    EXPECT_EQ(e.detail, k.detail.empty()
                            ? "A message could not be authenticated and was discarded (" + k.want.own_text() + ")."
                            : k.detail);
    // Runs after the sync because both passes need the arranged state. For C it overwrites the
    // placeholder contact with the saved one, so later cases start from the usual state.
    k.restore();
  }
  // Every item was acknowledged: the inbox is empty.
  auto last = sync(*b_);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->messages.empty());
  // One event per case in total, so neither the direct calls nor the last sync recorded any.
  EXPECT_EQ(count_events(b_->state(), "message_rejected"), cases.size());
}

}  // namespace
}  // namespace messaging_e2e
