// The event payload store: large event texts a window parks for its page to fetch once from
// the local asset server. It bounds what is parked (4,096 records, 64 MiB of data), lets each
// payload be taken once, fails what was not fetched within 30 s and releases everything when
// the application shuts down. Every operation counts as a change on the application's native
// currentness.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "shell/nativepublication/nativepublication.h"

namespace kiv::shell::application {

class App;
class WebviewWindow;

inline constexpr size_t kEventPayloadMaxRecords = 4096;
inline constexpr int64_t kEventPayloadMaxBytes = 64 << 20;
inline constexpr Duration kEventPayloadExpiry = std::chrono::seconds(30);
inline constexpr Duration kEventPayloadSweep = std::chrono::milliseconds(7500);

// A window incarnation as the owner of a payload, or as the origin of a fetch.
struct PayloadOrigin {
  App* app = nullptr;
  std::weak_ptr<WebviewWindow> window;
  const WebviewWindow* raw = nullptr;  // the window's identity, kept beside the reference
  uint64_t generation = 0;
  bool HasWindow() const { return raw != nullptr; }
  bool Same(const PayloadOrigin& other) const;
  // The application is `app`, the window lives, the generation is not 0, and the window's own
  // resource origin is this application, itself and this generation.
  bool ExactFor(const App* app) const;
};

struct parkedEventPayload {
  std::string id;  // 32 lower-case hexadecimal digits
  std::optional<std::string> data;  // dropped once the record completes, fails or is discarded
  size_t length = 0;
  uint64_t windowID = 0;
  PayloadOrigin origin;
  Time created;
  bool taken = false;
  bool failed = false;
  bool authenticated = false;
  std::shared_ptr<nativepublication::DocumentOwner> document;
};

class eventPayloadStore {
 public:
  // `app` owns the store: its clock times expiry, its tasks run the reaper and each operation
  // is counted on its native currentness.
  explicit eventPayloadStore(App& app);
  ~eventPayloadStore();

  // Parks a window's event text when the window's origin is exact and its resources are open.
  std::shared_ptr<parkedEventPayload> putOriginal(WebviewWindow& window, std::string data);
  std::shared_ptr<parkedEventPayload> putLocked(const PayloadOrigin& origin, uint64_t windowID, std::string data,
                                                const std::shared_ptr<nativepublication::DocumentOwner>& owner);
  // Takes a parked record once for a fetch whose origin and document owner are given (each
  // possibly none); windowID 0 is not checked.
  std::shared_ptr<parkedEventPayload> takeDocument(const std::string& id, uint64_t windowID, const PayloadOrigin& origin,
                                                   const std::shared_ptr<nativepublication::DocumentOwner>& owner);
  void complete(const std::shared_ptr<parkedEventPayload>& record, bool delivered, bool failed);
  void discard(const std::shared_ptr<parkedEventPayload>& record);
  void dropOriginal(WebviewWindow& window);
  void dropWindow(uint64_t windowID);
  void close();
  // One sweep at `now`: fails every untaken record parked 30 s or more before it.
  void reap(Time now);

  // Whether a record of that window (none: of any window) still holds data or a request.
  // Failed records hold neither and do not keep a window from draining.
  bool HoldsWindow(const WebviewWindow* window) const;

  // For tests.
  size_t records() const;
  int64_t bytes() const;
  void SetBytesForTest(int64_t bytes);

 private:
  // Marks a record failed and drops its data; under mu_.
  void FailLocked(parkedEventPayload& record);
  void ReleaseLocked(parkedEventPayload& record);
  void StartReaper();

  App& app_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<parkedEventPayload>> items_;  // guarded by mu_
  int64_t bytes_ = 0;                                                  // guarded by mu_
  bool closed_ = false;                                                // guarded by mu_
  std::once_flag janitor_;
  // Cancelled by close, or with the application: ends the reaper.
  std::pair<Context, Canceler> stop_;
  // Set once a started reaper has ended; the store outlives its reaper.
  std::mutex reaper_mu_;
  std::condition_variable reaper_cv_;
  bool reaper_running_ = false;  // guarded by reaper_mu_
};

}  // namespace kiv::shell::application
