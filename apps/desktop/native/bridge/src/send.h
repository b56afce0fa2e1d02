// The arguments of "send" as the send operation takes them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "ovra/bridge/args.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/json/value.h"

namespace ovra_bridge {

struct SendRequest {
  std::optional<std::string> conv;
  std::vector<std::string> to;
  std::optional<std::string> text;
  std::vector<std::filesystem::path> files;
  ovra_client::SendOptions options;
};

// The request of arguments read by the declaration of "send" (SendArgs:
// "files", "to", "text", "level", "read_once", "expire_in",
// "expire_after_read", "no_forward", "no_copy", "screen_protect",
// "plenked", "conv"): "text" is kept unchanged when it holds anything
// besides Unicode white space, else no text; an absent "level" is the
// default level of `default_suite`; "expire_in" of at least 1 makes the
// deletion time `now` plus that many seconds, saturating;
// "expire_after_read" counts when it is not 0. The rules are the send
// operation's to check.
SendRequest send_request(const SendArgs& args, std::uint16_t default_suite, std::int64_t now);

}  // namespace ovra_bridge
