#include "shell/application/clipboard_posix.h"

#include <gtk/gtk.h>

namespace kiv::shell::application {

namespace {

class GtkTextClipboard final : public PlatformClipboard {
 public:
  bool SetText(const std::string& text) override {
    ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return false;
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Kept after the program ends where a clipboard manager runs.
    gtk_clipboard_store(clipboard);
    return true;
  }
  std::optional<std::string> Text() override {
    ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr || !gtk_clipboard_wait_is_text_available(clipboard)) return std::nullopt;
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }
};

}  // namespace

std::unique_ptr<PlatformClipboard> NewGtkClipboard() { return std::make_unique<GtkTextClipboard>(); }

}  // namespace kiv::shell::application
