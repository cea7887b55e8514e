#include "shell/application/dialog_posix.h"

#include <gtk/gtk.h>

namespace kiv::shell::application {

namespace {

// The box's flags as the message boxes read them.
constexpr uint32_t kButtonBits = 0xF, kYesNo = 0x4, kDefButton2 = 0x100, kIconBits = 0xF0, kIconError = 0x10, kIconQuestion = 0x20,
                   kIconWarning = 0x30, kIconInformation = 0x40;
// The ids a box reports.
constexpr int64_t kIdOk = 1, kIdYes = 6, kIdNo = 7;

class GtkMessageBox final : public messageDialogImpl {
 public:
  int64_t show(const MessageDialogOptions& options, uint32_t flags) override {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    switch (flags & kIconBits) {
      case kIconError: type = GTK_MESSAGE_ERROR; break;
      case kIconQuestion: type = GTK_MESSAGE_QUESTION; break;
      case kIconWarning: type = GTK_MESSAGE_WARNING; break;
      case kIconInformation: type = GTK_MESSAGE_INFO; break;
      default: type = (flags & kButtonBits) == kYesNo ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_OTHER;
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", options.Message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.Title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);  // system-modal: above every window
    bool yes_no = (flags & kButtonBits) == kYesNo;
    if (yes_no) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_Yes", static_cast<int>(kIdYes));
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_No", static_cast<int>(kIdNo));
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>((flags & kDefButton2) ? kIdNo : kIdYes));
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", static_cast<int>(kIdOk));
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(kIdOk));
    }
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (response > 0) return response;
    // Closed without a button: a box with only OK answers OK; a question answers nothing.
    return yes_no ? 0 : kIdOk;
  }
};

}  // namespace

MessageDialog::ImplFactory GtkMessageDialogs() {
  return [] { return std::unique_ptr<messageDialogImpl>(new GtkMessageBox()); };
}

}  // namespace kiv::shell::application
