// The GTK3 half of notification-area icons, over libayatana-appindicator3: the icon is a
// StatusNotifierItem on the session bus, with its menu exported for the host to show on a right
// click. A middle click (the host's SecondaryActivate) runs the icon's click handler; the host
// reports no double clicks and no hovering, so those handlers never run.
//
// Nor does the host report where it shows the icon. The icon's rectangle comes from a source the
// program may give; without one (as on every desktop of this build) the rectangle is unknown:
// `OpenMenu` then opens nothing, as for any icon whose position is not known, and the window
// placement returns the error below. With a rectangle, `OpenMenu` opens the icon's menu at its
// top-left corner (the menu's bottom edge on the icon's top edge); placing a window by it still
// fails, for the desktop gives no taskbar.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "shell/application/system_tray.h"

namespace kiv::shell::application {

// What the application's placement error says when the host gives no icon rectangle.
inline constexpr const char* kTrayNoIconRectangle = "the notification area gives no icon rectangle";

// Where an icon is on the screen, in pixels, by the icon's id; nothing while that is not known.
using TrayIconRectangles = std::function<std::optional<Rect>(uint32_t id)>;

// The factory a program puts in AppDeps::system_tray; a tray of no application gets no icon.
std::function<std::unique_ptr<systemTrayImpl>(SystemTray&)> GtkSystemTrays(TrayIconRectangles rectangles = {});

}  // namespace kiv::shell::application
