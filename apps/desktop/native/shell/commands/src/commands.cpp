/*
 * Decides whether a page command may run, reads its JSON arguments and writes its JSON answer. A
 * name is checked first and yields a route; the readers then take the message apart, and a bridge
 * call runs on its own thread and hands its result to a callback. Failures travel as error texts
 * or empty optionals, and those texts are what answer_error wraps. Apart from constant tables
 * nothing is shared, so these functions keep no state between calls.
 */
#include "morvex/shell/commands.h"

#include <algorithm>
#include <cstdint>
#include <array>
#include <thread>

#include "morvex/shell/config.h"
#include "ovra/json/tree.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace morvex_shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kMainWindow = "main";

// What the page uses: the file pickers and message boxes, the updater's
// check and install, the restart after an update, and the events beneath
// the file-drop listener.
constexpr std::array<std::string_view, 8> kGranted = {
    "plugin:dialog|message", "plugin:dialog|open",       "plugin:dialog|save",
    "plugin:event|listen",   "plugin:event|unlisten",    "plugin:process|restart",
    "plugin:updater|check",  "plugin:updater|download_and_install",
};

// Unused places in the fixed-size command list hold "", which check_command has to keep from
// matching an empty command.
struct Plugin {
  std::string_view name;
  std::array<std::string_view, 3> commands;
};
constexpr std::array<Plugin, 4> kPlugins = {{
    {"dialog", {"open", "save", "message"}},
    {"event", {"listen", "unlisten", ""}},
    {"process", {"restart", "", ""}},
    {"updater", {"check", "download_and_install", ""}},
}};

std::string not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// Copies the bytes, so the text outlives the writer, which is a local in each caller.
std::string to_text(const ovra_json::Writer& w) {
  auto b = w.bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The result points into `obj` and is valid only as long as that tree. Anything but an object
// gives null, so callers need no kind check of their own; of two equal keys the first counts.
const ovra_json::Value* member(const ovra_json::Value& obj, std::string_view key) {
  if (obj.kind() != ovra_json::Value::Kind::Object) return nullptr;
  for (const auto& m : obj.object()) {
    if (std::string_view(m.key) == key) return &m.value;
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> granted_commands() { return kGranted; }

bool is_app_address(std::string_view address) {
  // The "/" keeps an address that merely continues the origin's last word from passing as the
  // program's own page.
  std::string prefix = std::string(kAppOrigin) + "/";
  return address == kAppOrigin || address.starts_with(prefix);
}

bool page_address_allowed(const AppContext& context, std::string_view address) {
  if (is_app_address(address)) return true;
  const std::string& dev = context.development_address;
  // The emptiness check is needed because every address starts with the empty string.
  return context.development && !dev.empty() && address.starts_with(dev);
}

std::expected<CommandRoute, std::string> check_command(std::string_view name,
                                                       std::string_view window_label,
                                                       bool from_app_page) {
  if (!name.starts_with(kPluginPrefix)) {
    if (!from_app_page) return std::unexpected(not_allowed(name));
    if (name == "ovra") return AppCommand::Ovra;
    if (name == "screen_protect") return AppCommand::ScreenProtect;
    return std::unexpected("Command " + std::string(name) + " not found");
  }
  bool granted = std::find(kGranted.begin(), kGranted.end(), name) != kGranted.end();
  // The three causes share one text, so the page cannot tell a missing grant from a wrong window.
  if (!granted || !from_app_page || window_label != kMainWindow) {
    return std::unexpected(not_allowed(name));
  }
  // For "plugin:dialog|open" the rest is "dialog|open" with the bar at 6, which gives plugin
  // "dialog" and command "open".
  std::string_view rest = name.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  PluginCommand pc{std::string(rest.substr(0, bar)),
                   bar == std::string_view::npos ? "" : std::string(rest.substr(bar + 1))};
  auto plugin = std::find_if(kPlugins.begin(), kPlugins.end(),
                             [&](const Plugin& p) { return p.name == pc.plugin; });
  // With the tables as they stand each granted name resolves; this and the next check answer for a
  // grant added without its entry in kPlugins.
  if (plugin == kPlugins.end()) return std::unexpected("plugin " + pc.plugin + " not found");
  if (pc.command.empty() ||
      std::find(plugin->commands.begin(), plugin->commands.end(), pc.command) ==
          plugin->commands.end()) {
    return std::unexpected("Command " + std::string(name) + " not found");
  }
  return pc;
}

std::expected<OvraCall, std::string> read_ovra_call(std::string_view message_json) {
  auto parsed = ovra_json::parse(message_json);
  const ovra_json::Value* cmd = parsed ? member(*parsed, "cmd") : nullptr;
  // Text that does not parse ends here too, reported as a bad `cmd`. Past this point `parsed` is
  // known to hold a tree.
  if (cmd == nullptr || cmd->kind() != ovra_json::Value::Kind::String) {
    return std::unexpected("invalid args `cmd` for command `ovra`: expected a string");
  }
  const ovra_json::Value* args = member(*parsed, "args");
  // Only absence is refused; an explicit null is a value and is passed on as such.
  if (args == nullptr) {
    return std::unexpected("invalid args `args` for command `ovra`: missing");
  }
  ovra_json::Writer w;
  ovra_json::write_tree(w, *args);
  return OvraCall{std::string(cmd->string()), to_text(w)};
}

std::expected<bool, std::string> read_screen_protect(std::string_view message_json) {
  auto parsed = ovra_json::parse(message_json);
  const ovra_json::Value* on = parsed ? member(*parsed, "on") : nullptr;
  if (on == nullptr || on->kind() != ovra_json::Value::Kind::Bool) {
    return std::unexpected("invalid args `on` for command `screen_protect`: expected a boolean");
  }
  return on->boolean();
}

std::string answer_ok(std::string_view value_json) {
  // The value is parsed and written again instead of pasted in, so malformed text cannot break the
  // surrounding object.
  auto parsed = ovra_json::parse(value_json);
  if (!parsed) return answer_error("the answer is not valid JSON");
  ovra_json::Writer w;
  w.raw("{\"ok\":");
  ovra_json::write_tree(w, *parsed);
  w.raw("}");
  return to_text(w);
}

std::string answer_error(std::string_view text) {
  ovra_json::Writer w;
  w.raw("{\"error\":");
  w.string(text);
  w.raw("}");
  return to_text(w);
}

struct ArgReader::Tree {
  ovra_json::Value root;
};

ArgReader::ArgReader(std::string_view json) {
  // On text that does not parse the tree stays null, and every reader then returns nothing. Copies
  // of a reader share one read-only tree.
  if (auto parsed = ovra_json::parse(json)) {
    tree_ = std::make_shared<const Tree>(Tree{std::move(*parsed)});
  }
}

namespace {
// Stops at the first missing key. An empty path gives the root itself.
const ovra_json::Value* walk(const ovra_json::Value* v, std::initializer_list<std::string_view> path) {
  for (auto key : path) {
    if (v == nullptr) return nullptr;
    v = member(*v, key);
  }
  return v;
}
}  // namespace

std::optional<std::string> ArgReader::text(std::initializer_list<std::string_view> path) const {
  const auto* v = tree_ ? walk(&tree_->root, path) : nullptr;
  if (v == nullptr || v->kind() != ovra_json::Value::Kind::String) return std::nullopt;
  return std::string(v->string());
}

std::optional<bool> ArgReader::flag(std::initializer_list<std::string_view> path) const {
  const auto* v = tree_ ? walk(&tree_->root, path) : nullptr;
  if (v == nullptr || v->kind() != ovra_json::Value::Kind::Bool) return std::nullopt;
  return v->boolean();
}

std::optional<std::int64_t> ArgReader::integer(std::initializer_list<std::string_view> path) const {
  const auto* v = tree_ ? walk(&tree_->root, path) : nullptr;
  if (v == nullptr) return std::nullopt;
  if (v->kind() == ovra_json::Value::Kind::Integer) return v->integer();
  // An unsigned value is taken only if it fits: 9223372036854775807 is returned, one more reads as
  // nothing.
  if (v->kind() == ovra_json::Value::Kind::Unsigned &&
      v->unsigned_integer() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->unsigned_integer());
  }
  return std::nullopt;
}

std::string json_string(std::string_view text) {
  ovra_json::Writer w;
  w.string(text);
  return to_text(w);
}

void run_bridge_call(BridgeCall call, OvraCall request, std::function<void(BridgeAnswer)> done) {
  // The thread owns its copies of the call, the request and the callback, so the caller's may go
  // away at once. It is detached and nothing waits for it: whatever `done` refers to must live
  // until it has run. An exception leaving either function would end the program.
  std::thread([call = std::move(call), request = std::move(request), done = std::move(done)] {
    done(call(request.cmd, request.args_json));
  }).detach();
}

}  // namespace morvex_shell
