// Sending and the attachment commands.
#include <limits>

#include "command.h"
#include "ovra/client/text.h"
#include "ovra/client/account.h"
#include "ovra/client/clock.h"
#include "ovra/client/messaging/attachments.h"
#include "ovra/client/messaging/send.h"
#include "send.h"

namespace ovra_bridge {

namespace {

// A text that holds something besides Unicode white space, unchanged.
std::optional<std::string> message_text(const ovra_json::Value& args) {
  auto text = opt_text(args, "text");
  if (!text || ovra_client::client::trim_unicode(*text).empty()) return std::nullopt;
  return std::string(*text);
}

// The deletion time: now plus a positive number of seconds, saturating.
std::optional<std::int64_t> deletion_time(const ovra_json::Value& args, std::int64_t now) {
  auto in = opt_i64(args, "expire_in");
  if (!in || *in < 1) return std::nullopt;
  if (now > 0 && *in > std::numeric_limits<std::int64_t>::max() - now) return std::numeric_limits<std::int64_t>::max();
  return now + *in;
}

// The stored-message lookup of the attachment commands: "No such message"
// when the conversation or the message does not exist.
std::expected<std::vector<std::string_view>, Refusal> find_message(ClientCall& call) {
  auto ids = s_all(call.args, {"conv", "msg_id"});
  if (!ids) return ids;
  if (!ovra_client::attachment_message(call.client, (*ids)[0], (*ids)[1])) return std::unexpected(Refusal(kNoSuchMessage));
  return ids;
}

std::size_t index_of(const ovra_json::Value& args) {
  const std::uint64_t i = opt_u64(args, "index").value_or(0);
  return i > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                      : static_cast<std::size_t>(i);
}

}  // namespace

std::expected<SendRequest, Refusal> read_send(const ovra_json::Value& a, std::uint16_t default_suite,
                                              std::int64_t now) {
  SendRequest r;
  auto files = paths(a, "files");
  if (!files) return std::unexpected(files.error());
  r.files = std::move(*files);
  r.to = strs(a, "to");
  r.text = message_text(a);
  auto suite = level(a, default_suite);
  if (!suite) return std::unexpected(suite.error());
  r.options.level = *suite;
  r.options.policy.read_once = flag(a, "read_once");
  r.options.policy.expires_at = deletion_time(a, now);
  if (auto after = opt_u64(a, "expire_after_read"); after && *after != 0) r.options.policy.expire_after_read_secs = after;
  r.options.policy.no_forward = flag(a, "no_forward");
  r.options.policy.no_copy = flag(a, "no_copy");
  r.options.policy.screen_protect = flag(a, "screen_protect");
  r.options.plenked = flag(a, "plenked");
  if (auto c = opt_text(a, "conv")) r.conv = std::string(*c);
  return r;
}

Reply cmd_send(ClientCall& call) {
  auto r = read_send(call.args, call.client.state().default_suite, ovra_client::now());
  if (!r) return std::unexpected(r.error());
  auto copy = ovra_client::send_message_with(call.client, std::move(r->conv), r->to, std::move(r->text), r->files,
                                             r->options, {});
  if (!copy) return failed(copy.error());
  return Json::object({{"conv", copy->body.conv}, {"id", copy->body.id}});
}

// The view is handed to the desktop's program without waiting; a failure
// to start it is not reported.
Reply cmd_open_attachment(ClientCall& call) {
  auto ids = find_message(call);
  if (!ids) return std::unexpected(ids.error());
  const std::size_t index = index_of(call.args);
  auto view = ovra_client::open_attachment(call.client, (*ids)[0], (*ids)[1], index);
  if (!view) return failed(view.error());
  if (call.core.opener()) (void)call.core.opener()(*view);
  return Json::object({{"path", view->string()}});
}

Reply cmd_download_attachment(ClientCall& call) {
  auto ids = find_message(call);
  if (!ids) return std::unexpected(ids.error());
  const std::size_t index = index_of(call.args);
  auto dest = path(call.args, "dest");
  if (!dest) return std::unexpected(dest.error());
  auto bytes = ovra_client::save_attachment(call.client, (*ids)[0], (*ids)[1], *dest, index);
  if (!bytes) return failed(bytes.error());
  return Json::object({{"bytes", *bytes}});
}

}  // namespace ovra_bridge
