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
#include "ovra/client/messaging/group_history.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/owed.h"
#include "ovra/client/request_key.h"
#include "ovra/client/text.h"
#include "ovra/client/uuid.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/rand.h"
#include "ovra/identity/b64.h"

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

// The key this device hands out for the description it holds: the one it
// seals its posts with (ensure_held_channel_key), made now when it holds
// none.
Result<Control> owed_key_control(Client& c, const GroupMeta& g, std::uint16_t suite) {
  auto key = ensure_held_channel_key(c, g, suite);
  if (!key) return std::unexpected(std::move(key.error()));
  return Control{Control::ChannelKey{g.id, key->epoch, key->suite, key->seed}};
}

constexpr std::string_view kCreateGroup = "create_group";
constexpr std::string_view kUpdateGroup = "update_group";

// The request key of a creation: the name after trimming, the kind, the
// suite and the members with this account, sorted; so a stored group gives
// the key of the request that made it.
std::string creation_key(const GroupMeta& g, std::uint16_t suite) {
  std::vector<std::string> values{g.name, g.kind == GroupKind::Channel ? "channel" : "group", std::to_string(suite)};
  values.insert(values.end(), g.members.begin(), g.members.end());
  return request_key(kCreateGroup, values);
}

// The request key of a member change: the group, then the accounts to add
// and those to remove, each sorted.
std::string change_key(std::string_view group, std::span<const std::string> add, std::span<const std::string> remove) {
  std::vector<std::string> values{std::string(group), "add"};
  const auto added = sorted_unique(std::vector<std::string>(add.begin(), add.end()));
  values.insert(values.end(), added.begin(), added.end());
  values.emplace_back("remove");
  const auto removed = sorted_unique(std::vector<std::string>(remove.begin(), remove.end()));
  values.insert(values.end(), removed.begin(), removed.end());
  return request_key(kUpdateGroup, values);
}

// The request key an owed record came from; a record written before they
// were kept has the key of the creation it owes, or none.
std::string request_of(const State& s, const std::string& id, const OwedControls& owed) {
  if (!owed.attempts.request.empty() || !owed.created) return owed.attempts.request;
  auto g = s.groups.find(id);
  return g == s.groups.end() ? std::string() : creation_key(g->second, owed.suite);
}

// The group whose creation by this very request is still owed to its
// members, and which the request can still be a repeat of (answers_repeat:
// soon after, and nothing newer in the group since, a message included):
// a repeated creation finishes it instead of making a second one.
std::optional<std::string> pending_creation(const State& s, const std::string& request) {
  for (const auto& [id, owed] : s.owed_controls)
    if (owed.created && answers_repeat(owed.attempts, request, group_mark(s, id))) return id;
  return std::nullopt;
}

// Who tries to deliver: the person's command (at once, whatever the wait)
// or an automatic retry (only once its wait is over).
enum class Trigger : std::uint8_t { Person, Automatic };

// The envelopes of the first control the record still owes: a description
// this device passed by, to the account's other devices; else the group
// update (a removed member without a reachable device is left out); else
// the channel key to the current members.
Result<std::vector<SealedPost>> seal_owed(Client& c, const OwedControls& o, const GroupMeta& g) {
  const State& s = c.state();
  Result<SealedMessage> sealed = std::unexpected(ClientError::invalid_input("nothing owed"));
  if (!o.passed.empty()) {
    sealed = seal_control(c, Control{Control::GroupUpdate{o.update.value_or("")}}, o.passed.front(), {}, {}, o.suite);
  } else if (o.update) {
    std::vector<std::string> removed;
    for (const auto& a : o.update_to)
      if (std::find(g.members.begin(), g.members.end(), a) == g.members.end()) removed.push_back(a);
    sealed = seal_control(c, Control{Control::GroupUpdate{*o.update}}, g, o.update_to, removed, o.suite);
  } else {
    auto key = owed_key_control(c, g, o.suite);
    if (!key) return std::unexpected(std::move(key.error()));
    sealed = seal_control(c, std::move(*key), g, without(g.members, s.account_id), {}, o.suite);
  }
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  std::vector<SealedPost> out;
  for (const auto& part : sealed->parts) {
    SealedPost post;
    for (const auto& t : part.targets) post.targets.push_back(PostTarget{t.account_id, t.device_id});
    post.envelope = ovra_identity::b64::enc(part.envelope);
    auto id = uuid::v4();
    if (!id) return std::unexpected(std::move(id.error()));
    post.post_id = std::move(*id);
    out.push_back(std::move(post));
  }
  return out;
}

Result<void> post_one(Client& c, const SealedPost& post) {
  auto bytes = ovra_identity::b64::dec(post.envelope);
  if (!bytes) return std::unexpected(ClientError::invalid_input("owed envelope"));
  std::vector<To> targets;
  for (const auto& t : post.targets) targets.push_back(To{t.account_id, t.device_id});
  auto posted = post_envelope_waking(c, targets, *bytes, std::nullopt, "sync", post.post_id);
  if (!posted) return std::unexpected(std::move(posted.error()));
  return {};
}

// Takes the first owed control off the record once all of it went out.
void step_done(OwedControls& o) {
  o.sealed.clear();
  if (!o.passed.empty()) {
    o.passed.erase(o.passed.begin());
  } else if (o.update) {
    o.update.reset();
    o.update_to.clear();
  } else {
    o.key_epoch.reset();
  }
}

// Delivers the record's controls in order, each sealed once (saved before
// it is posted) and its envelopes posted until the server has taken each.
Result<void> deliver_steps(Client& c, OwedControls& o, const GroupMeta& g) {
  while (o.owes()) {
    if (o.sealed.empty()) {
      auto sealed = seal_owed(c, o, g);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      o.sealed = std::move(*sealed);
      if (auto saved = c.save(); !saved) return saved;
    }
    while (!o.sealed.empty()) {
      if (auto sent = post_one(c, o.sealed.front()); !sent) return sent;
      o.sealed.erase(o.sealed.begin());
    }
    step_done(o);
  }
  return {};
}

// Delivers what the group's record owes (see deliver_owed_controls). A
// failure is noted in the record's attempts and saved. Work that a command
// had reported as failed and that is finished here is remembered under
// its request, unless `repeat` is that very request, which answers itself.
Result<void> deliver(Client& c, const std::string& gid, Trigger how, std::string_view repeat = {}) {
  // What is owed is sealed with the description held now, which a merge
  // with the account's other devices' changes may have made since.
  State& s = c.state();
  auto owed = s.owed_controls.find(gid);
  if (owed == s.owed_controls.end()) return {};
  auto stored = s.groups.find(gid);
  if (stored == s.groups.end() || !owed->second.owes()) {
    s.owed_controls.erase(owed);
    return c.save();
  }
  OwedControls& o = owed->second;
  if (how == Trigger::Automatic && !due(o.attempts, now())) return {};
  if (auto done = finish_merge(s, gid); !done) return done;
  const GroupMeta g = stored->second.clone();
  if (auto sent = deliver_steps(c, o, g); !sent) {
    // A person's failed attempt leaves the next automatic one to the next
    // sync; automatic attempts wait longer after each failure.
    const std::int64_t next = o.attempts.next_try;
    // Envelopes the server may have queued go again as the same bytes under
    // the same post ids, which it answers as before without queuing them
    // twice. Envelopes saved without ids are sealed again instead: the same
    // bytes a second time would be a replay, which a receiver refuses.
    const bool without_ids =
        std::any_of(o.sealed.begin(), o.sealed.end(), [](const SealedPost& p) { return !p.post_id; });
    if (note_failure(o.attempts, sent.error(), now()) != api::Failure::NotDone && without_ids) o.sealed.clear();
    if (how == Trigger::Person) o.attempts.next_try = next;
    (void)c.save();
    return sent;
  }
  // Remembered with the mark the request was made with, and only while
  // the group still shows it: what happened to the group meanwhile (a
  // message, another device's change) makes a later repeat new work.
  const std::string request = request_of(s, gid, o);
  if (o.attempts.attempts > 0 && request != repeat && answers_repeat(o.attempts, request, group_mark(s, gid)))
    remember_finished(s, o.created ? kCreateGroup : kUpdateGroup, request,
                      o.created ? gid : std::to_string(g.version), o.attempts.mark);
  s.owed_controls.erase(gid);
  return c.save();
}

// The mark of a group's finished change: the group's mark now
// (group_mark: its description, what was seen of another device's change,
// its newest message), so that a change finished by a sync answers a
// repeat only while nothing newer happened to the group. The group is
// `gid`, or for a creation the result.
MarkOf mark_of_group(const State& s, std::string gid = {}) {
  return [&s, gid = std::move(gid)](std::string_view result) {
    return group_mark(s, gid.empty() ? result : std::string_view(gid));
  };
}

// The attempts of a change made by `request`, none made yet.
Attempts attempts_for(const std::string& request) {
  Attempts a;
  a.request = request;
  return a;
}

// Records what a change owes the members with the change itself, stamped
// with its request and the group's mark as the change left it (a repeat of
// the request answers with this record only while the group shows that
// mark), and saves.
Result<void> record(Client& c, const GroupMeta& g, OwedControls owed) {
  if (g.kind == GroupKind::Channel) owed.key_epoch = g.epoch;
  std::string request = std::move(owed.attempts.request);
  if (!request.empty()) stamp(owed.attempts, std::move(request), group_mark(c.state(), g.id));
  c.state().owed_controls.insert_or_assign(g.id, std::move(owed));
  return c.save();
}

// Records the change as `record` does and delivers it; a failed delivery
// stays recorded for the next sync or post to the group, and is the result.
Result<void> record_and_deliver(Client& c, const GroupMeta& g, OwedControls owed) {
  const std::string request = owed.attempts.request;
  if (auto saved = record(c, g, std::move(owed)); !saved) return saved;
  return deliver(c, g.id, Trigger::Person, request);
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
  // A change is made on one description: one made on a merge merges nothing.
  g.base = group_digest(old);
  g.merged.clear();
  if (auto ok = validate_group_meta(g); !ok) return std::unexpected(std::move(ok.error()));
  return g;
}

// Makes the new change's record carry what an earlier change still owes:
// both summaries, every account either tells, and the descriptions the
// account's other devices were not sent, `old` (the one the new change is
// made on, which the earlier record was to deliver) the last. The new
// change's epoch key replaces the earlier one, and the earlier sealed
// envelopes are sealed again with the joined summary.
void carry(OwedControls& owed, const OwedControls& earlier, const GroupMeta& old) {
  owed.passed = earlier.passed;
  if (earlier.update) {
    pass_on(owed, old);
    owed.update = owed.update && !owed.update->empty() ? *earlier.update + "; " + *owed.update : *earlier.update;
    std::vector<std::string> to = owed.update_to;
    to.insert(to.end(), earlier.update_to.begin(), earlier.update_to.end());
    owed.update_to = sorted_unique(std::move(to));
  }
}

// The accounts a kept change adds and removes once a later change of the
// person's (`add`, `remove`) is merged into it: an account the later
// change adds is no longer removed, one it removes no longer added.
std::pair<std::vector<std::string>, std::vector<std::string>> merged_change(const OwnGroupChange* kept,
                                                                            std::span<const std::string> add,
                                                                            std::span<const std::string> remove) {
  std::vector<std::string> adds;
  std::vector<std::string> removes;
  if (kept) {
    adds = kept->add;
    removes = kept->remove;
  }
  const auto named_in = [](std::span<const std::string> ids) {
    return [ids](const std::string& x) { return std::find(ids.begin(), ids.end(), x) != ids.end(); };
  };
  std::erase_if(adds, named_in(remove));
  std::erase_if(removes, named_in(add));
  adds.insert(adds.end(), add.begin(), add.end());
  removes.insert(removes.end(), remove.begin(), remove.end());
  return {sorted_unique(std::move(adds)), sorted_unique(std::move(removes))};
}

// Keeps the change just made as this device's own change of the group,
// merged with the one it kept before (State::own_group_changes), for the
// case the group's history cannot settle.
void keep_own_change(State& s, const GroupMeta& g, std::span<const std::string> add,
                     std::span<const std::string> remove) {
  const auto kept = s.own_group_changes.find(g.id);
  auto [adds, removes] = merged_change(kept == s.own_group_changes.end() ? nullptr : &kept->second, add, remove);
  s.own_group_changes.insert_or_assign(g.id, OwnGroupChange{g.version, group_digest(g), std::move(adds), std::move(removes)});
}

// A member change of `old` as the owner makes it: the new description
// stored with its notice ("You ..."), a channel's new epoch, and what it
// owes the members recorded under `request` (empty for a change no
// person's request made) and saved, nothing sent yet. The old and the new
// members are told; `carried` is what an earlier
// change still owes, which this one takes over. The change joins the
// group's history as this device's person's (note_seen) and is kept
// (keep_own_change). Gives the new description.
Result<GroupMeta> make_change(Client& c, const GroupMeta& old, std::span<const std::string> add,
                              std::span<const std::string> remove, const std::string& request,
                              const std::optional<OwedControls>& carried) {
  State& s = c.state();
  auto made = changed_meta(s, old, add, remove);
  if (!made) return std::unexpected(std::move(made.error()));
  GroupMeta& g = *made;
  if (auto ok = ensure_group_contacts(c, g); !ok) return std::unexpected(std::move(ok.error()));
  std::uint16_t suite = ovra_crypto::SuiteId::default_or_base(s.default_suite).value();
  if (g.kind == GroupKind::Channel) {
    // The suite of the channel's newest key, which a merge this device
    // has not handed out yet may lack.
    for (const auto& k : c.keystore().secrets.channel_keys)
      if (k.group == g.id) suite = k.suite;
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
  note_seen(s, old, false);
  note_seen(s, g, true);
  keep_own_change(s, g, add, remove);
  // The old and the new members are told, so removed members learn of it
  // too; a channel's new key goes to the new members only.
  std::vector<std::string> told = old.members;
  told.insert(told.end(), g.members.begin(), g.members.end());
  OwedControls owed{suite, false, join(parts, "; "), without(sorted_unique(std::move(told)), s.account_id),
                    std::nullopt, attempts_for(request), {}, {}, {}, {}};
  if (carried) carry(owed, *carried, old);
  if (auto saved = record(c, g, std::move(owed)); !saved) return std::unexpected(std::move(saved.error()));
  return std::move(g);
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
  // A repeat of this request finds the group it made: finished since
  // the command failed, or still owed to the members.
  const std::string request = creation_key(g, suite);
  if (auto done = take_finished(s, kCreateGroup, request, mark_of_group(s)); done && s.groups.contains(*done)) {
    if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
    return *done;
  }
  if (auto pending = pending_creation(s, request)) {
    if (auto sent = deliver(c, *pending, Trigger::Person, request); !sent)
      return std::unexpected(std::move(sent.error()));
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
  note_seen(s, g, true);
  ensure_conversation(s, g);
  const std::string what = channel ? "the channel" : "the group";
  if (auto n = local_notice(s, g, "You created " + what + " \"" + g.name + "\""); !n)
    return std::unexpected(std::move(n.error()));
  OwedControls owed{suite, true, "created", without(all, s.account_id), std::nullopt, attempts_for(request), {}, {}, {}, {}};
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
  // A repeat of this request answers with the change it made, finished
  // since the command failed; when it is still owed, once it is delivered.
  // Either only while nothing newer happened to the group (answers_repeat).
  const std::string request = change_key(old.id, add, remove);
  if (auto done = take_finished(s, kUpdateGroup, request, mark_of_group(s, old.id))) {
    if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
    return std::stoull(*done);
  }
  // An earlier change still owed to the members goes first. When it cannot
  // be delivered now, the new change carries it.
  std::optional<OwedControls> carried;
  if (auto earlier = s.owed_controls.find(old.id); earlier != s.owed_controls.end()) {
    const bool same = answers_repeat(earlier->second.attempts, request, group_mark(s, old.id));
    auto sent = deliver(c, old.id, Trigger::Person, request);
    if (same) {
      if (!sent) return std::unexpected(std::move(sent.error()));
      return old.version;
    }
    if (!sent) carried = s.owed_controls.at(old.id);
  }
  auto made = make_change(c, old, add, remove, request, carried);
  if (!made) return std::unexpected(std::move(made.error()));
  if (auto sent = deliver(c, made->id, Trigger::Person, request); !sent)
    return std::unexpected(std::move(sent.error()));
  return made->version;
}

Result<void> deliver_owed_controls(Client& c, std::string_view group_id_text) {
  return deliver(c, std::string(group_id_text), Trigger::Person);
}

Result<void> deliver_before_post(Client& c, std::string_view group_id_text) {
  const std::string gid(group_id_text);
  auto sent = deliver(c, gid, Trigger::Person);
  if (sent) return sent;
  const auto& owed = c.state().owed_controls;
  if (auto it = owed.find(gid); it != owed.end() && it->second.key_epoch && !it->second.attempts.refused) return sent;
  return {};
}

Result<void> deliver_all_owed_controls(Client& c) {
  std::vector<std::string> groups;
  for (const auto& [id, owed] : c.state().owed_controls) groups.push_back(id);
  Result<void> first;
  for (const auto& id : groups)
    if (auto sent = deliver(c, id, Trigger::Automatic); !sent && first) first = std::move(sent);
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
