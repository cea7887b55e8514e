// The web-view message transport installed in the window shell: the shell starts it with its
// runtime-call processor when the application is made and stops it at shutdown, and every page
// message of a registered document goes through it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/nativeconnect/document_hook.h"
#include "clients/nativeconnect/transport.h"
#include "clients/nativeconnect/window.h"
#include "shell/application/app.h"
#include "shell/application/window.h"

namespace kiv::cmd {

// The shell's form of a transport.
class ShellTransport final : public shell::application::Transport {
 public:
  explicit ShellTransport(std::shared_ptr<clients::nativeconnect::DravoTransport> transport);
  ~ShellTransport() override;

  // Starts the transport with the shell's processor: its calls are the shell's runtime calls.
  Status Start(const Context& ctx, shell::application::MessageProcessor& processor) override;
  // Stops the transport (its shutdown fence may refuse, keeping its documents); either way no
  // call reaches the shell's processor from then on (a call running in it is waited for), so the
  // processor may go with the application.
  Status Stop() override;
  // Empty: the page installs its transport through the bootstrap script.
  std::string JSClient() const override;

 private:
  class Processor;
  std::shared_ptr<clients::nativeconnect::DravoTransport> transport_;
  std::shared_ptr<Processor> processor_;
};

// A copy of `options` with `Transport` set to the transport and `RawMessageHandler` cleared, so
// that no page message goes around the transport.
shell::application::Options ApplicationOptions(const std::shared_ptr<clients::nativeconnect::DravoTransport>& transport,
                                               shell::application::Options options);

// The transport's window over a shell web-view window: its id, name, scripts, messages and
// fullscreen state are the shell window's, and its closing event is the shell window's own
// closing event. The transport may still hold it after the shell has let the window go (a call
// queued when the window closed): it then keeps the window's id and last name and does nothing.
class ShellNativeWindow : public clients::nativeconnect::NativeWindow {
 public:
  explicit ShellNativeWindow(shell::application::WebviewWindow& window)
      : window_(window.weak_from_this()), id_(window.ID()), name_(window.Name()) {}
  std::uint64_t ID() const override;
  std::string Name() const override;
  void ExecJS(const std::string& script) override;
  void HandleMessage(const std::string& message) override;
  void Fullscreen() override;
  void UnFullscreen() override;
  bool IsFullscreen() override;
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowClosing(std::function<void()> handler) override;

 private:
  std::weak_ptr<shell::application::WebviewWindow> window_;
  const std::uint64_t id_;
  mutable std::mutex name_mu_;
  mutable std::string name_;
};

// The shell's form of a document hook the transport made: the same navigation policy, script,
// page messages and invalidation.
shell::application::WindowsDocumentHook ShellDocumentHook(clients::nativeconnect::WindowsDocumentHook hook);

using ShellWindowFactory =
    std::function<std::shared_ptr<ShellNativeWindow>(shell::application::WebviewWindow& window)>;

// The shell's web-view pre-navigation hook over the transport's: each web-view window is handed
// to `hook` as a ShellNativeWindow (`make_window`'s when given) and the hook's document hook is
// installed in the shell's form.
std::function<Result<shell::application::WindowsDocumentHook>(shell::application::WebviewWindow&)>
ShellPreNavigationHook(clients::nativeconnect::PreNavigationHook hook, ShellWindowFactory make_window = nullptr);

}  // namespace kiv::cmd
