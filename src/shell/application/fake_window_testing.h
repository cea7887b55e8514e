// A platform half of a window for tests: records every call it is given (queries that only
// read state are not recorded) and keeps the state those calls change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "base/clock/clock.h"
#include "shell/application/app.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

class FakePlatformApp;

struct FakeWindowState {
  Rect bounds;
  int64_t width = 800, height = 600;
  bool visible = false, focused = false, fullscreen = false, maximised = false, minimised = false, ignore_mouse = false;
  double zoom = 1.0;
  LRTB borders;
  std::optional<application::Screen> screen;
  Status print = Ok();
  Status drag = Ok();
  std::vector<nonClientHitTestRegion> regions;
};

class FakeWindowImpl final : public webviewWindowImpl {
 public:
  ~FakeWindowImpl() override {
    if (on_release) on_release();
  }
  // Called as the half is released.
  std::function<void()> on_release;
  // Called as the application's loop ends the half (not recorded among the calls).
  std::function<void()> on_end;
  void end() override {
    if (on_end) on_end();
  }
  // The calls so far, in order.
  std::vector<std::string> Calls() const;
  // The calls that begin with `prefix`.
  std::vector<std::string> CallsOf(const std::string& prefix) const;
  void ClearCalls();
  // Reads or changes the state under the fake's lock.
  template <class F>
  auto With(F f) {
    std::lock_guard lock(mu_);
    return f(state);
  }
  void attachModal(WebviewWindow& modal) override;
  Rect bounds() override;
  void center() override;
  void centerOnScreen(const application::Screen& screen) override;
  void close() override;
  void copy() override;
  void cut() override;
  void delete_() override;
  void destroy() override;
  void execJS(const std::string& script) override;
  void flash(bool enabled) override;
  void focus() override;
  void forceReload() override;
  void fullscreen() override;
  LRTB getBorderSizes() override;
  std::pair<std::optional<application::Screen>, Status> getScreen() override;
  double getZoom() override;
  void handleKeyEvent(const std::string& accelerator) override;
  int64_t height() override;
  void hide() override;
  void hideMenuBar() override;
  bool isFocused() override;
  bool isFullscreen() override;
  bool isIgnoreMouseEvents() override;
  bool isMaximised() override;
  bool isMinimised() override;
  bool isNormal() override;
  bool isVisible() override;
  void maximise() override;
  void minimise() override;
  void* nativeWindow() override;
  void on(WindowEventType type) override;
  void openContextMenu(const std::shared_ptr<Menu>& menu, const ContextMenuData& data) override;
  void openDevTools() override;
  void paste() override;
  Rect physicalBounds() override;
  std::pair<int64_t, int64_t> position() override;
  Status print() override;
  void redo() override;
  std::pair<int64_t, int64_t> relativePosition() override;
  void reload() override;
  void run() override;
  void selectAll() override;
  void setAlwaysOnTop(bool on) override;
  void setBackgroundColour(RGBA colour) override;
  void setBounds(Rect bounds) override;
  void setCloseButtonState(ButtonState s) override;
  void setContentProtection(bool on) override;
  void setEnabled(bool on) override;
  void setFrameless(bool on) override;
  void setFullscreenButtonState(ButtonState s) override;
  void setHTML(const std::string& html) override;
  void setIgnoreMouseEvents(bool on) override;
  void setMaxSize(int64_t w, int64_t h) override;
  void setMaximiseButtonState(ButtonState s) override;
  void setMenu(const std::shared_ptr<Menu>& menu) override;
  void setMinSize(int64_t w, int64_t h) override;
  void setMinimiseButtonState(ButtonState s) override;
  void setNonClientHitTestRegions(const std::vector<nonClientHitTestRegion>& regions) override;
  void setPhysicalBounds(Rect bounds) override;
  void setPosition(int64_t x, int64_t y) override;
  void setRelativePosition(int64_t x, int64_t y) override;
  void setResizable(bool on) override;
  void setSize(int64_t w, int64_t h) override;
  void setTitle(const std::string& title) override;
  void setURL(const std::string& url) override;
  void setZoom(double zoom) override;
  void show() override;
  void showMenuBar() override;
  std::pair<int64_t, int64_t> size() override;
  void snapAssist() override;
  Status startDrag() override;
  Status startResize(const std::string& edge) override;
  void toggleMenuBar() override;
  void undo() override;
  void unfullscreen() override;
  void unmaximise() override;
  void unminimise() override;
  int64_t width() override;
  void zoom() override;
  void zoomIn() override;
  void zoomOut() override;
  void zoomReset() override;

 private:
  mutable std::mutex mu_;
  FakeWindowState state;  // guarded by mu_
  std::vector<std::string> calls_;  // guarded by mu_
};

// An application on the fake platform, run on a thread of its own (the UI thread), whose
// windows get FakeWindowImpl halves. Errors and warnings are kept; the destructor quits the
// application and joins its thread.
class FakeWindowApp {
 public:
  // Runs the application at once unless `start` is false (then Start runs it); `adjust_deps`
  // may add to what the application stands on.
  // `published`: the application is the process's (App::New), and is left, quit, when this goes.
  explicit FakeWindowApp(std::function<void(Options&)> adjust = nullptr, bool start = true,
                         std::function<void(AppDeps&)> adjust_deps = nullptr, bool published = false);
  void Start();
  ~FakeWindowApp();
  App& app() { return *app_; }
  // The application's clock.
  FakeClock& clock() { return clock_; }
  // Whether the windows' resources have drained (true until a test says otherwise).
  void SetDrained(bool drained) { drained_.store(drained); }
  // The platform half of the window with that id, once the window ran; null before.
  FakeWindowImpl* Impl(uint64_t id);
  // Waits (at most 5 s) for work on the application's own threads: until pred holds, checked
  // every millisecond; false on time-out.
  bool WaitFor(const std::function<bool()>& pred);
  std::vector<std::string> Errors();
  std::vector<std::string> Warnings();
  // Runs f on the UI thread and waits.
  void OnUI(std::function<void()> f) { app_->dispatch().InvokeSync(std::move(f)); }
  // The window the platform reports as current, once the application runs.
  void SetCurrentWindow(uint64_t id);

 private:
  FakeClock clock_;
  std::atomic<bool> drained_{true};
  std::mutex mu_;
  std::vector<std::string> errors_, warnings_;    // guarded by mu_
  std::map<uint64_t, FakeWindowImpl*> impls_;     // guarded by mu_
  std::unique_ptr<App> app_;
  bool published_ = false;
  std::atomic<FakePlatformApp*> platform_{nullptr};
  std::thread ui_;
};

}  // namespace kiv::shell::application
