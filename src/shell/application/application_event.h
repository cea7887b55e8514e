// Application events: numbered events the native side raises (start, theme, power, launch with
// a file or a URL), delivered to hooks in order and then to listeners on a task each. Every
// registration has a dispatch state whose receipt tells how many deliveries began and ended and
// whether it was cancelled. The EventManager also fronts the custom events of the processor.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "shell/application/events.h"
#include "shell/application/window_event.h"

namespace kiv::shell::application {

using ApplicationEventType = uint32_t;

namespace events {
inline constexpr ApplicationEventType kApplicationOpenedWithFile = 1024;
inline constexpr ApplicationEventType kApplicationStarted = 1025;
inline constexpr ApplicationEventType kApplicationLaunchedWithUrl = 1026;
inline constexpr ApplicationEventType kThemeChanged = 1027;
inline constexpr ApplicationEventType kSystemDidWake = 1028;
inline constexpr ApplicationEventType kSystemWillSleep = 1029;

inline constexpr ApplicationEventType kPlatformAPMPowerSettingChange = 1201;
inline constexpr ApplicationEventType kPlatformAPMPowerStatusChange = 1202;
inline constexpr ApplicationEventType kPlatformAPMResumeAutomatic = 1203;
inline constexpr ApplicationEventType kPlatformAPMResumeSuspend = 1204;
inline constexpr ApplicationEventType kPlatformAPMSuspend = 1205;
inline constexpr ApplicationEventType kPlatformApplicationStarted = 1206;
inline constexpr ApplicationEventType kPlatformSystemThemeChanged = 1207;
}  // namespace events

// The text name of an application event type ("common:ThemeChanged"); empty for one without.
std::string ApplicationEventName(ApplicationEventType type);

// The data an application event carries, by key.
struct ApplicationEventContext {
  std::map<std::string, std::any> data;

  std::vector<std::string> OpenedFiles() const;
  bool IsDarkMode() const;
  bool HasVisibleWindows() const;
  std::string Filename() const;
  // The "url" entry; a line on standard error when it is absent or not a text.
  std::string URL() const;
  void setURL(const std::string& url) { data["url"] = url; }
  const std::map<std::string, std::any>& Data() const { return data; }
};

class ApplicationEvent {
 public:
  ApplicationEvent() : ctx_(std::make_shared<ApplicationEventContext>()) {}
  ApplicationEvent(ApplicationEventType id, std::shared_ptr<ApplicationEventContext> ctx) : Id(id), ctx_(std::move(ctx)) {
    if (!ctx_) ctx_ = std::make_shared<ApplicationEventContext>();
  }

  ApplicationEventType Id = 0;
  // The application current when the event was made and its native source generation then;
  // an event without one is never judged stale.
  const void* nativeApp = nullptr;
  uint64_t nativeAppGeneration = 0;

  const std::shared_ptr<ApplicationEventContext>& Context() const { return ctx_; }
  void Cancel() { cancelled_.store(true); }
  bool IsCancelled() const { return cancelled_.load(); }

 private:
  std::shared_ptr<ApplicationEventContext> ctx_;
  std::atomic<bool> cancelled_{false};
};

using ApplicationEventCallback = std::function<void(const std::shared_ptr<ApplicationEvent>&)>;
using CancelAndReceipt = std::pair<std::function<void()>, std::function<DispatchReceipt()>>;

// What the manager stands on.
struct EventManagerDeps {
  // Starts an operation on a task of its own.
  std::function<void(std::function<void()>)> start;
  // A caught panic.
  std::function<void(std::exception_ptr)> on_panic;
  // An emission's error.
  std::function<void(const Error&)> on_error;
  // The application this manager serves and the source generation of its native activity now.
  const void* app = nullptr;
  std::function<uint64_t()> source_generation;
  // The platform application's hook for a newly listened event type; none: no platform.
  std::function<void(ApplicationEventType)> platform_on;
  // The application's frontier: registrations, cancels and deliveries count their changes on it.
  std::shared_ptr<nativeCurrentnessFrontier> frontier;
};

class EventManager {
 public:
  EventManager(EventProcessor& custom, EventManagerDeps deps);

  // Custom events. Emit: no value gives no data, one is the data, several give their list.
  // Both return whether the event ended cancelled (an emission error cancels it).
  bool Emit(const std::string& name, std::vector<std::any> data = {});
  bool EmitEvent(const std::shared_ptr<CustomEvent>& event);
  std::function<void()> On(const std::string& name, EventProcessor::Callback callback);
  std::function<void()> OnMultiple(const std::string& name, EventProcessor::Callback callback, int64_t count);
  void Off(const std::string& name);
  void Reset();

  // Application events. The cancel operation closes the registration and removes it; the
  // receipt stays readable after.
  std::function<void()> OnApplicationEvent(ApplicationEventType type, ApplicationEventCallback callback);
  CancelAndReceipt OnApplicationEventWithDispatchReceipt(ApplicationEventType type, ApplicationEventCallback callback);
  std::function<void()> RegisterApplicationEventHook(ApplicationEventType type, ApplicationEventCallback callback);
  CancelAndReceipt RegisterApplicationEventHookWithDispatchReceipt(ApplicationEventType type, ApplicationEventCallback callback);

  // Delivers one event: hooks in order on this thread (a cancelling hook stops it there), then
  // a task per listener. An event of another application or generation is dropped.
  void handleApplicationEvent(const std::shared_ptr<ApplicationEvent>& event);

  // An event of the given type stamped with this manager's application and its generation now.
  std::shared_ptr<ApplicationEvent> newApplicationEvent(ApplicationEventType type) const;

 private:
  struct Registration {
    std::shared_ptr<nativeDispatchState> dispatch;
    ApplicationEventCallback callback;
  };
  using Table = std::map<ApplicationEventType, std::vector<std::shared_ptr<Registration>>>;
  CancelAndReceipt Register(std::shared_mutex& mu, Table& table, ApplicationEventType type, ApplicationEventCallback callback,
                            bool listener);
  std::vector<std::pair<std::shared_ptr<Registration>, std::function<void()>>> Acquire(std::shared_mutex& mu, const Table& table,
                                                                                      ApplicationEventType type);

  EventProcessor& custom_;
  EventManagerDeps deps_;
  std::shared_mutex listeners_mu_;
  Table listeners_;  // guarded by listeners_mu_
  std::shared_mutex hooks_mu_;
  Table hooks_;  // guarded by hooks_mu_
};

// Raises the common events from the platform's: theme, start, suspend and automatic resume,
// each a fresh event of the common type with the same context, handed to `post`.
void setupCommonEvents(EventManager& events, const std::function<void(std::shared_ptr<ApplicationEvent>)>& post);

}  // namespace kiv::shell::application
