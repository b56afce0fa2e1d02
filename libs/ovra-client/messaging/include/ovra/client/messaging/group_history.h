// How the devices of a group's owner account agree on one description.
//
// Every description names the one it was made on ("base"), and a merge of
// two names both ("base" the smaller digest, "merged" the greater). A
// device of the owner account keeps the descriptions of the group it saw
// (State::group_history, at most kGroupHistoryLength), so that it can tell
// a description made after seeing the one it holds (it replaces it: an
// undo stands) from one made beside it. Two made beside each other are
// merged against their common base (merge_members): an account only one
// side changed takes that side's change; one both sides changed to
// different ends takes the side of the smaller digest, and the device
// whose person made the losing change tells them once. The merge is the
// next version above both and the same bytes on every device that merges
// the same two (merged_description), so members follow it by their plain
// rule: a greater version. Several made beside each other are merged as
// their heads (heads_of, fold_heads), whatever order they arrived in; a
// merge made on a device is made again with each description that arrives
// until it goes out, and the merges it was made on go to the account's
// other devices before it (OwedControls::passed), as does every
// description the device replaced before it went out: each device can walk
// the bases of all it receives. When the history cannot settle it (a
// parent older than it holds), each device keeps its own change until a
// later version shows it in effect (State::own_group_changes).
//
// A channel's posts are sealed with one key chosen by held_channel_key,
// the same one this device hands out as its key of the epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/message.h"
#include "ovra/client/secrets.h"
#include "ovra/client/state.h"

namespace ovra_client {

class Client;

// How many descriptions of one group a device keeps.
inline constexpr std::size_t kGroupHistoryLength = 32;

// Adds `group` to the history of its group (once; `own` marks one this
// device's person made), dropping the lowest versions beyond
// kGroupHistoryLength. Memory only.
void note_seen(State& state, const GroupMeta& group, bool own);
void note_seen(std::vector<SeenGroup>& history, const GroupMeta& group, bool own);

// How a received description stands to the one held.
enum class Relation : std::uint8_t {
  Same,    // the same description
  After,   // made after seeing the held one: it replaces it
  Before,  // the held one was made after seeing it: nothing changes
  Beside,  // made beside it, with a common base in the history: merged
  Unknown  // the history cannot tell
};

// The relation of `got` to `held`, through the parents in `history`.
Relation relation(std::span<const SeenGroup> history, const GroupMeta& held, const GroupMeta& got);

// Whether the description of digest `later` was made after seeing the one
// of digest `earlier` (or is it), as far as the history reaches.
bool saw(std::span<const SeenGroup> history, const std::string& later, const std::string& earlier);

// The three-way merge of two descriptions made beside each other.
struct MemberMerge {
  std::vector<std::string> members;  // sorted
};
// Merges the members of the descriptions of digests `a` and `b`, member
// by member. What counts are people's changes (never a merge's) made on
// one side only and not replaced by a later change of the member on the
// same side, made after seeing it: a member takes the end of the side that
// saw every such change of the other; else the end all of them agree on;
// else, on a conflict, the end of the side whose digest is smaller.
// Nothing when the history lacks a description of a side, the one a
// change of a side was made on, or anything both sides saw.
std::optional<MemberMerge> merge_members(std::span<const SeenGroup> history, const std::string& a,
                                         const std::string& b);

// Adds `held`, a description this device holds and is about to replace
// before its update went out, to those `owed` passes to the account's
// other devices first (once; the oldest dropped beyond
// kGroupHistoryLength, which the history could not hold either).
void pass_on(OwedControls& owed, const GroupMeta& held);

// Of `descs`, those that no other of them was made after seeing, as far
// as the history reaches: one of each, sorted by digest.
std::vector<GroupMeta> heads_of(std::span<const SeenGroup> history, std::vector<GroupMeta> descs);

// One description for several heads: the first of them (by digest) merged
// with each next in turn, so that every device that merges the same heads
// with the same history makes the same bytes. Two the history cannot
// settle (Relation::Unknown) take the greater version (the smaller digest
// of one version) with `own`, this device's kept change, made on top
// unless that description saw it; a result other than the standing one,
// and any of two of one version, is a merge of both, as members follow a
// greater version only. `between` holds the merges the result is made on,
// oldest first.
struct Fold {
  GroupMeta held;
  std::vector<GroupMeta> between;
};
Fold fold_heads(std::vector<SeenGroup> history, std::span<const GroupMeta> heads, const OwnGroupChange* own);

// The descriptions this device's person made, not yet told, whose change
// of a member lost in `merge` (a description that merges two, wherever it
// was made): a change that counted in the merge (see merge_members) and
// whose end the merge does not take. Nothing when the merge's sides cannot
// be told.
std::vector<std::string> lost_own_changes(std::span<const SeenGroup> history, const SeenGroup& merge);

// The description that merges `a` and `b` with `members`: the version
// (and for a channel the epoch) one above the greater of both, the names
// of both (the smaller digest's on a clash), the smaller digest as "base"
// and the greater as "merged", everything else as both hold it.
GroupMeta merged_description(const GroupMeta& a, const GroupMeta& b, std::vector<std::string> members);

// The key a post to the channel `group` (the description this device
// holds) is sealed with and the key this device hands out as its key of
// the epoch: a key of the epoch made for this very description, this
// device's own first, else one the device that made it sent to the
// description's members; else this device's own key of the epoch, of a key
// store that did not note the description (a device makes one key an
// epoch); else none.
const ChannelKeySecret* held_channel_key(const Secrets& secrets, const GroupMeta& group, std::string_view device);

// held_channel_key, and when there is none a new key of the epoch made for
// `group` by this device (the suite of the group's newest key, else
// `suite`), saved in the key store and owed to the members before any post
// (State::owed_controls; memory only). Errors: Crypto; the key store's save.
[[nodiscard]] Result<ChannelKeySecret> ensure_held_channel_key(Client& c, const GroupMeta& group,
                                                               std::uint16_t suite);

}  // namespace ovra_client
