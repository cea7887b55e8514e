// The stream observer: one background task of the broker that keeps two values fresh for Stream
// mode, every 2 s and whenever it is woken: the cached console facts (one full console
// observation on the background lane) and the serving StreamConsoleSnapshot of the broker's
// stream console tracker, validated with the stream desktop sensor. Readers take both without
// waiting. A power resume or a session change invalidates both at once; an observation that
// overlapped an invalidation is discarded whole.
//
// Lock order: the observation lock first; the cache's lock and the tracker's own are each taken
// inside it, one after the other, never one inside the other. The slow steps (the console query
// and the tracker refresh) run without any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/worker_group.h"
#include "host/broker/console/lanes.h"
#include "host/broker/console/observation.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

// The console facts of the last accepted observation, stamped with the epoch they were taken in.
class streamConsoleCache {
 public:
  static constexpr uint64_t kMaxEpoch = ~uint64_t{0};
  static constexpr Duration kFresh = std::chrono::seconds(10);

  streamConsoleCache() = default;
  // Starting at another epoch (for tests of the saturated epoch).
  explicit streamConsoleCache(uint64_t epoch) : epoch_(epoch) {}

  // The current epoch.
  uint64_t begin() const;
  // Stores the facts unless the epoch moved since begin (or is saturated); whether it stored.
  bool publish(uint64_t epoch, const std::optional<Error>& err, Time at, const machineservice::ConsoleFacts& facts);
  // The stored facts and error while less than 10 s old; otherwise (never stored, invalidated,
  // too old, or a clock that went back before the store) empty facts and the refusal.
  consoleResult current(Time now) const;
  // Moves the epoch on (saturating) and empties the cache.
  void invalidate();

 private:
  mutable std::mutex mu_;
  uint64_t epoch_ = 0;
  machineservice::ConsoleFacts facts_;
  std::optional<Error> err_;
  Time at_;
};

// One refresh of the serving snapshot: the snapshot and the refresh's error.
struct streamConsoleRefresh {
  streamtypes::StreamConsoleSnapshot snapshot;
  std::optional<Error> err;
};

// What the stream observer takes of the broker's StreamConsoleTracker.
class streamConsoleSource {
 public:
  virtual ~streamConsoleSource() = default;
  // One refresh with the sensor, the validator (may be null) and the freshness window.
  virtual streamConsoleRefresh RefreshServingValidatedWithin(
      const StreamDesktopObserver& observer,
      const std::function<Status(const streamtypes::StreamConsoleSnapshot&)>& validator, Duration window) = 0;
  // Forgets the serving snapshot and moves the tracker's generation on.
  virtual void Invalidate() = 0;
};

class streamObserver {
 public:
  static constexpr Duration kEvery = std::chrono::seconds(2);

  // consoleState: the background lane's console query; tracker: the broker's stream console
  // tracker; sensor: the broker's observeStreamDesktop.
  streamObserver(Clock& clock, std::function<consoleResult()> consoleState, streamConsoleSource& tracker,
                 StreamDesktopObserver sensor);

  // Runs one observation on the calling task, then starts the observer task in the broker's
  // task group; the task ends when the group's context stops. False when the group no longer
  // takes tasks (the first observation has run all the same).
  bool startStreamObserver(sync::WorkerGroup& workers);
  // The last published snapshot and its error (the refusal while none has been published).
  streamConsoleRefresh latestStreamObservation() const;
  // Drops everything: the tracker's snapshot, the cached facts and the published snapshot. The
  // caller then wakes the observer.
  void invalidateStreamObservation();
  // Asks for an observation now, never waiting; a wake while one is pending is dropped. Whether
  // this one was queued.
  bool wakeStreamObserver();

  // The cached console facts, for readers.
  streamConsoleCache& streamConsoleFacts() { return cache_; }

 private:
  void observeOnce();
  void run(const Context& stop);

  Clock* clock_;
  std::function<consoleResult()> console_state_;
  streamConsoleSource* tracker_;
  StreamDesktopObserver sensor_;
  streamConsoleCache cache_;
  sync::BoundedQueue<int> wake_{1};  // streamObserveWake

  mutable std::mutex observation_mu_;  // streamObservationMu: guards the two below
  streamtypes::StreamConsoleSnapshot observation_;
  std::optional<Error> observation_err_;
};

}  // namespace kiv::host::broker
