// Groups and channels on the owner's device: creating them and changing
// their members. Every change is stored with its notice and with what it
// owes the members, and saved before the members are told; what a cut
// delivery left owed goes out with the next sync or post to the group.
#include <algorithm>

#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/text.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/rand.h"

namespace ovra_client {

namespace {

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<std::string> without(std::vector<std::string> v, std::string_view drop) {
  v.erase(std::remove(v.begin(), v.end(), drop), v.end());
  return v;
}

Result<void> require_contacts(const State& s, std::span<const std::string> ids) {
  for (const auto& id : ids)
    if (!s.contacts.contains(id)) return std::unexpected(ClientError::not_found("contact " + id));
  return {};
}

// The owed key of a channel epoch as it was made: the same seed every
// time it is delivered.
Result<Control> owed_key_control(const Secrets& secrets, const GroupMeta& g, std::uint64_t epoch) {
  for (const auto& k : secrets.channel_keys)
    if (k.group == g.id && k.epoch == epoch) return Control{Control::ChannelKey{g.id, epoch, k.suite, k.seed}};
  return std::unexpected(ClientError::invalid_input("channel key not available on this device"));
}

// The group whose creation with these arguments is still owed to its
// members: a repeated creation finishes it instead of making a second one.
std::optional<std::string> pending_creation(const State& s, const GroupMeta& wanted, std::uint16_t suite) {
  for (const auto& [id, owed] : s.owed_controls) {
    if (!owed.created || owed.suite != suite) continue;
    auto g = s.groups.find(id);
    if (g != s.groups.end() && g->second.name == wanted.name && g->second.kind == wanted.kind &&
        g->second.members == wanted.members)
      return id;
  }
  return std::nullopt;
}

// Records what a change owes the members with the change itself, saves,
// and delivers it; a failed delivery stays recorded for the next sync or
// post to the group, and is the result.
Result<void> record_and_deliver(Client& c, const GroupMeta& g, OwedControls owed) {
  if (g.kind == GroupKind::Channel) owed.key_epoch = g.epoch;
  c.state().owed_controls.insert_or_assign(g.id, std::move(owed));
  if (auto saved = c.save(); !saved) return saved;
  return deliver_owed_controls(c, g.id);
}

// The description after a member change (step 6), checked.
Result<GroupMeta> changed_meta(const State& s, const GroupMeta& old, std::span<const std::string> add,
                               std::span<const std::string> remove) {
  GroupMeta g = old.clone();
  for (const auto& r : remove) {
    g.owners = without(std::move(g.owners), r);
    g.members = without(std::move(g.members), r);
  }
  for (const auto& a : add) {
    if (std::find(g.members.begin(), g.members.end(), a) == g.members.end()) g.members.push_back(a);
    g.names.insert_or_assign(a, s.contacts.at(a).username);
  }
  std::sort(g.members.begin(), g.members.end());
  g.version += 1;
  if (auto ok = validate_group_meta(g); !ok) return std::unexpected(std::move(ok.error()));
  return g;
}

// Whether the group already is as the change asks: every account to add a
// member and none to remove one.
bool already_applied(const GroupMeta& g, std::span<const std::string> add, std::span<const std::string> remove) {
  auto member = [&g](const std::string& id) {
    return std::find(g.members.begin(), g.members.end(), id) != g.members.end();
  };
  return std::all_of(add.begin(), add.end(), member) && std::none_of(remove.begin(), remove.end(), member);
}

}  // namespace

Result<std::string> create_group(Client& c, std::string_view name, std::span<const std::string> members,
                                 std::uint16_t suite, bool channel) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  const auto suites = device_suites(c);
  if (std::find(suites.begin(), suites.end(), suite) == suites.end())
    return std::unexpected(client::no_keys_error(suite));
  State& s = c.state();
  if (auto ok = require_contacts(s, members); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::string> all(members.begin(), members.end());
  all.push_back(s.account_id);
  all = sorted_unique(std::move(all));

  GroupMeta g;
  g.names.emplace(s.account_id, s.username);
  for (const auto& m : all)
    if (auto it = s.contacts.find(m); it != s.contacts.end()) g.names.insert_or_assign(m, it->second.username);
  g.name = client::trim_unicode(name);
  g.kind = channel ? GroupKind::Channel : GroupKind::Group;
  g.members = all;
  if (auto pending = pending_creation(s, g, suite)) {
    if (auto sent = deliver_owed_controls(c, *pending); !sent) return std::unexpected(std::move(sent.error()));
    return *pending;
  }
  std::array<std::uint8_t, 16> nonce{};
  if (auto r = ovra_crypto::rand::fill(nonce); !r) return std::unexpected(ClientError(r.error()));
  g.creator = s.account_id;
  g.nonce = ovra_crypto::hash::to_hex(nonce);
  g.id = group_id(g.creator, g.nonce);
  g.owners = {s.account_id};
  g.version = 1;
  g.epoch = 0;
  if (auto ok = validate_group_meta(g); !ok) return std::unexpected(std::move(ok.error()));

  if (channel) {
    if (auto made = new_channel_epoch(c, g, suite); !made) return std::unexpected(std::move(made.error()));
  }
  s.groups.insert_or_assign(g.id, g.clone());
  ensure_conversation(s, g);
  const std::string what = channel ? "the channel" : "the group";
  if (auto n = local_notice(s, g, "You created " + what + " \"" + g.name + "\""); !n)
    return std::unexpected(std::move(n.error()));
  OwedControls owed{suite, true, "created", without(all, s.account_id), std::nullopt};
  if (auto sent = record_and_deliver(c, g, std::move(owed)); !sent) return std::unexpected(std::move(sent.error()));
  return g.id;
}

Result<std::uint64_t> update_group_members(Client& c, std::string_view group_id_text, std::span<const std::string> add,
                                           std::span<const std::string> remove) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  State& s = c.state();
  auto it = s.groups.find(std::string(group_id_text));
  if (it == s.groups.end()) return std::unexpected(ClientError::not_found("group"));
  const GroupMeta old = it->second.clone();
  if (std::find(old.owners.begin(), old.owners.end(), s.account_id) == old.owners.end())
    return std::unexpected(ClientError::invalid_input("only owners can change members"));
  if (std::find(remove.begin(), remove.end(), s.account_id) != remove.end())
    return std::unexpected(ClientError::invalid_input("an owner cannot remove themself"));
  if (auto ok = require_contacts(s, add); !ok) return std::unexpected(std::move(ok.error()));
  // An earlier change still owed to the members goes first; when it was
  // this very change, its repetition is done once it is delivered.
  if (s.owed_controls.contains(old.id)) {
    if (auto sent = deliver_owed_controls(c, old.id); !sent) return std::unexpected(std::move(sent.error()));
    if (already_applied(old, add, remove)) return old.version;
  }

  auto made = changed_meta(s, old, add, remove);
  if (!made) return std::unexpected(std::move(made.error()));
  GroupMeta& g = *made;
  if (auto ok = ensure_group_contacts(c, g); !ok) return std::unexpected(std::move(ok.error()));
  std::uint16_t suite = ovra_crypto::SuiteId::default_or_base(s.default_suite).value();
  if (g.kind == GroupKind::Channel) {
    auto current = channel_key(c.keystore().secrets, g.id, old.epoch);
    if (!current) return std::unexpected(std::move(current.error()));
    suite = current->public_key().suite.value();
    if (auto next = new_channel_epoch(c, g, suite); !next) return std::unexpected(std::move(next.error()));
  }
  std::vector<std::string> added;
  std::vector<std::string> removed;
  for (const auto& m : g.members)
    if (std::find(old.members.begin(), old.members.end(), m) == old.members.end()) added.push_back(m);
  for (const auto& m : old.members)
    if (std::find(g.members.begin(), g.members.end(), m) == g.members.end()) removed.push_back(m);
  const auto parts = change_parts(g, added, removed);
  s.groups.insert_or_assign(g.id, g.clone());
  const std::string line = parts.empty() ? "You updated the group" : "You " + join(parts, " and ");
  if (auto n = local_notice(s, g, line); !n) return std::unexpected(std::move(n.error()));
  // The old and the new members are told, so removed members learn of it
  // too; a channel's new key goes to the new members only.
  std::vector<std::string> told = old.members;
  told.insert(told.end(), g.members.begin(), g.members.end());
  OwedControls owed{suite, false, join(parts, "; "), without(sorted_unique(std::move(told)), s.account_id),
                    std::nullopt};
  if (auto sent = record_and_deliver(c, g, std::move(owed)); !sent) return std::unexpected(std::move(sent.error()));
  return g.version;
}

Result<void> deliver_owed_controls(Client& c, std::string_view group_id_text) {
  State& s = c.state();
  const std::string gid(group_id_text);
  auto owed = s.owed_controls.find(gid);
  if (owed == s.owed_controls.end()) return {};
  auto stored = s.groups.find(gid);
  if (stored == s.groups.end() || !owed->second.owes()) {
    s.owed_controls.erase(owed);
    return c.save();
  }
  const GroupMeta g = stored->second.clone();
  OwedControls& o = owed->second;
  if (o.update) {
    if (auto sent = send_control(c, Control{Control::GroupUpdate{*o.update}}, g, o.update_to, o.suite); !sent)
      return sent;
    o.update.reset();
    o.update_to.clear();
    if (o.key_epoch) {
      if (auto saved = c.save(); !saved) return saved;
    }
  }
  if (o.key_epoch) {
    auto key = owed_key_control(c.keystore().secrets, g, *o.key_epoch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto sent = send_control(c, std::move(*key), g, without(g.members, s.account_id), o.suite); !sent)
      return sent;
  }
  s.owed_controls.erase(gid);
  return c.save();
}

Result<void> deliver_all_owed_controls(Client& c) {
  std::vector<std::string> groups;
  for (const auto& [id, owed] : c.state().owed_controls) groups.push_back(id);
  Result<void> first;
  for (const auto& id : groups)
    if (auto sent = deliver_owed_controls(c, id); !sent && first) first = std::move(sent);
  return first;
}

Result<void> ensure_group_contacts(Client& c, const GroupMeta& group) {
  State& s = c.state();
  for (const auto& m : group.members) {
    if (m == s.account_id || s.contacts.contains(m)) continue;
    auto log = fetch_log(c, m);
    if (!log) return std::unexpected(std::move(log.error()));
    auto out = evaluate_for(*log, std::nullopt, m);
    Contact contact;
    contact.account_id = m;
    if (auto n = group.names.find(m); n != group.names.end()) {
      contact.username = n->second + " (via " + group.name + ")";
    } else {
      contact.username = "member-" + m.substr(0, 8);
    }
    contact.pin = out.pin;
    contact.state = out.trust;
    contact.added_at = now();
    s.contacts.insert_or_assign(m, std::move(contact));
  }
  return {};
}

}  // namespace ovra_client
