#include "cmd/common/update_parts.h"

#include <string>
#include <utility>

#include "clients/identity/owner_probe.h"
#include "clients/identity/requests.h"
#include "clients/signin/updateprobe.h"
#include "platform/dataprotection/dataprotection.h"
#include "shell/application/app.h"
#include "shell/application/platform_posix.h"
#include "shell/application/window.h"
#include "shell/application/window_posix.h"

namespace kiv::cmd {

namespace {

namespace app = shell::application;

class GtkHealthShell final : public HealthShell {
 public:
  Status Create(AppOptions options) override {
    if (app_) return Fail(Error::New("health window: the application exists already"));
    app::Options o;
    o.Name = options.name;
    o.Windows.WebviewUserDataPath = options.user_data_folder;
    o.Assets.Handler = std::move(options.handler);
    o.LogLevel = app::kLevelError;
    o.Logger = [](int, const std::string&) {};
    o.WarningHandler = [](const std::string&) {};
    o.ErrorHandler = [](const Error&) {};
    app::AppDeps deps;
    deps.platform = app::GtkPlatform();
    deps.window = app::GtkWindows();
    app_ = app::App::Make(std::move(o), std::move(deps));
    if (!app_) return Fail(Error::New("health window: no application"));
    if (options.on_started) {
      app_->Event().OnApplicationEvent(app::events::kApplicationStarted,
                                       [started = std::move(options.on_started)](
                                           const std::shared_ptr<app::ApplicationEvent>&) { started(); });
    }
    return Ok();
  }

  void CreateWindow(const WindowOptions& options) override {
    app::WebviewWindowOptions w;
    w.Name = options.name;
    w.Title = options.title;
    w.Width = options.width;
    w.Height = options.height;
    w.URL = options.url;
    w.DefaultContextMenuDisabled = options.default_context_menu_disabled;
    (void)app_->window_manager().NewWithOptions(w);
  }

  Status Run() override { return app_->Run(); }

  void Post(std::function<void()> fn) override { app_->dispatch().dispatchOnMainThread(std::move(fn)); }

  WindowFacts Find(std::string_view name) override {
    auto [window, found] = app_->window_manager().GetByName(std::string(name));
    if (!found || !window) return {};
    return {true, window->NativeWindow() != nullptr, window->IsVisible()};
  }

  void Destroy() override { app_->Quit(); }

 private:
  std::unique_ptr<app::App> app_;
};

}  // namespace

std::unique_ptr<HealthShell> NewGtkHealthShell() { return std::make_unique<GtkHealthShell>(); }

void BindClientUpdateParts(UpdateEntryDeps& deps, const platform::Roots& roots) {
  deps.identity_probe = [roots](std::string_view folder, uint64_t step) {
    return clients::identity::ProbeUpdateCompatibility(std::string(folder), step,
                                                       std::string(clients::identity::kConfiguredTenantID),
                                                       platform::DataProtection(roots));
  };
  deps.platform_probe = [roots](std::string_view folder, uint64_t step) {
    return clients::signin::ProbeUpdateCompatibility(std::string(folder), step, platform::DataProtection(roots));
  };
  deps.prepare_private_directory = [](std::string_view folder) {
    return clients::signin::PreparePrivateDataDir(std::string(folder));
  };
  deps.health_window = [feed = deps.feed](std::string_view folder, std::string_view transaction) {
    std::unique_ptr<HealthShell> shell = NewGtkHealthShell();
    return runUpdateHealthWindow(*shell, *feed, folder, transaction);
  };
}

}  // namespace kiv::cmd
