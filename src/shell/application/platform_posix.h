// The GTK3 platform application: the UI thread is the thread that makes it, its loop is
// gtk_main, and the wake-up of the pending-function table is an eventfd (in semaphore mode, one
// count per posted wake-up) watched by a source of the default main context, so one wake-up runs
// the whole table and a UI-thread waiter can take queued wake-ups without running any other
// source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <thread>
#include <vector>

#include "shell/application/dispatch.h"
#include "shell/application/screen.h"

namespace kiv::shell::application {

class webviewWindowImpl;

class GtkPlatformApp final : public platformApp {
 public:
  // On the UI thread, after gtk_init. Fails when the eventfd cannot be made.
  static Result<std::unique_ptr<GtkPlatformApp>> New(MainThreadDispatch& dispatch);
  // Hears the desktop's theme settings from now on: `changed` gets the dark-mode answer, on the
  // UI thread, each time it changes.
  void WatchTheme(std::function<void(bool dark)> changed);
  // Hears the end of the session from now on: a SIGTERM (the session's and the service
  // manager's stop) runs `ending` on the UI thread instead of ending the process, through
  // RunEnding: a SIGTERM heard inside a nested loop of the UI thread (a modal dialog's) asks the
  // application's dialogs to close, and those opened after them until that loop has returned,
  // and runs `ending` once the UI thread is back in its outer loop: the ending's clean-up waits
  // for calls that only the nested loop can finish.
  void OnEndSession(std::function<void()> ending);
  // Hears the display's monitors from now on: `changed` runs on the UI thread when one is added,
  // removed or changes.
  void WatchMonitors(std::function<void()> changed);
  // Hears the login manager's PrepareForSleep on the system bus from now on: `sleep` gets true
  // before a suspend and false after the resume, on the UI thread. No bus: nothing is heard.
  void WatchSleep(std::function<void(bool suspending)> sleep);
  ~GtkPlatformApp() override;

  // The windows whose native window exists, by id, with their platform halves, on the UI
  // thread. When the last of them is unregistered, `closed` runs on a later turn of the UI
  // thread, unless a window was registered again meanwhile.
  void OnLastWindowClosed(std::function<void()> closed) { last_window_closed_ = std::move(closed); }
  void registerWindow(uint64_t id, webviewWindowImpl* window) { windows_[id] = window; }
  void unregisterWindow(uint64_t id);
  // This platform application while it lives: a window's half may be released after it (with
  // the application's last kept operations), and then finds it gone.
  std::weak_ptr<GtkPlatformApp* const> Handle() const { return handle_; }
  // Hides every visible registered window, remembering them and the one that had the focus.
  void hide() override;
  // Shows the windows the hides remembered that still exist, in the order they were hidden, and
  // forgets them; the window that had the focus gets it back.
  void show() override;

  bool isOnMainThread() const override { return std::this_thread::get_id() == ui_thread_; }
  void PostInvokeCallback() override;
  bool TakeInvokeCallback() override;
  bool RunWaitingReads() override;
  int runMainLoop() override;
  void postQuit(int code) override;
  // Inside a nested loop of the UI thread (a modal dialog's or a pop-up menu's): closes the
  // shown dialogs and menus, and those opened after them until that loop has returned, and runs
  // `ending` once the UI thread is back in its outer loop; an ending already waiting stands for
  // a later one. In the outer loop: runs it at once.
  void RunEnding(std::function<void()> ending) override;

 private:
  GtkPlatformApp(MainThreadDispatch& dispatch, int fd);
  static int OnWakeup(int fd, unsigned condition, void* self);

  static void OnThemeNotify(void* settings, void* spec, void* self);
  static int OnTerminate(void* self);
  static int OnDeferredEnd(void* self);
  static void OnMonitorsChanged(void* self);
  static void OnBusReady(void* source, void* result, void* self);
  static void OnPrepareForSleep(void* connection, const char* sender, const char* path, const char* interface,
                                const char* signal, void* parameters, void* self);

  MainThreadDispatch& dispatch_;
  std::function<void(bool)> theme_changed_;  // UI thread
  std::function<void()> last_window_closed_;
  std::function<void()> end_session_;  // UI thread
  std::function<void()> monitors_changed_;  // UI thread
  std::function<void(bool)> sleep_;         // UI thread
  void* bus_ = nullptr;                     // the system bus's GDBusConnection, once it came
  void* bus_cancel_ = nullptr;              // GCancellable of the connect
  unsigned sleep_subscription_ = 0;
  unsigned term_source_ = 0;
  unsigned deferred_end_source_ = 0;  // UI thread
  std::function<void()> deferred_ending_;  // UI thread; runs when deferred_end_source_ finds the outer loop
  std::shared_ptr<GtkPlatformApp* const> handle_ = std::make_shared<GtkPlatformApp* const>(this);
  std::map<uint64_t, webviewWindowImpl*> windows_;  // UI thread
  std::vector<uint64_t> hidden_windows_;            // UI thread
  uint64_t focused_window_ = 0;                     // UI thread
  bool dark_ = false;                        // UI thread
  std::thread::id ui_thread_;
  int fd_;
  unsigned source_ = 0;
  std::atomic<int> quit_code_{0};
};

// On the UI thread: the default display's monitors as screens, in the display's order, at their
// device pixels (GDK's geometry times the monitor's scale); the first is primary when the display
// names none.
ScreenList ReadDisplayScreens();

// On the UI thread: whether the desktop's GTK settings ask for a dark theme (the application's
// dark preference, or a theme whose name says dark).
bool SystemPrefersDark();

// The factory a program puts in AppDeps::platform: the GTK3 platform application, or none
// (Run then refuses) when its eventfd cannot be made.
std::function<std::unique_ptr<platformApp>(class App&)> GtkPlatform();

}  // namespace kiv::shell::application
