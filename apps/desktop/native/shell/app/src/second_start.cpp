// Later starts of the program. The instance lock keeps one process per
// profile; the running one is registered under a name of its data
// directory with GTK's application registration on the session bus, and a
// later start asks it there to bring its window forward.
#include <gdk/gdkx.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "morvex/shell/instance.h"
#include "shell_state.h"

namespace morvex_shell {
namespace {

// The name on the bus is the program's identifier followed by the identity
// (device and inode) of the data directory, as the instance lock judges it:
// starts over two data directories in one session never answer for each
// other, and a start that reaches the directory by another path (a link, a
// bind mount) still finds the process that runs over it. Without that
// identity: the identifier alone.
std::string bus_name(const std::filesystem::path& app_dir) {
  std::string id(kAppIdentifier);
  struct stat st {};
  if (::stat(app_dir.c_str(), &st) != 0) return id;
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".d%llx_i%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return id + suffix;
}

GtkApplication* new_application(const std::filesystem::path& app_dir) {
  const std::string id = bus_name(app_dir);
  return gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
}

// The launch time a launcher gave the later start travels with the request
// (as its startup id), so a window manager that guards against focus
// stealing lets the window come forward. A start from a terminal carries no
// time: the request itself is the person's latest action, so it is stamped
// with the X server's current time (an older one would be refused).
void on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GtkWindow* window = shell->window;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (GDK_IS_X11_DISPLAY(display) && surface != nullptr &&
      gdk_x11_display_get_startup_notification_id(display) == nullptr) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(surface));
    return;
  }
  gtk_window_present(window);
}

// True once the running start has been asked: it answered on the session
// bus when this start registered, and the request has been sent. False
// without a session bus or without a running start on it.
bool ask_running_start(const std::filesystem::path& app_dir) {
  GtkApplication* app = new_application(app_dir);
  GApplication* g = G_APPLICATION(app);
  bool asked = false;
  if (g_application_register(g, nullptr, nullptr) && g_application_get_is_remote(g)) {
    g_application_activate(g);
    GDBusConnection* bus = g_application_get_dbus_connection(g);
    asked = bus != nullptr && g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(app);
  return asked;
}

}  // namespace

void answer_later_starts(Shell& shell, const std::filesystem::path& app_dir) {
  // The server time is read through a property change on the window.
  gtk_widget_add_events(GTK_WIDGET(shell.window), GDK_PROPERTY_CHANGE_MASK);
  GtkApplication* app = new_application(app_dir);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
  GApplication* g = G_APPLICATION(app);
  // Registered elsewhere (no other start can hold this data directory's
  // name while this one holds its lock, but a bus may refuse it): this
  // window is not brought forward by later starts.
  if (!g_application_register(g, nullptr, nullptr) || g_application_get_is_remote(g)) {
    g_object_unref(app);
    return;
  }
  shell.application = app;
}

void show_running_instance(const std::filesystem::path& app_dir) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  if (ask_running_start(app_dir)) return;
  GtkWidget* box = product_message_box(nullptr, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, std::string(kAlreadyRunning));
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace morvex_shell
