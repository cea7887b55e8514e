// The document lifecycle driver: drives one lifecycle coordinator through retirement and
// replacement of a window's documents. It calls the embedding's hooks (retire, barrier, replace,
// presentation recovery), waits for the retirement barrier on a task of its own, follows the
// application's native activity (restrictive changes) and reports its duties in a snapshot.
//
// Every operation but NativeDutySnapshot and Live takes the driver's currentness mutex with Lock,
// so each opens a change on the driver frontier. The driver's lock is taken before the
// coordinator's; hooks and release functions run with no lock held. There are no timers: waiting
// happens only on the retirement task. Refusals are false or (0, false).
//
// The activity source is a seam: the presentation sources give the observation when they exist.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "clients/nativeconnect/currentness_mutex.h"
#include "clients/nativeconnect/lifecycle_coordinator.h"

namespace kiv::clients::nativeconnect {

struct NativeActivityObservation {
  std::uint64_t Generation = 0;
  std::uint64_t Revision = 0;
  std::uint64_t LastRestrictiveRevision = 0;
  bool Known = false;
  bool Active = false;
  bool Terminal = false;
  bool Supported = false;
  bool operator==(const NativeActivityObservation&) const = default;
};

// Where native activity is observed.
struct NativeActivitySource {
  std::function<bool()> closed;
  std::function<NativeActivityObservation()> observe;
};

struct LifecycleNativeDutySnapshot {
  std::uint64_t SourceGeneration = 0;
  std::uint64_t SourceRevision = 0;
  std::uint64_t AdmittedRestrictiveRevision = 0;
  std::uint64_t PendingRestrictiveRevision = 0;
  std::uint64_t CapturedRestrictiveRevision = 0;
  std::uint64_t CoveredRestrictiveRevision = 0;
  std::uint64_t PreparedGeneration = 0;
  std::uint64_t PreparedRevision = 0;
  std::uint64_t PreparedRestrictiveRevision = 0;
  bool Retiring = false;
  bool Failed = false;
  bool Closed = false;
  bool Known = false;
  bool operator==(const LifecycleNativeDutySnapshot&) const = default;
};

struct LifecycleDriverHooks {
  std::function<void()> retire;               // tears the current document's native side down
  std::function<Status()> barrier;            // waits until the retirement is complete
  std::function<void()> replace;              // asks for the replacement document
  std::function<Status()> beforeRestrictive;  // told of a restrictive change; its error is ignored
  // Runs a function on a task of its own (the retirement wait); without it the wait runs on the
  // caller of the retirement.
  std::function<void(std::function<void()>)> spawn;
};

class LifecycleDriver : public std::enable_shared_from_this<LifecycleDriver> {
 public:
  LifecycleDriver(std::shared_ptr<LifecycleCoordinator> coordinator, LifecycleDriverHooks hooks,
                  std::shared_ptr<NativeActivitySource> source = nullptr);
  LifecycleDriver(const LifecycleDriver&) = delete;
  LifecycleDriver& operator=(const LifecycleDriver&) = delete;

  BeginResult Admit();
  void AdmissionFailed(std::uint64_t generation);
  bool AllowFrameworkReplacement();
  void Inactive();
  void Background();
  void Active();
  void NativeRetired();
  void NativeProcessLost();
  void RequestReplacement();
  void RecoverableDetach();
  void Close();
  void CloseAfter(std::function<void()> release);
  bool Live(std::uint64_t generation);
  bool InputReady();
  std::uint64_t ReplacementGeneration();
  bool ClaimReplacement(std::uint64_t generation);
  void ConfigurePresentationRecovery(std::function<bool()> eligible, std::function<void()> recover_retire);
  LifecycleNativeDutySnapshot NativeDutySnapshot();
  void ReconcileNativeActivity();

  // The driver frontier, which currentness captures include when the driver is installed.
  const std::shared_ptr<currentstate::Frontier>& Frontier() const { return mu_.Frontier(); }

 private:
  class Locked;
  void retireCurrent(bool replace);
  void finishRetirement();
  void StartFinishRetirement();
  void escalateRestrictive();
  void tryScheduleReplacement();

  const std::shared_ptr<LifecycleCoordinator> coordinator_;
  const LifecycleDriverHooks hooks_;
  const std::shared_ptr<NativeActivitySource> source_;
  CurrentnessMutex mu_{"nativeconnect.lifecycle-driver", kLifecycleDriverLockRank};
  // All guarded by mu_.
  std::shared_ptr<std::promise<void>> restriction_ready_;
  std::shared_future<void> restriction_signal_;
  std::function<void()> recover_retire_;
  std::function<bool()> recover_eligible_;
  bool restrictive_ = false;
  std::uint64_t retirement_revision_ = 0;
  std::uint64_t source_generation_ = 0;
  std::uint64_t source_revision_ = 0;
  std::uint64_t pending_restrictive_ = 0;
  std::uint64_t live_ = 0;
  std::uint64_t prepared_ = 0;
  bool replacement_claimed_ = false;
  bool replacement_posted_ = false;
  bool retiring_ = false;
  bool retirement_done_ = false;
  bool retirement_failed_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> close_releases_;
};

// The null-driver answers of the operations that take a driver that may be absent.
bool LifecycleLive(const std::shared_ptr<LifecycleDriver>& driver, std::uint64_t generation);
LifecycleNativeDutySnapshot LifecycleDuty(const std::shared_ptr<LifecycleDriver>& driver);
void LifecycleCloseAfter(const std::shared_ptr<LifecycleDriver>& driver, std::function<void()> release);

}  // namespace kiv::clients::nativeconnect
