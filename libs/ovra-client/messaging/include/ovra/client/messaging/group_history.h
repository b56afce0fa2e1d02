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
// rule: a greater version. When the history cannot settle it (a parent
// older than it holds), each device keeps its own change until a later
// version shows it in effect (State::own_group_changes).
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
// Merges the members of the descriptions of digests `a` and `b` against
// their common base (the common ancestor of the greatest version, then the
// smaller digest): an account only one side changed (in any description
// between the base and that side) takes that side's end; one both changed
// to different ends takes that of the side whose digest is smaller.
// Nothing when the history lacks a common base or a description between.
std::optional<MemberMerge> merge_members(std::span<const SeenGroup> history, const std::string& a,
                                         const std::string& b);

// The descriptions this device's person made, not yet told, whose change
// of a member lost in `merge` (a description that merges two, wherever it
// was made): made on one of its sides (seen by that parent, not by the
// other), with an account whose end in the merge differs from the one it
// made, and that no later description of its side, made after seeing it,
// changed again (an undo on its own side is no loss). Nothing when a
// parent or a description of a side is not in the history: it may have
// undone the change after seeing it.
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
