// The history of a group's descriptions on a device of its owner account,
// the three-way merge of two made beside each other, and the choice of a
// channel's key.
#include "ovra/client/messaging/group_history.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "ovra/client/client.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/crypto/kem.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

namespace {

const SeenGroup* find_seen(std::span<const SeenGroup> history, const std::string& digest) {
  for (const auto& g : history)
    if (g.digest == digest) return &g;
  return nullptr;
}

bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::binary_search(list.begin(), list.end(), v);
}

// The descriptions `from` was made after seeing, itself included, as far
// as the history reaches.
std::set<std::string> ancestors(std::span<const SeenGroup> history, const std::string& from) {
  std::set<std::string> out;
  std::vector<std::string> todo{from};
  while (!todo.empty()) {
    std::string d = std::move(todo.back());
    todo.pop_back();
    if (!out.insert(d).second) continue;
    if (const SeenGroup* g = find_seen(history, d)) {
      if (!g->base.empty()) todo.push_back(g->base);
      if (!g->merged.empty()) todo.push_back(g->merged);
    }
  }
  return out;
}

// The accounts a person's change `g` changed from the description it was
// made on; nothing for a merge (it only settles what its sides changed)
// or when that description is not held.
std::optional<std::vector<std::string>> own_changes_of(std::span<const SeenGroup> history, const SeenGroup& g) {
  if (!g.merged.empty()) return std::vector<std::string>{};
  const SeenGroup* parent = g.base.empty() ? nullptr : find_seen(history, g.base);
  if (!parent) return std::nullopt;
  std::vector<std::string> diff;
  std::set_symmetric_difference(g.members.begin(), g.members.end(), parent->members.begin(), parent->members.end(),
                                std::back_inserter(diff));
  return diff;
}

// Two descriptions made beside each other, member by member. The changes
// of a member that count are people's changes (never a merge's) made on
// one side only, seen from that side's tip, and not seen by a later change
// of the member on the same side: what the other side saw, it took into
// account, and a change made after seeing another replaces it.
struct Sides {
  const SeenGroup* tip[2] = {nullptr, nullptr};
  // The last changes of each member on each side, by digest.
  std::map<std::string, std::vector<const SeenGroup*>> last[2];
};

// `of_a` and `of_b` are the descriptions each tip saw (ancestors). Nothing
// when a tip, a description of one side only, or the one a change of a
// side was made on is not held, or the tips share nothing held.
std::optional<Sides> sides_of(std::span<const SeenGroup> history, const std::string& a, const std::string& b,
                              const std::set<std::string>& of_a, const std::set<std::string>& of_b) {
  Sides out;
  out.tip[0] = find_seen(history, a);
  out.tip[1] = find_seen(history, b);
  if (!out.tip[0] || !out.tip[1]) return std::nullopt;
  bool shared = false;
  for (const auto& d : of_a) shared = shared || (of_b.contains(d) && find_seen(history, d));
  if (!shared) return std::nullopt;
  const std::set<std::string>* of[2] = {&of_a, &of_b};
  std::map<std::string, std::vector<const SeenGroup*>> changes[2];
  for (int k = 0; k < 2; ++k) {
    for (const auto& d : *of[k]) {
      if (of[1 - k]->contains(d)) continue;  // both sides saw it
      const SeenGroup* g = find_seen(history, d);
      if (!g || (!g->merged.empty() && !find_seen(history, g->merged))) return std::nullopt;
      auto diff = own_changes_of(history, *g);
      if (!diff) return std::nullopt;
      for (auto& m : *diff) changes[k][m].push_back(g);
    }
    for (auto& [m, list] : changes[k])
      for (const SeenGroup* g : list) {
        const bool replaced = std::any_of(list.begin(), list.end(), [&](const SeenGroup* later) {
          return later != g && ancestors(history, later->digest).contains(g->digest);
        });
        if (!replaced) out.last[k][m].push_back(g);
      }
  }
  return out;
}

std::optional<Sides> sides_of(std::span<const SeenGroup> history, const std::string& a, const std::string& b) {
  return sides_of(history, a, b, ancestors(history, a), ancestors(history, b));
}

bool has_member(const SeenGroup& g, const std::string& m) { return has(g.members, m); }

// Whether `m` is a member of the merge of the two sides: the end of the
// side that saw every last change of the other; the end all last changes
// agree on; else, on a conflict, the end of the tip with the smaller digest.
bool merged_in(const Sides& s, const std::string& m, bool first_smaller) {
  static const std::vector<const SeenGroup*> none;
  const auto at = [&](int k) -> const std::vector<const SeenGroup*>& {
    auto it = s.last[k].find(m);
    return it == s.last[k].end() ? none : it->second;
  };
  const auto& last_a = at(0);
  const auto& last_b = at(1);
  const SeenGroup& winner = *s.tip[first_smaller ? 0 : 1];
  if (last_a.empty() && last_b.empty())
    return has_member(*s.tip[0], m) == has_member(*s.tip[1], m) ? has_member(*s.tip[0], m) : has_member(winner, m);
  if (last_a.empty()) return has_member(*s.tip[1], m);
  if (last_b.empty()) return has_member(*s.tip[0], m);
  const bool end = has_member(*last_a.front(), m);
  const auto agrees = [&](const SeenGroup* g) { return has_member(*g, m) == end; };
  if (std::all_of(last_a.begin(), last_a.end(), agrees) && std::all_of(last_b.begin(), last_b.end(), agrees))
    return end;
  return has_member(winner, m);
}

struct Analysis {
  Relation relation = Relation::Unknown;
  std::optional<MemberMerge> merge;
};

// How the description of digest `b` stands to that of digest `a`, and
// when they were made beside each other, their merge.
Analysis analyse(std::span<const SeenGroup> history, const std::string& a, const std::string& b) {
  if (a == b) return {Relation::Same, std::nullopt};
  const auto of_a = ancestors(history, a);
  const auto of_b = ancestors(history, b);
  if (of_b.contains(a)) return {Relation::After, std::nullopt};
  if (of_a.contains(b)) return {Relation::Before, std::nullopt};
  const auto sides = sides_of(history, a, b, of_a, of_b);
  if (!sides) return {};
  std::set<std::string> all(sides->tip[0]->members.begin(), sides->tip[0]->members.end());
  all.insert(sides->tip[1]->members.begin(), sides->tip[1]->members.end());
  for (const auto& last : sides->last)
    for (const auto& [m, list] : last) all.insert(m);
  MemberMerge out;
  for (const auto& m : all)
    if (merged_in(*sides, m, a < b)) out.members.push_back(m);
  return {Relation::Beside, std::move(out)};
}

}  // namespace

void note_seen(State& state, const GroupMeta& group, bool own) { note_seen(state.group_history[group.id], group, own); }

void note_seen(std::vector<SeenGroup>& history, const GroupMeta& group, bool own) {
  const std::string digest = group_digest(group);
  for (auto& g : history)
    if (g.digest == digest) {
      g.own = g.own || own;
      return;
    }
  SeenGroup seen{digest, group.base, group.merged, group.version, group.members, own};
  std::sort(seen.members.begin(), seen.members.end());
  const auto at = std::upper_bound(history.begin(), history.end(), group.version,
                                   [](std::uint64_t v, const SeenGroup& g) { return v < g.version; });
  history.insert(at, std::move(seen));
  if (history.size() > kGroupHistoryLength)
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kGroupHistoryLength));
}

void pass_on(OwedControls& owed, const GroupMeta& held) {
  if (std::find(owed.passed.begin(), owed.passed.end(), held) != owed.passed.end()) return;
  owed.passed.push_back(held);
  if (owed.passed.size() > kGroupHistoryLength)
    owed.passed.erase(owed.passed.begin(),
                      owed.passed.begin() + static_cast<std::ptrdiff_t>(owed.passed.size() - kGroupHistoryLength));
}

Relation relation(std::span<const SeenGroup> history, const GroupMeta& held, const GroupMeta& got) {
  return analyse(history, group_digest(held), group_digest(got)).relation;
}

bool saw(std::span<const SeenGroup> history, const std::string& later, const std::string& earlier) {
  return later == earlier || ancestors(history, later).contains(earlier);
}

std::optional<MemberMerge> merge_members(std::span<const SeenGroup> history, const std::string& a,
                                         const std::string& b) {
  auto done = analyse(history, a, b);
  if (done.relation != Relation::Beside) return std::nullopt;
  return std::move(done.merge);
}

std::vector<GroupMeta> heads_of(std::span<const SeenGroup> history, std::vector<GroupMeta> descs) {
  std::vector<std::pair<std::string, GroupMeta>> by_digest;
  for (auto& d : descs) by_digest.emplace_back(group_digest(d), std::move(d));
  std::sort(by_digest.begin(), by_digest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  by_digest.erase(std::unique(by_digest.begin(), by_digest.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  by_digest.end());
  std::vector<GroupMeta> out;
  for (auto& [digest, d] : by_digest) {
    const bool seen_later = std::any_of(by_digest.begin(), by_digest.end(), [&](const auto& other) {
      return other.first != digest && ancestors(history, other.first).contains(digest);
    });
    if (!seen_later) out.push_back(std::move(d));
  }
  return out;
}

namespace {

// Two descriptions the history cannot settle: the members of the greater
// version (the smaller digest of one version) with `own` made on top unless
// that description saw it.
GroupMeta settle_unknown(std::span<const SeenGroup> history, const GroupMeta& a, const GroupMeta& b,
                         const OwnGroupChange* own) {
  const std::string da = group_digest(a);
  const std::string db = group_digest(b);
  const bool b_stands = b.version > a.version || (b.version == a.version && db < da);
  const GroupMeta& standing = b_stands ? b : a;
  std::vector<std::string> members = standing.members;
  if (own && !saw(history, b_stands ? db : da, own->digest)) {
    for (const auto& r : own->remove) std::erase(members, r);
    for (const auto& m : own->add)
      if (std::find(members.begin(), members.end(), m) == members.end()) members.push_back(m);
    std::sort(members.begin(), members.end());
  }
  if (members != standing.members || a.version == b.version) return merged_description(a, b, std::move(members));
  return standing.clone();
}

}  // namespace

Fold fold_heads(std::vector<SeenGroup> history, std::span<const GroupMeta> heads, const OwnGroupChange* own) {
  Fold out;
  if (heads.empty()) return out;
  out.held = heads.front().clone();
  bool held_made = false;  // whether out.held is a merge made here
  for (const GroupMeta& next : heads.subspan(1)) {
    const std::string da = group_digest(out.held);
    const std::string db = group_digest(next);
    GroupMeta made;
    switch (auto done = analyse(history, da, db); done.relation) {
      case Relation::Same:
      case Relation::Before:
        continue;
      case Relation::After:
        out.held = next.clone();
        held_made = false;
        continue;
      case Relation::Beside:
        made = merged_description(out.held, next, std::move(done.merge->members));
        break;
      case Relation::Unknown:
        made = settle_unknown(history, out.held, next, own);
        break;
    }
    if (made == out.held || made == next) {  // one of both stands whole
      held_made = held_made && made == out.held;
      out.held = std::move(made);
      continue;
    }
    if (held_made) out.between.push_back(out.held.clone());
    note_seen(history, made, false);
    out.held = std::move(made);
    held_made = true;
  }
  return out;
}

std::vector<std::string> lost_own_changes(std::span<const SeenGroup> history, const SeenGroup& merge) {
  std::vector<std::string> out;
  if (merge.merged.empty()) return out;
  const auto sides = sides_of(history, merge.base, merge.merged);
  if (!sides) return out;
  std::set<const SeenGroup*> lost;
  for (const auto& last : sides->last)
    for (const auto& [m, list] : last)
      for (const SeenGroup* g : list)
        if (g->own && !g->told && has_member(*g, m) != has(merge.members, m)) lost.insert(g);
  for (const SeenGroup* g : lost) out.push_back(g->digest);
  return out;
}

GroupMeta merged_description(const GroupMeta& a, const GroupMeta& b, std::vector<std::string> members) {
  const std::string da = group_digest(a);
  const std::string db = group_digest(b);
  const bool a_first = da < db;
  const GroupMeta& first = a_first ? a : b;
  const GroupMeta& second = a_first ? b : a;
  GroupMeta m = first.clone();
  std::sort(members.begin(), members.end());
  m.members = std::move(members);
  m.version = std::max(a.version, b.version) + 1;
  m.epoch = std::max(a.epoch, b.epoch) + (m.kind == GroupKind::Channel ? 1 : 0);
  for (const auto& [id, name] : second.names) m.names.try_emplace(id, name);
  if (m.names.size() > kMaxGroupMembers)
    std::erase_if(m.names, [&](const auto& n) { return !std::binary_search(m.members.begin(), m.members.end(), n.first); });
  m.base = a_first ? da : db;
  m.merged = a_first ? db : da;
  return m;
}

const ChannelKeySecret* held_channel_key(const Secrets& secrets, const GroupMeta& group, std::string_view device) {
  const std::string digest = group_digest(group);
  const ChannelKeySecret* sent = nullptr;
  const ChannelKeySecret* own = nullptr;
  for (const auto& k : secrets.channel_keys) {
    if (k.group != group.id || k.epoch != group.epoch) continue;
    const bool mine = k.device == device || k.device.empty();
    if (k.digest == digest && mine) return &k;
    if (k.digest == digest && !sent) sent = &k;
    if (mine && !own) own = &k;
  }
  return sent ? sent : own;
}

Result<ChannelKeySecret> ensure_held_channel_key(Client& c, const GroupMeta& group, std::uint16_t suite) {
  const auto& keys = c.keystore().secrets.channel_keys;
  if (const ChannelKeySecret* k = held_channel_key(c.keystore().secrets, group, c.state().device_id)) return *k;
  for (const auto& k : keys)
    if (k.group == group.id) suite = k.suite;
  auto entry = add_channel_key(c, group, suite);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto& owed = c.state().owed_controls[group.id];
  if (!owed.owes()) owed.suite = suite;
  owed.key_epoch = group.epoch;
  return std::move(*entry);
}

}  // namespace ovra_client
