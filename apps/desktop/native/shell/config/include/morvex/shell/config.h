// The program's compiled configuration: identity, the one window, the page's
// address and security policy, the update settings and the scripts the shell
// injects into every page. There is no configuration file and no option;
// `build_app_context` makes the whole context once at start-up.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvex/shell/assets.h"
#include "morvex/shell/embedded.h"

namespace morvex_shell {

inline constexpr std::string_view kProductName = "Morvex";
inline constexpr std::string_view kVersion = "0.1.4";
inline constexpr std::string_view kAppIdentifier = "app.morvex.desktop";
inline constexpr std::string_view kAppScheme = "morvex";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "morvex://app";
inline constexpr std::string_view kStartAddress = "morvex://app/index.html";

struct WindowSettings {
  std::string label = "main";
  std::string title = "Morvex";
  int width = 1180;
  int height = 780;
  int min_width = 760;
  int min_height = 560;
};

struct UpdaterSettings {
  std::string endpoint;  // https, on the default server, ".../updates/latest.json"
  std::string pubkey;    // base64 of a minisign public key file (comment line and key line)
};

// One script run in the page's top frame before the page's own scripts, in
// table order: the prototype freeze, the shell's invoke entry point, the
// dialog boxes standing in for alert and confirm, the drop guard.
struct InjectedScript {
  std::string_view name;
  std::string_view source;
};

struct AppContext {
  WindowSettings window;
  UpdaterSettings updater;
  std::string default_server;     // "https://host"
  std::string development_address;  // empty in a release build
  bool development = false;         // developer tools and the development address
  std::vector<InjectedScript> scripts;
  PolicySettings policy;  // configured policy and the injected scripts' hashes
  std::span<const EmbeddedFile> page;
};

// "'sha256-" + base64(SHA-256(source)) + "'".
std::string script_hash_source(std::string_view source);

// The configured policy: seven directives, the last naming the shell's
// command channel and the default server's origin; never the development
// bridge's origin.
std::vector<PolicyDirective> configured_policy(std::string_view default_server);

// Builds the context over the page table and the injected script table.
// `development` selects a development build (developer tools, the
// development address).
AppContext build_app_context(std::span<const EmbeddedFile> page,
                             std::span<const EmbeddedFile> scripts, bool development);

// The compiled-in values of this build.
std::string_view compiled_default_server();
std::string_view compiled_update_pubkey();
bool compiled_development_build();

}  // namespace morvex_shell
