// The runtime-call processor: the one entry by which page calls (an object number, a method
// number and JSON arguments, perhaps naming a window) reach the program, and the table of
// bound-method calls in flight by call id and by window. Each object has one handler; the
// processor starts no task of its own and never holds its lock while a handler runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "base/json/value.h"

namespace kiv::shell::application {

class App;
class Window;
struct Screen;

// A call's arguments read as one JSON object, member by exact name. Each getter answers none
// for a missing member or one of a type it refuses.
class MapArgs {
 public:
  MapArgs() = default;
  explicit MapArgs(std::map<std::string, json::Value> data) : data_(std::move(data)) {}
  // Any value: text unchanged, a number or boolean in its plain form, else its JSON.
  std::optional<std::string> String(const std::string& key) const;
  // A number, truncated toward zero (none outside the signed 64-bit range).
  std::optional<int64_t> Int(const std::string& key) const;
  // A number, truncated toward zero, its low 8 bits.
  std::optional<uint8_t> UInt8(const std::string& key) const;
  // A number, truncated, not negative and inside the unsigned 64-bit range.
  std::optional<uint64_t> UInt(const std::string& key) const;
  std::optional<double> Float64(const std::string& key) const;
  std::optional<bool> Bool(const std::string& key) const;

 private:
  const json::Value* Find(const std::string& key) const;
  std::map<std::string, json::Value> data_;
};

// The page transports carry calls of up to 64 MiB; their arguments are read within that bound,
// not the JSON reader's ordinary one.
inline constexpr size_t kMaxRuntimeCallBytes = size_t{64} << 20;
inline json::LenientLimits RuntimeArgsLimits() {
  json::LenientLimits limits;
  limits.max_bytes = kMaxRuntimeCallBytes;
  return limits;
}

// The raw JSON text of a call's arguments, kept unchecked.
struct Args {
  std::string rawData;
  const std::string& String() const { return rawData; }
  // The arguments as an object; empty when there are none or they are not one.
  MapArgs AsMap() const;
  // Reads the arguments leniently into a record (member names without regard to case, unknown
  // members ignored).
  template <class T>
  Status ToStruct(T& out) const {
    return json::DecodeLenient(rawData, out, RuntimeArgsLimits());
  }
};

// The object of the calls that cancel another call.
inline constexpr int64_t kCancelCallObject = 10;

// Under this key a page call's context may carry the document of its window the call came from
// (a uint64_t, as the window counts its documents): a call id names a call of that window and
// document only. Absent: document 0.
extern const char kDocumentContextKey;
// Under this key a page call's context says that the call was cancelled while it waited to be
// served: it is refused without its method running.
extern const char kCallCancelledContextKey;

struct RuntimeRequest {
  int64_t Object = 0;
  int64_t Method = 0;
  application::Args Args;
  std::string WebviewWindowName;
  uint32_t WebviewWindowID = 0;
  std::string ClientID;
};

// The parts of a runtime-call error, carried as its payload.
struct RuntimeCallFault {
  std::string kind;
  std::string message;
};
// A runtime-call error: "<kind>: <message>", then ": <cause>" when there is one (the cause
// stays in the chain).
Error RuntimeCallError(const std::string& kind, const std::string& message, const std::optional<Error>& cause = std::nullopt);
inline constexpr const char* kInvalidRuntimeCall = "Invalid runtime call";
inline constexpr const char* kInvalidApplicationCall = "Invalid application call";
inline constexpr const char* kInvalidClipboardCall = "Invalid clipboard call";
inline constexpr const char* kInvalidEventsCall = "Invalid events call";
inline constexpr const char* kInvalidContextMenuCall = "Invalid context menu call";
inline constexpr const char* kInvalidDialogCall = "Invalid dialog call";
inline constexpr const char* kInvalidWindowCall = "Invalid window call";
inline constexpr const char* kInvalidScreensCall = "Invalid screens call";
inline constexpr const char* kInvalidSystemCall = "Invalid system call";
inline constexpr const char* kInvalidBrowserCall = "Invalid browser call";
inline constexpr const char* kInvalidBindingCall = "Invalid binding call";
inline constexpr const char* kBindingCallFailed = "Binding call failed";
inline constexpr const char* kInvalidIOSCall = "Invalid iOS call";
inline constexpr const char* kInvalidAndroidCall = "Invalid Android call";

// The names the log gives objects and the window's methods; empty for an unknown id.
std::string RuntimeCallMethodName(int64_t object, int64_t method);

std::string WindowCallMethodName(int64_t method);
// A screen as the pages read it (keys equal to the field names).
json::Value ScreenValue(const Screen& screen);

using CallResult = std::pair<std::optional<json::Value>, Status>;

class MessageProcessor {
 public:
  explicit MessageProcessor(App& app);

  // Safe from any number of tasks at once; runs the call on the caller's task.
  std::pair<std::optional<json::Value>, Status> HandleRuntimeCallWithIDs(const kiv::Context& ctx, const RuntimeRequest& request);
  // Cancels every call in flight for that window.
  void CancelWindowCalls(uint64_t window_id);

  // Where a call id holds: the window that made the call (none: a call without one) and the
  // document of that window it came from. Pages choose their ids, so an id is one call only
  // within its window's document: another window's page, or the next page of the window, may use
  // it for a call of its own, and cannot cancel this one.
  struct CallScope {
    std::optional<uint64_t> window;
    uint64_t document = 0;
  };
  // Registers a bound-method call in flight with its cancel operation: false (and nothing
  // stored) when the id is already running in that scope. The call's end is `EndCall`.
  // `token`, when given, receives the registration's own number: EndCall with it removes only
  // that registration, never a later call that reused the id after a cancellation.
  // False when the id is taken, or (`cancelled_before` set) when a cancel reached the coming call.
  bool BeginCall(const std::string& call_id, CallScope scope, std::function<void()> cancel, uint64_t* token = nullptr,
                 bool* cancelled_before = nullptr);
  // A page call whose id the window read as it came, from its queuing until its request was
  // served: a cancel that finds it neither running nor waiting in its lane (it is on its way from
  // one to the other) marks it, and it is refused as it begins. Noted as often as forgotten.
  void NoteComingCall(const std::string& call_id, CallScope scope);
  void ForgetComingCall(const std::string& call_id, CallScope scope);
  size_t ComingCalls() const;
  void EndCall(const std::string& call_id, CallScope scope, uint64_t token = 0);
  size_t runningCalls() const;

  // The window a call speaks for and the name-or-id text that names it.
  std::pair<std::shared_ptr<Window>, std::string> getTargetWindow(const RuntimeRequest& request);

 private:
  void logRuntimeCall(const RuntimeRequest& request);
  CallResult Dispatch(const kiv::Context& ctx, const RuntimeRequest& request, const std::shared_ptr<Window>& window);
  CallResult processCallMethod(const kiv::Context& ctx, const RuntimeRequest& request, const std::shared_ptr<Window>& window);
  CallResult processClipboardMethod(const RuntimeRequest& request);
  CallResult processApplicationMethod(const RuntimeRequest& request);
  CallResult processEventsMethod(const RuntimeRequest& request, const std::shared_ptr<Window>& window);
  CallResult processContextMenuMethod(const RuntimeRequest& request, const std::shared_ptr<Window>& window);
  CallResult processDialogMethod(const RuntimeRequest& request, const std::shared_ptr<Window>& window);
  CallResult processWindowMethod(const RuntimeRequest& request, const std::shared_ptr<Window>& window);
  CallResult processScreensMethod(const RuntimeRequest& request);
  CallResult processSystemMethod(const RuntimeRequest& request);
  CallResult processBrowserMethod(const RuntimeRequest& request);
  CallResult processCallCancelMethod(const kiv::Context& ctx, const RuntimeRequest& request, const std::shared_ptr<Window>& window);

  struct Running {
    std::function<void()> cancel;
    std::optional<uint64_t> window;
    uint64_t token = 0;
  };
  // A call id in its scope: window (0: none) and document.
  using CallKey = std::tuple<uint64_t, uint64_t, std::string>;
  static CallKey KeyOf(const std::string& call_id, const CallScope& scope) {
    return {scope.window.value_or(0), scope.document, call_id};
  }
  static CallScope ScopeOf(const kiv::Context& ctx, const std::shared_ptr<Window>& window);
  // The calls in flight, spread over shards by call id so that callers on many tasks seldom
  // meet on one lock. A call lives in its id's shard, and so does its entry in the window's set:
  // registering, finding and ending a call lock that shard alone; cancelling a window's calls
  // locks every shard, in order, for its whole pass, so it never interleaves with those steps.
  static constexpr size_t kCallShards = 16;
  struct CallShard {
    mutable std::mutex mu;
    std::map<CallKey, Running> running_calls;           // guarded by mu
    std::map<uint64_t, std::set<CallKey>> window_calls;  // guarded by mu
    // Calls noted as coming under a key: how many, and whether a cancel reached them first.
    struct Coming {
      size_t noted = 0;
      bool cancelled = false;
    };
    std::map<CallKey, Coming> coming_calls;  // guarded by mu
    uint64_t next_token = 0;                                 // guarded by mu: the shard's registrations
  };
  CallShard& ShardOf(const std::string& call_id);
  App& app_;
  std::array<CallShard, kCallShards> shards_;
  // Whether debug lines reach the log at all: none are made when they would be dropped.
  bool debug_logged_ = true;
};

}  // namespace kiv::shell::application
