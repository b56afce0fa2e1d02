// Message rules and protected reading: the sender's rules of a message
// (view once, a deletion time, a deletion delay that starts at the first
// reading, no forwarding, no copying, screen protection), the lines of an
// Ultra-Plenked message, the two ways a stored message is read, the purge
// that destroys content whose time is up, and the check that keeps files of
// the profile directory from being used as input.
//
// Message deadline, in Unix seconds: read_at + expire_after_read_secs
// (capped by expires_at) once the message was read; else expires_at; else
// none. A deadline has passed when now >= deadline. Sums saturate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/message.h"
#include "ovra/client/records.h"
#include "ovra/client/state.h"

namespace ovra_client {

class Client;

// Bounds of the rules, both ends allowed.
inline constexpr std::int64_t kMinDeletionDelay = 30;          // expires_at from now + 30
inline constexpr std::int64_t kMaxRuleSeconds = 2'592'000;     // ... to now + 30 days
inline constexpr std::uint64_t kMinAfterReading = 5;           // expire_after_read_secs from 5 s
inline constexpr std::size_t kMaxPlenkedLines = 500;

// The options of one message send: the requested rules, the requested level
// (suite 1 to 3) and the Ultra-Plenked flag.
struct SendOptions {
  MessagePolicy policy;
  std::uint16_t level = 1;
  bool plenked = false;
};

struct EffectivePolicy {
  std::uint16_t level = 1;
  MessagePolicy policy;
};

// The rules a send goes out with. Ultra-Plenked forces level 3 and
// read_once, no_forward, no_copy and screen_protect; the two times are taken
// as requested. Errors, checked in this order: InvalidInput "deletion time
// must be between 30 seconds and 30 days from now"; InvalidInput
// "delete-after-reading time must be between 5 seconds and 30 days".
[[nodiscard]] Result<EffectivePolicy> effective_policy(const SendOptions& options);
[[nodiscard]] Result<EffectivePolicy> effective_policy_at(const SendOptions& options, std::int64_t now);

// The lines of an Ultra-Plenked text: split at line feeds (a final line
// feed starts no further line; CR LF is one break), trailing Unicode white
// space removed from each line, empty lines dropped. Error: InvalidInput
// "an Ultra-Plenked message needs 1–500 lines" for none or more than 500.
[[nodiscard]] Result<std::vector<std::string>> plenked_lines(std::string_view text);

// The message deadline above, or none.
std::optional<std::int64_t> message_deadline(const StoredMessage& m) noexcept;

// Destroys a stored message's content in place: the text and every line are
// overwritten with zeros and dropped, every attachment key is wiped and the
// attachment list emptied; expired is set. Everything else stays, so the
// conversation keeps a placeholder.
void erase(StoredMessage& m) noexcept;

// A copy for handing out: an incoming, unexpired message that has lines, or
// that is unread with read_once or a deletion delay, loses its text and
// lines, and its attachment keys become empty (names, sizes and types stay).
StoredMessage redact_if_protected(StoredMessage m);

// True when `path`, made canonical (links resolved), is the profile
// directory or lies inside it: when it or one of the directories above it,
// up to the root, has the profile directory's device and inode (links
// followed), so that a profile reached through a bind mount or a link is
// inside as well; false when the path cannot be made canonical (it does
// not exist) or the profile directory cannot be found.
bool is_protected_path(const std::filesystem::path& profile_dir, const std::filesystem::path& path);
bool is_protected_path(const Client& c, const std::filesystem::path& path);

// Reads a stored message: purges first, then finds the conversation and the
// first message with that body id (NotFound "message" when either is
// missing). Outgoing and expired messages come back unchanged and nothing is
// saved. An incoming message gets read_at (once); a read_once message
// without lines is erased, and the copy returned is the last one with
// content; a message with lines comes back without them. Then saved; the
// save's error is returned (the change stays in memory).
[[nodiscard]] Result<StoredMessage> open_message(Client& c, std::string_view conv, std::string_view id);

struct RevealedLine {
  std::uint64_t n = 0;      // lines uncovered so far, this one included
  std::uint64_t total = 0;  // lines received
  std::string line;
};

// Uncovers the next line of an incoming Ultra-Plenked message (no purge).
// Errors: NotFound "message"; InvalidInput "the sender keeps no copy of an
// Ultra-Plenked message" for an outgoing one. No lines left: nothing, not
// saved. Taking the last line drops the list and marks the message expired.
// Saved; on a save failure the line is lost from the stored message.
[[nodiscard]] Result<std::optional<RevealedLine>> reveal_next_line(Client& c, std::string_view conv,
                                                                   std::string_view id);

// The in-memory half of the purge at a given time: erases every unexpired
// message whose deadline has passed (conversations in id order, messages in
// stored order, outgoing copies included), deletes the files of protected
// views whose deadline has come and drops their entries. Each view is found
// at its place under `view_dir`, the profile's view directory
// (view_files.h), never at its listed path as it stands; a view whose file
// could not be deleted stays listed for a later try.
// Owed posts (State::owed_posts) of a message whose deletion time has come,
// or whose sender's copy is gone, are dropped: erased content is never
// posted; the copy stays marked unsent.
struct PurgeOutcome {
  std::uint64_t erased = 0;
  std::size_t views_dropped = 0;
  std::size_t posts_dropped = 0;
};
PurgeOutcome purge_state(State& state, const std::filesystem::path& view_dir, std::int64_t now);

// purge_state at the clock's now; saves when anything changed and returns
// the save's error, else the number of messages erased.
[[nodiscard]] Result<std::uint64_t> purge_expired(Client& c);

// Deletes every protected view file (each at its place under the view
// directory) and the view directory (failures ignored), empties the list
// and saves.
[[nodiscard]] Result<void> close_protected_views(Client& c);

}  // namespace ovra_client
