// Clicks a point of an X11 window as a person with a mouse would: moves the
// pointer there and presses and releases the first button through XTest.
//   morvex-x11-click WINDOW_ID X Y   (X, Y relative to the window)
#include "x11_window.h"

#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const morvex_test::X11Window x = morvex_test::open_x11_window(argc, argv, 4, "morvex-x11-click WINDOW_ID X Y");
  if (x.exit_code != 0) return x.exit_code;
  Display* d = x.display;
  const Window w = x.window;
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), std::atoi(argv[2]), std::atoi(argv[3]), &root_x,
                             &root_y, &child)) {
    std::fprintf(stderr, "the window is on another screen\n");
    XCloseDisplay(d);
    return 1;
  }
  XTestFakeMotionEvent(d, -1, root_x, root_y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
