#include "shell/application/system_tray.h"

#include "shell/application/app.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

SystemTray::SystemTray(App* app, uint32_t id) : app_(app), id_(id) {}

void SystemTray::OnUI(const std::function<void()>& f) {
  if (app_ == nullptr) {
    f();
    return;
  }
  app_->dispatch().InvokeSync(f);
}

void SystemTray::SetLabel(const std::string& label) {
  // A started icon keeps the label it started with.
  if (!started()) label_ = label;
}

void SystemTray::SetTooltip(const std::string& tooltip) {
  if (!started()) {
    tooltip_ = tooltip;
    return;
  }
  OnUI([&] { impl_->setTooltip(tooltip); });
}

SystemTray& SystemTray::SetIcon(const std::vector<uint8_t>& icon) {
  if (!started()) {
    icon_ = icon;
  } else {
    OnUI([&] { impl_->setIcon(icon); });
  }
  return *this;
}

SystemTray& SystemTray::SetDarkModeIcon(const std::vector<uint8_t>& icon) {
  if (!started()) {
    dark_mode_icon_ = icon;
  } else {
    OnUI([&] { impl_->setDarkModeIcon(icon); });
  }
  return *this;
}

SystemTray& SystemTray::SetTemplateIcon(const std::vector<uint8_t>& icon) {
  if (!started()) {
    icon_ = icon;
    is_template_icon_ = true;
  }
  return *this;
}

SystemTray& SystemTray::SetMenu(std::shared_ptr<Menu> menu) {
  if (!started()) {
    menu_ = std::move(menu);
  } else {
    OnUI([&] { impl_->setMenu(menu); });
  }
  return *this;
}

SystemTray& SystemTray::SetIconPosition(int position) {
  if (!started()) icon_position_ = position;
  return *this;
}

SystemTray& SystemTray::OnClick(Handler handler) {
  click_ = std::move(handler);
  return *this;
}
SystemTray& SystemTray::OnRightClick(Handler handler) {
  right_click_ = std::move(handler);
  return *this;
}
SystemTray& SystemTray::OnDoubleClick(Handler handler) {
  double_click_ = std::move(handler);
  return *this;
}
SystemTray& SystemTray::OnRightDoubleClick(Handler handler) {
  right_double_click_ = std::move(handler);
  return *this;
}
SystemTray& SystemTray::OnMouseEnter(Handler handler) {
  mouse_enter_ = std::move(handler);
  return *this;
}
SystemTray& SystemTray::OnMouseLeave(Handler handler) {
  mouse_leave_ = std::move(handler);
  return *this;
}

SystemTray& SystemTray::AttachWindow(std::shared_ptr<Window> window) {
  attached_.Window = std::move(window);
  return *this;
}
SystemTray& SystemTray::WindowOffset(int offset) {
  attached_.Offset = offset;
  return *this;
}
SystemTray& SystemTray::WindowDebounce(std::chrono::milliseconds debounce) {
  attached_.Debounce = debounce;
  return *this;
}

void SystemTray::Show() {
  if (started()) OnUI([this] { impl_->Show(); });
}

void SystemTray::Hide() {
  if (started()) OnUI([this] { impl_->Hide(); });
}

void SystemTray::ShowMenu() {
  if (menu_ && started()) OnUI([this] { impl_->openMenu(); });
}

void SystemTray::ShowWindow() {
  std::shared_ptr<Window> window = attached_.Window;
  if (!window) return;
  (void)PositionWindow(*window, attached_.Offset);  // where the icon is unknown, it shows where it is
  window->Show().Focus();
  attached_.hasBeenShown = true;
}

void SystemTray::HideWindow() {
  if (attached_.Window) attached_.Window->Hide();
}

void SystemTray::ToggleWindow() {
  std::shared_ptr<Window> window = attached_.Window;
  if (!window || attached_.justClosed) return;
  if (!attached_.initialClick) {
    attached_.initialClick = true;
    attached_.hasBeenShown = window->IsVisible();
  }
  if (window->IsVisible()) {
    window->Hide();
  } else {
    ShowWindow();
  }
}

Status SystemTray::PositionWindow(Window& window, int offset) {
  if (!started()) return Fail(Error::New("system tray not running"));
  if (app_ == nullptr) return impl_->positionWindow(window, offset);
  return app_->dispatch().InvokeSyncWithError([&] { return impl_->positionWindow(window, offset); });
}

void SystemTray::Run() {
  if (app_ == nullptr || !app_->Running()) return;
  if (!click_ && attached_.Window) click_ = [this] { ToggleWindow(); };
  if (!right_click_ && menu_) right_click_ = [this] { ShowMenu(); };
  std::unique_ptr<systemTrayImpl> impl = app_->MakeSystemTrayImpl(*this);
  if (!impl) return;
  impl_ = std::move(impl);
  OnUI([this] { impl_->run(); });
}

void SystemTray::Destroy() {
  if (app_ != nullptr) {
    app_->SystemTrays().destroy(*this);
  } else {
    destroy();
  }
}

void SystemTray::destroy() {
  if (started()) OnUI([this] { impl_->destroy(); });
}

std::optional<std::string> TrayTooltipText(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  size_t units = 0, end = 0;
  while (end < text.size()) {
    auto c = static_cast<unsigned char>(text[end]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t need = len == 4 ? 2 : 1;
    if (units + need > 127 || end + len > text.size()) break;
    units += need;
    end += len;
  }
  return text.substr(0, end);
}

std::shared_ptr<SystemTray> SystemTrayManager::New() {
  auto tray = std::make_shared<SystemTray>(app_, getNextID());
  {
    std::lock_guard lock(trays_mu_);
    trays_[tray->ID()] = tray;
  }
  if (app_ != nullptr) {
    std::weak_ptr<SystemTray> weak = tray;
    app_->runOrDeferToAppRun([weak] {
      if (auto t = weak.lock()) t->Run();
    });
  }
  return tray;
}

uint32_t SystemTrayManager::getNextID() {
  std::unique_lock lock(id_mu_);
  return ++last_id_;
}

void SystemTrayManager::destroy(SystemTray& tray) {
  std::shared_ptr<SystemTray> held;
  {
    std::lock_guard lock(trays_mu_);
    auto it = trays_.find(tray.ID());
    if (it != trays_.end() && it->second.get() == &tray) {
      held = it->second;
      trays_.erase(it);
    }
  }
  tray.destroy();
}

void SystemTrayManager::destroyAll() {
  std::map<uint32_t, std::shared_ptr<SystemTray>> dropped;
  {
    std::lock_guard lock(trays_mu_);
    for (const auto& [id, tray] : trays_) tray->destroy();
    dropped.swap(trays_);
  }
}

std::shared_ptr<SystemTray> SystemTrayManager::Get(uint32_t id) const {
  std::lock_guard lock(trays_mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

}  // namespace kiv::shell::application
