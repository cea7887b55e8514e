// The GTK3 half of a web-view window: a GtkWindow on X11 holding one WebKitGTK view through the
// web view host. Made on the UI thread when the window runs; every operation runs there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "shell/application/window.h"

namespace kiv::shell::application {

// The factory a program puts in AppDeps::window: the GTK3 half of each window of an application
// (none for a window without one).
std::function<std::unique_ptr<webviewWindowImpl>(WebviewWindow&)> GtkWindows();

// A GtkWindow's horizontal and vertical DPI: its GDK scale factor times the screen's font
// resolution (Xft.dpi); 0, 0 when it cannot be read. On the UI thread.
std::pair<uint32_t, uint32_t> GtkWindowDPI(void* gtk_window);

// The canonical accelerator text of a key the view was offered: the virtual key with the
// modifiers held (GDK state bits); empty for a key without a name.
std::string AcceleratorForKey(uint32_t virtual_key, unsigned gdk_state);

}  // namespace kiv::shell::application
