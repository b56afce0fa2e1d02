// The page's three message handlers: "ovra" and "screen_protect" for the
// application commands, "invoke" for shell and plugin commands. Each call is
// checked against the page's address and the grant list, answered once, on
// the main thread; bridge work runs on worker threads.
#include <cstring>

#include "shell_state.h"

namespace morvex_shell {
namespace {

// JavaScriptCore returns no text for a value JSON cannot express, such as undefined or a function.
// Such a value becomes the JSON text null here, so the result is never an empty string.
std::string to_json(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  std::string out = text != nullptr ? text : "null";
  g_free(text);
  return out;
}

// Parsing happens on the calling thread, so a malformed message is refused before any worker is
// involved.
void start_bridge_call(Shell& shell, const std::string& message_json, Reply reply) {
  auto call = read_ovra_call(message_json);
  if (!call) {
    reply->error(call.error());
    return;
  }
  // The reply moves to the main thread with the answer, so that it is only
  // ever touched there.
  run_bridge_call(shell.bridge, std::move(*call), [reply](BridgeAnswer answer) mutable {
    // Moving the pointer out leaves this callback's own copy empty, so destroying the callback on
    // the worker releases nothing. The posted job must be copyable to fit std::function, which a
    // shared pointer allows.
    on_main_thread([reply = std::move(reply), answer = std::move(answer)] {
      if (answer.ok) {
        reply->ok(answer.text);
      } else {
        reply->error(answer.text);
      }
    });
  });
}

void screen_protect(const std::string& message_json, const Reply& reply) {
  // The window toolkit offers no content protection here: the request is
  // accepted and changes nothing.
  auto on = read_screen_protect(message_json);
  // A malformed request still gets an error, even though a valid one has no effect.
  if (!on) {
    reply->error(on.error());
    return;
  }
  reply->ok("null");
}

// The one gate for all three handlers: name, window label and page trust are checked before the
// arguments are parsed. A refusal is answered here and no command code runs.
void route(Shell& shell, std::string_view name, const std::string& args_json, Reply reply) {
  auto checked = check_command(name, shell.context.window.label, page_is_trusted(shell));
  if (!checked) {
    reply->error(checked.error());
    return;
  }
  // An application command other than Ovra falls through to screen_protect, so a new AppCommand
  // value needs its own branch here. Whatever is not an AppCommand must be a PluginCommand, or the
  // std::get below throws.
  if (const auto* app = std::get_if<AppCommand>(&*checked)) {
    if (*app == AppCommand::Ovra) {
      start_bridge_call(shell, args_json, std::move(reply));
    } else {
      screen_protect(args_json, reply);
    }
    return;
  }
  run_plugin(shell, std::get<PluginCommand>(*checked), args_json, std::move(reply));
}

// The context comes from the message value itself, so the answer is later built in the JavaScript
// context that asked.
Reply make_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
  return std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
}

gboolean on_ovra(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer data) {
  route(*static_cast<Shell*>(data), "ovra", to_json(value), make_reply(value, reply));
  // TRUE claims the message for this handler, which lets the answer be sent after the function has
  // returned.
  return TRUE;
}

gboolean on_screen_protect(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  route(*static_cast<Shell*>(data), "screen_protect", to_json(value), make_reply(value, reply));
  return TRUE;
}

// {"cmd": name, "args": object}
gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  // Created before the message is inspected, so whatever happens below, the page's promise is
  // settled, at the latest by the destructor.
  Reply r = make_reply(value, reply);
  std::string name;
  std::string args = "{}";
  // A message of the wrong shape is not refused here: {"cmd": 5} leaves the name empty and the
  // arguments at "{}", and the command check decides. Only undefined arguments keep that default;
  // an explicit null is passed on as "null".
  if (jsc_value_is_object(value)) {
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    if (jsc_value_is_string(cmd)) {
      char* text = jsc_value_to_string(cmd);
      name = text;
      g_free(text);
    }
    g_object_unref(cmd);
    JSCValue* a = jsc_value_object_get_property(value, "args");
    if (!jsc_value_is_undefined(a)) args = to_json(a);
    g_object_unref(a);
  }
  route(*static_cast<Shell*>(data), name, args, std::move(r));
  return TRUE;
}

}  // namespace

// WebKit only lends both objects for the length of the signal, while an answer may come much
// later, so each gets a reference of its own.
PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
    : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

PendingReply::~PendingReply() {
  // Losing the last reference without an answer would leave the page's promise pending forever.
  // This must come before the references below are released, since send uses both.
  if (!answered_) send(answer_error("the command was dropped"));
  webkit_script_message_reply_unref(reply_);
  g_object_unref(js_);
}

void PendingReply::ok(std::string_view value_json) { send(answer_ok(value_json)); }
void PendingReply::error(std::string_view text) { send(answer_error(text)); }

void PendingReply::send(const std::string& envelope) {
  // The first answer wins; later ones are ignored, and the destructor relies on the same flag.
  if (answered_) return;
  answered_ = true;
  JSCValue* value = jsc_value_new_from_json(js_, envelope.c_str());
  if (value == nullptr) {  // a text that is not UTF-8 cannot travel as JSON
    value = jsc_value_new_from_json(js_, answer_error("the answer could not be sent").c_str());
  }
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

// A caller that already owns the default main context, such as code inside a GTK callback, has the
// function run at once, before this returns. From a worker it is queued for the event loop, in
// posting order.
void on_main_thread(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // The job runs once; GLib then calls the deleter given below, which frees the heap copy.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void install_message_handlers(Shell& shell, WebKitUserContentManager* ucm) {
  struct Handler {
    const char* name;
    GCallback callback;
  } handlers[] = {
      {"ovra", G_CALLBACK(on_ovra)},
      {"screen_protect", G_CALLBACK(on_screen_protect)},
      {"invoke", G_CALLBACK(on_invoke)},
  };
  for (const auto& h : handlers) {
    std::string signal = std::string("script-message-with-reply-received::") + h.name;
    // Connected before the name is registered, so no message arrives without a receiver. The
    // signal's detail picks the callback, and the raw shell pointer requires the shell to outlive
    // the content manager.
    g_signal_connect(ucm, signal.c_str(), h.callback, &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, h.name, nullptr);
  }
}

}  // namespace morvex_shell
