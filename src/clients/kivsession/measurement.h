// Small process-wide services around the native canvas's owner window: the usable measurement
// queue (a chrome lease owner's usability probe, run a few times in a short window, repeated
// requests for one lease coalesced), the manager-recovery diagnostic line, and the local
// full-screen registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"

namespace kiv::clients::kivsession {

class ChromeLease;

using MeasurementFunction = std::function<Status()>;

struct usableMeasurementEntry {
  uint64_t turn = 1;
  std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
  MeasurementFunction measure;
};

// At most one measurement task per lease: each turn gets up to three attempts 40 ms apart within
// about 300 ms, a newer request restarting the count and the window. The requester learns only
// that the measurement ended; the outcome goes to the diagnostics.
class usableMeasurementQueue {
 public:
  explicit usableMeasurementQueue(Clock& clock = SystemClock());
  usableMeasurementQueue(const usableMeasurementQueue&) = delete;
  usableMeasurementQueue& operator=(const usableMeasurementQueue&) = delete;
  // Joins the running measurements.
  ~usableMeasurementQueue();

  std::shared_ptr<sync::Signal> submit(const ChromeLease* lease, MeasurementFunction measure);
  // The measurements still running.
  size_t Running();

 private:
  void run(const Context& ctx, const ChromeLease* lease, std::shared_ptr<usableMeasurementEntry> entry);

  Clock& clock_;
  std::mutex mu_;
  std::map<const ChromeLease*, std::shared_ptr<usableMeasurementEntry>> pending_;
  sync::WorkerGroup workers_;
};

// The queue ChromeLease::QueueOwnerUsable uses.
usableMeasurementQueue& UsableMeasurements();

// "KIV_MANAGER_MEASUREMENT attempt=… superseded=… failed=… exhausted=… successor=… outcome=…",
// for the first 128 calls of the process only.
void measurementDiagnostic(int attempt, bool superseded, bool failed, bool exhausted, const std::string& outcome);

struct ManagerRecoveryRecord {
  std::string Stage, Reason, Source;
  uint32_t Message = 0;
  bool OriginalCurrent = false, Enrolled = false, Sampled = false, Visible = false, Focused = false, Blocked = false;
};

// One "KIV_MANAGER_RECOVERY …" line for a record within the vocabularies and the budgets (128
// lines, 64 a source); an "observer" record equal to the last of its key writes nothing.
void ManagerRecoveryDiagnostic(const ManagerRecoveryRecord& record);

// Records the full-screen toggle of a local desktop window; the returned function removes the
// window's entry (whichever registration made it).
std::function<void()> RegisterLocalFullscreen(uintptr_t window, std::function<void()> toggle);
// Tests only: the toggle registered for a window, or none.
std::function<void()> LocalFullscreenToggleForTesting(uintptr_t window);
// Tests only: restart the measurement and recovery line budgets.
void ResetMeasurementDiagnosticsForTesting();

}  // namespace kiv::clients::kivsession
