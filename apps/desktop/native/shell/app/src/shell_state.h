// The shell's state shared by its parts; lives on the main thread for the
// whole run.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "morvex/shell/commands.h"
#include "morvex/shell/config.h"
#include "morvex/shell/updater.h"

namespace morvex_shell {

struct Shell {
  AppContext context;
  std::filesystem::path executable;  // resolved at start, before any update
  BridgeCall bridge;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Registered under a name of the data directory on the session bus: a
  // later start asks it to bring the window forward.
  GtkApplication* application = nullptr;
  // Event listeners of the page: event name -> (listener id -> channel id).
  std::map<std::string, std::map<std::int64_t, std::int64_t>> listeners;
  std::int64_t next_listener = 1;
  // Releases offered by the last update checks, by resource id.
  std::map<std::int64_t, ReleaseOffer> offers;
  std::int64_t next_offer = 1;
  bool drop_pending = false;   // dropped before its data arrived
  std::string drag_paths;      // JSON list of the dragged files' paths
};

// One page call waiting for its answer. Answered exactly once, on the main
// thread; the page's promise settles with {"ok": …} or {"error": …}.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void ok(std::string_view value_json);
  void error(std::string_view text);

 private:
  void send(const std::string& envelope);
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  bool answered_ = false;
};
using Reply = std::shared_ptr<PendingReply>;

// Runs `fn` on the main thread (from any thread).
void on_main_thread(std::function<void()> fn);

// Hands one JSON event to a page channel.
void deliver_to_channel(Shell& shell, std::int64_t channel, const std::string& json);

// The caller is the program's own page (or, in a development build, the
// development address).
bool page_is_trusted(const Shell& shell);
bool address_is_allowed(const Shell& shell, std::string_view address);

// Registers the message handlers, the URI scheme, the navigation lockdown,
// the drop events and the page's dialogs on the view.
void install_scheme(Shell& shell, WebKitWebContext* web);
void install_message_handlers(Shell& shell, WebKitUserContentManager* ucm);
void install_lockdown(Shell& shell);
void install_drop_events(Shell& shell);
void install_script_dialogs(Shell& shell);

// A message box of the program's own: titled with the product's name, modal
// over `parent` and going with it (no parent: a box on its own), OK the
// default answer, `text` shown as plain text.
GtkWidget* product_message_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                               const std::string& text);

// The first start, right after taking the instance lock and opening the
// display, registers a name of its data directory `app_dir` (the program's
// identifier and the directory's identity) on the session bus and from its
// event loop on brings `shell.window` forward whenever a later start asks;
// without a session bus it goes on alone (the instance lock still keeps
// later starts out).
void answer_later_starts(Shell& shell, const std::filesystem::path& app_dir);
// A start refused by the instance lock over `app_dir`, after its line on
// standard error: asks the owner of that name on the session bus, if the
// name has one, to bring its window forward (never taking the name itself),
// else shows the "already running" box until it is closed. Without a
// display: nothing.
void show_running_instance(const std::filesystem::path& app_dir);

// Plugin commands, after the grant check. `args_json` is the command's
// argument object.
void run_plugin(Shell& shell, const PluginCommand& command, const std::string& args_json, Reply reply);

}  // namespace morvex_shell
