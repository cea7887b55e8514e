// Window events: the numbered event types with their text names, the event a hook or listener
// receives, and the dispatch state behind every registration, whose receipt reports how many
// deliveries began and ended and whether the registration was cancelled.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/application/native_currentness.h"

namespace kiv::shell::application {

using WindowEventType = uint32_t;

// The window events of the platform-neutral ("common:") and the platform's own ("windows:")
// ranges.
namespace events {
inline constexpr WindowEventType kWindowClosing = 1030;
inline constexpr WindowEventType kWindowDidMove = 1031;
inline constexpr WindowEventType kWindowDidResize = 1032;
inline constexpr WindowEventType kWindowDPIChanged = 1033;
inline constexpr WindowEventType kWindowFilesDropped = 1034;
inline constexpr WindowEventType kWindowFocus = 1035;
inline constexpr WindowEventType kWindowFullscreen = 1036;
inline constexpr WindowEventType kWindowHide = 1037;
inline constexpr WindowEventType kWindowLostFocus = 1038;
inline constexpr WindowEventType kWindowMaximise = 1039;
inline constexpr WindowEventType kWindowMinimise = 1040;
inline constexpr WindowEventType kWindowRestore = 1041;
inline constexpr WindowEventType kWindowRuntimeReady = 1042;
inline constexpr WindowEventType kWindowShow = 1043;
inline constexpr WindowEventType kWindowUnFullscreen = 1044;
inline constexpr WindowEventType kWindowUnMaximise = 1045;
inline constexpr WindowEventType kWindowUnMinimise = 1046;

inline constexpr WindowEventType kPlatformWindowActive = 1208;
inline constexpr WindowEventType kPlatformWindowClickActive = 1209;
inline constexpr WindowEventType kPlatformWindowClosing = 1210;
inline constexpr WindowEventType kPlatformWindowDidMove = 1211;
inline constexpr WindowEventType kPlatformWindowDidResize = 1212;
inline constexpr WindowEventType kPlatformWindowDPIChanged = 1213;
inline constexpr WindowEventType kPlatformWindowFullscreen = 1214;
inline constexpr WindowEventType kPlatformWindowHide = 1215;
inline constexpr WindowEventType kPlatformWindowInactive = 1216;
inline constexpr WindowEventType kPlatformWindowKillFocus = 1217;
inline constexpr WindowEventType kPlatformWindowMaximise = 1218;
inline constexpr WindowEventType kPlatformWindowMinimise = 1219;
inline constexpr WindowEventType kPlatformWindowRestore = 1220;
inline constexpr WindowEventType kPlatformWindowSetFocus = 1221;
inline constexpr WindowEventType kPlatformWindowShow = 1222;
inline constexpr WindowEventType kPlatformWindowUnFullscreen = 1223;
inline constexpr WindowEventType kPlatformWindowUnMaximise = 1224;
inline constexpr WindowEventType kPlatformWindowUnMinimise = 1225;
}  // namespace events

// The text name of a window event type ("common:WindowClosing"); empty for a type without one.
std::string WindowEventName(WindowEventType type);
// The default mapping of the platform's window events onto the common ones.
const std::map<WindowEventType, WindowEventType>& DefaultWindowEventMapping();

// The values a dispatch receipt reports, read together.
struct DispatchReceipt {
  uint64_t registrationID = 0;  // 0: the registration never got one
  uint64_t acquired = 0;
  uint64_t completed = 0;
  uint64_t outstanding = 0;
  bool closed = false;
  bool operator==(const DispatchReceipt&) const = default;
};

// The dispatch state of one registration. Deliveries are acquired while the registration is
// open; each hands back a completion that counts once however often it runs. Every step counts
// one change on the application's frontier, when the state is bound to one.
class nativeDispatchState : public std::enable_shared_from_this<nativeDispatchState> {
 public:
  // Takes the next registration id from the process's counter (from 1; 0 once exhausted),
  // inside one change on the frontier.
  explicit nativeDispatchState(std::shared_ptr<nativeCurrentnessFrontier> frontier = nullptr);
  // Acquires one delivery: counted, and its completion counts it ended. On a closed state (or
  // one without an id) the completion does nothing and nothing is counted.
  std::function<void()> acquire();
  void close();
  DispatchReceipt snapshot() const;

 private:
  std::unique_ptr<nativepublication::Change> Begin() const;
  void End(const std::unique_ptr<nativepublication::Change>& change) const;

  std::shared_ptr<nativeCurrentnessFrontier> frontier_;
  mutable std::mutex mu_;
  uint64_t registration_id_ = 0;  // guarded by mu_
  uint64_t acquired_ = 0;   // guarded by mu_
  uint64_t completed_ = 0;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

// The context of an event raised with data (the dropped-files event).
struct WindowEventContext {
  std::map<std::string, std::any> data;
  // The "droppedFiles" entry; empty when absent or of another type.
  std::vector<std::string> DroppedFiles() const;
};

// Where a drop landed inside the page, when the platform can tell.
struct DropTargetDetails {
  int64_t X = 0;
  int64_t Y = 0;
  std::string ElementID;
  std::vector<std::string> ClassList;
  std::map<std::string, std::string> Attributes;
};

class WindowEvent {
 public:
  WindowEvent() = default;
  explicit WindowEvent(std::shared_ptr<WindowEventContext> ctx) : ctx_(std::move(ctx)) {}
  const std::shared_ptr<WindowEventContext>& Context() const { return ctx_; }
  bool IsCancelled() const { return cancelled_.load(); }
  void Cancel() { cancelled_.store(true); }

 private:
  std::shared_ptr<WindowEventContext> ctx_;
  std::atomic<bool> cancelled_{false};
};

using WindowEventCallback = std::function<void(WindowEvent&)>;

struct WindowEventListener {
  std::shared_ptr<nativeDispatchState> dispatch;
  WindowEventCallback callback;
};

}  // namespace kiv::shell::application
