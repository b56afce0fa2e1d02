// The program `morvex`: takes no options; everything it needs is compiled in.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "morvex/shell/embedded_tables.h"
#include "morvex/shell/opener.h"
#include "morvex/shell/shell.h"

#ifdef MORVEX_HAVE_BRIDGE
#include "ovra/bridge/core.h"
#endif

namespace shell_entry {

// The callable owns the core through a captured shared_ptr, so the core outlives this function and
// lasts until the last copy of the callable is gone.
morvex_shell::BridgeCall make_bridge(const std::filesystem::path& profile_dir) {
#ifdef MORVEX_HAVE_BRIDGE
  auto core = std::make_shared<ovra_bridge::Core>(profile_dir, ovra_desktop::open_for_bridge);
  return [core](std::string_view cmd, std::string_view args) {
    auto a = core->call(cmd, args);
    // `a` is a local value, so its text can be moved out instead of copied.
    return morvex_shell::BridgeAnswer{a.ok, std::move(a.text)};
  };
#else
  // Built without the request bridge: every bridge command is unknown.
  (void)profile_dir;
  return [](std::string_view cmd, std::string_view) {
    return morvex_shell::BridgeAnswer{false, "unknown command " + std::string(cmd)};
  };
#endif
}

int run() {
  morvex_shell::ShellOptions options;
  // The context is handed over as a callable, so nothing is built here; run_shell receives the
  // recipe together with make_bridge, which takes the profile directory as its argument.
  options.build_context = [] {
    return morvex_shell::build_app_context(morvex_shell::page_files(),
                                           morvex_shell::injected_script_files(),
                                           morvex_shell::compiled_development_build());
  };
  options.make_bridge = make_bridge;
  return morvex_shell::run_shell(std::move(options));
}

}  // namespace shell_entry

int main() { return shell_entry::run(); }
