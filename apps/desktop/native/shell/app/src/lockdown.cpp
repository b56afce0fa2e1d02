// Navigation lockdown and the drop events: the view never leaves the
// program's own page, opens no window, downloads nothing, and a file dropped
// on it reaches the page as an event with its path.
#include "shell_state.h"

namespace morvex_shell {
namespace {

// Returning TRUE tells WebKit the decision was made here; FALSE leaves it to WebKit's default
// handling. Each path that calls use or ignore must therefore return TRUE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A request without an address is refused like one outside the allowed set.
      if (uri != nullptr && address_is_allowed(*shell, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A type the view cannot display would otherwise have to be saved as a file. Displayable
      // responses fall through to the default handling.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);  // no downloads
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

// A null view tells WebKit that no window was made for the request.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Both strings are pasted in unescaped, so the event must be a plain name and the payload finished
// JSON: "drag-leave" with "null" gives {"event":"drag-leave","payload":null}. An event without
// listeners is dropped.
void emit_event(Shell& shell, const std::string& event, const std::string& payload_json) {
  auto it = shell.listeners.find(event);
  if (it == shell.listeners.end()) return;
  std::string json = "{\"event\":\"" + event + "\",\"payload\":" + payload_json + "}";
  for (const auto& [listener, channel] : it->second) deliver_to_channel(shell, channel, json);
}

std::string position_json(gint x, gint y) {
  return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
}

// Builds a JSON array of local paths, such as ["/a","/b"]. Addresses that are not local files and
// names that are not UTF-8 are skipped, so the result can be "[]", which on_drag_data_received
// tests for.
std::string paths_of(GtkSelectionData* selection) {
  std::string paths = "[";
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file != nullptr && g_utf8_validate(file, -1, nullptr)) {
      // A size above 1 means a path already follows the bracket, so a skipped first entry leaves
      // no stray comma.
      if (paths.size() > 1) paths += ",";
      paths += json_string(file);
    }
    g_free(file);
  }
  g_strfreev(uris);
  return paths + "]";
}

// Clearing both fields makes the next drop wait for its own data. The paths go in unquoted because
// they are already a JSON array.
void emit_drop(Shell& shell, gint x, gint y) {
  shell.drop_pending = false;
  emit_event(shell, "drag-drop",
             "{\"paths\":" + shell.drag_paths + ",\"position\":" + position_json(x, y) + "}");
  shell.drag_paths.clear();
}

// WebKit asks for the dragged data while the pointer moves and again on the
// drop; the last paths received are those dropped.
gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->drag_paths.empty()) {
    // The drop came before its data; on_drag_data_received sends the event once paths arrive.
    shell->drop_pending = true;
  } else {
    emit_drop(*shell, x, y);
  }
  return FALSE;  // WebKit goes on with its own handling
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection,
                           guint, guint, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::string paths = paths_of(selection);
  // Data without usable paths leaves the stored paths and a pending drop as they were.
  if (paths == "[]") return;
  shell->drag_paths = paths;
  if (shell->drop_pending) emit_drop(*shell, x, y);
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  emit_event(*static_cast<Shell*>(data), "drag-leave", "null");
}

// Finishing the call yields a value owned here, or null if the script failed; failures are
// ignored.
void deliver_done(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (v != nullptr) g_object_unref(v);
}

}  // namespace

bool address_is_allowed(const Shell& shell, std::string_view address) {
  return page_address_allowed(shell.context, address);
}

// Judges the address the view has at the moment of the call; a view with no address yet gives
// false.
bool page_is_trusted(const Shell& shell) {
  const char* uri = webkit_web_view_get_uri(shell.view);
  return uri != nullptr && address_is_allowed(shell, uri);
}

// The handlers keep the address of shell, so it must outlive their connections.
void install_lockdown(Shell& shell) {
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "create", G_CALLBACK(on_create), &shell);
}

void install_drop_events(Shell& shell) {
  g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drag_drop), &shell);
  g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &shell);
  g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_drag_leave), &shell);
}

// The values travel as named arguments, not as script text, so the JSON needs no escaping for
// JavaScript and reaches deliver as a string. The call returns before the script has run.
void deliver_to_channel(Shell& shell, std::int64_t channel, const std::string& json) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "id", "x", static_cast<gint64>(channel));
  // The "s" type requires valid UTF-8.
  g_variant_dict_insert(&args, "json", "s", json.c_str());
  // The first null picks the page's own script world, where its global objects are visible.
  webkit_web_view_call_async_javascript_function(
      shell.view, "window.__MORVEX_INTERNALS__.deliver(id, json);", -1, g_variant_dict_end(&args),
      nullptr, nullptr, nullptr, deliver_done, nullptr);
}

}  // namespace morvex_shell
