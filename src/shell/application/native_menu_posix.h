// The GTK3 menus behind native menus: a menu bar (GtkMenuBar) or pop-up (GtkMenu) per handle,
// one GtkMenuItem per entry keeping its command id, check and radio items as check items (the
// radio ones drawn as radio buttons), and a pop-up shown at a screen point until it closes.
#pragma once

#include <functional>
#include <memory>

#include "shell/application/native_menu.h"

namespace kiv::shell::application {

class GtkMenuToolkit : public NativeMenuToolkit {
 public:
  // `command` receives the id of every entry the user chooses, on the UI thread.
  static std::unique_ptr<GtkMenuToolkit> New(std::function<void(int)> command);
  // The widget of a handle (a GtkMenuBar or GtkMenu), or null.
  virtual void* Widget(NativeMenuHandle menu) = 0;
  // Closes its pop-up menu being shown, if any: `Track` returns.
  virtual void CloseShown() = 0;
};

// Closes every pop-up menu being shown, so that a quitting application's loop can end. On the
// UI thread.
void CloseShownMenus();

}  // namespace kiv::shell::application
