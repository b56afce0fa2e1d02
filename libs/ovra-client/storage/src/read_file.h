// Reading a whole file, with the operating system's error on failure.
#pragma once

#include <filesystem>
#include <string>

#include "ovra/client/error.h"

namespace ovra_client::detail {

Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace ovra_client::detail
