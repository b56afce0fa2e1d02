// Page commands: which the page may call, how their arguments are read, and
// how their answers travel back.
//
// The page calls two kinds of commands. The application commands "ovra" and
// "screen_protect" are taken only from the program's own page and need no
// grant. Shell and plugin commands ("plugin:NAME|COMMAND") pass only when the
// grant list names them for the calling window, and only from the program's
// own page. The grant list holds exactly the commands the page uses.
//
// Refusals, in the order checked:
//   - not the program's own page, or a plugin command without a grant:
//     "Command {full name} not allowed by ACL";
//   - another application command name (compared byte for byte):
//     "Command {name} not found";
//   - a granted command of a plugin that is not registered: "plugin {} not found";
//   - a granted command its plugin does not answer: "Command {} not found".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "morvex/shell/config.h"

namespace morvex_shell {

enum class AppCommand { Ovra, ScreenProtect };

struct PluginCommand {
  std::string plugin;   // "dialog"
  std::string command;  // "open"
  friend bool operator==(const PluginCommand&, const PluginCommand&) = default;
};

using CommandRoute = std::variant<AppCommand, PluginCommand>;

// Every command key the page of window "main" is granted.
std::span<const std::string_view> granted_commands();

// Checks one page command. `from_app_page`: the caller's address has the
// program's scheme and host.
std::expected<CommandRoute, std::string> check_command(std::string_view name,
                                                       std::string_view window_label,
                                                       bool from_app_page);

// True when `address` belongs to the program's own page ("morvex://app/...").
bool is_app_address(std::string_view address);

// Where the view may go and whose page may call commands: the program's own
// page, and in a development build also the development address. A release
// build never admits the development address.
bool page_address_allowed(const AppContext& context, std::string_view address);

// One "ovra" call as the page sent it: {"cmd": text, "args": any}.
struct OvraCall {
  std::string cmd;
  std::string args_json;  // compact JSON text of `args`
};

// Reads `cmd`, then `args`; the first that fails gives the shell's
// argument-error text naming it ("invalid args `cmd` for command `ovra`: …").
std::expected<OvraCall, std::string> read_ovra_call(std::string_view message_json);

// Reads `on` of "screen_protect".
std::expected<bool, std::string> read_screen_protect(std::string_view message_json);

// The answer the page's invoke entry point settles with:
// {"ok": value} or {"error": text}. A success text that is not JSON becomes
// the error "the answer is not valid JSON".
std::string answer_ok(std::string_view value_json);
std::string answer_error(std::string_view text);

// Reads members of a command's JSON argument object by key path
// ({"options", "title"}); a member that is absent or of another type reads as
// nothing.
class ArgReader {
 public:
  explicit ArgReader(std::string_view json);
  std::optional<std::string> text(std::initializer_list<std::string_view> path) const;
  std::optional<bool> flag(std::initializer_list<std::string_view> path) const;
  std::optional<std::int64_t> integer(std::initializer_list<std::string_view> path) const;

 private:
  struct Tree;
  std::shared_ptr<const Tree> tree_;
};

// A JSON string literal holding `text`, which must be UTF-8.
std::string json_string(std::string_view text);

// One bridge answer, in the form the bridge's Core gives it: ok -> `text` is
// the result's JSON text; !ok -> `text` is the sentence shown to the user.
struct BridgeAnswer {
  bool ok = false;
  std::string text;
};

// Runs one bridge command to completion; called on worker threads, possibly
// several at once.
using BridgeCall = std::function<BridgeAnswer(std::string_view cmd, std::string_view args_json)>;

// Starts `call` for one "ovra" call on a thread of its own and returns at
// once; `done` receives the answer on that thread. The caller posts it to
// the main thread.
void run_bridge_call(BridgeCall call, OvraCall request, std::function<void(BridgeAnswer)> done);

}  // namespace morvex_shell
