// The desktop client's "Updates" menu over the client update service: the installed version, a
// status line the status task refreshes once a second, "Check for updates", "Update details…" and
// "Restart to update", their dialogs (one at a time), the restart's start behind the client's
// idle test and its fences, and the report of the client's shutdown to the started restart.
//
// The window shell stands behind MenuShell: every change of an item and every dialog runs on its
// UI thread through Dispatch. A client without a service (it could not be opened) gets the same
// menu, showing the "bootstrap" text, with "check" and "restart" disabled.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/service.h"

namespace kiv::clients::selfupdate {

inline constexpr std::string_view kDesktopWindowName = "kiv-connect";
inline constexpr Duration kStatusInterval = std::chrono::seconds(1);
inline constexpr Duration kRestartTimeout = std::chrono::seconds(180);

// "client update busy": the client is not idle; callers compare by identity.
const Error& ErrClientUpdateBusy();

// The status line of a snapshot.
std::string ClientUpdateStatus(const Snapshot& snapshot);
// The details text of a snapshot; `idle` is the client's idle test at the time.
std::string ClientUpdateMessage(const Snapshot& snapshot, bool idle);

struct MenuItem {
  std::string label;
  bool disabled = false;
  std::function<void()> clicked;  // none for the items that only show something
};

// The window shell as the menu uses it.
class MenuShell {
 public:
  virtual ~MenuShell() = default;
  // Runs fn on the UI thread.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // The application menu: one entry with the submenu `items`.
  virtual void SetMenu(const std::string& label, std::vector<MenuItem> items) = 0;
  virtual void SetItem(size_t index, const std::string& label, bool disabled) = 0;
  // A modal dialog attached to the window `window` when it exists; `buttons` in order, the first
  // the default and cancel button; `closed` gets the chosen button (closing counts as the cancel).
  virtual void ShowDialog(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                          const std::string& window, std::function<void(size_t chosen)> closed) = 0;
  // Ends the application from the UI thread, waiting until it has been destroyed.
  virtual void EndApplication() = 0;
};

// What the restart fences and tests beside the service: the web-view transport's and the
// session manager's fences (each gives its release), the client's idle test and the console.
struct RestartFences {
  std::function<Result<std::function<void()>>()> fence_transport;
  std::function<Result<std::function<void()>>()> fence_sessions;
  std::function<bool()> runtime_idle;
  ConsentSystem consent;
};

class UpdatesMenu {
 public:
  // `service` may be null. `idle` is the client's idle test (clientUpdateIdle); `clock` times the
  // status task and the restart's and check's 180 seconds.
  UpdatesMenu(Service* service, MenuShell* shell, std::function<bool()> idle, RestartFences fences, Clock* clock);
  ~UpdatesMenu();

  // Builds the menu, registers the notice of the last transaction for the start, and starts the
  // status task.
  void Install();
  // The application-started and shutdown events.
  void Started();
  void Shutdown();

  // The three actions (what their items' clicks do).
  void ClickCheck();
  void ClickDetails();
  void ClickRestart();

  // beginClientUpdateRestart: the busy error unless idle before and after the fences; the
  // consent, fence and restart errors unchanged, the fences released, session fence first.
  Status BeginRestart(const std::string& candidate_id);
  // completeClientUpdateShutdown: with no started restart, nothing; else the clean shutdown
  // recorded, or, after a failed run, the transaction cancelled and the run's error returned.
  Status CompleteShutdown(const std::optional<Error>& run_error);
  // Also hands a started restart to `started` (the process's update state), before the
  // application is asked to end. Set before Install.
  void SetRestartStarted(std::function<void(const Restart&)> started) { started_restart_ = std::move(started); }

 private:
  void StatusTask();
  // clientUpdateIdle: a service, the client idle, and a console consent that can be taken now.
  bool Idle() const;
  void Inform(const std::string& message);
  std::string Title() const;

  Service* service_;
  MenuShell* shell_;
  std::function<bool()> idle_;
  RestartFences fences_;
  Clock* clock_;
  std::atomic<bool> dialog_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;
  bool shutdown_ = false;
  std::optional<Canceler> stop_;
  Context task_ctx_;
  std::mutex restart_mu_;
  std::optional<Restart> pending_;
  std::function<void(const Restart&)> started_restart_;
  std::vector<std::thread> tasks_;
  // The check tasks that have ended, joined and let go at the next click, so the threads a menu
  // keeps are the checks still running, not one for every click it ever had.
  std::vector<std::thread::id> ended_;
  std::mutex tasks_mu_;
};

}  // namespace kiv::clients::selfupdate
