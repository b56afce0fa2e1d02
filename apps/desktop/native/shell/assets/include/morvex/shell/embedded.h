// One file that the program carries inside itself: its key ("/" followed by
// the path below the embedded root), the bytes as stored (a brotli stream for
// the page's files, the text itself for the injected scripts) and the length
// of the file as it was built.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace morvex_shell {

struct EmbeddedFile {
  std::string_view key;
  std::span<const unsigned char> stored;
  std::size_t size = 0;
};

}  // namespace morvex_shell
