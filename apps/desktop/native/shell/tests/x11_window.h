// The start shared by the small X11 helpers of the window test: the count of
// arguments, the display and the window named by the first argument.
#pragma once

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace morvex_test {

struct X11Window {
  Display* display = nullptr;
  Window window = 0;
  int exit_code = 0;  // non-zero: the helper ends with it at once
};

// `usage` names the program and its arguments, WINDOW_ID first; `count` is
// their number with the program's name. Exit code 2 for a wrong count, 1 for
// no display.
inline X11Window open_x11_window(int argc, char** argv, int count, const char* usage) {
  X11Window x;
  if (argc != count) {
    std::fprintf(stderr, "usage: %s\n", usage);
    x.exit_code = 2;
    return x;
  }
  x.display = XOpenDisplay(nullptr);
  if (x.display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    x.exit_code = 1;
    return x;
  }
  x.window = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  return x;
}

}  // namespace morvex_test
