// The updater host: the adapter through which the shell's self-updater emits and hears the
// application's custom events, quits the application and opens its own windows. No program of
// this system configures a self-updater, so the host stays idle unless one is given it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kiv::shell::application {

class App;
class WebviewWindow;

// One window of the self-updater.
class updaterWindowHandle {
 public:
  explicit updaterWindowHandle(std::shared_ptr<WebviewWindow> win) : win_(std::move(win)) {}
  void Show();
  void Close();
  bool EmitEvent(const std::string& name, std::vector<std::any> data);
  void SetSize(int64_t width, int64_t height);
  const std::shared_ptr<WebviewWindow>& win() const { return win_; }

 private:
  std::shared_ptr<WebviewWindow> win_;
};

// An existing window as the self-updater reaches its windows.
updaterWindowHandle AsUpdaterWindow(std::shared_ptr<WebviewWindow> window);

class updaterHost {
 public:
  explicit updaterHost(App& app) : app_(app) {}
  // Emits through the application's event manager: whether the event ended cancelled.
  bool Emit(const std::string& name, std::vector<std::any> data);
  // Runs the platform application's quit path on the UI thread and waits; nothing without one.
  void Quit();
  // Hears every later event of that name, each on a task of its own, with the event's data (no
  // value without one). Returns the operation that stops it.
  std::function<void()> OnEvent(const std::string& name, std::function<void(const std::any&)> callback);
  // Makes a window of these options (the rest left at their zero values, the page allowed to
  // emit bare event names through the inline event shim) and shows it.
  updaterWindowHandle OpenWindow(const std::string& title, int64_t width, int64_t height, bool frameless, bool always_on_top, bool no_resize,
                                 const std::string& html);

 private:
  App& app_;
};

}  // namespace kiv::shell::application
