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

// One side of a merge: the accounts its own changes touched since the
// common base, each with whether this device's person made one of them.
// Nothing when a description of the side, or its parent, is not held.
std::optional<std::map<std::string, bool>> touched(std::span<const SeenGroup> history,
                                                   const std::set<std::string>& side) {
  std::map<std::string, bool> out;
  for (const auto& d : side) {
    const SeenGroup* g = find_seen(history, d);
    if (!g) return std::nullopt;
    const SeenGroup* parent = g->base.empty() ? nullptr : find_seen(history, g->base);
    if (!g->base.empty() && !parent) return std::nullopt;
    if (!g->merged.empty()) {
      if (!find_seen(history, g->merged)) return std::nullopt;
      continue;  // a merge only joins what both of its sides changed
    }
    if (!parent) continue;
    std::vector<std::string> diff;
    std::set_symmetric_difference(g->members.begin(), g->members.end(), parent->members.begin(),
                                  parent->members.end(), std::back_inserter(diff));
    for (auto& m : diff) out[std::move(m)] |= g->own;
  }
  return out;
}

// The accounts `g` changed from its base; nothing for a merge (it only
// joins what its sides changed) or when the base is not held.
std::optional<std::vector<std::string>> own_changes_of(std::span<const SeenGroup> history, const SeenGroup& g) {
  if (!g.merged.empty()) return std::vector<std::string>{};
  const SeenGroup* parent = g.base.empty() ? nullptr : find_seen(history, g.base);
  if (!parent) return std::nullopt;
  std::vector<std::string> diff;
  std::set_symmetric_difference(g.members.begin(), g.members.end(), parent->members.begin(), parent->members.end(),
                                std::back_inserter(diff));
  return diff;
}

// Whether a description of `side` made after seeing `g` changed `m` again
// (or may have: its base is not held), so that its own side undid `g`.
bool changed_again(std::span<const SeenGroup> history, const std::set<std::string>& side, const SeenGroup& g,
                   const std::string& m) {
  for (const auto& d : side) {
    const SeenGroup* e = find_seen(history, d);
    if (!e || e == &g || !ancestors(history, d).contains(g.digest)) continue;
    const auto diff = own_changes_of(history, *e);
    if (!diff || std::binary_search(diff->begin(), diff->end(), m)) return true;
  }
  return false;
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
  const SeenGroup* base = nullptr;
  std::set<std::string> side_a;
  for (const auto& d : of_a) {
    if (!of_b.contains(d)) {
      side_a.insert(d);
      continue;
    }
    const SeenGroup* g = find_seen(history, d);
    if (g && (!base || g->version > base->version || (g->version == base->version && g->digest < base->digest)))
      base = g;
  }
  std::set<std::string> side_b;
  for (const auto& d : of_b)
    if (!of_a.contains(d)) side_b.insert(d);
  const SeenGroup* tip_a = find_seen(history, a);
  const SeenGroup* tip_b = find_seen(history, b);
  auto by_a = touched(history, side_a);
  auto by_b = touched(history, side_b);
  if (!base || !tip_a || !tip_b || !by_a || !by_b) return {};
  // An account no description of either side changed keeps the end both
  // sides took from what they share; the base's when they differ (two
  // merges of the same pair may leave several common bases).
  std::set<std::string> all(base->members.begin(), base->members.end());
  for (const SeenGroup* tip : {tip_a, tip_b}) all.insert(tip->members.begin(), tip->members.end());
  const bool a_first = a < b;
  MemberMerge out;
  for (const auto& m : all) {
    const auto ta = by_a->find(m);
    const auto tb = by_b->find(m);
    bool in = has(tip_a->members, m) == has(tip_b->members, m) ? has(tip_a->members, m) : has(base->members, m);
    if (ta != by_a->end() && tb != by_b->end()) {
      in = has((a_first ? tip_a : tip_b)->members, m);
    } else if (ta != by_a->end()) {
      in = has(tip_a->members, m);
    } else if (tb != by_b->end()) {
      in = has(tip_b->members, m);
    }
    if (in) out.members.push_back(m);
  }
  return {Relation::Beside, std::move(out)};
}

}  // namespace

void note_seen(State& state, const GroupMeta& group, bool own) {
  auto& history = state.group_history[group.id];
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

std::vector<std::string> lost_own_changes(std::span<const SeenGroup> history, const SeenGroup& merge) {
  std::vector<std::string> out;
  if (merge.merged.empty() || !find_seen(history, merge.base) || !find_seen(history, merge.merged)) return out;
  const auto of_base = ancestors(history, merge.base);
  const auto of_merged = ancestors(history, merge.merged);
  std::set<std::string> sides[2];
  for (int k = 0; k < 2; ++k) {
    const auto& mine = k == 0 ? of_base : of_merged;
    const auto& other = k == 0 ? of_merged : of_base;
    for (const auto& d : mine)
      if (!other.contains(d)) {
        // A description of a side the history lacks may have seen, and
        // undone, any other: nothing is told.
        if (!find_seen(history, d)) return {};
        sides[k].insert(d);
      }
  }
  for (const auto& side : sides)
    for (const auto& d : side) {
      const SeenGroup* at = find_seen(history, d);
      if (!at || !at->own || at->told) continue;
      const SeenGroup& g = *at;
      const auto diff = own_changes_of(history, g);
      if (!diff) continue;
      const bool lost = std::any_of(diff->begin(), diff->end(), [&](const std::string& m) {
        return has(merge.members, m) != has(g.members, m) && !changed_again(history, side, g, m);
      });
      if (lost) out.push_back(g.digest);
    }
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
