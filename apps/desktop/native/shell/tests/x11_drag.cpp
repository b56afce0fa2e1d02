// Drags a file onto a point of the screen as a person would: shows a small
// window offering the file (text/uri-list) at the screen's right edge, then
// presses, moves and releases the pointer through XTest.
//   morvex-x11-drag FILE X Y
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One object on main's stack carries the state: the timers and on_data_get reach it as a raw
// pointer, which stays valid because gtk_main runs inside main.
struct Drag {
  std::string uri;
  int from_x = 0, from_y = 0, to_x = 0, to_y = 0;
  int step = 0;
};

constexpr int kMoves = 30;

// Does one action per tick: step 0 moves to the start, 1 presses, 2 to 31 move, 32 releases and 33
// ends the main loop.
gboolean next_step(gpointer p) {
  auto* d = static_cast<Drag*>(p);
  Display* x = gdk_x11_get_default_xdisplay();
  if (d->step == 0) {
    XTestFakeMotionEvent(x, -1, d->from_x, d->from_y, 0);
  } else if (d->step == 1) {
    XTestFakeButtonEvent(x, 1, True, 0);
  } else if (d->step <= 1 + kMoves) {
    int i = d->step - 1;
    // Multiplying before dividing keeps the integer path even: from 1800 to 300, i = 15 gives 1800
    // - 1500 * 15 / 30 = 1050, and i = 30 lands exactly on the target.
    XTestFakeMotionEvent(x, -1, d->from_x + (d->to_x - d->from_x) * i / kMoves,
                         d->from_y + (d->to_y - d->from_y) * i / kMoves, 0);
  } else if (d->step == 2 + kMoves) {
    XTestFakeButtonEvent(x, 1, False, 0);
  } else {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  // Xlib buffers requests, so the flush sends this step now.
  XFlush(x);
  ++d->step;
  return G_SOURCE_CONTINUE;
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
  auto* d = static_cast<Drag*>(p);
  gchar* uris[] = {d->uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: morvex-x11-drag FILE X Y\n");
    return 2;
  }
  gtk_init(nullptr, nullptr);
  Drag d;
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (uri == nullptr) return 2;
  d.uri = uri;
  g_free(uri);
  d.to_x = std::atoi(argv[2]);
  d.to_y = std::atoi(argv[3]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  gtk_window_move(GTK_WINDOW(window), screen.width - 200, 40);
  // This is the middle of the 160 by 160 window placed at (width - 200, 40): on a 1920 wide screen
  // it spans 1720 to 1880, with its centre at 1800.
  d.from_x = screen.width - 120;
  d.from_y = 120;
  gtk_drag_source_set(window, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(window);
  g_signal_connect(window, "drag-data-get", G_CALLBACK(on_data_get), &d);
  gtk_widget_show_all(window);
  // The first timer fires once, leaving the window 800 ms to appear before the 40 ms steps begin.
  g_timeout_add(800, [](gpointer p) -> gboolean {
    g_timeout_add(40, next_step, p);
    return G_SOURCE_REMOVE;
  }, &d);
  // Ends the main loop after 20 s even if the steps have not finished.
  g_timeout_add_seconds(20, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}
