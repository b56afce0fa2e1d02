// The tables the build embeds (each defined in a generated source of its own
// library).
#pragma once

#include <span>

#include "morvex/shell/embedded.h"

namespace morvex_shell {

// The page the program shows, brotli-compressed (library morvex-page).
std::span<const EmbeddedFile> page_files();
// The scripts injected into every page, as text (library morvex-injected-scripts).
std::span<const EmbeddedFile> injected_script_files();
// The window's icon, "/32x32.png" (library morvex-icons).
std::span<const EmbeddedFile> icon_files();
// The small page the window tests drive, brotli-compressed (library morvex-fixture-page).
std::span<const EmbeddedFile> fixture_page_files();

}  // namespace morvex_shell
