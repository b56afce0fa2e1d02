// Groups and channels on the owner's device: creating them and changing
// their members. Every change is stored with its notice and saved before
// the members are told.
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

Control channel_key_control(const GroupMeta& g, std::uint16_t suite, ovra_crypto::SecretBytes seed) {
  return Control{Control::ChannelKey{g.id, g.epoch, suite, std::move(seed)}};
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
  std::array<std::uint8_t, 16> nonce{};
  if (auto r = ovra_crypto::rand::fill(nonce); !r) return std::unexpected(ClientError(r.error()));
  g.creator = s.account_id;
  g.nonce = ovra_crypto::hash::to_hex(nonce);
  g.id = group_id(g.creator, g.nonce);
  g.name = client::trim_unicode(name);
  g.kind = channel ? GroupKind::Channel : GroupKind::Group;
  g.owners = {s.account_id};
  g.members = all;
  g.version = 1;
  g.epoch = 0;
  if (auto ok = validate_group_meta(g); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<std::string> addressed = without(all, s.account_id);

  ovra_crypto::SecretBytes seed;
  if (channel) {
    auto made = new_channel_epoch(c, g, suite);
    if (!made) return std::unexpected(std::move(made.error()));
    seed = std::move(*made);
  }
  s.groups.insert_or_assign(g.id, g.clone());
  ensure_conversation(s, g);
  const std::string what = channel ? "the channel" : "the group";
  if (auto n = local_notice(s, g, "You created " + what + " \"" + g.name + "\""); !n)
    return std::unexpected(std::move(n.error()));
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  if (auto sent = send_control(c, Control{Control::GroupUpdate{"created"}}, g, addressed, suite); !sent)
    return std::unexpected(std::move(sent.error()));
  if (channel) {
    if (auto sent = send_control(c, channel_key_control(g, suite, std::move(seed)), g, addressed, suite); !sent)
      return std::unexpected(std::move(sent.error()));
  }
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
  if (auto ok = ensure_group_contacts(c, g); !ok) return std::unexpected(std::move(ok.error()));

  std::uint16_t suite = ovra_crypto::SuiteId::default_or_base(s.default_suite).value();
  ovra_crypto::SecretBytes seed;
  if (g.kind == GroupKind::Channel) {
    auto current = channel_key(c.keystore().secrets, g.id, old.epoch);
    if (!current) return std::unexpected(std::move(current.error()));
    suite = current->public_key().suite.value();
    auto made = new_channel_epoch(c, g, suite);
    if (!made) return std::unexpected(std::move(made.error()));
    seed = std::move(*made);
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
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));

  std::vector<std::string> told = old.members;
  told.insert(told.end(), g.members.begin(), g.members.end());
  told = without(sorted_unique(std::move(told)), s.account_id);
  if (auto sent = send_control(c, Control{Control::GroupUpdate{join(parts, "; ")}}, g, told, suite); !sent)
    return std::unexpected(std::move(sent.error()));
  if (g.kind == GroupKind::Channel) {
    const std::vector<std::string> keyed = without(g.members, s.account_id);
    if (auto sent = send_control(c, channel_key_control(g, suite, std::move(seed)), g, keyed, suite); !sent)
      return std::unexpected(std::move(sent.error()));
  }
  return g.version;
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
