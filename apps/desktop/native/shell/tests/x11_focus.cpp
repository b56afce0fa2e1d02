// The X11 input focus, as a window manager would see it:
//   morvex-x11-focus            prints the focused window's id ("0x…", as
//                               xwininfo writes ids; "0x0" for none)
//   morvex-x11-focus WINDOW_ID  gives that window the focus (0: none)
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: morvex-x11-focus [WINDOW_ID]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  if (argc == 2) {
    auto w = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
    XSetInputFocus(d, w == 0 ? None : w, RevertToNone, CurrentTime);
    XSync(d, False);
  } else {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    std::printf("0x%lx\n", static_cast<unsigned long>(focus));
  }
  XCloseDisplay(d);
  return 0;
}
