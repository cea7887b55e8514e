// Global shortcuts: system-wide hot keys that fire even when no window of the program has the
// focus. Shortcuts registered before the application runs wait until the run flushes them;
// later ones reach the platform at once, on the UI thread. A firing runs its callback on a task
// of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "shell/application/accelerator.h"
#include "shell/application/dispatch.h"

namespace kiv::shell::application {

// The platform's hot-key calls, always on the UI thread.
class GlobalShortcutPlatform {
 public:
  virtual ~GlobalShortcutPlatform() = default;
  virtual Status Register(int64_t id, const accelerator& parsed) = 0;
  virtual Status Unregister(int64_t id) = 0;
  virtual Status unregisterAll() = 0;
};

// The key of the hot-key table and its Windows virtual-key code; none for a key that cannot
// be a global shortcut ("forward delete", "f25", printable characters outside the table).
std::optional<uint32_t> HotKeyCode(const std::string& key);

// "key %q is not supported as a global shortcut on Windows"
Error ErrKeyNotSupported(const std::string& key);
// "global shortcuts require the application to be running"
const Error& ErrShortcutsNeedRunningApp();
// "the shortcut is already registered (possibly by another application)"
const Error& ErrShortcutTaken();

class GlobalShortcutManager;

struct GlobalShortcutDeps {
  // Runs the platform calls on the UI thread once started.
  MainThreadDispatch* dispatch = nullptr;
  // Makes the platform half on first need; none: every platform call fails as not running.
  std::function<std::unique_ptr<GlobalShortcutPlatform>(GlobalShortcutManager&)> make;
  // Starts a firing's callback on a task of its own (its panic handled there).
  std::function<void(std::function<void()>)> start;
  // The flush's errors, which have no caller to go back to.
  std::function<void(const Error&)> on_error;
};

class GlobalShortcutManager {
 public:
  explicit GlobalShortcutManager(GlobalShortcutDeps deps);
  ~GlobalShortcutManager();

  Status Register(const std::string& accelerator_text, std::function<void()> callback);
  Status Unregister(const std::string& accelerator_text);
  Status UnregisterAll();
  // False for a text that does not parse; pending shortcuts count.
  bool IsRegistered(const std::string& accelerator_text);
  // The canonical texts of the registered and pending shortcuts, sorted.
  std::vector<std::string> GetAll();

  // Called once by the run, on the UI thread: registers the pending shortcuts in order; a
  // failure goes to the error handler and the next is tried.
  void flushPending();
  // A hot key with this id was pressed.
  void dispatch(int64_t id);

 private:
  struct globalShortcut {
    int64_t id = 0;
    std::string accelerator;
    struct accelerator parsed;
    std::function<void()> callback;
  };
  // Under mu_.
  GlobalShortcutPlatform* Impl();
  Status OnUI(std::function<Status()> f);

  GlobalShortcutDeps deps_;
  std::mutex mu_;
  std::unique_ptr<GlobalShortcutPlatform> impl_;                          // guarded by mu_; used on the UI thread
  bool started_ = false;                                               // guarded by mu_
  std::map<std::string, std::shared_ptr<globalShortcut>> by_name_;     // guarded by mu_
  std::map<int64_t, std::shared_ptr<globalShortcut>> by_id_;           // guarded by mu_
  std::vector<std::shared_ptr<globalShortcut>> pending_;               // guarded by mu_
  int64_t next_id_ = 0;                                                // guarded by mu_
};

}  // namespace kiv::shell::application
