// Conversations: the local threads in which messages are kept, keyed by
// conversation id in State::conversations.
//
// A direct conversation's id is conv_id of its two member accounts, so both
// sides compute the same id without talking to each other; a group's or
// channel's conversation has the group id as its id. Messages are appended
// at the end and never removed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ovra/client/error.h"
#include "ovra/client/message.h"
#include "ovra/client/state.h"

namespace ovra_client {

class Client;

// The conversation id of a member list in any order, duplicates allowed:
// the ids sorted by byte order and de-duplicated, hashed with
// sha384_parts("ovra/v1/conv", ids...), as 96 lower-case hex digits.
// Cannot fail.
std::string conv_id(std::span<const std::string> members);

// The body ids of the messages each conversation holds, for a run that
// stores many received messages (the inbox sync) once each: a
// conversation's messages are read at its first use, and from then on only
// the ones appended since, by this index or by anything else. A
// conversation found shorter, or with another message where the last one
// read was, is read again whole. Lives for one run; the state's
// conversations stay what decides.
class StoredBodyIds {
 public:
  // Whether `conv` holds a message with this body id.
  [[nodiscard]] bool holds(const Conversation& conv, const std::string& body_id);
  // Appends a copy of `m` to `conv` unless `conv` holds a message with its
  // body id; returns whether it was appended. Memory only.
  bool append_if_new(Conversation& conv, const StoredMessage& m);

 private:
  struct Seen {
    std::size_t count = 0;  // messages read, from the front
    std::string last;       // the body id of the last one read
    std::unordered_set<std::string> ids;
  };
  std::unordered_map<std::string, Seen> seen_;
};

// Opens the direct conversation with a contact: [own id, contact id] is
// stored as its member list when the entry is new; an existing entry is
// left exactly as it is. Saves in either case.
// Errors: NotFound with the id when it is no contact (nothing changed or
// saved); the save's error (the entry stays in memory).
[[nodiscard]] Result<std::string> start_direct(Client& c, std::string_view account_id);

// Makes sure the group's conversation exists and replaces its member list
// with a copy of the group's members; messages are never touched. Memory
// only.
void ensure_conversation(State& state, const GroupMeta& group);

// A line the client writes itself into a group's conversation: a message
// without text, from this account and device, outgoing, "verified", all
// rules off, suite 1, carrying a copy of the group and `text` as its
// notice. Memory only; the caller saves once its whole change is done.
// Fails only when no random message id can be made.
[[nodiscard]] Result<void> local_notice(State& state, const GroupMeta& group, std::string text);

// The same with the clock reading given (sent_at and at).
[[nodiscard]] Result<void> local_notice_at(State& state, const GroupMeta& group, std::string text, std::int64_t now);

}  // namespace ovra_client
