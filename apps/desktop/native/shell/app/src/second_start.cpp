// Later starts of the program. The instance lock keeps one process per
// profile; the running one is registered under a name of its data
// directory with GTK's application registration on the session bus, right
// after it took the lock, and a later start asks whoever owns that name to
// bring its window forward. A later start never registers the name itself:
// were it to own it for a moment, the running start could find it taken and
// stay off the bus for the rest of its run.
#include <gdk/gdkx.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "morvex/shell/instance.h"
#include "shell_state.h"

namespace morvex_shell {
namespace {

// How long a later start waits for the running one to answer: it answers
// from its event loop, which a start still setting up reaches shortly.
constexpr gint kAnswerTimeoutMs = 10000;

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

// The object path GLib's application registration exports under the name:
// the name with its dots as slashes (and dashes as underscores).
std::string object_path(const std::string& name) {
  std::string path = "/" + name;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// The launch time a launcher gave the later start travels with the request
// (as its startup id), so a window manager that guards against focus
// stealing lets the window come forward. A start from a terminal carries no
// time: the request itself is the person's latest action, so it is stamped
// with the X server's current time (an older one would be refused).
void on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GtkWindow* window = shell->window;
  if (window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (GDK_IS_X11_DISPLAY(display) && surface != nullptr &&
      gdk_x11_display_get_startup_notification_id(display) == nullptr) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(surface));
    return;
  }
  gtk_window_present(window);
}

// The unique name of the connection that owns `name` on `bus`; nothing when
// no connection does.
std::optional<std::string> owner_of(GDBusConnection* bus, const std::string& name) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (answer == nullptr) return std::nullopt;
  const char* unique = nullptr;
  g_variant_get(answer, "(&s)", &unique);
  std::string owner(unique);
  g_variant_unref(answer);
  return owner;
}

// True once the running start has answered the request to bring its window
// forward (org.freedesktop.Application's Activate, with the launcher's
// startup id when there is one). False without a session bus, without an
// owner of the data directory's name on it, or without an answer.
bool ask_running_start(const std::filesystem::path& app_dir, const std::optional<std::string>& startup_id) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const std::string name = bus_name(app_dir);
  bool asked = false;
  if (auto owner = owner_of(bus, name)) {
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    if (startup_id) {
      g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id->c_str()));
    }
    GVariant* answer = g_dbus_connection_call_sync(
        bus, owner->c_str(), object_path(name).c_str(), "org.freedesktop.Application", "Activate",
        g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerTimeoutMs,
        nullptr, nullptr);
    asked = answer != nullptr;
    if (answer != nullptr) g_variant_unref(answer);
  }
  g_object_unref(bus);
  return asked;
}

// The startup id a launcher gave this start; GTK takes it out of the
// environment when it opens the display.
std::optional<std::string> launcher_startup_id() {
  const char* id = std::getenv("DESKTOP_STARTUP_ID");
  if (id == nullptr || *id == '\0' || !g_utf8_validate(id, -1, nullptr)) return std::nullopt;
  return std::string(id);
}

}  // namespace

void answer_later_starts(Shell& shell, const std::filesystem::path& app_dir) {
  const std::string id = bus_name(app_dir);
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
  GApplication* g = G_APPLICATION(app);
  // Refused by the bus: no window is brought forward by later starts.
  if (!g_application_register(g, nullptr, nullptr)) {
    g_object_unref(app);
    return;
  }
  // Registered; or, when another connection holds the name, a remote of
  // that one, which brings no window forward. Kept for the whole run either
  // way, as the window is: a remote dropped without GLib's own ending of a
  // run leaves its registration undone (and GLib warns).
  shell.application = app;
}

void show_running_instance(const std::filesystem::path& app_dir) {
  const std::optional<std::string> startup_id = launcher_startup_id();
  if (!gtk_init_check(nullptr, nullptr)) return;
  if (ask_running_start(app_dir, startup_id)) return;
  GtkWidget* box = product_message_box(nullptr, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, std::string(kAlreadyRunning));
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace morvex_shell
