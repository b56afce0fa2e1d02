#include "ovra/client/messaging/inbound.h"

#include <algorithm>
#include <set>


#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/fetched_logs.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/crypto/ct.h"
#include "ovra/client/messaging/calls.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/messaging/send.h"
#include "ovra/client/secrets.h"
#include "ovra/client/uuid.h"
#include "ovra/envelope/format.h"
#include "ovra/envelope/stream.h"
#include "ovra/identity/b64.h"
#include "ovra/identity/prekey.h"

namespace ovra_client {

using ovra_crypto::Digest;
using ovra_crypto::KemSecretKey;
using ovra_envelope::EnvelopeError;
using ovra_identity::IdentityState;

namespace {

bool has_id(std::span<const Digest> ids, const Digest& d) {
  return std::any_of(ids.begin(), ids.end(), [&](const Digest& x) { return ovra_crypto::ct::equal(x, d); });
}

Result<KemSecretKey> key_from(std::uint16_t suite, const ovra_crypto::SecretBytes& seed_text) {
  if (auto s = ovra_crypto::SuiteId::from_number(suite); !s) return std::unexpected(ClientError(s.error()));
  auto seed = ovra_identity::b64::dec_secret(seed_text.bytes());
  if (!seed) return std::unexpected(ClientError::keystore_locked());
  auto key = KemSecretKey::from_seed_bytes(suite, seed->bytes());
  if (!key) return std::unexpected(ClientError(key.error()));
  return std::move(*key);
}

// An item's envelope with the key ids its head names: where opening an item
// and spending the prekeys of an item stored before both start.
struct ItemHead {
  std::vector<std::uint8_t> bytes;
  std::vector<Digest> key_ids;
};

Result<ItemHead> read_item_head(const Client& c, const InboxItem& item) {
  auto bytes = ovra_identity::b64::dec(item.envelope);
  if (!bytes) return std::unexpected(ClientError::invalid_input("envelope encoding"));
  ovra_envelope::SpanSource src(*bytes);
  auto head = ovra_envelope::format::read_head(src, c.policy());
  if (!head) return std::unexpected(ClientError(std::move(head.error())));
  auto ids = head->recipient_key_ids();
  return ItemHead{std::move(*bytes), std::move(ids)};
}

// The prekey of this device that the key id `hex` names, if it holds one.
const PrekeySecret* held_prekey(const Client& c, const std::string& hex) {
  const auto& prekeys = c.keystore().secrets.prekeys;
  const auto it = prekeys.find(hex);
  return it == prekeys.end() ? nullptr : &it->second;
}

// A one-time prekey opens one item: once a valid signature was seen with
// it, it is marked spent by that item (server id `item`), and opens no other.
void spend_if_one_time(Client& c, const std::string& hex, const std::string& item) {
  if (const PrekeySecret* p = held_prekey(c, hex); p && p->kind == ovra_identity::kPrekeyOneTime)
    c.inbox().spent_prekeys.try_emplace(hex, item);
}

// Whether a prekey may still open the item with server id `item`: it is
// not spent, or spent by that same item, which a passing failure left
// queued after it was opened.
bool opens_item(const Client& c, const std::string& hex, std::string_view item) {
  const auto& spent = c.inbox().spent_prekeys;
  const auto it = spent.find(hex);
  return it == spent.end() || (!item.empty() && it->second == item);
}

bool needs_reverification(TrustState s) noexcept {
  return s == TrustState::CredentialChanged || s == TrustState::Warning;
}

// The sender's verified identity.
struct SenderIdentity {
  IdentityState identity;
};

// The sender's log is taken through `logs`, so that a run fetches it once
// however many of its items come from that sender. A sender that is no
// contact becomes one ("unknown-" and the first 8 characters of its id,
// pinned as its log was first seen) as soon as its log is evaluated, before
// the envelope is opened; the contact stays whatever becomes of the item.
Result<SenderIdentity> sender_identity(Client& c, const std::string& sender, FetchedLogs& logs) {
  if (sender == c.state().account_id) {
    auto own = own_identity_in_memory(c, &logs);
    if (!own) return std::unexpected(std::move(own.error()));
    return SenderIdentity{std::move(*own)};
  }
  if (c.state().contacts.contains(sender)) {
    auto r = refresh_contact_in_memory(c, sender, &logs);
    if (!r) return std::unexpected(std::move(r.error()));
    if (needs_reverification(r->first) || !r->second) return std::unexpected(ClientError::contact_changed(sender));
    return SenderIdentity{std::move(*r->second)};
  }
  auto log = logs.get(c, sender);
  if (!log) return std::unexpected(std::move(log.error()));
  auto out = evaluate_for((*log)->log, std::nullopt, sender);
  Contact contact;
  contact.account_id = sender;
  contact.username = "unknown-" + sender.substr(0, 8);
  contact.pin = out.pin;
  contact.state = out.trust;
  contact.added_at = now();
  c.state().contacts.insert_or_assign(sender, std::move(contact));
  if (needs_reverification(out.trust) || !out.state) return std::unexpected(ClientError::contact_changed(sender));
  return SenderIdentity{std::move(*out.state)};
}

TrustState sender_trust(const State& s, std::string_view sender) {
  if (sender == s.account_id) return TrustState::Verified;
  if (auto it = s.contacts.find(std::string(sender)); it != s.contacts.end()) return it->second.state;
  return TrustState::Unverified;
}

bool canonical_members(const std::vector<std::string>& members) {
  if (members.size() > kMaxDirectMembers) return false;
  return std::all_of(members.begin(), members.end(), [](const std::string& m) {
    auto b = client::parse_uuid(m);
    return b && client::uuid_text(*b) == m;
  });
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Steps after the envelope was opened, for a direct conversation.
Result<std::optional<StoredMessage>> process_direct(Client& c, const InboxItem& item, MessageBody body,
                                                    const Signer& signer, std::uint16_t suite, StoredBodyIds& bodies) {
  using Out = std::optional<StoredMessage>;
  State& s = c.state();
  const auto& members = body.members;
  if (std::find(members.begin(), members.end(), s.account_id) == members.end() ||
      std::find(members.begin(), members.end(), signer.account) == members.end())
    return std::unexpected(ClientError::invalid_input("membership mismatch"));
  if (body.control) {
    const auto& v = body.control->value;
    if (std::holds_alternative<Control::ChannelKey>(v) || std::holds_alternative<Control::GroupUpdate>(v))
      return std::unexpected(ClientError::invalid_input("control message outside a group"));
    if (members.size() != 2 || body.conv != conv_id(members))
      return std::unexpected(ClientError::invalid_input("call signaling outside a direct conversation"));
    handle_call_control(c, std::move(*body.control), signer.account, signer.device, body.sent_at, suite, members);
    return Out{};
  }
  if (!canonical_members(members)) return std::unexpected(ClientError::invalid_input("member ids"));
  if (body.conv != conv_id(members))
    return std::unexpected(ClientError::invalid_input("conversation id does not match members"));
  if (auto it = s.conversations.find(body.conv);
      it != s.conversations.end() && sorted(it->second.members) != sorted(members))
    return std::unexpected(ClientError::invalid_input("conversation members changed"));
  if (body.plenked) {
    if (body.plenked->empty() || body.plenked->size() > kMaxPlenkedLines || body.text)
      return std::unexpected(ClientError::invalid_input("malformed Ultra-Plenked message"));
    if (suite != 3) return std::unexpected(ClientError::invalid_input("Ultra-Plenked message below Ultra level"));
  }
  const std::int64_t t = now();
  StoredMessage m;
  m.plenked_total = body.plenked ? body.plenked->size() : 0;
  m.body = std::move(body);
  m.from_account = signer.account;
  m.from_device = signer.device;
  m.outgoing = false;
  m.server_id = item.message_id;
  m.sender_state = sender_trust(s, signer.account);
  m.at = t;
  m.suite = suite;
  if (m.body.policy.expires_at && *m.body.policy.expires_at <= t) erase(m);
  auto [it, added] = s.conversations.try_emplace(m.body.conv);
  if (added) it->second = Conversation{m.body.conv, m.body.members, {}};
  bodies.append_if_new(it->second, m);
  return Out(std::move(m));
}

Result<std::optional<StoredMessage>> open_and_store(Client& c, const InboxItem& item, std::span<const std::uint8_t> bytes,
                                                   const KeyMatch& match, const std::string& sender,
                                                   SenderIdentity& who, StoredBodyIds& bodies) {
  const SignerMap signers = signer_map(std::span<const IdentityState>(&who.identity, 1), false);
  const ovra_envelope::SignerLookup lookup = [&](const Digest& fp) -> std::optional<ovra_crypto::VerifyingKey> {
    if (auto it = signers.find(fp); it != signers.end()) return it->second.key;
    return std::nullopt;
  };
  auto opened = ovra_envelope::format::decrypt_bytes(bytes, match.key, c.policy(), lookup);
  if (!opened) return std::unexpected(ClientError(std::move(opened.error())));
  auto sit = signers.find(opened->opened.signer_fp);
  if (sit == signers.end()) return std::unexpected(ClientError(EnvelopeError::unknown_signer()));
  const Signer& signer = sit->second;
  const auto& meta = opened->opened.meta;
  if (meta.sender_account != signer.account || meta.sender_device != signer.device ||
      meta.kind != ovra_envelope::meta::kMessage || signer.account != sender)
    return std::unexpected(ClientError::invalid_input("sender metadata mismatch"));
  // A valid signature spends a one-time prekey, even when the body is then
  // refused: it opens no other item from here on. It leaves the key store
  // only after the state that holds this item is saved and the item
  // acknowledged.
  if (match.prekey) spend_if_one_time(c, *match.prekey, item.message_id);
  // What the sender's own check would have refused is refused here too.
  if (opened->plaintext.size() > kMaxBodyBytes)
    return std::unexpected(ClientError::body_too_long());
  auto body = MessageBody::from_bytes(opened->plaintext.bytes());
  if (!body) return std::unexpected(ClientError::invalid_input("message body"));
  const std::uint16_t suite = opened->opened.header.suite.value();
  if (body->group) {
    const GroupMeta group = body->group->clone();
    return process_group_inbound(c, item, std::move(*body), group, signer.account, signer.device, suite, bodies);
  }
  return process_direct(c, item, std::move(*body), signer, suite, bodies);
}

}  // namespace

bool is_transient(const ClientError& e) noexcept {
  switch (e.kind()) {
    case ClientError::Kind::Network:
      // An answer too long to read stays too long: waiting changes nothing.
      return !api::too_large(e);
    case ClientError::Kind::Io:
      return true;
    case ClientError::Kind::Server:
      return e.status() >= 500 || e.status() == 429 || e.status() == 401;
    default:
      return false;
  }
}

Result<KeyMatch> find_key(const Client& c, std::span<const Digest> key_ids) {
  DerivedKeys keys;
  return keys.find(c, key_ids);
}

template <class Derive>
Result<const DerivedKeys::Held*> DerivedKeys::held_at(std::vector<Held>& held, std::size_t i, Derive derive) {
  if (i < held.size()) return &held[i];
  // Keys are met in order from the first, so the next one is the only one
  // that can be missing.
  auto key = derive();
  if (!key) return std::unexpected(std::move(key.error()));
  const Digest fp = key->public_key().fingerprint();
  held.push_back(Held{std::move(*key), fp});
  return &held.back();
}

Result<KeyMatch> DerivedKeys::find(const Client& c, std::span<const Digest> key_ids, std::string_view item) {
  const Secrets& secrets = c.keystore().secrets;
  const auto suites = device_suites(c);
  for (std::size_t i = 0; i < suites.size(); ++i) {
    auto held = held_at(device_, i, [&]() -> Result<KemSecretKey> {
      auto keys = device_keys(c, suites[i]);
      if (!keys) return std::unexpected(std::move(keys.error()));
      return std::move(keys->second);
    });
    if (!held) return std::unexpected(std::move(held.error()));
    if (has_id(key_ids, (*held)->fp)) return KeyMatch{(*held)->key, std::nullopt};
  }
  for (const Digest& id : key_ids) {
    const std::string hex = ovra_crypto::hash::to_hex(id);
    const PrekeySecret* prekey = held_prekey(c, hex);
    if (prekey == nullptr || !opens_item(c, hex, item)) continue;
    auto key = key_from(prekey->suite, prekey->seed);
    if (!key) return std::unexpected(std::move(key.error()));
    return KeyMatch{std::move(*key), hex};
  }
  // Channel keys are only added during a run; a shorter list was replaced.
  if (secrets.channel_keys.size() < channel_.size()) channel_.clear();
  for (std::size_t i = 0; i < secrets.channel_keys.size(); ++i) {
    const ChannelKeySecret& ck = secrets.channel_keys[i];
    auto held = held_at(channel_, i, [&] { return key_from(ck.suite, ck.seed); });
    if (!held) return std::unexpected(std::move(held.error()));
    if (has_id(key_ids, (*held)->fp)) return KeyMatch{(*held)->key, std::nullopt};
  }
  for (std::size_t i = 0; i < secrets.old_device_kem.size(); ++i) {
    auto held = held_at(old_, i, [&] { return key_from(1, secrets.old_device_kem[i]); });
    if (!held) return std::unexpected(std::move(held.error()));
    if (has_id(key_ids, (*held)->fp)) return KeyMatch{(*held)->key, std::nullopt};
  }
  return std::unexpected(ClientError(EnvelopeError::not_recipient()));
}

SignerMap signer_map(std::span<const IdentityState> identities, bool include_inactive) {
  const std::int64_t t = now();
  SignerMap out;
  for (const auto& id : identities) {
    for (const auto& [device, cert] : id.devices) {
      const bool active = !id.revoked.contains(device) && cert.not_before <= t && t <= cert.not_after;
      if (!include_inactive && !active) continue;
      for (auto& key : cert.signing_keys()) {
        const Digest fp = key.fingerprint();
        out.insert_or_assign(fp, Signer{std::move(key), id.account_id, cert.device_id});
      }
    }
  }
  return out;
}

namespace {

// The server ids of a fetch's items.
std::vector<std::string> server_ids(std::span<const InboxItem> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.message_id);
  return out;
}

}  // namespace

SyncContext::SyncContext(const State& s, std::span<const InboxItem> items)
    : stored_(s.held_server_ids(server_ids(items))) {}

bool SyncContext::finished_before(const Client& c, const InboxItem& item) const {
  return stored_.contains(item.message_id) || c.inbox().finished.contains(item.message_id);
}

Result<std::optional<StoredMessage>> process_inbound(Client& c, const InboxItem& item) {
  SyncContext alone;
  return process_inbound(c, item, alone);
}

Result<std::optional<StoredMessage>> process_inbound(Client& c, const InboxItem& item, SyncContext& context) {
  auto head = read_item_head(c, item);
  if (!head) return std::unexpected(std::move(head.error()));
  auto match = context.keys().find(c, head->key_ids, item.message_id);
  if (!match) return std::unexpected(std::move(match.error()));
  auto uuid = client::parse_uuid(item.sender_account);
  if (!uuid) return std::unexpected(ClientError::invalid_input("sender id"));
  const std::string sender = client::uuid_text(*uuid);
  auto who = sender_identity(c, sender, context.logs());
  if (!who) return std::unexpected(std::move(who.error()));
  return open_and_store(c, item, head->bytes, *match, sender, *who, context.bodies());
}

namespace {

// The head of the queue. The items the last sync left queued after a
// passing failure are still at its head: as many more are asked for, up to
// kMaxInboxFetch (the server hands out no more at once), so that they do
// not hide the newer items behind them (a server that refuses the larger
// count is asked for kInboxFetchCount). When an
// answer is too long to read, half as many are asked for, down to a single
// item, so that large items cannot keep the ones behind them from arriving.
Result<std::vector<InboxItem>> fetch_inbox(Client& c) {
  std::size_t limit = kInboxFetchCount + std::min(c.inbox().left_queued, kMaxInboxFetch - kInboxFetchCount);
  for (;;) {
    auto items = c.api().get<std::vector<InboxItem>>("/messages?limit=" + std::to_string(limit), api::inbox_limit(limit));
    if (items) return items;
    const ClientError& e = items.error();
    if (limit > kInboxFetchCount && e.kind() == ClientError::Kind::Server && e.status() == 400) {
      limit = kInboxFetchCount;
      continue;
    }
    if (limit == 1 || !api::too_large(e)) return items;
    limit /= 2;
  }
}

// The detail of the event that records a refused item. The client's own
// sentence: a server's words are left out of it. A body too long to accept
// was authenticated before it was refused, and says so.
std::string rejected_detail(const ClientError& e) {
  if (e.is_body_too_long()) return std::string(kRejectedTooLong);
  return "A message could not be authenticated and was discarded (" + e.own_text() + ").";
}

// An item finished before comes again. It is not opened: only its head is
// read, and every one-time prekey of this device it names is marked spent
// by it, to leave the key store with its acknowledgement. A stored message
// needs that when its process ended between saving it and removing the
// prekey (its signature was valid then). An item finished in this session
// spent its prekey already if its signature was valid; one refused before
// that spends the prekeys it names now.
void spend_prekeys_of(Client& c, const InboxItem& item) {
  auto head = read_item_head(c, item);
  if (!head) return;
  for (const Digest& id : head->key_ids) spend_if_one_time(c, ovra_crypto::hash::to_hex(id), item.message_id);
}

}  // namespace

namespace {

// What earlier changes and sends left undone goes out at the end of a
// sync, what fails waits for the next run: first the controls a cut
// delivery, or a merge of the owner account's changes made while the inbox
// was read, left owed to a group's members, so that no post sent again
// reaches a member before its channel key; then the posts, the call ends
// and the prekeys.
void finish_owed_work(Client& c) {
  (void)deliver_all_owed_controls(c);
  (void)resend_unsent(c);
  (void)settle_calls(c);
  (void)replenish_prekeys(c);
}

}  // namespace

Result<SyncOutcome> sync(Client& c) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto items = fetch_inbox(c);
  if (!items) return std::unexpected(std::move(items.error()));
  // A re-delivered item is finished without being opened again (and
  // without a second event when it was refused).
  SyncContext context(c.state(), *items);

  SyncOutcome out;
  std::vector<std::string> acks;
  std::vector<const InboxItem*> retry;
  auto finish = [&](const InboxItem& item) {
    acks.push_back(item.message_id);
    c.inbox().finish(item.message_id);
  };
  auto handle = [&](const InboxItem& item, bool first_pass) {
    if (context.finished_before(c, item)) {
      spend_prekeys_of(c, item);
      acks.push_back(item.message_id);
      return;
    }
    auto r = process_inbound(c, item, context);
    if (r) {
      finish(item);
      if (*r) out.messages.push_back(redact_if_protected(std::move(**r)));
      return;
    }
    const ClientError& e = r.error();
    if (first_pass && e.kind() == ClientError::Kind::Envelope &&
        e.envelope().kind == ovra_envelope::EnvelopeError::Kind::NotRecipient) {
      retry.push_back(&item);
      return;
    }
    if (is_transient(e)) {
      ++out.left_queued;
      return;
    }
    finish(item);
    c.state().security_event(security_kind::kMessageRejected, rejected_detail(e));
  };
  for (const auto& item : *items) handle(item, true);
  const auto second = std::move(retry);
  retry.clear();
  for (const InboxItem* item : second) handle(*item, false);
  c.inbox().left_queued = out.left_queued;
  // Incoming calls whose offer is past its lifetime ring out here too,
  // whether or not a signal came.
  expire_calls(c);

  // Saved before anything is acknowledged: a failed save leaves every item
  // queued on the server. The spent prekeys leave the key store only once
  // the state holding what they opened is on disk and the server has let
  // the items go: until then a restarted process can open them again. A run
  // with nothing to acknowledge writes nothing, unless an earlier save
  // failed and left changes in memory only: the purge and the prekey upkeep
  // save what they change themselves.
  if (!acks.empty() || c.unsaved()) {
    if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  }
  if (!acks.empty()) {
    auto acked = c.api().post("/messages/ack", to_body(AckRequest{acks}));
    if (!acked) return std::unexpected(std::move(acked.error()));
  }
  if (auto retired = retire_spent_prekeys(c, acks); !retired) return std::unexpected(std::move(retired.error()));
  if (auto purged = purge_expired(c); !purged) return std::unexpected(std::move(purged.error()));
  finish_owed_work(c);
  return out;
}

}  // namespace ovra_client
