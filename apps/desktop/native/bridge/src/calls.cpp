// Call commands: placing, answering, keying and ending calls, and the list
// of live calls. The media runs in the page; these only signal and derive
// the keys.
#include "command.h"
#include "ovra/client/messaging/calls.h"
#include "records.h"

namespace ovra_bridge {

// The level comes first: a word that names no level ends the command before
// anything else is read.
Reply cmd_call_start(ClientCall& call) {
  auto suite = level(call.args, call.client.state().default_suite);
  if (!suite) return std::unexpected(suite.error());
  auto peer = s(call.args, "peer");
  if (!peer) return std::unexpected(peer.error());
  const bool video = flag(call.args, "video");
  auto sdp = s(call.args, "sdp");
  if (!sdp) return std::unexpected(sdp.error());
  auto id = ovra_client::call_start(call.client, *peer, std::string(*sdp), video, *suite);
  if (!id) return failed(id.error());
  return Json::object({{"call_id", std::move(*id)}});
}

Reply cmd_call_answer(ClientCall& call) {
  auto a = s_all(call.args, {"id", "sdp"});
  if (!a) return std::unexpected(a.error());
  auto keys = ovra_client::call_answer(call.client, (*a)[0], std::string((*a)[1]));
  if (!keys) return failed(keys.error());
  return call_keys_json(*keys);
}

// A call without its answer or the peer's secret has no keys yet: null.
Reply cmd_call_keys(ClientCall& call) {
  auto id = s(call.args, "id");
  if (!id) return std::unexpected(id.error());
  auto keys = ovra_client::call_keys(call.client, *id);
  if (!keys) return failed(keys.error());
  if (!*keys) return Json();
  return call_keys_json(**keys);
}

Reply cmd_call_end(ClientCall& call) {
  auto id = s(call.args, "id");
  if (!id) return std::unexpected(id.error());
  if (auto done = ovra_client::call_end(call.client, *id); !done) return failed(done.error());
  return Json::object();
}

Reply cmd_calls(ClientCall& call) {
  Json::Array out;
  for (const ovra_client::LiveCall& c : ovra_client::calls(call.client)) out.push_back(call_json(call.client.state(), c));
  return out;
}

}  // namespace ovra_bridge
