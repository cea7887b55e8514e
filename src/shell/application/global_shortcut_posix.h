// The X11 half of global shortcuts: each shortcut is a passive grab of its key on the root
// window, taken once per combination of the lock keys (Caps Lock, Num Lock) so that they do not
// stop it; the X server refuses a grab another client holds. Key presses on the root window
// reach the manager through a GDK event filter.
#pragma once

#include <functional>
#include <memory>

#include "shell/application/global_shortcut.h"

namespace kiv::shell::application {

// The factory a program puts in AppDeps::global_shortcuts. The half touches the display only
// from its calls, which the manager makes on the UI thread.
std::function<std::unique_ptr<GlobalShortcutPlatform>(GlobalShortcutManager&)> GtkGlobalShortcuts();

}  // namespace kiv::shell::application
