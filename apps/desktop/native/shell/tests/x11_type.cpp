// Types a line into an X11 window as a person at the keyboard would: gives
// the window the input focus, then presses and releases each key through
// XTest and ends with Return. Lower-case letters, digits and spaces only.
//   morvex-x11-type WINDOW_ID TEXT
#include "x11_window.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace {

bool press(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  XFlush(d);
  usleep(20000);  // pacing only: each key is its own event either way
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const morvex_test::X11Window x = morvex_test::open_x11_window(argc, argv, 3, "morvex-x11-type WINDOW_ID TEXT");
  if (x.exit_code != 0) return x.exit_code;
  Display* d = x.display;
  const Window w = x.window;
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  for (char c : std::string_view(argv[2])) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
    // Latin-1 key symbols equal the characters' codes.
    if (!plain || !press(d, static_cast<KeySym>(c))) {
      std::fprintf(stderr, "morvex-x11-type: cannot type this text\n");
      return 1;
    }
  }
  press(d, XK_Return);
  XCloseDisplay(d);
  return 0;
}
