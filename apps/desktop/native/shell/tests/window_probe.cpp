// The shell with the fixture page and a bridge of the test's own, for the
// window tests under Xvfb. The bridge answers "status" as a fresh profile
// does, holds "sync" for 2 s, prints every "fixture_report" on standard
// output ("FIXTURE-REPORT {json}") and knows no other command.
//
// With MORVEX_PROBE_DROP set to a file, once the page has reported its
// checks the view is sent to that file's address, as WebKit does with a file
// dropped on it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "morvex/shell/embedded_tables.h"
#include "morvex/shell/shell.h"

namespace {

WebKitWebView* g_view = nullptr;

void navigate_to_dropped_file() {
  const char* file = std::getenv("MORVEX_PROBE_DROP");
  if (file == nullptr || g_view == nullptr) return;
  gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
  g_idle_add(
      [](gpointer u) -> gboolean {
        webkit_web_view_load_uri(g_view, static_cast<char*>(u));
        g_free(u);
        return G_SOURCE_REMOVE;
      },
      uri);
}

morvex_shell::BridgeAnswer fake_bridge(std::string_view cmd, std::string_view args) {
  if (cmd == "status") return {true, R"({"account":null,"profile_exists":false,"unlocked":false})"};
  if (cmd == "sync") {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return {true, R"({"new":0})"};
  }
  if (cmd == "fixture_report") {
    std::printf("FIXTURE-REPORT %.*s\n", static_cast<int>(args.size()), args.data());
    std::fflush(stdout);
    if (args.find("\"stage\":\"checks\"") != std::string_view::npos) navigate_to_dropped_file();
    return {true, "{}"};
  }
  return {false, "unknown command " + std::string(cmd)};
}

}  // namespace

int main() {
  morvex_shell::ShellOptions options;
  options.build_context = [] {
    return morvex_shell::build_app_context(morvex_shell::fixture_page_files(),
                                           morvex_shell::injected_script_files(), false);
  };
  options.make_bridge = [](const std::filesystem::path&) { return morvex_shell::BridgeCall(fake_bridge); };
  options.on_window = [](GtkWindow* window, WebKitWebView* view) {
    g_view = view;
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                       std::printf("FINAL-URI %s\n", webkit_web_view_get_uri(g_view));
                       std::fflush(stdout);
                     }),
                     nullptr);
  };
  return morvex_shell::run_shell(std::move(options));
}
