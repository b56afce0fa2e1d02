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

// Reads, in this order: "files" (paths from the page: each absolute and
// without NUL bytes, else "invalid input: files ..."), "to" (a text list),
// "text" (kept unchanged when it holds anything besides Unicode white space,
// else no text), "level" ("unknown level"), "read_once",
// "expire_in" (a signed integer of at least 1 makes the deletion time `now`
// plus that many seconds, saturating), "expire_after_read" (an unsigned
// integer other than 0), "no_forward", "no_copy", "screen_protect",
// "plenked" (flags: only JSON true counts) and "conv" (a text). The rules
// are the send operation's to check.
std::expected<SendRequest, Refusal> read_send(const ovra_json::Value& args, std::uint16_t default_suite,
                                              std::int64_t now);

// The same from arguments already read by the declaration of "send".
SendRequest send_request(const SendArgs& args, std::uint16_t default_suite, std::int64_t now);

}  // namespace ovra_bridge
