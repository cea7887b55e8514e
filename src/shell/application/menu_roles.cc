// The ready-made items and submenus of the menu roles.
#include <fmt/format.h>

#include "shell/application/app.h"
#include "shell/application/dialog.h"
#include "shell/application/menu.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

namespace {

// The page the "Learn More" item of the Help menu loads.
constexpr const char* kProjectPage = "https://dravo.dev";

std::string ApplicationName() {
  App* app = App::Get();
  return app != nullptr ? app->Config().Name : std::string();
}

// A text item with an accelerator (none when empty) whose click runs `action` on the current
// window; without an action a click does nothing.
std::shared_ptr<MenuItem> RoleItem(const std::string& label, const std::string& accel = "",
                                   std::function<void(Window&)> action = nullptr) {
  auto item = MenuItem::Make(label, kTextItem);
  if (!accel.empty()) item->SetAccelerator(accel);
  if (action) {
    item->OnClick([action = std::move(action)](const ClickContext&) {
      App* app = App::Get();
      if (app == nullptr) return;
      if (auto window = app->window_manager().Current()) action(*window);
    });
  }
  return item;
}

}  // namespace

std::shared_ptr<MenuItem> RoleSubmenu(const std::string& title, std::initializer_list<Role> roles) {
  auto menu = Menu::NewMenu();
  for (Role role : roles) {
    if (role == 0) {
      menu->AddSeparator();
    } else {
      menu->AddRole(role);
    }
  }
  auto item = NewSubMenuItem(title);
  std::lock_guard lock(item->mu_);
  item->submenu_ = std::move(menu);
  return item;
}

Menu& Menu::AddRole(Role role) {
  if (auto item = NewRole(role)) items_.push_back(std::move(item));
  return *this;
}

std::shared_ptr<MenuItem> NewEditMenu() { return RoleSubmenu("Edit", {13, 14, 0, 15, 16, 17, 20, 0, 19}); }
std::shared_ptr<MenuItem> NewViewMenu() { return RoleSubmenu("View", {25, 26, 27, 0, 28, 29, 30, 0, 31}); }
std::shared_ptr<MenuItem> NewWindowMenu() { return RoleSubmenu("Window", {32, 33, 24}); }
std::shared_ptr<MenuItem> NewHelpMenu() {
  auto item = RoleSubmenu("Help", {});
  item->GetSubmenu()->Add("Learn More")->OnClick([](const ClickContext&) {
    App* app = App::Get();
    if (app == nullptr) return;
    if (auto window = app->window_manager().Current()) window->SetURL(kProjectPage);
  });
  return item;
}
std::shared_ptr<MenuItem> NewSpeechMenu() { return RoleSubmenu("Speech", {39, 40}); }
std::shared_ptr<MenuItem> NewFileMenu() { return RoleSubmenu("File", {22}); }

std::shared_ptr<MenuItem> NewHideMenuItem() {
  auto item = RoleItem("Hide " + ApplicationName(), "CmdOrCtrl+h");
  item->SetRole(7);
  return item;
}
std::shared_ptr<MenuItem> NewHideOthersMenuItem() {
  auto item = RoleItem("Hide Others", "CmdOrCtrl+OptionOrAlt+h");
  item->SetRole(8);
  return item;
}
std::shared_ptr<MenuItem> NewShowAllMenuItem() { return RoleItem("Show All"); }
std::shared_ptr<MenuItem> NewBringAllToFrontMenuItem() { return RoleItem("Bring All to Front"); }
std::shared_ptr<MenuItem> NewUnhideMenuItem() { return RoleItem("Show All"); }
std::shared_ptr<MenuItem> NewAboutMenuItem() {
  std::string name = ApplicationName();
  auto item = RoleItem(name.empty() ? "About" : "About " + name);
  // The about box: an information box titled with the program's name, its description as text.
  item->OnClick([](const ClickContext&) {
    App* app = App::Get();
    if (app == nullptr || app->dispatch().platform() == nullptr) return;
    Options options = app->Config();
    MessageDialog box = app->NewMessageDialog(kInfoDialog);
    box.SetTitle(options.Name).SetMessage(options.Description);
    (void)box.Show();
  });
  return item;
}
std::shared_ptr<MenuItem> NewUndoMenuItem() { return RoleItem("Undo", "CmdOrCtrl+z", [](Window& w) { w.undo(); }); }
std::shared_ptr<MenuItem> NewRedoMenuItem() { return RoleItem("Redo", "CmdOrCtrl+Shift+z", [](Window& w) { w.redo(); }); }
std::shared_ptr<MenuItem> NewCutMenuItem() { return RoleItem("Cut", "CmdOrCtrl+x", [](Window& w) { w.cut(); }); }
std::shared_ptr<MenuItem> NewCopyMenuItem() { return RoleItem("Copy", "CmdOrCtrl+c", [](Window& w) { w.copy(); }); }
std::shared_ptr<MenuItem> NewPasteMenuItem() { return RoleItem("Paste", "CmdOrCtrl+v", [](Window& w) { w.paste(); }); }
std::shared_ptr<MenuItem> NewPasteAndMatchStyleMenuItem() { return RoleItem("Paste and Match Style", "CmdOrCtrl+OptionOrAlt+Shift+v"); }
std::shared_ptr<MenuItem> NewSelectAllMenuItem() { return RoleItem("Select All", "CmdOrCtrl+a", [](Window& w) { w.selectAll(); }); }
std::shared_ptr<MenuItem> NewDeleteMenuItem() { return RoleItem("Delete", "backspace", [](Window& w) { w.delete_(); }); }
std::shared_ptr<MenuItem> NewQuitMenuItem() {
  auto item = RoleItem("Quit", "CmdOrCtrl+q");
  item->OnClick([](const ClickContext&) {
    App* app = App::Get();
    if (app == nullptr || app->dispatch().platform() == nullptr) return;
    app->dispatch().InvokeSync([app] { app->destroy(); });
  });
  return item;
}
std::shared_ptr<MenuItem> NewCloseMenuItem() { return RoleItem("Close", "CmdOrCtrl+w", [](Window& w) { w.Close(); }); }
std::shared_ptr<MenuItem> NewReloadMenuItem() { return RoleItem("Reload", "CmdOrCtrl+r", [](Window& w) { w.Reload(); }); }
std::shared_ptr<MenuItem> NewForceReloadMenuItem() { return RoleItem("Force Reload", "CmdOrCtrl+Shift+r", [](Window& w) { w.ForceReload(); }); }
std::shared_ptr<MenuItem> NewOpenDevToolsMenuItem() { return RoleItem("Open Developer Tools", "Alt+Command+I", [](Window& w) { w.OpenDevTools(); }); }
std::shared_ptr<MenuItem> NewZoomResetMenuItem() { return RoleItem("Actual Size", "CmdOrCtrl+0", [](Window& w) { w.ZoomReset(); }); }
std::shared_ptr<MenuItem> NewZoomInMenuItem() { return RoleItem("Zoom In", "CmdOrCtrl+plus", [](Window& w) { w.ZoomIn(); }); }
std::shared_ptr<MenuItem> NewZoomOutMenuItem() { return RoleItem("Zoom Out", "CmdOrCtrl+-", [](Window& w) { w.ZoomOut(); }); }
std::shared_ptr<MenuItem> NewToggleFullscreenMenuItem() { return RoleItem("Toggle Full Screen", "F11", [](Window& w) { w.ToggleFullscreen(); }); }
std::shared_ptr<MenuItem> NewMinimiseMenuItem() { return RoleItem("Minimize", "CmdOrCtrl+M", [](Window& w) { w.Minimise(); }); }
std::shared_ptr<MenuItem> NewZoomMenuItem() { return RoleItem("Zoom", "", [](Window& w) { w.Zoom(); }); }
std::shared_ptr<MenuItem> NewFullScreenMenuItem() { return RoleItem("Fullscreen", "", [](Window& w) { w.Fullscreen(); }); }
std::shared_ptr<MenuItem> NewNewFileMenuItem() { return RoleItem("New File", "CmdOrCtrl+n"); }
std::shared_ptr<MenuItem> NewOpenMenuItem() {
  auto item = RoleItem("Open...", "CmdOrCtrl+o");
  item->SetRole(36);
  return item;
}
std::shared_ptr<MenuItem> NewSaveMenuItem() { return RoleItem("Save", "CmdOrCtrl+s"); }
std::shared_ptr<MenuItem> NewSaveAsMenuItem() { return RoleItem("Save As...", "CmdOrCtrl+Shift+s"); }
std::shared_ptr<MenuItem> NewStartSpeakingMenuItem() { return RoleItem("Start Speaking", "CmdOrCtrl+OptionOrAlt+Shift+."); }
std::shared_ptr<MenuItem> NewStopSpeakingMenuItem() { return RoleItem("Stop Speaking", "CmdOrCtrl+OptionOrAlt+Shift+,"); }
std::shared_ptr<MenuItem> NewRevertMenuItem() { return RoleItem("Revert", "CmdOrCtrl+r"); }
std::shared_ptr<MenuItem> NewPrintMenuItem() { return RoleItem("Print", "CmdOrCtrl+p"); }
std::shared_ptr<MenuItem> NewPageLayoutMenuItem() { return RoleItem("Page Setup...", "CmdOrCtrl+Shift+p"); }
std::shared_ptr<MenuItem> NewFindMenuItem() { return RoleItem("Find...", "CmdOrCtrl+f"); }
std::shared_ptr<MenuItem> NewFindAndReplaceMenuItem() { return RoleItem("Find and Replace...", "CmdOrCtrl+Shift+f"); }
std::shared_ptr<MenuItem> NewFindNextMenuItem() { return RoleItem("Find Next", "CmdOrCtrl+g"); }
std::shared_ptr<MenuItem> NewFindPreviousMenuItem() { return RoleItem("Find Previous", "CmdOrCtrl+Shift+g"); }
std::shared_ptr<MenuItem> NewFrontMenuItem() { return RoleItem("Bring All to Front"); }
std::shared_ptr<MenuItem> NewHelpMenuItem() { return RoleItem("Help", "CmdOrCtrl+?"); }

std::shared_ptr<MenuItem> NewRole(Role role) {
  using Constructor = std::shared_ptr<MenuItem> (*)();
  static constexpr Constructor kConstructors[kRoleCount] = {
      nullptr, nullptr, NewEditMenu, NewViewMenu, NewWindowMenu,
      [] { return NewSubMenuItem("Services"); }, NewHelpMenu, NewHideMenuItem, NewHideOthersMenuItem, NewShowAllMenuItem,
      NewBringAllToFrontMenuItem, NewUnhideMenuItem, NewAboutMenuItem, NewUndoMenuItem, NewRedoMenuItem,
      NewCutMenuItem, NewCopyMenuItem, NewPasteMenuItem, NewPasteAndMatchStyleMenuItem, NewSelectAllMenuItem,
      NewDeleteMenuItem, NewSpeechMenu, NewQuitMenuItem, NewFileMenu, NewCloseMenuItem,
      NewReloadMenuItem, NewForceReloadMenuItem, NewOpenDevToolsMenuItem, NewZoomResetMenuItem, NewZoomInMenuItem,
      NewZoomOutMenuItem, NewToggleFullscreenMenuItem, NewMinimiseMenuItem, NewZoomMenuItem, NewFullScreenMenuItem,
      NewNewFileMenuItem, NewOpenMenuItem, NewSaveMenuItem, NewSaveAsMenuItem, NewStartSpeakingMenuItem,
      NewStopSpeakingMenuItem, NewRevertMenuItem, NewPrintMenuItem, NewPageLayoutMenuItem, NewFindMenuItem,
      NewFindAndReplaceMenuItem, NewFindNextMenuItem, NewFindPreviousMenuItem, NewFrontMenuItem, NewHelpMenuItem,
  };
  if (role >= kRoleCount) {
    if (App* app = App::Get()) app->handleError(Error::New(fmt::format("no support for role: {}", role)));
    return nullptr;
  }
  if (kConstructors[role] == nullptr) return nullptr;
  auto item = kConstructors[role]();
  item->SetRole(role);
  return item;
}

std::shared_ptr<Menu> DefaultApplicationMenu() {
  auto menu = Menu::NewMenu();
  menu->AddRole(23).AddRole(2).AddRole(3).AddRole(4).AddRole(6);
  return menu;
}

}  // namespace kiv::shell::application
