// Call commands: placing, answering, keying and ending calls, and the list
// of live calls. The media runs in the page; these only signal and derive
// the keys.
#include "command.h"
#include "ovra/client/messaging/calls.h"
#include "records.h"

namespace ovra_bridge {

// The level comes first: a word that names no level ends the command before
// anything else is read.
Reply cmd_call_start(ClientCall& call, const CallStartArgs& args) {
  const std::uint16_t suite = args.get<"level">().value_or(default_level(call.client.state().default_suite));
  auto id = ovra_client::call_start(call.client, args.get<"peer">(), std::string(args.get<"sdp">()), args.get<"video">(),
                                    suite);
  if (!id) return failed(id.error());
  return Json::object({{"call_id", std::move(*id)}});
}

Reply cmd_call_answer(ClientCall& call, const CallAnswerArgs& args) {
  auto keys = ovra_client::call_answer(call.client, args.get<"id">(), std::string(args.get<"sdp">()));
  if (!keys) return failed(keys.error());
  return call_keys_json(*keys);
}

// A call without its answer or the peer's secret has no keys yet: null.
Reply cmd_call_keys(ClientCall& call, const IdArgs& args) {
  auto keys = ovra_client::call_keys(call.client, args.get<"id">());
  if (!keys) return failed(keys.error());
  if (!*keys) return Json();
  return call_keys_json(**keys);
}

Reply cmd_call_end(ClientCall& call, const IdArgs& args) {
  if (auto done = ovra_client::call_end(call.client, args.get<"id">()); !done) return failed(done.error());
  return Json::object();
}

Reply cmd_calls(ClientCall& call) {
  Json::Array out;
  for (const ovra_client::LiveCall& c : ovra_client::calls(call.client)) out.push_back(call_json(call.client.state(), c));
  return out;
}

}  // namespace ovra_bridge
