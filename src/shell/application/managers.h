// The application's small managers, each holding only its application: the browser (URLs and
// files handed to the desktop's default handler), the environment (facts about the running
// system, the file manager), the dialogs (the message boxes and file dialogs it makes) and the
// application menu.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "base/json/value.h"
#include "shell/application/dialog.h"

namespace kiv::shell::application {

class App;
class Menu;

class BrowserManager {
 public:
  explicit BrowserManager(App& app) : app_(app) {}
  // The error of starting the desktop's handler; the handler is not waited for.
  Status OpenURL(const std::string& url) const;
  Status OpenFile(const std::string& path) const;

 private:
  App& app_;
};

// What Info tells about the running system.
struct EnvironmentInfo {
  std::string OS;
  std::string Arch;
  bool Debug = false;
  json::Value OSInfo;        // "ID", "Name", "Version", "Branding"
  json::Value PlatformInfo;  // an object
  // The JSON form the page runtime reads.
  json::Value ToJSON() const;
};

// The accent colour when no platform application can tell one.
inline constexpr const char* kDefaultAccentColor = "rgb(0,122,255)";

class EnvironmentManager {
 public:
  explicit EnvironmentManager(App& app) : app_(app) {}
  EnvironmentInfo Info() const;
  // The platform's answer; false before the platform application exists.
  bool IsDarkMode() const;
  // The platform's answer; kDefaultAccentColor before the platform application exists.
  std::string GetAccentColor() const;
  // Shows the path in the desktop's file manager: the folder itself, or the folder holding the
  // file (which the file manager is asked to show) when `select` is set on a file. Runs on the UI
  // thread and waits. The path is made absolute and must exist.
  Status OpenFileManager(const std::string& path, bool select) const;
  bool HasFocusFollowsMouse() const { return false; }

 private:
  App& app_;
};

class DialogManager {
 public:
  explicit DialogManager(App& app) : app_(app) {}
  MessageDialog Info() const;
  MessageDialog Question() const;
  MessageDialog Warning() const;
  MessageDialog Error() const;
  // A fresh id, files chosen, folders may be made; shown on the application's UI thread.
  OpenFileDialogStruct OpenFile() const;
  OpenFileDialogStruct OpenFileWithOptions(const OpenFileDialogOptions& options) const;
  // A fresh id, folders may be made; shown on the application's UI thread.
  SaveFileDialogStruct SaveFile() const;
  SaveFileDialogStruct SaveFileWithOptions(const SaveFileDialogOptions& options) const;

 private:
  App& app_;
};

class MenuManager {
 public:
  explicit MenuManager(App& app) : app_(app) {}
  std::shared_ptr<Menu> New() const;
  // Stores the application menu; once the platform application exists it is handed to it on
  // the UI thread, the default application menu standing in for none.
  void Set(std::shared_ptr<Menu> menu);
  void SetApplicationMenu(std::shared_ptr<Menu> menu) { Set(std::move(menu)); }
  std::shared_ptr<Menu> GetApplicationMenu() const;
  // The about box with the application's name and description; nothing before the platform
  // application exists.
  void ShowAbout() const;
  // Runs the click of the item with that id, or warns "MenuItem #<id> not found".
  void handleMenuItemClicked(uint64_t id);

 private:
  App& app_;
};

}  // namespace kiv::shell::application
