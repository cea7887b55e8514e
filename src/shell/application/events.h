// Custom events: named events the program or a page emits. Hooks run in order on the emitting
// thread and may cancel; listeners run on a task each, for a count of deliveries or without
// limit; and every event not cancelled by a hook is queued for the pages, whose deliveries run
// one at a time in emission order from one drain task.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::shell::application {

struct CustomEvent {
  std::string Name;
  std::any Data;
  std::string Sender;  // the sending window's name; empty for the program

  void Cancel() { cancelled.store(true); }
  bool IsCancelled() const { return cancelled.load(); }
  std::atomic<bool> cancelled{false};
};

class EventProcessor {
 public:
  using Callback = std::function<void(const std::shared_ptr<CustomEvent>&)>;
  // Starts an operation on a task of its own, its panic handled there.
  using TaskStarter = std::function<void(std::function<void()>)>;

  // `consumer` receives the page deliveries, one at a time, in emission order; an exception
  // leaving it goes to `on_panic` and the next delivery still goes out.
  EventProcessor(Callback consumer, TaskStarter start, std::function<void(std::exception_ptr)> on_panic);

  // A listener for every delivery, for one, or for `count` (0: one delivery; negative: no
  // limit). Each returns the operation that removes exactly that listener.
  std::function<void()> On(const std::string& name, Callback callback) { return OnMultiple(name, std::move(callback), -1); }
  std::function<void()> Once(const std::string& name, Callback callback) { return OnMultiple(name, std::move(callback), 1); }
  std::function<void()> OnMultiple(const std::string& name, Callback callback, int64_t count);
  void Off(const std::string& name);
  void OffAll();
  std::function<void()> RegisterHook(const std::string& name, Callback callback);

  // Runs the hooks on this thread (a cancelling hook ends the emission there), then starts the
  // listener dispatch and queues the event for the pages; does not wait for either.
  kiv::Status Emit(const std::shared_ptr<CustomEvent>& event);

  // Page deliveries queued and not yet handed over (for tests).
  size_t QueuedPageDeliveries() const;

 private:
  struct Listener {
    Callback callback;
    int64_t counter;
    bool remove = false;
  };
  struct Hook {
    Callback callback;
  };
  void dispatchEventToListeners(const std::shared_ptr<CustomEvent>& event);
  void Drain();

  Callback consumer_;
  TaskStarter start_;
  std::function<void(std::exception_ptr)> on_panic_;
  std::shared_mutex notify_mu_;
  std::map<std::string, std::vector<std::shared_ptr<Listener>>> listeners_;  // guarded by notify_mu_
  std::shared_mutex hook_mu_;
  std::map<std::string, std::vector<std::shared_ptr<Hook>>> hooks_;  // guarded by hook_mu_
  mutable std::mutex queue_mu_;
  std::deque<std::shared_ptr<CustomEvent>> queue_;  // guarded by queue_mu_; the front is being delivered
  bool draining_ = false;                           // guarded by queue_mu_
};

// The registered data type of an event name. Nothing registers one by default, so every event
// passes both checks; a program may register its own.
struct EventDataType {
  std::string name;      // as errors show it
  bool is_void = false;  // the event carries no data
  // Whether a data value is of this type (not used for a void type).
  std::function<bool(const std::any&)> accepts;
  // Makes a value of this type from decoded JSON (not used for a void type).
  std::function<Result<std::any>(const json::Value&)> decode;
};
void RegisterEventDataType(const std::string& event_name, EventDataType type);
void ClearEventDataTypes();

// "data of type %s for event '%s' does not match registered data type %s" when the event's
// name has a registered type its data does not meet.
kiv::Status validateCustomEvent(const CustomEvent& event);
// The data a page sent with an event: generic JSON unless the name has a registered type; a
// void type refuses anything but null ("non-null data for event '%s' does not match registered
// data type %s"). Decoding errors come back as they are.
Result<std::any> decodeEventData(const std::string& event_name, std::string_view raw);

// What receives every custom event for the pages.
class DravoEventListener {
 public:
  virtual ~DravoEventListener() = default;
  virtual void DispatchDravoEvent(const std::shared_ptr<CustomEvent>& event) = 0;
};

// The initial HTML of a window that may emit bare event names, with the inline event shim put
// after its doctype (or in front); unchanged when not allowed, empty, or already shimmed.
std::string maybeInjectInlineEventShim(const std::string& html, bool allow_simple_event_emit);

}  // namespace kiv::shell::application
