#include "shell/application/managers.h"

#include <sys/utsname.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "shell/application/app.h"
#include "shell/application/menu.h"

namespace kiv::shell::application {

namespace {

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

Status BrowserManager::OpenURL(const std::string& url) const { return app_.opener().OpenURL(url); }
Status BrowserManager::OpenFile(const std::string& path) const { return app_.opener().OpenFile(path); }

json::Value EnvironmentInfo::ToJSON() const {
  return json::Value(json::Object{{"OS", OS}, {"Arch", Arch}, {"Debug", Debug}, {"OSInfo", OSInfo}, {"PlatformInfo", PlatformInfo}});
}

EnvironmentInfo EnvironmentManager::Info() const {
  EnvironmentInfo info;
  info.OS = "linux";
  info.Arch = BuildArch();
  struct utsname u {};
  if (uname(&u) == 0) {
    info.OSInfo = json::Value(json::Object{{"ID", std::string(u.release)}, {"Name", std::string(u.sysname)}, {"Version", std::string(u.version)}, {"Branding", ""}});
  } else {
    info.OSInfo = json::Value(json::Object{{"ID", ""}, {"Name", ""}, {"Version", ""}, {"Branding", ""}});
  }
  info.PlatformInfo = json::Value(json::Object{});
  return info;
}

bool EnvironmentManager::IsDarkMode() const {
  platformApp* platform = app_.dispatch().platform();
  return platform != nullptr && platform->isDarkMode();
}

std::string EnvironmentManager::GetAccentColor() const {
  platformApp* platform = app_.dispatch().platform();
  return platform != nullptr ? platform->getAccentColor() : kDefaultAccentColor;
}

Status EnvironmentManager::OpenFileManager(const std::string& path, bool select) const {
  return app_.dispatch().InvokeSyncWithError([this, path, select]() -> Status {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path).lexically_normal(), ec);
    if (ec) return Fail(Error::Wrap("failed to resolve the absolute path: ", Error::New(ec.message())));
    absolute = absolute.lexically_normal();
    if (!std::filesystem::exists(absolute, ec)) {
      return Fail(Error::Wrap("failed to access the specified path: ", Error::New(ec ? ec.message() : "no such file or directory")));
    }
    // The desktop's opener shows a folder; a file to select is shown in its folder.
    std::filesystem::path shown = absolute;
    if (select && !std::filesystem::is_directory(absolute, ec)) shown = absolute.parent_path();
    return app_.opener().OpenFile(shown.string());
  });
}

MessageDialog DialogManager::Info() const { return app_.NewMessageDialog(kInfoDialog); }
MessageDialog DialogManager::Question() const { return app_.NewMessageDialog(kQuestionDialog); }
MessageDialog DialogManager::Warning() const { return app_.NewMessageDialog(kWarningDialog); }
MessageDialog DialogManager::Error() const { return app_.NewMessageDialog(kErrorDialog); }

OpenFileDialogStruct DialogManager::OpenFile() const {
  OpenFileDialogStruct dialog = OpenFileDialogStruct::New();
  dialog.impl = app_.NewFileDialogHalf();
  return dialog;
}

OpenFileDialogStruct DialogManager::OpenFileWithOptions(const OpenFileDialogOptions& options) const {
  OpenFileDialogStruct dialog = OpenFile();
  dialog.SetOptions(options);
  return dialog;
}

SaveFileDialogStruct DialogManager::SaveFile() const {
  SaveFileDialogStruct dialog = SaveFileDialogStruct::New();
  dialog.impl = app_.NewFileDialogHalf();
  return dialog;
}

SaveFileDialogStruct DialogManager::SaveFileWithOptions(const SaveFileDialogOptions& options) const {
  SaveFileDialogStruct dialog = SaveFile();
  dialog.SetOptions(options);
  return dialog;
}

std::shared_ptr<Menu> MenuManager::New() const { return Menu::NewMenu(); }

void MenuManager::Set(std::shared_ptr<Menu> menu) {
  app_.setApplicationMenu(menu);
  platformApp* platform = app_.dispatch().platform();
  if (platform == nullptr) return;
  app_.dispatch().InvokeSync([this, platform, menu] {
    std::shared_ptr<Menu> shown = menu ? menu : DefaultApplicationMenu();
    app_.setApplicationMenu(shown);
    platform->setApplicationMenu(shown);
  });
}

std::shared_ptr<Menu> MenuManager::GetApplicationMenu() const { return app_.applicationMenu(); }

void MenuManager::ShowAbout() const {
  if (app_.dispatch().platform() == nullptr) return;
  Options options = app_.Config();
  MessageDialog box = app_.NewMessageDialog(kInfoDialog);
  box.SetTitle(options.Name).SetMessage(options.Description);
  (void)box.Show();
}

void MenuManager::handleMenuItemClicked(uint64_t id) { app_.handleMenuItemClicked(id); }

}  // namespace kiv::shell::application
