// The plugin commands the page is granted: native file pickers and message
// boxes, event listeners, the updater and the restart after an update.
// Texts from the page reach the dialogs as plain text only.
#include <filesystem>
#include <thread>

#include "shell_state.h"

namespace morvex_shell {
namespace {

constexpr std::string_view kRestartFailed = "the program could not be restarted";

// With many set, the result is an array, "[]" when nothing is usable; otherwise it is one string,
// or null. Two files /a and /b give ["/a","/b"] in the first case and "/a" in the second.
std::string paths_json(GSList* files, bool many) {
  std::string out = many ? "[" : "";
  for (GSList* f = files; f != nullptr; f = f->next) {
    auto* name = static_cast<char*>(f->data);
    // A Linux file name may hold any bytes, but JSON text must be UTF-8, so other names are left
    // out.
    if (!g_utf8_validate(name, -1, nullptr)) continue;
    // The comma depends on what has been written, not on the position in the list. If the first
    // name was skipped, the text is still "[" with size 1, and the second name gets no stray
    // comma.
    if (many && out.size() > 1) out += ",";
    out += json_string(name);
    if (!many) break;
  }
  if (many) out += "]";
  return out.empty() ? "null" : out;
}

// Returns as soon as the dialog is shown; the response callback answers later. The directory and
// multiple options count only for opening and are ignored for saving.
void chooser(Shell& shell, const std::string& args, Reply reply, bool save) {
  ArgReader a(args);
  std::string title = a.text({"options", "title"}).value_or(save ? "Save as" : "Open");
  bool directory = !save && a.flag({"options", "directory"}).value_or(false);
  bool many = !save && a.flag({"options", "multiple"}).value_or(false);
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), shell.window, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(fc, many);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // Only the last component of a suggested path is offered, as a name.
    std::string name = std::filesystem::path(a.text({"options", "defaultPath"}).value_or("")).filename();
    // A suggestion of /tmp/a/b.txt offers b.txt, while /tmp/a/ has an empty last component and
    // leaves the name field alone.
    if (!name.empty() && g_utf8_validate(name.c_str(), -1, nullptr)) {
      gtk_file_chooser_set_current_name(fc, name.c_str());
    }
  }
  // The callback is a plain C function without captures, so the reply travels as a heap pointer
  // that the callback deletes, and the many flag travels as object data. A flag of 0 is stored as
  // a null pointer, which reads back as false.
  auto* held = new Reply(std::move(reply));
  g_object_set_data_full(G_OBJECT(dialog), "morvex-many", GINT_TO_POINTER(many ? 1 : 0), nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* r = static_cast<Reply*>(p);
                     bool m = g_object_get_data(G_OBJECT(d), "morvex-many") != nullptr;
                     // Cancelling is not an error: the page receives null.
                     std::string answer = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       answer = paths_json(files, m);
                       // The caller owns both the list and each name in it, so both are freed,
                       // after the answer text has been built.
                       g_slist_free_full(files, g_free);
                     }
                     (*r)->ok(answer);
                     delete r;
                     // Drops the reference obtained at creation. It has to stay last, because the
                     // dialog is read above.
                     g_object_unref(d);
                   }),
                   held);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void message_box(Shell& shell, const std::string& args, Reply reply) {
  ArgReader a(args);
  std::string text = a.text({"message"}).value_or("");
  // A missing value compares unequal to the text, so anything but exactly "OkCancel" gives a box
  // with a single OK button.
  bool ok_cancel = a.text({"buttons"}) == "OkCancel";
  GtkWidget* box = product_message_box(shell.window, GTK_MESSAGE_INFO,
                                       ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, text);
  if (auto title = a.text({"title"})) gtk_window_set_title(GTK_WINDOW(box), title->c_str());
  auto* held = new Reply(std::move(reply));
  // Every response other than OK is reported as "Cancel", including closing the window of a box
  // that has only an OK button.
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* r = static_cast<Reply*>(p);
                     (*r)->ok(response == GTK_RESPONSE_OK ? "\"Ok\"" : "\"Cancel\"");
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  gtk_widget_show_all(box);
}

void listen(Shell& shell, const std::string& args, const Reply& reply) {
  ArgReader a(args);
  auto event = a.text({"event"});
  auto channel = a.integer({"handler", "__channel"});
  // A channel that is missing or not an integer is refused before an id is used up.
  if (!event || !channel) {
    reply->error("invalid args `event` for command `listen`: expected an event and a channel");
    return;
  }
  // Ids are shared by all events: the first listener gets 1 and the next gets 2, even for another
  // event. Registering the same channel twice creates two entries, each removed by its own id.
  std::int64_t id = shell.next_listener++;
  shell.listeners[*event][id] = *channel;
  reply->ok(std::to_string(id));
}

// Removal can be repeated: an unknown event, an unknown id or unreadable arguments also answer
// null. Using find instead of the index operator avoids creating an entry for an unknown event.
void unlisten(Shell& shell, const std::string& args, const Reply& reply) {
  ArgReader a(args);
  auto event = a.text({"event"});
  auto id = a.integer({"eventId"});
  if (event && id) {
    if (auto it = shell.listeners.find(*event); it != shell.listeners.end()) it->second.erase(*id);
  }
  reply->ok("null");
}

void update_check(Shell& shell, Reply reply) {
  // A program the package manager installed is updated by it: the page
  // falls back to its notice without a download.
  if (!can_replace(shell.executable)) return reply->error(update_error::kInstall);
  // The request would block the event loop, so it runs on a detached thread. The captured shell
  // reference stays valid because run_shell never destroys the shell once the loop has run.
  std::thread([&shell, reply = std::move(reply)]() mutable {
    auto offer = check_for_update(shell.context.updater.endpoint, kVersion, https_get);
    // The offer table has no lock, so it is changed only in this main thread job. The outcomes are
    // an error, null for no update, or an object with the offer's id.
    on_main_thread([&shell, reply = std::move(reply), offer = std::move(offer)] {
      if (!offer) return reply->error(offer.error());
      if (!offer->has_value()) return reply->ok("null");
      // Every successful check adds an entry under a new id, so an id from an earlier check still
      // finds its own release.
      std::int64_t rid = shell.next_offer++;
      std::string version = (*offer)->version;
      shell.offers[rid] = std::move(**offer);
      reply->ok("{\"rid\":" + std::to_string(rid) + ",\"version\":" + json_string(version) +
                ",\"currentVersion\":" + json_string(kVersion) + "}");
    });
  }).detach();
}

void update_install(Shell& shell, const std::string& args, Reply reply) {
  ArgReader a(args);
  auto channel = a.integer({"onEvent", "__channel"});
  auto rid = a.integer({"rid"});
  // A missing id is mapped to end(), so the test below covers both a missing and an unknown id.
  auto found = rid ? shell.offers.find(*rid) : shell.offers.end();
  if (!channel || found == shell.offers.end()) return reply->error(update_error::kNoUpdate);
  // Copied while on the main thread, so the worker never reads the table, which a later check may
  // change.
  ReleaseOffer offer = found->second;
  // Progress is produced on the worker, but the page may only be reached from the main thread, so
  // each event is posted as a job of its own.
  auto send = [&shell, ch = *channel](std::string json) {
    on_main_thread([&shell, ch, json = std::move(json)] { deliver_to_channel(shell, ch, json); });
  };
  std::thread([&shell, offer = std::move(offer), send, reply = std::move(reply)]() mutable {
    DownloadEvents events{
        [send](std::optional<std::uint64_t> n) {
          // The length is null when the size is not known in advance.
          send("{\"event\":\"Started\",\"data\":{\"contentLength\":" +
               (n ? std::to_string(*n) : std::string("null")) + "}}");
        },
        [send](std::uint64_t n) {
          send("{\"event\":\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(n) + "}}");
        }};
    // Wraps the plain download to report Finished once a body has arrived. That says nothing about
    // the installation, whose outcome is told by the reply alone; a failed download sends no
    // Finished.
    Fetcher fetch = [send](const std::string& url, const DownloadEvents& ev) {
      auto body = https_get(url, ev);
      if (body) send("{\"event\":\"Finished\",\"data\":{}}");
      return body;
    };
    auto done = download_and_install(offer, shell.context.updater.pubkey, kVersion, shell.executable,
                                     fetch, events);
    // Posted at the same priority as the events, so the page sees those already queued before the
    // reply. Success does not restart the program; that is a separate command.
    on_main_thread([reply = std::move(reply), done = std::move(done)] {
      if (done) return reply->ok("null");
      reply->error(done.error());
    });
  }).detach();
}

}  // namespace

// Handlers that answer later receive ownership of the reply, while listen and unlisten answer
// before returning and only borrow it.
void run_plugin(Shell& shell, const PluginCommand& command, const std::string& args_json, Reply reply) {
  const std::string& p = command.plugin;
  const std::string& c = command.command;
  if (p == "dialog" && (c == "open" || c == "save")) return chooser(shell, args_json, std::move(reply), c == "save");
  if (p == "dialog" && c == "message") return message_box(shell, args_json, std::move(reply));
  if (p == "event" && c == "listen") return listen(shell, args_json, reply);
  if (p == "event" && c == "unlisten") return unlisten(shell, args_json, reply);
  if (p == "updater" && c == "check") return update_check(shell, std::move(reply));
  if (p == "updater" && c == "download_and_install") return update_install(shell, args_json, std::move(reply));
  if (p == "process" && c == "restart") {
    // Coming back from this call is itself taken as failure, hence the error that follows without
    // a test.
    restart_process(shell.executable);
    return reply->error(kRestartFailed);
  }
  // Reached by a command that passed the grant check but has no branch above; plugin "event" with
  // command "emit" gives "Command plugin:event|emit not found".
  reply->error("Command plugin:" + p + "|" + c + " not found");
}

}  // namespace morvex_shell
