// Groups and channels on a receiving device: the rules of a description,
// applying a received one, channel keys, and storing group messages.
#include "ovra/client/messaging/groups.h"

#include <algorithm>
#include <set>
#include <utility>

#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/group_history.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/text.h"
#include "ovra/client/uuid.h"
#include "ovra/crypto/ct.h"
#include "ovra/crypto/hash.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool is_hex_nonce(std::string_view n) {
  return n.size() == 32 && std::all_of(n.begin(), n.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
         });
}

ClientError malformed() { return ClientError::invalid_input("malformed group state"); }

std::string name_in(const GroupMeta& g, const std::string& id) {
  if (auto it = g.names.find(id); it != g.names.end()) return it->second;
  return client::first_chars(id, 8);
}

std::string actor_in(const GroupMeta& g, std::string_view sender) {
  if (auto it = g.names.find(std::string(sender)); it != g.names.end()) return it->second;
  return "An owner";
}

TrustState sender_trust(const State& s, std::string_view sender) {
  if (sender == s.account_id) return TrustState::Verified;
  if (auto it = s.contacts.find(std::string(sender)); it != s.contacts.end()) return it->second.state;
  return TrustState::Unverified;
}

// Checks a received channel key and keeps it when it is new. Every owner
// device that makes a change makes a key of the next epoch, and each seals
// its posts to the key of the description that stands, which may be its
// own: several devices that make the same change from one version each
// make one. So a member keeps one key of an epoch per owner device, by the
// device that sent it (a device makes at most one key of an epoch: each of
// its changes is made on top of the newest description it holds). The
// number of keys of an epoch is bounded by the owner account's devices,
// however many of them made the change; a second, other key of the same
// epoch from one device only a faulty device sends, and it is not kept.
// `digest` is that of the description the key came with when it is the
// description of the key's epoch, else empty.
Result<void> take_channel_key(Client& c, const Control::ChannelKey& ck, std::string_view device, std::string digest) {
  if (auto s = ovra_crypto::SuiteId::from_number(ck.suite); !s) return std::unexpected(ClientError(s.error()));
  auto seed = ovra_identity::b64::dec_secret(ck.seed.bytes());
  if (!seed) return std::unexpected(ClientError::invalid_input("channel key"));
  if (auto key = ovra_crypto::KemSecretKey::from_seed_bytes(ck.suite, seed->bytes()); !key)
    return std::unexpected(ClientError(key.error()));
  auto& keys = c.keystore().secrets.channel_keys;
  const bool held = std::any_of(keys.begin(), keys.end(), [&](const ChannelKeySecret& k) {
    return k.group == ck.group && k.epoch == ck.epoch &&
           (k.device == device || ovra_crypto::ct::equal(k.seed.bytes(), ck.seed.bytes()));
  });
  if (held) return {};
  ChannelKeySecret entry;
  entry.group = ck.group;
  entry.epoch = ck.epoch;
  entry.suite = ck.suite;
  entry.seed = ck.seed;
  entry.device = std::string(device);
  entry.digest = std::move(digest);
  keys.push_back(std::move(entry));
  return c.save_keys();
}

// Stores a group message (or its notice) in the group's conversation.
StoredMessage store_group_message(Client& c, const InboxItem& item, MessageBody body, const GroupMeta& stored,
                                  std::string_view sender, std::string_view device, std::uint16_t suite,
                                  std::optional<std::string> notice, StoredBodyIds& bodies) {
  State& s = c.state();
  ensure_conversation(s, stored);
  const std::int64_t t = now();
  if (body.control) {
    if (body.text) wipe_text(*body.text);
    body.text.reset();
    body.control.reset();
  }
  StoredMessage m;
  m.plenked_total = body.plenked ? body.plenked->size() : 0;
  m.body = std::move(body);
  m.from_account = std::string(sender);
  m.from_device = std::string(device);
  m.outgoing = false;
  m.server_id = item.message_id;
  m.sender_state = sender_trust(s, sender);
  m.at = t;
  m.suite = suite;
  m.notice = std::move(notice);
  if (m.body.policy.expires_at && *m.body.policy.expires_at <= t) erase(m);
  Conversation& conv = s.conversations.at(stored.id);
  conv.members = stored.members;
  bodies.append_if_new(conv, m);
  return m;
}

}  // namespace

std::string group_id(std::string_view creator, std::string_view nonce) {
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts("ovra/v1/group-id", {bytes_of(creator), bytes_of(nonce)}));
}

Result<void> validate_group_meta(const GroupMeta& g) {
  if (!is_hex_nonce(g.nonce)) return std::unexpected(malformed());
  if (g.id != group_id(g.creator, g.nonce)) return std::unexpected(malformed());
  if (g.owners.size() != 1 || g.owners.front() != g.creator) return std::unexpected(malformed());
  if (client::trim_unicode(g.name).empty() || g.name.size() > kMaxGroupNameBytes) return std::unexpected(malformed());
  if (g.members.empty() || g.members.size() > kMaxGroupMembers) return std::unexpected(malformed());
  if (g.version == 0) return std::unexpected(malformed());
  for (const auto& m : g.members) {
    auto bytes = client::parse_uuid(m);
    if (!bytes || client::uuid_text(*bytes) != m) return std::unexpected(malformed());
  }
  if (!contains(g.members, g.creator)) return std::unexpected(malformed());
  if (g.names.size() > kMaxGroupMembers) return std::unexpected(malformed());
  for (const auto& [id, name] : g.names)
    if (name.size() > kMaxMemberNameBytes) return std::unexpected(malformed());
  return {};
}

std::vector<std::string> change_parts(const GroupMeta& names_from, std::span<const std::string> added,
                                      std::span<const std::string> removed) {
  std::vector<std::string> parts;
  auto named = [&](std::span<const std::string> ids) {
    std::vector<std::string> names;
    for (const auto& id : ids) names.push_back(name_in(names_from, id));
    return join(names, ", ");
  };
  if (!added.empty()) parts.push_back("added " + named(added));
  if (!removed.empty()) parts.push_back("removed " + named(removed));
  return parts;
}

std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

// The notice of a change from `old` to `group` made by `sender`.
std::string change_notice(const GroupMeta& old, const GroupMeta& group, std::string_view sender) {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  for (const auto& m : group.members)
    if (!contains(old.members, m)) added.push_back(m);
  for (const auto& m : old.members)
    if (!contains(group.members, m)) removed.push_back(m);
  const auto parts = change_parts(group, added, removed);
  const std::string actor = actor_in(group, sender);
  return parts.empty() ? actor + " updated the group" : actor + " " + join(parts, " and ");
}

// The notice a device gives its person when a change of theirs lost to
// another device's change of the same member, made beside it.
constexpr std::string_view kChangeLost = "Your change of the members did not take effect";

// This device's kept change is done with once the held description was
// made after seeing it (or one of the `heads` a merge not gone out yet
// merges), or a later version shows it in effect.
void settle_own_change(State& state, const GroupMeta& held, std::span<const GroupMeta> heads = {}) {
  auto own = state.own_group_changes.find(held.id);
  if (own == state.own_group_changes.end()) return;
  const auto& history = state.group_history[held.id];
  const auto saw_it = [&](const GroupMeta& g) { return saw(history, group_digest(g), own->second.digest); };
  if (saw_it(held) || std::any_of(heads.begin(), heads.end(), saw_it) ||
      (held.version > own->second.version && shows_change(held, own->second)))
    state.own_group_changes.erase(own);
}

// What a merge owes: the update to the members of what it merges, of the
// description held before and of the merge, and the account's other
// devices (the held description first, when its own update is still
// owed), and a channel's key of the merge's epoch; joined with what the
// group still owes, and sealed anew with the merge.
void owe_merge(State& state, const GroupMeta& held, std::span<const GroupMeta> heads, const GroupMeta& merge) {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  for (const auto& m : merge.members)
    if (!contains(held.members, m)) added.push_back(m);
  for (const auto& m : held.members)
    if (!contains(merge.members, m)) removed.push_back(m);
  const std::string summary = join(change_parts(merge, added, removed), "; ");
  auto [at, made] = state.owed_controls.try_emplace(merge.id);
  OwedControls& owed = at->second;
  if (owed.update && owed.heads.empty()) pass_on(owed, held);
  if (made || !owed.owes()) owed.suite = ovra_crypto::SuiteId::default_or_base(state.default_suite).value();
  owed.update = owed.update && !owed.update->empty() ? *owed.update + "; " + summary : summary;
  std::vector<std::string> told = owed.update_to;
  told.insert(told.end(), held.members.begin(), held.members.end());
  told.insert(told.end(), merge.members.begin(), merge.members.end());
  for (const GroupMeta& g : heads) told.insert(told.end(), g.members.begin(), g.members.end());
  std::sort(told.begin(), told.end());
  told.erase(std::unique(told.begin(), told.end()), told.end());
  std::erase(told, state.account_id);
  owed.update_to = std::move(told);
  if (merge.kind == GroupKind::Channel) owed.key_epoch = merge.epoch;
  owed.sealed.clear();
}

// Tells this device's person once for each of their descriptions whose
// change lost in a merge of the history, whichever device made the merge:
// the device that lost learns of it by the merge, or by a description
// made on it, and may never make one itself.
Result<void> tell_lost_changes(State& state, const GroupMeta& held) {
  auto& history = state.group_history[held.id];
  std::set<std::string> lost;
  for (const auto& g : history)
    for (auto& d : lost_own_changes(history, g)) lost.insert(std::move(d));
  for (auto& g : history) {
    if (!lost.contains(g.digest)) continue;
    g.told = true;
    if (auto n = local_notice(state, held, std::string(kChangeLost)); !n) return std::unexpected(std::move(n.error()));
  }
  return {};
}

// A description from the account's other device on a device of the owner
// account. What this device holds stands for the descriptions it merges:
// itself, or while a merge of several made here has not gone out, those
// several (OwedControls::heads). A description that one of them was made
// after seeing changes nothing; else the heads of them all are merged
// (fold_heads): one made after seeing all of them replaces the held one,
// and a merge made here is remade with each description that arrives
// until it goes out (finish_merge).
Result<std::optional<std::string>> settle_descriptions(State& state, GroupMeta& held, const GroupMeta& got) {
  auto owed = state.owed_controls.find(held.id);
  const bool open = owed != state.owed_controls.end() && !owed->second.heads.empty();
  if (!open) note_seen(state, held, false);
  note_seen(state, got, false);
  const auto& history = state.group_history[held.id];
  std::vector<GroupMeta> all = open ? owed->second.heads : std::vector<GroupMeta>{held.clone()};
  all.push_back(got.clone());
  std::vector<GroupMeta> heads = heads_of(history, std::move(all));
  if (std::find(heads.begin(), heads.end(), got) == heads.end()) return std::optional<std::string>{};
  const auto own = state.own_group_changes.find(held.id);
  Fold fold = fold_heads(history, heads, own == state.own_group_changes.end() ? nullptr : &own->second);
  if (fold.held == held) {
    state.group_seen.insert_or_assign(held.id, group_digest(got));
    return std::optional<std::string>{};
  }
  std::optional<std::string> notice = change_notice(held, fold.held, state.account_id);
  if (std::find(heads.begin(), heads.end(), fold.held) != heads.end()) {
    // One description the account's devices know stands whole.
    if (open) {
      owed->second.heads.clear();
      owed->second.folded.clear();
    }
    held = std::move(fold.held);
    settle_own_change(state, held);
    return notice;
  }
  owe_merge(state, held, heads, fold.held);
  OwedControls& record = state.owed_controls.at(held.id);
  held = std::move(fold.held);
  settle_own_change(state, held, heads);
  record.heads = std::move(heads);
  record.folded = std::move(fold.between);
  return notice;
}

// settle_descriptions, then the notices of own changes that lost.
Result<std::optional<std::string>> settle_owner(State& state, GroupMeta& held, const GroupMeta& got) {
  auto notice = settle_descriptions(state, held, got);
  if (!notice) return notice;
  if (auto told = tell_lost_changes(state, held); !told) return std::unexpected(std::move(told.error()));
  return notice;
}

}  // namespace

Result<void> finish_merge(State& state, std::string_view group_id) {
  auto owed = state.owed_controls.find(std::string(group_id));
  if (owed == state.owed_controls.end() || owed->second.heads.empty()) return {};
  OwedControls& record = owed->second;
  const auto held = state.groups.find(owed->first);
  for (const GroupMeta& g : record.folded) {
    note_seen(state, g, false);
    pass_on(record, g);
  }
  record.heads.clear();
  record.folded.clear();
  if (held == state.groups.end()) return {};
  note_seen(state, held->second, false);
  settle_own_change(state, held->second);
  return tell_lost_changes(state, held->second);
}

bool shows_change(const GroupMeta& g, const OwnGroupChange& change) {
  return std::all_of(change.add.begin(), change.add.end(),
                     [&](const std::string& a) { return contains(g.members, a); }) &&
         std::none_of(change.remove.begin(), change.remove.end(),
                      [&](const std::string& r) { return contains(g.members, r); });
}

Result<std::optional<std::string>> apply_group_meta(State& state, const GroupMeta& group, std::string_view sender) {
  if (auto ok = validate_group_meta(group); !ok) return std::unexpected(std::move(ok.error()));
  auto it = state.groups.find(group.id);
  if (it == state.groups.end()) {
    if (sender != group.creator || !contains(group.members, state.account_id))
      return std::unexpected(ClientError::invalid_input("group introduced by a non-owner"));
    state.groups.emplace(group.id, group.clone());
    if (sender == state.account_id) note_seen(state, group, false);
    return std::optional<std::string>{};
  }
  GroupMeta& old = it->second;
  const bool alike = group.kind == old.kind && group.creator == old.creator && group.nonce == old.nonce;
  if (group.version > old.version && (!contains(old.owners, sender) || !alike))
    return std::unexpected(ClientError::invalid_input("group change by a non-owner"));
  // The owner account's devices merge what they made beside each other;
  // everyone else follows a greater version only.
  if (sender == state.account_id && contains(old.owners, sender) && alike) return settle_owner(state, old, group);
  if (group.version <= old.version) return std::optional<std::string>{};
  std::string notice = change_notice(old, group, sender);
  it->second = group.clone();
  return std::optional<std::string>(std::move(notice));
}

Result<ChannelKeySecret> add_channel_key(Client& c, const GroupMeta& group, std::uint16_t suite) {
  auto key = ovra_crypto::KemSecretKey::generate(suite);
  if (!key) return std::unexpected(ClientError(key.error()));
  ChannelKeySecret entry;
  entry.group = group.id;
  entry.epoch = group.epoch;
  entry.suite = suite;
  entry.seed = ovra_identity::b64::enc_secret(key->to_seed_bytes().bytes());
  entry.device = c.state().device_id;
  entry.digest = group_digest(group);
  c.keystore().secrets.channel_keys.push_back(entry);
  if (auto saved = c.save_keys(); !saved) return std::unexpected(std::move(saved.error()));
  return entry;
}

Result<ovra_crypto::SecretBytes> new_channel_epoch(Client& c, GroupMeta& group, std::uint16_t suite) {
  group.epoch += 1;
  auto entry = add_channel_key(c, group, suite);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::move(entry->seed);
}

namespace {

Result<ovra_crypto::KemSecretKey> rebuilt(const ChannelKeySecret& k) {
  if (auto s = ovra_crypto::SuiteId::from_number(k.suite); !s) return std::unexpected(ClientError(s.error()));
  auto seed = ovra_identity::b64::dec_secret(k.seed.bytes());
  if (!seed) return std::unexpected(ClientError::keystore_locked());
  auto key = ovra_crypto::KemSecretKey::from_seed_bytes(k.suite, seed->bytes());
  if (!key) return std::unexpected(ClientError(key.error()));
  return std::move(*key);
}

ClientError no_channel_key() { return ClientError::invalid_input("channel key not available on this device"); }

}  // namespace

Result<ovra_crypto::KemSecretKey> channel_key(const Secrets& secrets, std::string_view group, std::uint64_t epoch) {
  for (const auto& k : secrets.channel_keys)
    if (k.group == group && k.epoch == epoch) return rebuilt(k);
  return std::unexpected(no_channel_key());
}

Result<ovra_crypto::KemSecretKey> standing_channel_key(const Secrets& secrets, const GroupMeta& group,
                                                      std::string_view device) {
  if (const ChannelKeySecret* k = held_channel_key(secrets, group, device)) return rebuilt(*k);
  return std::unexpected(no_channel_key());
}

Result<std::optional<StoredMessage>> process_group_inbound(Client& c, const InboxItem& item, MessageBody body,
                                                           const GroupMeta& group, std::string_view sender,
                                                           std::string_view sender_device, std::uint16_t suite,
                                                           StoredBodyIds& bodies) {
  using Out = std::optional<StoredMessage>;
  if (body.conv != group.id) return std::unexpected(ClientError::invalid_input("group conversation id"));
  auto summary = apply_group_meta(c.state(), group, sender);
  if (!summary) return std::unexpected(std::move(summary.error()));
  State& s = c.state();
  auto git = s.groups.find(group.id);
  if (git == s.groups.end()) return std::unexpected(ClientError::invalid_input("unknown group"));
  const GroupMeta stored = git->second.clone();
  if (auto ct = s.contacts.find(std::string(sender));
      ct != s.contacts.end() && ct->second.username.starts_with("unknown-")) {
    if (auto n = stored.names.find(std::string(sender)); n != stored.names.end())
      ct->second.username = n->second + " (via " + stored.name + ")";
  }
  const bool owner = contains(stored.owners, sender);
  // An owner's message made with a description that includes this account
  // is for it, whichever description of that version it holds.
  const bool member_me = contains(stored.members, s.account_id) || (owner && contains(group.members, s.account_id));
  if (!owner && !contains(stored.members, sender))
    return std::unexpected(ClientError::invalid_input("sender is not a group member"));

  auto store = [&](std::optional<std::string> notice) -> Result<Out> {
    return Out(store_group_message(c, item, std::move(body), stored, sender, sender_device, suite, std::move(notice),
                                   bodies));
  };
  auto save_only = [&]() -> Result<Out> {
    if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
    return Out{};
  };
  if (!body.control) {
    if (!member_me) return std::unexpected(ClientError::invalid_input("message for a group I left"));
    if (stored.kind == GroupKind::Channel && !owner)
      return std::unexpected(ClientError::invalid_input(std::string(kOwnersOnly)));
    return store(std::nullopt);
  }
  const Control::Variant& v = body.control->value;
  if (const auto* ck = std::get_if<Control::ChannelKey>(&v)) {
    if (!owner || ck->group != stored.id || stored.kind != GroupKind::Channel)
      return std::unexpected(ClientError::invalid_input("channel key from a non-owner"));
    // The owner's key of a description that this account is not in: what
    // an owner sent is never refused, and there is nothing to keep.
    if (!member_me) return save_only();
    std::string digest = group.epoch == ck->epoch ? group_digest(group) : std::string();
    if (auto ok = take_channel_key(c, *ck, sender_device, std::move(digest)); !ok)
      return std::unexpected(std::move(ok.error()));
    if (*summary) return store(std::move(*summary));
    ensure_conversation(s, stored);
    return save_only();
  }
  if (std::holds_alternative<Control::GroupUpdate>(v)) {
    if (!owner) return std::unexpected(ClientError::invalid_input("group update from a non-owner"));
    if (*summary) return store(std::move(*summary));
    if (s.conversations.contains(stored.id)) return save_only();
    return store(actor_in(stored, sender) + " added you to \"" + stored.name + "\"");
  }
  return std::unexpected(ClientError::invalid_input("call signaling inside a group"));
}

}  // namespace ovra_client
