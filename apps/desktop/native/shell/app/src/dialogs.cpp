// The program's own boxes for the page's alert, confirm, prompt and
// leave-page questions, titled with the product's name instead of the
// engine's "JavaScript - <address>". The page's texts are shown as plain
// text; the page waits for the answer while the box is up.
#include "shell_state.h"

namespace morvex_shell {
namespace {

constexpr const char* kLeaveQuestion = "Are you sure you want to leave this page?";

// One page question waiting for its box; answered once, when the box goes.
struct PageQuestion {
  WebKitScriptDialog* request;
  GtkEntry* entry = nullptr;  // prompts only
};

void on_question_response(GtkDialog* box, gint response, gpointer data) {
  auto* q = static_cast<PageQuestion*>(data);
  bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(q->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(q->request, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // No text set: the page's prompt answers null.
      if (ok) webkit_script_dialog_prompt_set_text(q->request, gtk_entry_get_text(q->entry));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  gtk_widget_destroy(GTK_WIDGET(box));
}

// The box goes by its answer or with the window: the page gets its answer
// (cancel when none was given) and goes on.
void on_question_destroy(GtkWidget*, gpointer data) {
  auto* q = static_cast<PageQuestion*>(data);
  webkit_script_dialog_close(q->request);
  webkit_script_dialog_unref(q->request);
  delete q;
}

GtkWidget* question_box(GtkWindow* parent, WebKitScriptDialog* request, PageQuestion& q) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  const char* message = webkit_script_dialog_get_message(request);
  std::string text = message != nullptr && g_utf8_validate(message, -1, nullptr) ? message : "";
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      return product_message_box(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text);
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return product_message_box(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, text);
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: {
      GtkWidget* box = product_message_box(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, kLeaveQuestion);
      gtk_dialog_add_buttons(GTK_DIALOG(box), "Stay on Page", GTK_RESPONSE_CANCEL, "Leave Page",
                             GTK_RESPONSE_OK, nullptr);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      return box;
    }
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      break;
  }
  GtkWidget* box = product_message_box(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, text);
  q.entry = GTK_ENTRY(gtk_entry_new());
  const char* preset = webkit_script_dialog_prompt_get_default_text(request);
  if (preset != nullptr && g_utf8_validate(preset, -1, nullptr)) gtk_entry_set_text(q.entry, preset);
  gtk_entry_set_activates_default(q.entry, TRUE);
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
  gtk_box_pack_start(GTK_BOX(area), GTK_WIDGET(q.entry), FALSE, FALSE, 0);
  return box;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto* q = new PageQuestion{webkit_script_dialog_ref(request)};
  GtkWidget* box = question_box(shell->window, request, *q);
  g_signal_connect(box, "response", G_CALLBACK(on_question_response), q);
  g_signal_connect(box, "destroy", G_CALLBACK(on_question_destroy), q);
  gtk_widget_show_all(box);
  if (q->entry != nullptr) gtk_widget_grab_focus(GTK_WIDGET(q->entry));
  return TRUE;
}

}  // namespace

GtkWidget* product_message_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                               const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
      "%s", text.c_str());
  std::string title(kProductName);
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  return box;
}

void install_script_dialogs(Shell& shell) {
  g_signal_connect(shell.view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
}

}  // namespace morvex_shell
