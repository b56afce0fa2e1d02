#include "morvex/shell/shell.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "morvex/shell/embedded_tables.h"
#include "morvex/shell/instance.h"
#include "shell_state.h"

namespace morvex_shell {
namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> built;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->built = (*job->build)();
  } catch (...) {
    job->built.reset();
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack; the main
// thread waits for it.
std::optional<AppContext> build_on_context_thread(const std::function<AppContext()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::exit(kStartFailure);
  }
  pthread_join(thread, nullptr);
  if (!job.built) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
  }
  return std::move(job.built);
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

WebKitWebContext* make_web_context(const std::filesystem::path& app_dir) {
  std::string data = (app_dir / "webview" / "data").string();
  std::string cache = (app_dir / "webview" / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return web;
}

// The product's mark, 32 by 32 pixels.
void set_window_icon(GtkWindow* window) {
  for (const auto& f : icon_files()) {
    if (f.key != "/32x32.png") continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, f.stored.data(), f.stored.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }
}

WebKitUserContentManager* make_content_manager(Shell& shell) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (const auto& s : shell.context.scripts) {
    std::string source(s.source);
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  install_message_handlers(shell, ucm);
  return ucm;
}

void make_window(Shell& shell, WebKitWebContext* web) {
  const WindowSettings& w = shell.context.window;
  WebKitUserContentManager* ucm = make_content_manager(shell);
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_developer_extras(settings, shell.context.development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  shell.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(shell.window, w.title.c_str());
  set_window_icon(shell.window);
  gtk_window_set_default_size(shell.window, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(shell.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The X server's time for bringing the window forward is read through a
  // property change on it.
  gtk_widget_add_events(GTK_WIDGET(shell.window), GDK_PROPERTY_CHANGE_MASK);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  install_lockdown(shell);
  install_drop_events(shell);
  install_script_dialogs(shell);
}

}  // namespace

int run_shell(ShellOptions options) {
  std::optional<AppContext> context = build_on_context_thread(options.build_context);
  if (!context) return kStartFailure;

  auto app_dir = app_data_dir(kAppIdentifier, [](const char* n) { return std::getenv(n); });
  if (!app_dir) {
    std::fprintf(stderr, "app data dir: %s\n", app_dir.error().c_str());
    return kStartFailure;
  }
  auto lock = InstanceLock::acquire(*app_dir);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().c_str());
    if (lock.error() != kAlreadyRunning) return kStartFailure;
    show_running_instance(*app_dir);
    return kAlreadyRunningStatus;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Morvex: cannot open the display\n");
    return kStartFailure;
  }

  // On the bus right after the lock (GTK's registration needs the display):
  // a later start finds this one there from now on.
  auto shell = std::make_unique<Shell>();
  answer_later_starts(*shell, *app_dir);
  shell->context = std::move(*context);
  shell->executable = own_executable();
  WebKitWebContext* web = make_web_context(*app_dir);
  install_scheme(*shell, web);
  make_window(*shell, web);
  g_object_unref(web);

  const std::string& start = shell->context.development ? shell->context.development_address
                                                        : std::string(kStartAddress);
  webkit_web_view_load_uri(shell->view, start.c_str());
  gtk_widget_show_all(GTK_WIDGET(shell->window));

  // The setup step: the bridge exists before the event loop hands over any
  // page command, since both run on this thread.
  shell->bridge = options.make_bridge(*app_dir / "profile");
  if (options.on_window) options.on_window(shell->window, shell->view);

  gtk_main();
  // Plaintext views of attachments must not outlive the program: "lock"
  // closes them (after any command still running) and drops the client.
  if (shell->bridge) (void)shell->bridge("lock", "{}");
  // The shell stays alive until the process ends: bridge calls still running
  // on worker threads may post their answers.
  shell.release();
  return 0;
}

}  // namespace morvex_shell
