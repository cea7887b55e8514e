#include "cmd/common/shell_transport.h"

#include <mutex>
#include <optional>
#include <utility>

#include "shell/application/runtime_call.h"
#include "shell/application/window_event.h"

namespace kiv::cmd {

namespace nc = clients::nativeconnect;
namespace app = shell::application;

// The shell's processor as the transport's, for as long as the shell's transport is started.
class ShellTransport::Processor final : public nc::RuntimeCallProcessor {
 public:
  explicit Processor(app::MessageProcessor& processor) : processor_(&processor) {}

  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const Context& ctx,
                                                                          const nc::RuntimeRequest& request) override {
    std::shared_lock lock(mu_);
    if (processor_ == nullptr) return {std::nullopt, Fail(nc::ErrRuntimeUnavailable())};
    app::RuntimeRequest r;
    r.Object = request.Object;
    r.Method = request.Method;
    r.Args = app::Args{request.Args};
    r.WebviewWindowName = request.WebviewWindowName;
    r.WebviewWindowID = request.WebviewWindowID;
    r.ClientID = request.ClientID;
    return processor_->HandleRuntimeCallWithIDs(ctx, r);
  }

  void Close() {
    std::unique_lock lock(mu_);
    processor_ = nullptr;
  }

 private:
  std::shared_mutex mu_;
  app::MessageProcessor* processor_;
};

ShellTransport::ShellTransport(std::shared_ptr<nc::DravoTransport> transport) : transport_(std::move(transport)) {}

ShellTransport::~ShellTransport() {
  if (processor_) processor_->Close();
}

Status ShellTransport::Start(const Context& ctx, app::MessageProcessor& processor) {
  if (!transport_) return Fail(nc::ErrRuntimeUnavailable());
  auto next = std::make_shared<Processor>(processor);
  if (Status s = transport_->Start(ctx, next); !s) return s;
  if (processor_) processor_->Close();
  processor_ = std::move(next);
  return Ok();
}

Status ShellTransport::Stop() {
  if (!transport_) return Ok();
  Status stopped = transport_->Stop();
  // The shell's processor goes with the application even when the transport's fence refuses.
  if (processor_) processor_->Close();
  return stopped;
}

std::string ShellTransport::JSClient() const { return transport_ ? transport_->JSClient() : std::string(); }

app::Options ApplicationOptions(const std::shared_ptr<nc::DravoTransport>& transport, app::Options options) {
  options.Transport = std::make_shared<ShellTransport>(transport);
  options.RawMessageHandler = nullptr;
  return options;
}

std::uint64_t ShellNativeWindow::ID() const { return id_; }
std::string ShellNativeWindow::Name() const {
  std::lock_guard lock(name_mu_);
  if (auto w = window_.lock()) name_ = w->Name();
  return name_;
}
void ShellNativeWindow::ExecJS(const std::string& script) {
  if (auto w = window_.lock()) w->ExecJS(script);
}
void ShellNativeWindow::HandleMessage(const std::string& message) {
  if (auto w = window_.lock()) w->HandleMessage(message);
}
void ShellNativeWindow::Fullscreen() {
  if (auto w = window_.lock()) w->Fullscreen();
}
void ShellNativeWindow::UnFullscreen() {
  if (auto w = window_.lock()) w->UnFullscreen();
}
bool ShellNativeWindow::IsFullscreen() {
  auto w = window_.lock();
  return w && w->IsFullscreen();
}

std::function<void()> ShellNativeWindow::OnWindowClosing(std::function<void()> handler) {
  auto w = window_.lock();
  if (!w) return [] {};
  return w->OnWindowEvent(app::events::kWindowClosing, [handler = std::move(handler)](app::WindowEvent&) { handler(); });
}

app::WindowsDocumentHook ShellDocumentHook(nc::WindowsDocumentHook hook) {
  app::WindowsDocumentHook d;
  if (hook.Navigate) {
    d.Navigate = [navigate = std::move(hook.Navigate)](const std::string& url, bool redirected,
                                                       std::uint64_t navigation_id) {
      return navigate(url, redirected, navigation_id);
    };
  }
  d.Source = std::move(hook.Source);
  if (hook.Message) {
    d.Message = [message = std::move(hook.Message)](const std::string& text, const std::string& document_url) {
      message(text, document_url);
    };
  }
  d.Invalidate = std::move(hook.Invalidate);
  return d;
}

std::function<Result<app::WindowsDocumentHook>(app::WebviewWindow&)> ShellPreNavigationHook(
    nc::PreNavigationHook hook, ShellWindowFactory make_window) {
  return [hook = std::move(hook),
          make_window = std::move(make_window)](app::WebviewWindow& window) -> Result<app::WindowsDocumentHook> {
    if (!hook) return Fail(Error::New("no pre-navigation hook"));
    std::shared_ptr<ShellNativeWindow> seam =
        make_window ? make_window(window) : std::make_shared<ShellNativeWindow>(window);
    auto made = hook(seam);
    if (!made) return Fail(made.error());
    return ShellDocumentHook(std::move(*made));
  };
}

}  // namespace kiv::cmd
