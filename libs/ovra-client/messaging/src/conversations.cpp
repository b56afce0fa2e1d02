/*
 * Finds or creates conversations in the client's state and appends messages to them. A direct
 * conversation's id is a hash of its member ids, while a group conversation takes the group's own
 * id. StoredBodyIds remembers the body ids already read from each conversation, so a repeated
 * message is not stored twice. Only start_direct saves the state; the other functions change it in
 * memory.
 */
#include "ovra/client/messaging/conversations.h"

#include <algorithm>
#include <vector>

#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/client/uuid.h"
#include "ovra/crypto/hash.h"

namespace ovra_client {

namespace {
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

// Sorting and removing duplicates make the id independent of how the members are listed: {"b",
// "a", "b"} hashes as {"a", "b"}.
std::string conv_id(std::span<const std::string> members) {
  std::vector<std::string_view> ids(members.begin(), members.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::span<const std::uint8_t>> parts;
  parts.reserve(ids.size());
  for (auto id : ids) parts.push_back(bytes_of(id));
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts("ovra/v1/conv", parts));
}

bool StoredBodyIds::holds(const Conversation& conv, const std::string& body_id) {
  const auto& messages = conv.messages;
  Seen& seen = seen_[conv.id];
  // Messages are only ever appended; anything else starts the reading over.
  const bool moved = seen.count > messages.size() || (seen.count > 0 && messages[seen.count - 1].body.id != seen.last);
  if (moved) seen = Seen{};
  // Reads only what was added since the last call: with 3 of 5 messages seen, just indexes 3 and
  // 4.
  for (; seen.count < messages.size(); ++seen.count) seen.ids.insert(messages[seen.count].body.id);
  if (!messages.empty()) seen.last = messages.back().body.id;
  return seen.ids.contains(body_id);
}

bool StoredBodyIds::append_if_new(Conversation& conv, const StoredMessage& m) {
  if (holds(conv, m.body.id)) return false;
  // The new id enters the seen set at the next holds call, which reads on from the old count.
  conv.messages.push_back(m.clone());
  return true;
}

Result<std::string> start_direct(Client& c, std::string_view account_id) {
  State& s = c.state();
  if (!s.contacts.contains(std::string(account_id)))
    return std::unexpected(ClientError::not_found(std::string(account_id)));
  std::vector<std::string> members{s.account_id, std::string(account_id)};
  std::string id = conv_id(members);
  // The id must be computed before this, as members is moved away. An existing conversation keeps
  // its messages.
  if (!s.conversations.contains(id)) s.conversations.emplace(id, Conversation{id, std::move(members), {}});
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  return id;
}

void ensure_conversation(State& state, const GroupMeta& group) {
  auto [it, added] = state.conversations.try_emplace(group.id);
  if (added) it->second.id = group.id;
  // Overwritten on every call, so the members follow the group's current list.
  it->second.members = group.members;
}

Result<void> local_notice(State& state, const GroupMeta& group, std::string text) {
  return local_notice_at(state, group, std::move(text), now());
}

Result<void> local_notice_at(State& state, const GroupMeta& group, std::string text, std::int64_t now) {
  // Drawn first, so a failure here leaves the state untouched.
  auto id = uuid::v4();
  if (!id) return std::unexpected(std::move(id.error()));
  ensure_conversation(state, group);
  StoredMessage m;
  m.body.v = 1;
  m.body.id = std::move(*id);
  m.body.conv = group.id;
  m.body.members = group.members;
  m.body.sent_at = now;
  m.body.group = group.clone();
  m.from_account = state.account_id;
  m.from_device = state.device_id;
  m.outgoing = true;
  m.sender_state = TrustState::Verified;
  m.at = now;
  m.suite = 1;
  m.notice = std::move(text);
  // at() would throw for an absent id; ensure_conversation above rules that out.
  state.conversations.at(group.id).messages.push_back(std::move(m));
  return {};
}

}  // namespace ovra_client
