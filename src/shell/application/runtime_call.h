// The runtime-call processor: the one entry by which page calls (an object number, a method
// number and JSON arguments, perhaps naming a window) reach the program, and the table of
// bound-method calls in flight by call id and by window. The objects' own handlers are not part
// of this build yet: every call that finds its window answers "Invalid runtime call".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::shell::application {

class App;
class Window;

// The raw JSON text of a call's arguments, kept unchecked.
struct Args {
  std::string rawData;
  const std::string& String() const { return rawData; }
};

struct RuntimeRequest {
  int64_t Object = 0;
  int64_t Method = 0;
  application::Args Args;
  std::string WebviewWindowName;
  uint32_t WebviewWindowID = 0;
  std::string ClientID;
};

// A runtime-call error: "<kind>: <message>", then ": <cause>" when there is one.
Error RuntimeCallError(const std::string& kind, const std::string& message, const std::optional<Error>& cause = std::nullopt);
inline constexpr const char* kInvalidRuntimeCall = "Invalid runtime call";

class MessageProcessor {
 public:
  explicit MessageProcessor(App& app) : app_(app) {}

  // Safe from any number of tasks at once; runs the call on the caller's task.
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const kiv::Context& ctx, const RuntimeRequest& request);
  // Cancels every call in flight for that window.
  void CancelWindowCalls(uint64_t window_id);

  // Registers a bound-method call in flight with its cancel operation: false (and nothing
  // stored) when the id is already running. The call's end is `EndCall`.
  bool BeginCall(const std::string& call_id, std::optional<uint64_t> window_id, std::function<void()> cancel);
  void EndCall(const std::string& call_id);
  size_t runningCalls() const;

  // The window a call speaks for and the name-or-id text that names it.
  std::pair<std::shared_ptr<Window>, std::string> getTargetWindow(const RuntimeRequest& request);

 private:
  struct Running {
    std::function<void()> cancel;
    std::optional<uint64_t> window;
  };
  App& app_;
  mutable std::mutex mu_;
  std::map<std::string, Running> running_calls_;                 // guarded by mu_
  std::map<uint64_t, std::set<std::string>> window_calls_;        // guarded by mu_
};

}  // namespace kiv::shell::application
