// The GTK3 half of notification-area icons, over libayatana-appindicator3: the icon is a
// StatusNotifierItem on the session bus, with its menu exported for the host to show on a right
// click. A middle click (the host's SecondaryActivate) runs the icon's click handler; the host
// reports no double clicks, no hovering and no icon rectangle, so those handlers never run and
// the window placement returns its error.
#pragma once

#include <functional>
#include <memory>

#include "shell/application/system_tray.h"

namespace kiv::shell::application {

// What the application's placement error says when the host gives no icon rectangle.
inline constexpr const char* kTrayNoIconRectangle = "the notification area gives no icon rectangle";

// The factory a program puts in AppDeps::system_tray.
// The factory a program puts in AppDeps::system_tray; a tray of no application gets no icon.
std::function<std::unique_ptr<systemTrayImpl>(SystemTray&)> GtkSystemTrays();

}  // namespace kiv::shell::application
