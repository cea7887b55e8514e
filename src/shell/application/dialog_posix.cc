#include "shell/application/dialog_posix.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "shell/application/window.h"

// GDK's X11 calls, after the project's headers: Xlib's macros would rename their names.
#include <gdk/gdkx.h>

namespace kiv::shell::application {

namespace {

// The dialogs waiting for their answers, on the UI thread.
std::vector<GtkDialog*>& Shown() {
  static std::vector<GtkDialog*> shown;
  return shown;
}

// How many times the application closed the dialogs shown.
std::uint64_t& Closings() {
  static std::uint64_t closings = 0;
  return closings;
}

// Runs the dialog until it is answered or closed, a quit of the application closing it.
int RunDialog(GtkWidget* dialog) {
  UseScreenVisual(dialog);
  Shown().push_back(GTK_DIALOG(dialog));
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(Shown(), GTK_DIALOG(dialog));
  return response;
}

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
    int response = RunDialog(dialog);
    gtk_widget_destroy(dialog);
    if (response > 0) return response;
    // Closed without a button: a box with only OK answers OK; a question answers nothing.
    return yes_no ? 0 : kIdOk;
  }
};

class GtkFileDialog final : public openFileDialogImpl {
 public:
  Result<std::vector<std::string>> show(const FileDialogRequest& r) override {
    GtkFileChooserAction action = r.save ? GTK_FILE_CHOOSER_ACTION_SAVE : r.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(r.title.empty() ? nullptr : r.title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    r.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Over its owner's window, when the owner has one.
    void* native = r.owner ? r.owner->NativeWindow() : nullptr;
    if (native != nullptr && GTK_IS_WINDOW(native)) {
      gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(native));
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (!r.directory.empty()) {
      if (!g_file_test(r.directory.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_widget_destroy(dialog);
        return Fail(Error::New("the folder " + r.directory + " does not exist"));
      }
      gtk_file_chooser_set_current_folder(chooser, r.directory.c_str());
    }
    if (r.save && !r.filename.empty()) gtk_file_chooser_set_current_name(chooser, r.filename.c_str());
    // A save over a file that is there asks first, as the desktop's save dialog does.
    if (r.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, r.multiple && !r.save);
    for (const auto& f : r.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.DisplayName.c_str());
      size_t start = 0;
      while (start <= f.Pattern.size()) {
        size_t end = f.Pattern.find(';', start);
        std::string piece = f.Pattern.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // "*.*" means every file, as on the desktop where it came from.
        if (!piece.empty()) gtk_file_filter_add_pattern(filter, piece == "*.*" ? "*" : piece.c_str());
        if (end == std::string::npos) break;
        start = end + 1;
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::vector<std::string> paths;
    int response = GTK_RESPONSE_NONE;
    for (;;) {
      response = RunDialog(dialog);
      paths.clear();
      if (response != GTK_RESPONSE_ACCEPT) break;
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f != nullptr; f = f->next) {
        paths.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
      if (!r.save || paths.size() != 1) break;
      // The chooser asked about the name as typed; a name the default extension ends asks again.
      const std::string typed = paths.front();
      paths.front() = WithDefaultExtension(typed, r.default_extension);
      if (paths.front() == typed || !g_file_test(paths.front().c_str(), G_FILE_TEST_EXISTS)) break;
      const std::uint64_t closings = Closings();
      if (ConfirmReplace(GTK_WINDOW(dialog), paths.front())) break;
      // Declined: back to the chooser, unless the application closed its dialogs meanwhile.
      if (Closings() != closings) {
        response = GTK_RESPONSE_DELETE_EVENT;
        break;
      }
    }
    gtk_widget_destroy(dialog);
    if (response != GTK_RESPONSE_ACCEPT) return Fail(ErrCancelledByUser());
    return paths;
  }

 private:
  // Asks over the chooser whether the file at `path` is replaced.
  static bool ConfirmReplace(GtkWindow* chooser, const std::string& path) {
    GtkWidget* ask = gtk_message_dialog_new(chooser, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                            "A file named \"%s\" already exists. Do you want to replace it?",
                                            path.substr(path.find_last_of('/') + 1).c_str());
    gtk_dialog_add_button(GTK_DIALOG(ask), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(ask), "_Replace", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_CANCEL);
    const bool replace = RunDialog(ask) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(ask);
    return replace;
  }
};

}  // namespace

void UseScreenVisual(GtkWidget* w) {
  GdkScreen* screen = gtk_widget_get_screen(w);
  // A visual chosen for the window already (the alpha one of a window that draws its own frame
  // and shadow on a composited screen) stays.
  if (screen == nullptr || !GDK_IS_X11_SCREEN(screen) || gtk_widget_get_realized(w) ||
      gtk_widget_get_visual(w) != gdk_screen_get_system_visual(screen)) {
    return;
  }
  const VisualID own = XVisualIDFromVisual(DefaultVisualOfScreen(gdk_x11_screen_get_xscreen(screen)));
  if (GdkVisual* visual = gdk_x11_screen_lookup_visual(screen, own)) gtk_widget_set_visual(w, visual);
}

FileDialogFactory GtkFileDialogs() {
  return []() -> std::unique_ptr<openFileDialogImpl> { return std::make_unique<GtkFileDialog>(); };
}

void CloseShownDialogs() {
  ++Closings();
  for (GtkDialog* d : std::vector<GtkDialog*>(Shown())) gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT);
}

MessageDialog::ImplFactory GtkMessageDialogs() {
  return [] { return std::unique_ptr<messageDialogImpl>(new GtkMessageBox()); };
}

}  // namespace kiv::shell::application
