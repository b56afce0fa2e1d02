/*
 * Builds the filled client state that storage tests work on, from literals, the shared sample
 * contacts and values computed from a message index. One account, one device and a few fixed ids
 * are set first and then reused, so contacts, conversations, vault items and the group refer to
 * each other consistently. Message variety comes from remainders of the index, which makes a
 * failing record traceable to its position. Attachment keys are random, so a test that compares
 * states must keep the one it built instead of calling the builder again.
 */
#include "storage_support.h"

#include "ovra/testing/sample_contacts.h"

namespace storage_test {

using namespace ovra_client;

namespace {

// Remainders of i by 3 pick the shape: 0 is plain text, 1 has an attachment and is read once, 2
// has plenked lines and the copy and screen limits.
MessageBody body(const std::string& conv, std::size_t i) {
  MessageBody b;
  // Zero-pads i to twelve digits, so 7 ends in 000000000007. Longer indexes would wrap the
  // subtraction. The conversation plays no part, so equal indexes in two conversations share an
  // id.
  b.id = "6f1c2a3e-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
  b.conv = conv;
  b.members = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"};
  // Quotes, a tab and a two-byte UTF-8 character make the text depend on correct escaping when it
  // is stored.
  b.text = "message " + std::to_string(i) + " with \"quotes\", a tab\t and \xc3\xa9";
  b.sent_at = 1'700'000'000 + static_cast<std::int64_t>(i);
  if (i % 3 == 1) {
    Attachment a;
    a.blob_id = "blob-" + std::to_string(i);
    a.key = random_seed(32);
    a.name = "photo.jpg";
    a.size = 123456;
    a.mime = "image/jpeg";
    a.suite = 2;
    b.attachments.push_back(std::move(a));
    b.policy.read_once = true;
    b.policy.expires_at = 1'800'000'000;
  }
  if (i % 3 == 2) {
    b.plenked = std::vector<std::string>{"line one", "line two"};
    b.policy.no_copy = true;
    b.policy.screen_protect = true;
  }
  return b;
}

}  // namespace

// Zero messages still gives two conversations, both empty. The default of three covers each body
// shape, but an expired message needs at least five and a notice at least seven.
State sample_state(std::size_t messages_per_conversation) {
  State s;
  s.server = "https://ovra.example";
  s.account_id = "11111111-1111-4111-8111-111111111111";
  s.username = "alice";
  s.device_id = "33333333-3333-4333-8333-333333333333";
  s.device_name = "Laptop";
  s.device_kind = "desktop";
  s.own_pin = Pin{std::string(96, 'a'), 3, std::string(96, 'b'), true};

  Contact bob = ovra_testing::sample_bob();
  bob.events.emplace_back(1'700'000'200, TrustEvent{TrustEvent::DeviceRevoked{"dev-1"}});
  bob.events.emplace_back(1'700'000'300, TrustEvent{TrustEvent::IdentityRotated{}});
  s.contacts.emplace(bob.account_id, bob);
  const Contact unknown = ovra_testing::sample_stranger();
  s.contacts.emplace(unknown.account_id, unknown);

  for (int c = 0; c < 2; ++c) {
    Conversation conv;
    conv.id = std::string(96, c == 0 ? 'e' : 'f');
    conv.members = {s.account_id, bob.account_id};
    for (std::size_t i = 0; i < messages_per_conversation; ++i) {
      StoredMessage m;
      m.body = body(conv.id, i);
      // Even indexes are sent from this device, odd ones come from Bob's "dev-2", not the "dev-1"
      // revoked above.
      m.from_account = i % 2 == 0 ? s.account_id : bob.account_id;
      m.from_device = i % 2 == 0 ? s.device_id : "dev-2";
      m.outgoing = i % 2 == 0;
      if (i % 2 == 1) m.server_id = "srv-" + std::to_string(i);
      m.sender_state = i % 2 == 0 ? TrustState::Verified : TrustState::Unverified;
      m.at = 1'700'000'000 + static_cast<std::int64_t>(i);
      // Indexes 1, 5, 9 and so on are odd, so only incoming messages get a read time.
      if (i % 4 == 1) m.read_at = 1'700'000'500;
      m.expired = i % 5 == 4;
      // Partly revealed on purpose: one of the two lines body() adds, or zero for both counts
      // without lines.
      m.plenked_total = m.body.plenked ? 2 : 0;
      m.plenked_revealed = m.body.plenked ? 1 : 0;
      m.suite = static_cast<std::uint16_t>(1 + i % 3);
      if (i % 7 == 6) m.notice = "Bob joined the group";
      conv.messages.push_back(std::move(m));
    }
    s.conversations.emplace(conv.id, std::move(conv));
  }

  VaultItem item;
  item.id = "55555555-5555-4555-8555-555555555555";
  item.name = "Report.PDF";
  item.folder = "work/2024";
  item.tags = {"tax", "2024"};
  item.favorite = true;
  item.size = 4096;
  item.mime = "application/pdf";
  item.added = 1'700'000'000;
  item.accessed = 1'700'000'050;
  item.file = item.id + ".morvex";
  s.vault.emplace(item.id, item);
  // The copy keeps the times but empties the optional details. Its file name must be rebuilt from
  // the new id, or both items would name one file.
  VaultItem plain = item;
  plain.id = "66666666-6666-4666-8666-666666666666";
  plain.name = "notes";
  plain.folder = "";
  plain.tags = {};
  plain.favorite = false;
  plain.size = 0;
  plain.mime.reset();
  plain.file = plain.id + ".morvex";
  s.vault.emplace(plain.id, plain);

  s.next_prekey_id = 42;
  s.spk_created = 1'700'000'000;
  s.security_event_at(1'700'000'001, security_kind::kMessageRejected,
                      "A message could not be authenticated and was discarded (authentication failed).");
  s.security_event_at(1'700'000'002, security_kind::kCredentialChanged,
                      "bob's security credentials changed. Verify before sending.");
  s.pending_enrollment = EnrollmentRequest{"enr-1", "token-1"};
  s.recovery_acknowledged = true;
  s.recovery_backup_pk = "cHVibGljLWtleQ";
  s.enroll_nonce = secret("bm1eV8Hdmf8lF8Cyya0eM0Tkmy0xV7Uzha0tB4UrIK");
  s.enroll_revealed = true;
  s.enroll_aik_fp = std::string(96, '9');
  s.manager_nonces = {{"enr-2", "bWFuYWdlcg"}};
  s.pending_uploads = {{"/home/u/big.iso", "blob-77"}};
  s.default_suite = 3;
  s.spk_created_by_suite = {{2, 1'700'000'010}, {3, 1'700'000'020}};

  GroupMeta g;
  // Same id as the second conversation above, which ties this group to its messages.
  g.id = std::string(96, 'f');
  g.creator = s.account_id;
  g.nonce = std::string(64, '0');
  g.name = "Team";
  g.kind = GroupKind::Channel;
  g.owners = {s.account_id};
  g.members = {s.account_id, bob.account_id};
  g.version = 2;
  g.epoch = 1;
  g.names = {{bob.account_id, "Bob"}};
  s.groups.emplace(g.id, g);

  s.protected_views = {ProtectedView{"/tmp/view/a.jpg", 1'700'000'900}};
  return s;
}

}  // namespace storage_test
