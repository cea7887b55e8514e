// The two objects that keep the machine service serving only while the broker grants it the
// sharing lease: `serviceTargets`, the gate every serving run puts in front of its enabled
// targets, and `ruriRun`, the record of the one current serving run, which fences it, tells when
// it has drained and judges the broker's lease, forwarding and drain replies.
//
// Lock order: ruriRun's `mu` before the gate's `publication`. A function run by
// `withPublication` holds `publication` shared, so it must not fence the run or change `allowed`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/machineservice/frame.h"
#include "p2p/ruri/enabledtargets.h"

namespace kiv::host::linkruntime {

class servingPairRuntime;

// How long one grant of the lease lasts.
inline constexpr Duration kLeaseGrant = std::chrono::seconds(4);
// How often waitForwarding looks at a suspension again.
inline constexpr Duration kForwardingPoll = std::chrono::milliseconds(5);

// Ranks of the lease runner's locks (the lease lock comes before every serving lock).
inline constexpr int kRankRuriRun = 100;

class serviceTargets final : public p2p::ruri::EnabledTargetSnapshotProvider {
 public:
  // A gate in front of base, allowed and granted until now + 4 s.
  serviceTargets(std::shared_ptr<p2p::ruri::EnabledTargetSnapshotProvider> base, Clock& clock);

  // allowed, a grant end present, and the clock strictly before it.
  bool valid() const;
  // No grant end, or the clock at or past it; `allowed` plays no part.
  bool expired() const;
  bool suspended() const { return suspended_.load(); }
  // Stores `allowed` under the publication lock held exclusively, so it waits for a publication
  // in progress.
  void setAllowed(bool allowed);
  // Disallows as the run's fence: unlike a refused poll, this is no pause.
  void fence();
  // Not allowed only until a renewal comes: unfenced and the grant still running.
  bool Paused() override;

  Acquired AcquireSnapshot() override;
  p2p::ruri::EnabledTargetSnapshot Snapshot() override;

  // Runs fn under the publication lock held shared: "machine sharing authority refused" without
  // calling fn when the context has ended or the gate is not valid.
  Status withPublication(const Context& ctx, const std::function<Status()>& fn);
  // Waits until forwarding is not suspended, looking every 5 ms; refused once the grant has
  // expired, the context's error when it ends first.
  Status waitForwarding(const Context& ctx);

  // The renewal's and the broker's stores (ruriRun's side of the gate).
  void renew(Time now);
  void observe_suspended(bool suspended, bool disallow);
  void clear_grant();

 private:
  std::shared_ptr<p2p::ruri::EnabledTargetSnapshotProvider> base_;
  Clock* clock_;
  mutable std::shared_mutex publication_;
  std::atomic<bool> allowed_{true};
  std::atomic<bool> suspended_{false};
  std::atomic<bool> fenced_{false};
  // Unix nanoseconds of the grant's end; kNoGrant when absent.
  static constexpr int64_t kNoGrant = INT64_MIN;
  std::atomic<int64_t> expires_{kNoGrant};
};

// The serving run's result, sent once by its task when the serving loop returns.
class RunDone {
 public:
  // False when a result was sent already (the first one stays).
  bool Send(Status result);
  std::optional<Status> TryReceive();

 private:
  std::mutex mu_;
  std::optional<Status> value_;
  bool taken_ = false;
};

class ruriRun {
 public:
  ruriRun() = default;

  // Records a started run (idle to serving).
  void start(std::shared_ptr<serviceTargets> gate, std::function<void()> cancel, std::shared_ptr<RunDone> done,
             uint64_t generation);

  // Disallows the gate and, with a run, marks it retired and cancels it. Clears nothing.
  void fence();
  // True without a run; otherwise whether its result has arrived, which is then kept as the
  // last error and the run forgotten.
  bool drained();
  std::optional<Error> runError();
  bool needsStart(uint64_t generation);
  // Fences the run once its grant has lapsed.
  void expireLease();
  // A new grant (now + 4 s) for the run's own generation; refused for another generation, a
  // retired run or no gate.
  Status renewLease(uint64_t generation, Time now);
  // The broker's forwarding suspension (bit 5) of a reply for the run's generation.
  void observeForwarding(const host::machineservice::Frame& reply);
  // Whether a failed poll leaves the loop running (false only for a reply without an epoch).
  bool refusedLease(const host::machineservice::Frame& reply);
  using DrainSend = std::function<Result<host::machineservice::Frame>()>;
  // Fences, then sends the drain acknowledgement; a refusal the broker's newer state explains
  // counts as done.
  Status acknowledgeDrain(const DrainSend& send, const host::machineservice::Frame& poll);

  // The serving pair runtime of the latest run, kept under the run record's lock (it still names
  // a closed one until the next run replaces it).
  void SetPairRuntime(std::shared_ptr<servingPairRuntime> runtime);
  std::shared_ptr<servingPairRuntime> pairRuntime();

  // Test and composition views.
  std::shared_ptr<serviceTargets> gate();
  bool retired();

 private:
  void FenceLocked();

  sync::RankedMutex mu_{kRankRuriRun, "ruriRun"};
  std::function<void()> cancel_;
  std::shared_ptr<RunDone> done_;
  std::shared_ptr<serviceTargets> gate_;
  uint64_t generation_ = 0;
  bool retired_ = false;
  std::optional<Error> lastError_;
  std::shared_ptr<servingPairRuntime> pairRuntime_;
};

}  // namespace kiv::host::linkruntime
