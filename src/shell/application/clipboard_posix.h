// The GTK3 clipboard: plain text on the CLIPBOARD selection of the display.
#pragma once

#include <memory>

#include "shell/application/clipboard.h"

namespace kiv::shell::application {

// On the UI thread, after gtk_init.
std::unique_ptr<PlatformClipboard> NewGtkClipboard();

}  // namespace kiv::shell::application
