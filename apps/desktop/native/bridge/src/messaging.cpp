// Messaging commands: the conversation and message lists, opening and
// revealing messages, direct conversations, the inbox synchronisation and
// groups.
#include "command.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/vaults/rekey.h"
#include "records.h"

namespace ovra_bridge {

namespace {

// The list commands purge first; a failed purge leaves the state as it was
// and the list is built all the same.
void purge(ovra_client::Client& c) { (void)ovra_client::purge_expired(c); }

}  // namespace

Reply cmd_conversations(ClientCall& call) {
  purge(call.client);
  return conversations_json(call.client.state());
}

// The purge comes before the argument is read.
Reply cmd_messages(ClientCall& call) {
  purge(call.client);
  auto conv = s(call.args, "conv");
  if (!conv) return std::unexpected(conv.error());
  const auto& convs = call.client.state().conversations;
  auto it = convs.find(std::string(*conv));
  if (it == convs.end()) return refused(kNoSuchConversation);
  return messages_json(call.client.state(), it->second);
}

Reply cmd_start_direct(ClientCall& call) {
  auto account_id = s(call.args, "account_id");
  if (!account_id) return std::unexpected(account_id.error());
  auto conv = ovra_client::start_direct(call.client, *account_id);
  if (!conv) return failed(conv.error());
  return Json::object({{"conv", std::move(*conv)}});
}

Reply cmd_open_message(ClientCall& call) {
  auto ids = s_all(call.args, {"conv", "id"});
  if (!ids) return std::unexpected(ids.error());
  auto copy = ovra_client::open_message(call.client, (*ids)[0], (*ids)[1]);
  if (!copy) return failed(copy.error());
  return message_json(call.client.state(), *copy, true);
}

Reply cmd_reveal_line(ClientCall& call) {
  auto ids = s_all(call.args, {"conv", "id"});
  if (!ids) return std::unexpected(ids.error());
  auto line = ovra_client::reveal_next_line(call.client, (*ids)[0], (*ids)[1]);
  if (!line) return failed(line.error());
  if (!*line) return Json::object({{"done", true}});
  return Json::object({{"line", std::move((*line)->line)}, {"n", (*line)->n}, {"total", (*line)->total}});
}

// The first sync of an opened profile also tries once to finish a cloud
// re-keying that an earlier revocation left unfinished; that attempt's
// failure is not the sync's (the cloud commands try again).
Reply cmd_sync(ClientCall& call) {
  auto outcome = ovra_client::sync(call.client);
  if (!outcome) return failed(outcome.error());
  if (!call.rekey_tried && call.client.state().pending_rekey) {
    call.rekey_tried = true;
    static_cast<void>(ovra_client::resume_rekey(call.client));
  }
  return Json::object({{"new", static_cast<std::uint64_t>(outcome->messages.size())}});
}

Reply cmd_create_group(ClientCall& call) {
  // Only the exact word makes a channel.
  const bool channel = opt_text(call.args, "kind") == std::optional<std::string_view>("channel");
  auto suite = level(call.args, call.client.state().default_suite);
  if (!suite) return std::unexpected(suite.error());
  auto name = s(call.args, "name");
  if (!name) return std::unexpected(name.error());
  const std::vector<std::string> members = strs(call.args, "members");
  auto id = ovra_client::create_group(call.client, *name, members, *suite, channel);
  if (!id) return failed(id.error());
  return Json::object({{"conv", std::move(*id)}});
}

Reply cmd_group_info(ClientCall& call) {
  auto id = s(call.args, "id");
  if (!id) return std::unexpected(id.error());
  const auto& groups = call.client.state().groups;
  auto it = groups.find(std::string(*id));
  if (it == groups.end()) return refused(kNoSuchGroup);
  return group_json(call.client.state(), it->second);
}

Reply cmd_update_group(ClientCall& call) {
  auto id = s(call.args, "id");
  if (!id) return std::unexpected(id.error());
  const std::vector<std::string> add = strs(call.args, "add");
  const std::vector<std::string> remove = strs(call.args, "remove");
  auto version = ovra_client::update_group_members(call.client, *id, add, remove);
  if (!version) return failed(version.error());
  return Json::object({{"version", *version}});
}

}  // namespace ovra_bridge
