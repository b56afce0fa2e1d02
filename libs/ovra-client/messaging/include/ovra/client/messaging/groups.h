// Groups and channels. A group is a conversation of up to 1,000 accounts
// described by a GroupMeta that travels whole inside every group message; a
// channel is a group in which only owners post, whose posts are sealed to
// one shared channel key per key epoch instead of to every member device.
//
// The owner's device sends every change as control messages: a
// "group_update" with a short summary and, for a channel, a "channel_key"
// with the new epoch's key, recorded with the change until they are
// delivered. Receivers compute their own notice from the metadata; a
// control that comes again changes nothing there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/message.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/records.h"
#include "ovra/client/secrets.h"
#include "ovra/client/state.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/secret.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

// The refusal of a post to a channel by a member who is no owner.
inline constexpr std::string_view kOwnersOnly = "only channel owners can post";

class Client;

inline constexpr std::size_t kMaxGroupMembers = 1'000;
inline constexpr std::size_t kMaxGroupNameBytes = 100;
inline constexpr std::size_t kMaxMemberNameBytes = 64;

// sha384_parts("ovra/v1/group-id", creator, nonce) as 96 lower-case hex
// digits; the nonce exactly as given (its letter case matters).
std::string group_id(std::string_view creator, std::string_view nonce);

// Success when the description keeps every rule, checked in this order:
// nonce of 32 hex digits (either case); id = group_id(creator, nonce);
// owners exactly [creator]; name not empty after trimming and at most 100
// bytes; 1 to 1,000 members; version not 0; every member a canonical UUID;
// the creator a member; at most 1,000 names of at most 64 bytes. Else
// InvalidInput "malformed group state".
[[nodiscard]] Result<void> validate_group_meta(const GroupMeta& group);

// The change parts of a member change: "added {names}", then "removed
// {names}", each only when its list is not empty; a name is the entry of
// `names_from` else the first 8 characters of the id.
std::vector<std::string> change_parts(const GroupMeta& names_from, std::span<const std::string> added,
                                      std::span<const std::string> removed);
// Parts joined by `sep`.
std::string join(std::span<const std::string> parts, std::string_view sep);

// Applies a received description from `sender` to the state's groups
// (memory only). Known id: a newer version needs the sender among the
// stored owners and the same kind, creator and nonce (else InvalidInput
// "group change by a non-owner"). On a device of the owner account, one
// from the account's other device is settled through the group's history
// (group_history.h): one made after seeing the held one replaces it, one
// the held one saw changes nothing, and two made beside each other, of
// whatever versions, are merged as the next version, held and owed to the
// members of both and of the merge and to the account's other devices,
// and made again with what arrives before it goes out (finish_merge)
// (State::owed_controls; a channel's key of the merge's epoch with it);
// the person whose change lost a conflict gets the notice "Your change of
// the members did not take effect". Everywhere else only a greater version
// changes anything. A change yields the notice "{actor} {parts}" or
// "{actor} updated the group". Unknown id: the sender must be the creator
// and this account a member (else InvalidInput "group introduced by a
// non-owner"); stored, no summary. Validation errors first.
[[nodiscard]] Result<std::optional<std::string>> apply_group_meta(State& state, const GroupMeta& group,
                                                                  std::string_view sender);

// A merge this device made of several descriptions of its account's
// devices (OwedControls::heads) is about to go out: from now on it is a
// description like any other, and no longer remade. Its history takes it
// and the merges it was made on, which go to the account's other devices
// first, and this device's person is told of a change of theirs that lost
// in it. Nothing for a group without such a merge. Memory only.
[[nodiscard]] Result<void> finish_merge(State& state, std::string_view group_id);

// Whether `group` shows the kept change in effect: every account it adds
// is a member, and none it removes.
bool shows_change(const GroupMeta& group, const OwnGroupChange& change);

// Raises the group's epoch by 1, makes a fresh channel key of the suite,
// appends it to the key store's channel keys, marked as this device's and
// as made for the description with the raised epoch, and saves the key
// store.
// Returns the key's seed as base64 text. Errors: Crypto; the save's.
[[nodiscard]] Result<ovra_crypto::SecretBytes> new_channel_epoch(Client& c, GroupMeta& group, std::uint16_t suite);
// A fresh channel key of the suite for `group` as it stands (its epoch,
// and its digest as the description the key is made for), marked as this
// device's, appended to the key store's channel keys, and the key store
// saved. Returns the entry. Errors: Crypto; the save's.
[[nodiscard]] Result<ChannelKeySecret> add_channel_key(Client& c, const GroupMeta& group, std::uint16_t suite);

// The stored channel key of a group and epoch (the first entry). Errors:
// InvalidInput "channel key not available on this device"; Crypto
// unsupported suite for a suite outside 1 to 3; KeystoreLocked for a seed
// that is not base64; Crypto for one that is not a key of its suite.
[[nodiscard]] Result<ovra_crypto::KemSecretKey> channel_key(const Secrets& secrets, std::string_view group,
                                                            std::uint64_t epoch);
// The key a post to the channel is sealed with: held_channel_key's for
// the description this device (`device`) holds. Errors: channel_key's.
[[nodiscard]] Result<ovra_crypto::KemSecretKey> standing_channel_key(const Secrets& secrets, const GroupMeta& group,
                                                                   std::string_view device);

// A received group or channel message, after its envelope was opened and
// its signer checked: applies the metadata, checks membership, ownership
// and the control message, stores channel keys, and stores the message (or
// its notice). Returns the stored message, or nothing new. The duplicate
// check is answered by `bodies`: a sync passes one to all its items, so
// that each conversation is read once per run.
[[nodiscard]] Result<std::optional<StoredMessage>> process_group_inbound(Client& c, const InboxItem& item,
                                                                         MessageBody body,
                                                                         const GroupMeta& group,
                                                                         std::string_view sender,
                                                                         std::string_view sender_device,
                                                                         std::uint16_t suite, StoredBodyIds& bodies);

// ----- the owner's side ------------------------------------------------------

// Creates a group (or a channel): every given member must be a contact
// (NotFound "contact {id}", in the given order); this account is added and
// the members sorted. The description is stored with the notice "You
// created the group|channel \"{name}\"" and with what it owes the members
// (the "group_update" "created" and, for a channel, the key of epoch 1),
// saved, and then delivered (deliver_owed_controls), whose failure is the
// result: the group stays, and its creation is delivered later. A repeat of
// the request (request_key of the name after trimming, the kind, the suite
// and the sorted members) made before anything newer happened to the group
// (answers_repeat with group_mark: a message in it included) makes no
// second group: when a later delivery finished the creation, it answers
// with that group once; while the creation is still owed, it delivers that
// one and returns its id. Returns the group id.
[[nodiscard]] Result<std::string> create_group(Client& c, std::string_view name, std::span<const std::string> members,
                                               std::uint16_t suite, bool channel);

// Adds and removes members as the group's owner. A repeat of a request
// (the group and the sorted accounts to add and to remove), made before
// anything newer happened to the group (answers_repeat with group_mark),
// whose change a later delivery finished answers with that change's
// version, once; while that change is still owed, it is delivered and its
// failure is the result. Any other request is a new change. What an
// earlier change still owes is delivered first; when it cannot be
// delivered now, the new change carries it (both summaries, to every
// account either tells). Then stores the
// change, notes it ("You ..."), records what it owes the old and new
// members (a channel gets a new epoch whose key goes to the new member list
// only), saves, and delivers it as create_group does. Returns the new
// version.
[[nodiscard]] Result<std::uint64_t> update_group_members(Client& c, std::string_view group_id,
                                                         std::span<const std::string> add,
                                                         std::span<const std::string> remove);

// Delivers what the changes of one group still owe its members (State
// owed_controls): the group update with the group's stored description (a
// removed member without a reachable device is left out), then the channel
// key of the stored description (held_channel_key, the one its posts are
// sealed with; made when there is none) to the current members other than
// this account; each with this account's other devices.
// Each control is sealed once, its envelopes saved in the record before
// they are posted, and a later attempt posts the same bytes under the same
// post ids: no prekey is fetched again, and what the server already took is
// not queued twice (envelopes saved without ids are sealed again after a
// failure that may have queued them, as a receiver refuses a replayed
// envelope). What went out is taken off the record and saved; the
// first failure ends it, is noted in the record's attempts (note_failure)
// and is the result, leaving the rest owed. Nothing owed: success.
[[nodiscard]] Result<void> deliver_owed_controls(Client& c, std::string_view group_id);
// What a post to the group waits for: its owed controls are delivered
// (deliver_owed_controls), and their failure holds the post back only while
// a channel key is still owed and not refused for good; a post to a group
// carries the group's description itself.
[[nodiscard]] Result<void> deliver_before_post(Client& c, std::string_view group_id);
// The same for every group with something owed whose wait after its last
// failed attempt is over and that was not refused for good, each tried;
// the first failure is the result. Sync calls it. A delivery that finishes
// a change its command reported as failed remembers it under the request's
// key, so that the person's repeat answers with it (owed.h).
[[nodiscard]] Result<void> deliver_all_owed_controls(Client& c);

// Makes a contact for every member that is neither this account nor a
// contact, named "{name} (via {group})" or "member-{first 8 of id}", with
// its log evaluated without a pin. Memory only; the first error ends it.
[[nodiscard]] Result<void> ensure_group_contacts(Client& c, const GroupMeta& group);

}  // namespace ovra_client
