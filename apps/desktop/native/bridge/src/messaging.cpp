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
Reply cmd_messages(ClientCall& call, const MessagesArgs& args) {
  purge(call.client);
  const auto& conv = args.get<"conv">();
  if (!conv) return std::unexpected(conv.error());
  const auto& convs = call.client.state().conversations;
  auto it = convs.find(std::string(*conv));
  if (it == convs.end()) return refused(kNoSuchConversation);
  return messages_json(call.client.state(), it->second);
}

Reply cmd_start_direct(ClientCall& call, const AccountArgs& args) {
  auto conv = ovra_client::start_direct(call.client, args.get<"account_id">());
  if (!conv) return failed(conv.error());
  return Json::object({{"conv", std::move(*conv)}});
}

Reply cmd_open_message(ClientCall& call, const MessageArgs& args) {
  auto copy = ovra_client::open_message(call.client, args.get<"conv">(), args.get<"id">());
  if (!copy) return failed(copy.error());
  return message_json(call.client.state(), *copy, true);
}

Reply cmd_reveal_line(ClientCall& call, const MessageArgs& args) {
  auto line = ovra_client::reveal_next_line(call.client, args.get<"conv">(), args.get<"id">());
  if (!line) return failed(line.error());
  if (!*line) return Json::object({{"done", true}});
  return Json::object({{"line", std::move((*line)->line)}, {"n", (*line)->n}, {"total", (*line)->total}});
}

// A sync also takes up the re-keying of a revocation whose device the
// cloud vault is still sealed to, whichever manager device began it, and
// tries to finish a re-keying an earlier revocation or approval left
// unfinished, when its turn has come (as every automatic try, by its
// record's attempts); none of it fails the sync.
Reply cmd_sync(ClientCall& call) {
  auto outcome = ovra_client::sync(call.client);
  if (!outcome) return failed(outcome.error());
  ovra_client::rekey_after_sync(call.client);
  return Json::object({{"new", static_cast<std::uint64_t>(outcome->messages.size())}});
}

Reply cmd_create_group(ClientCall& call, const CreateGroupArgs& args) {
  const bool channel = args.get<"kind">() == "channel";
  const std::uint16_t suite = args.get<"level">().value_or(default_level(call.client.state().default_suite));
  auto id = ovra_client::create_group(call.client, args.get<"name">(), args.get<"members">(), suite, channel);
  if (!id) return failed(id.error());
  return Json::object({{"conv", std::move(*id)}});
}

Reply cmd_group_info(ClientCall& call, const IdArgs& args) {
  const auto& groups = call.client.state().groups;
  auto it = groups.find(std::string(args.get<"id">()));
  if (it == groups.end()) return refused(kNoSuchGroup);
  return group_json(call.client.state(), it->second);
}

Reply cmd_update_group(ClientCall& call, const UpdateGroupArgs& args) {
  auto version =
      ovra_client::update_group_members(call.client, args.get<"id">(), args.get<"add">(), args.get<"remove">());
  if (!version) return failed(version.error());
  return Json::object({{"version", *version}});
}

}  // namespace ovra_bridge
