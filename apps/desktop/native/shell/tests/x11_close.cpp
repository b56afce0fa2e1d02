// Asks an X11 window to close, as a window manager's close button does:
//   morvex-x11-close WINDOW_ID
#include "x11_window.h"

int main(int argc, char** argv) {
  const morvex_test::X11Window x = morvex_test::open_x11_window(argc, argv, 2, "morvex-x11-close WINDOW_ID");
  if (x.exit_code != 0) return x.exit_code;
  Display* d = x.display;
  const Window w = x.window;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
