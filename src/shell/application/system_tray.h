// Notification-area icons: the `SystemTray` a program makes through the application's
// `SystemTrayManager`, configures (icons for the light and dark desktop themes, tooltip, menu,
// mouse handlers, an attached window) and starts; once started, its operations run on the
// platform's icon (`systemTrayImpl`) on the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "shell/application/menu.h"
#include "shell/application/screen.h"

namespace kiv::shell::application {

class App;
class Window;
class SystemTray;

// The platform's icon of a started `SystemTray`; every operation runs on the UI thread.
class systemTrayImpl {
 public:
  virtual ~systemTrayImpl() = default;
  virtual void Hide() = 0;
  virtual void Show() = 0;
  virtual Result<Rect> bounds() = 0;
  virtual void destroy() = 0;
  virtual Result<Screen> getScreen() = 0;
  virtual void openMenu() = 0;
  virtual Status positionWindow(Window& window, int offset) = 0;
  virtual void run() = 0;
  virtual void setDarkModeIcon(const std::vector<uint8_t>& icon) = 0;
  virtual void setIcon(const std::vector<uint8_t>& icon) = 0;
  virtual void setIconPosition(int position) = 0;
  virtual void setLabel(const std::string& label) = 0;
  virtual void setMenu(const std::shared_ptr<Menu>& menu) = 0;
  virtual void setTemplateIcon(const std::vector<uint8_t>& icon) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;
};

struct WindowAttachConfig {
  std::shared_ptr<application::Window> Window;
  int Offset = 0;
  std::chrono::milliseconds Debounce{200};
  bool justClosed = false;
  bool hasBeenShown = false;
  bool initialClick = false;
};

class SystemTray {
 public:
  using Handler = std::function<void()>;

  SystemTray(App* app, uint32_t id);

  uint32_t ID() const { return id_; }
  const std::string& Label() const { return label_; }

  // Before start these store; after start they run the icon's operation on the UI thread and
  // wait, and the stored field keeps its value.
  void SetLabel(const std::string& label);
  void SetTooltip(const std::string& tooltip);
  SystemTray& SetIcon(const std::vector<uint8_t>& icon);
  SystemTray& SetDarkModeIcon(const std::vector<uint8_t>& icon);
  SystemTray& SetTemplateIcon(const std::vector<uint8_t>& icon);
  SystemTray& SetMenu(std::shared_ptr<Menu> menu);
  SystemTray& SetIconPosition(int position);

  SystemTray& OnClick(Handler handler);
  SystemTray& OnRightClick(Handler handler);
  SystemTray& OnDoubleClick(Handler handler);
  SystemTray& OnRightDoubleClick(Handler handler);
  SystemTray& OnMouseEnter(Handler handler);
  SystemTray& OnMouseLeave(Handler handler);

  SystemTray& AttachWindow(std::shared_ptr<Window> window);
  SystemTray& WindowOffset(int offset);
  SystemTray& WindowDebounce(std::chrono::milliseconds debounce);

  void Show();
  void Hide();
  void ShowMenu();
  void OpenMenu() { ShowMenu(); }
  void ShowWindow();
  void HideWindow();
  void ToggleWindow();
  // Places the window by the icon; "system tray not running" before start.
  Status PositionWindow(Window& window, int offset);

  // Starts the icon when the application runs (its run-or-defer entry).
  void Run();
  // Removes the icon from its application's manager and ends the native icon.
  void Destroy();
  // Ends the native icon when started.
  void destroy();

  // What the platform's icon reads.
  const std::string& tooltip() const { return tooltip_; }
  const std::vector<uint8_t>& icon() const { return icon_; }
  const std::vector<uint8_t>& darkModeIcon() const { return dark_mode_icon_; }
  const std::shared_ptr<Menu>& menu() const { return menu_; }
  int iconPosition() const { return icon_position_; }
  bool isTemplateIcon() const { return is_template_icon_; }
  const WindowAttachConfig& attachedWindow() const { return attached_; }
  // The handlers the platform's icon runs, on the UI thread; an unset one is skipped.
  void Clicked() { Call(click_); }
  void RightClicked() { Call(right_click_); }
  void DoubleClicked() { Call(double_click_); }
  void RightDoubleClicked() { Call(right_double_click_); }
  void MouseEntered() { Call(mouse_enter_); }
  void MouseLeft() { Call(mouse_leave_); }
  bool HasClickHandler() const { return static_cast<bool>(click_); }
  bool HasRightClickHandler() const { return static_cast<bool>(right_click_); }
  std::function<void()> onMenuOpen, onMenuClose;
  systemTrayImpl* impl() const { return impl_.get(); }
  App* app() const { return app_; }

 private:
  static void Call(const Handler& h) {
    if (h) h();
  }
  bool started() const { return impl_ != nullptr; }
  // Runs f on the UI thread and waits (inline without an application).
  void OnUI(const std::function<void()>& f);

  App* app_;
  uint32_t id_;
  std::string label_, tooltip_;
  std::vector<uint8_t> icon_, dark_mode_icon_;
  int icon_position_ = 7;
  bool is_template_icon_ = false;
  std::shared_ptr<Menu> menu_;
  Handler click_, right_click_, double_click_, right_double_click_, mouse_enter_, mouse_leave_;
  WindowAttachConfig attached_;
  std::unique_ptr<systemTrayImpl> impl_;
};

// The tooltip as the notification area takes it: whole characters filling at most 127 UTF-16
// units; none at all (the previous one stays) for a text holding NUL.
std::optional<std::string> TrayTooltipText(const std::string& text);

class SystemTrayManager {
 public:
  explicit SystemTrayManager(App* app) : app_(app) {}
  // A new icon with the next id (first 1), entered in the table and handed to the
  // application's run-or-defer step.
  std::shared_ptr<SystemTray> New();
  uint32_t getNextID();
  // Removes the icon from the table, then ends its native icon when it was started.
  void destroy(SystemTray& tray);
  std::shared_ptr<SystemTray> Get(uint32_t id) const;
  // Ends the native icon of every started icon in the table, under the table's lock, and
  // empties the table (the application's last step of a shutdown, on the UI thread).
  void destroyAll();

 private:
  App* app_;
  mutable std::mutex trays_mu_;
  std::map<uint32_t, std::shared_ptr<SystemTray>> trays_;  // guarded by trays_mu_
  std::shared_mutex id_mu_;
  uint32_t last_id_ = 0;  // guarded by id_mu_
};

}  // namespace kiv::shell::application
