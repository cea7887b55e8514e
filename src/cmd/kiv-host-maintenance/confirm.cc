#include "cmd/kiv-host-maintenance/confirm.h"

#include <gtk/gtk.h>

#include <string>

namespace kiv::cmd {

namespace {

constexpr uint32_t kIconQuestion = 0x20;
constexpr uint32_t kDefaultSecond = 0x100;

}  // namespace

bool AskYesNo(std::string_view caption, std::string_view text, uint32_t style) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  const std::string message(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                             (style & kIconQuestion) ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_YES_NO, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  const gint preselected = (style & kDefaultSecond) ? GTK_RESPONSE_NO : GTK_RESPONSE_YES;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), preselected);
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), preselected)) {
    gtk_widget_grab_focus(button);
  }
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return response == GTK_RESPONSE_YES;
}

}  // namespace kiv::cmd
