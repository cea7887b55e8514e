// The ordered clean-up the window shell runs at shutdown: named steps run once each, in the order
// added; a step that waits for UI settlement pauses the run at that step (the next run retries
// it); every other step error is joined in step order and never stops the clean-up.
//
// Thread safety: run may be called from the UI thread and other tasks at once; a second
// concurrent run returns at once. Steps run without the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace kiv::clients::desktop {

// "product shutdown settlement pending"
const Error& ErrProductShutdownSettlementPending();

// What the program's lifecycle records of a clean-up: breadcrumbs and a watch per step.
struct CleanupObserver {
  std::function<void(std::string_view step, std::string_view reason, std::uint32_t code)> breadcrumb;
  // Begins a step's watch; the answered function ends it with the step's error.
  std::function<std::function<void(const std::optional<Error>&)>(const std::string& name, std::int64_t index)>
      begin_step;
};

class desktopConnectCleanup {
 public:
  explicit desktopConnectCleanup(CleanupObserver observer = {}) : observer_(std::move(observer)) {}
  desktopConnectCleanup(const desktopConnectCleanup&) = delete;
  desktopConnectCleanup& operator=(const desktopConnectCleanup&) = delete;

  // A step that only acts.
  void addNamed(std::string name, std::function<void()> fn);
  // A step that may stop on UI settlement: a deadline expiry, a cancellation or the embedded
  // composition's unresolved completion becomes the join of "product shutdown settlement
  // pending" and that error.
  void addAwait(std::string name, std::function<Status()> fn);
  // A step as it is.
  void add(std::string name, std::function<Status()> fn);

  void run();
  // run, then no error once every step has finished, else "product shutdown settlement pending".
  Status settle();
  // The joined step errors and the pending one.
  Status Error();

 private:
  CleanupObserver observer_;
  std::vector<std::function<Status()>> steps;
  std::vector<std::string> names;
  std::mutex mu;
  std::optional<kiv::Error> err;      // guarded by mu
  std::optional<kiv::Error> pending;  // guarded by mu
  std::int64_t next = 0;              // guarded by mu
  bool running = false;               // guarded by mu
  bool begun = false;                 // guarded by mu
  bool ended = false;                 // guarded by mu
};

}  // namespace kiv::clients::desktop
