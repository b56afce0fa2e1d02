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

// A text that holds something besides Unicode white space, unchanged; an
// empty or white-space-only text is none (the message then goes out without
// text). client::has_text is the one white-space rule, shared with the core
// and with the page's composer.
std::optional<std::string> message_text(std::optional<std::string_view> text) {
  if (!text || !ovra_client::client::has_text(*text)) return std::nullopt;
  return std::string(*text);
}

// The deletion time: now plus a positive number of seconds, saturating.
std::optional<std::int64_t> deletion_time(std::optional<std::int64_t> in, std::int64_t now) {
  if (!in || *in < 1) return std::nullopt;
  if (now > 0 && *in > std::numeric_limits<std::int64_t>::max() - now) return std::numeric_limits<std::int64_t>::max();
  return now + *in;
}

// The stored-message lookup of the attachment commands: whether the
// conversation and the message exist.
bool message_exists(ClientCall& call, std::string_view conv, std::string_view msg_id) {
  return static_cast<bool>(ovra_client::attachment_message(call.client, conv, msg_id));
}

std::size_t index_of(std::uint64_t i) {
  return i > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                      : static_cast<std::size_t>(i);
}

}  // namespace

SendRequest send_request(const SendArgs& a, std::uint16_t default_suite, std::int64_t now) {
  SendRequest r;
  r.files = a.get<"files">();
  r.to = a.get<"to">();
  r.text = message_text(a.get<"text">());
  r.options.level = a.get<"level">().value_or(default_level(default_suite));
  r.options.policy.read_once = a.get<"read_once">();
  r.options.policy.expires_at = deletion_time(a.get<"expire_in">(), now);
  if (auto after = a.get<"expire_after_read">(); after && *after != 0) r.options.policy.expire_after_read_secs = after;
  r.options.policy.no_forward = a.get<"no_forward">();
  r.options.policy.no_copy = a.get<"no_copy">();
  r.options.policy.screen_protect = a.get<"screen_protect">();
  r.options.plenked = a.get<"plenked">();
  if (auto c = a.get<"conv">()) r.conv = std::string(*c);
  return r;
}

Reply cmd_send(ClientCall& call, const SendArgs& args) {
  SendRequest r = send_request(args, call.client.state().default_suite, ovra_client::now());
  auto copy = ovra_client::send_message_with(call.client, std::move(r.conv), r.to, std::move(r.text), r.files,
                                             r.options, {});
  if (!copy) return failed(copy.error());
  return Json::object({{"conv", copy->body.conv}, {"id", copy->body.id}});
}

// The view is handed to the desktop's program without waiting; a failure
// to start it is not reported.
Reply cmd_open_attachment(ClientCall& call, const OpenAttachmentArgs& args) {
  const std::string_view conv = args.get<"conv">();
  const std::string_view msg_id = args.get<"msg_id">();
  if (!message_exists(call, conv, msg_id)) return refused(kNoSuchMessage);
  auto view = ovra_client::open_attachment(call.client, conv, msg_id, index_of(args.get<"index">()));
  if (!view) return failed(view.error());
  if (call.core.opener()) (void)call.core.opener()(*view);
  return Json::object({{"path", view->string()}});
}

Reply cmd_download_attachment(ClientCall& call, const DownloadAttachmentArgs& args) {
  const std::string_view conv = args.get<"conv">();
  const std::string_view msg_id = args.get<"msg_id">();
  if (!message_exists(call, conv, msg_id)) return refused(kNoSuchMessage);
  const auto& dest = args.get<"dest">();
  if (!dest) return std::unexpected(dest.error());
  auto bytes = ovra_client::save_attachment(call.client, conv, msg_id, *dest, index_of(args.get<"index">()));
  if (!bytes) return failed(bytes.error());
  return Json::object({{"bytes", *bytes}});
}

}  // namespace ovra_bridge
