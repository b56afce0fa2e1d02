// Showing a file with the desktop's default program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ovra_desktop {

// Starts "xdg-open", found through the process's search path, with exactly
// one argument: `file`, unchanged (no shell, no quoting, no URL form). The
// program inherits the environment, working directory and standard streams.
// Returns once it has been started, without waiting for it; no child is left
// to be collected (an intermediate process is reaped at once and the program
// itself belongs to the init process). A program that is missing or cannot
// be started is ignored: nothing is reported.
void open_with_os(const std::filesystem::path& file);

// The opener in the form the bridge takes it: always succeeds.
std::optional<std::string> open_for_bridge(const std::filesystem::path& file);

}  // namespace ovra_desktop
