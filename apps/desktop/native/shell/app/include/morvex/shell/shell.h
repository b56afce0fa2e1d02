// The desktop program's shell: one GTK window "main" with one WebKitGTK view
// showing the embedded page, the page's commands, the native dialogs, the
// updater and the navigation lockdown.
//
// Start-up, in order: the application context is built on a thread with an
// 8 MiB stack and joined; the application data directory is resolved and the
// single-instance lock taken in it; the display is opened and the program's
// identifier registered on the session bus (a later start asks there for the
// window to come forward); the window and the view are made and the page
// starts loading; the bridge is created over "<app data dir>/profile"
// (nothing is created on disk); the event loop runs until the window closes.
#pragma once

#include <filesystem>
#include <functional>

#include "morvex/shell/commands.h"
#include "morvex/shell/config.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace morvex_shell {

// Process exit statuses of start-up failures.
inline constexpr int kStartFailure = 101;
inline constexpr int kAlreadyRunningStatus = 1;

struct ShellOptions {
  // Builds the context; run on the context thread.
  std::function<AppContext()> build_context;
  // Creates the bridge over the profile directory; called once, on the main
  // thread, after the window exists and before any page command is handled.
  std::function<BridgeCall(const std::filesystem::path& profile_dir)> make_bridge;
  // Called on the main thread once the window and view exist (window tests).
  std::function<void(GtkWindow*, WebKitWebView*)> on_window;
};

// Runs the program; returns the process exit status (0 after the window
// closes). Start-up failures print one line on standard error:
//   "unable to create thread with 8MiB stack: {error}"            -> 101
//   "the generated application context panicked during its creation" -> 101
//   "app data dir: {error}"                                        -> 101
//   "Morvex is already running."                                   -> 1
//     (then the running window is brought forward over the session bus;
//     without a bus or an answer there, a box "Morvex" says the same until
//     it is closed; without a display, nothing more)
//   "error while running Morvex: {error}"                          -> 101
int run_shell(ShellOptions options);

}  // namespace morvex_shell
