#include "shell/application/updater_host.h"

#include "shell/application/app.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

void updaterWindowHandle::Show() { win_->Show(); }
void updaterWindowHandle::Close() { win_->Close(); }
bool updaterWindowHandle::EmitEvent(const std::string& name, std::vector<std::any> data) { return win_->EmitEvent(name, std::move(data)); }
void updaterWindowHandle::SetSize(int64_t width, int64_t height) { win_->SetSize(width, height); }

updaterWindowHandle AsUpdaterWindow(std::shared_ptr<WebviewWindow> window) { return updaterWindowHandle(std::move(window)); }

bool updaterHost::Emit(const std::string& name, std::vector<std::any> data) { return app_.Event().Emit(name, std::move(data)); }

void updaterHost::Quit() { app_.Quit(); }

std::function<void()> updaterHost::OnEvent(const std::string& name, std::function<void(const std::any&)> callback) {
  return app_.CustomEvents().On(name, [callback = std::move(callback)](const std::shared_ptr<CustomEvent>& event) {
    callback(event ? event->Data : std::any());
  });
}

updaterWindowHandle updaterHost::OpenWindow(const std::string& title, int64_t width, int64_t height, bool frameless, bool always_on_top,
                                            bool no_resize, const std::string& html) {
  WebviewWindowOptions options;
  options.Title = title;
  options.Width = width;
  options.Height = height;
  options.Frameless = frameless;
  options.AlwaysOnTop = always_on_top;
  options.DisableResize = no_resize;
  options.HTML = html;
  options.AllowSimpleEventEmit = true;
  updaterWindowHandle handle(app_.window_manager().NewWithOptions(std::move(options)));
  handle.Show();
  return handle;
}

}  // namespace kiv::shell::application
