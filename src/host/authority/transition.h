// Stream transitions as a state machine: the pending transition of an unattended Stream from one
// generation to the next, the fences delivered outside the lock, and the back-off between
// attempts.
//
// A transition begins under the stop serial of its time (a later stop makes it stale) for the
// generation it retires; it is fenced once the fence of the new generation was delivered,
// retired once the old generation's stream actors were reaped, drained once the runtime's
// stream connector drained or detached, and it completes into the new desktop when all three
// hold and the back-off allows. Its deadline counts failed attempts until a completion finds no
// console, after which it waits for one without a deadline. The authority decides who may act on
// the transition and applies what its steps mean to the rest of its record.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock/clock.h"
#include "host/machineservice/peer.h"

namespace kiv::host::authority {

class StreamTransitionMachine {
 public:
  struct Record {
    uint64_t serial = 0;         // the stop serial when it began
    uint64_t oldGeneration = 0;  // the generation being retired
    uint64_t attempt = 0;        // deadlines expired so far
    machineservice::Instance runtime;            // attached when it began, or attached after the retirement
    Time deadline;               // begin + 30 s; after each expiry, the next restart time + 30 s
    Time connectorRetryAt;       // retirement + 30 s, then each retry + 30 s
    bool fenced = false;
    bool retired = false;
    bool connector = false;       // the runtime drained or detached its stream connector
    bool waitingConsole = false;  // a completion found no console: the deadline stops running
  };

  bool Pending() const { return record_.has_value(); }
  // The pending transition; null when none is pending.
  const Record* record() const { return record_ ? &*record_ : nullptr; }
  // A transition is pending and was begun under this stop serial.
  bool Current(uint64_t stop_serial) const { return record_ && record_->serial == stop_serial; }

  // ---- Its steps ----
  // Begins the transition of old_generation under the stop serial, with the runtime attached now;
  // its deadline is 30 s away. False (and nothing changes) while one is pending.
  bool Begin(uint64_t stop_serial, uint64_t old_generation, const machineservice::Instance& runtime, Time now);
  // A fence is delivered with the lock released; starts wait while one is out.
  void FenceStarted() { ++fences_pending_; }
  // The fence begun for the transition under serial returned: the transition is fenced unless it
  // ended or a stop came meanwhile.
  void FenceReturned(uint64_t serial, uint64_t stop_serial);
  bool FencesPending() const { return fences_pending_ != 0; }
  // After the reap of old_generation under serial: the same transition is still pending and current.
  bool StillCurrent(uint64_t serial, uint64_t old_generation, uint64_t stop_serial) const;
  // The old generation was reaped: the connector may be retried 30 s from now.
  void Retired(Time now);
  // A runtime attached after the retirement takes the transition over.
  void RuntimeAttached(const machineservice::Instance& runtime);
  // The runtime drained or detached its stream connector.
  void ConnectorDrained();
  // The connector watchdog is due: retired, not drained, current, and now at or after both the
  // retry time and the restart time.
  bool ConnectorRetryDue(uint64_t stop_serial, Time now) const;
  // The watchdog retried the connector now; the next retry is 30 s later.
  void ConnectorRetried(Time now);
  // A completion may proceed: current, fenced, retired, drained, and the back-off over.
  bool Completable(uint64_t stop_serial, Time now) const;
  // A completion found no console: the transition waits for one, without a deadline.
  void WaitForConsole();
  // A completion, a stop or an update fence ends the transition.
  void End() { record_.reset(); }

  // ---- Deadline and back-off ----
  // A deadline that passed while not waiting for a console counts a failed attempt; the next
  // deadline is 30 s after the restart time it gives.
  void Tick(Time now);
  // One failed attempt at now: failures older than 300 s are forgotten, at most 64 are kept, and
  // the next attempt waits 1 s after the first, 5 s after the second, 30 s after any more.
  void AttemptFailed(Time now);
  Time restart_at() const { return restart_at_; }
  // A failure of an unattended generation restarts it instead of stopping sharing, once per
  // generation and not while a transition is pending: true when this failure may (and is then
  // counted as an attempt).
  bool RestartAfterFailure(uint64_t generation, Time now);
  // A new unattended start forgets the failures of earlier runs.
  void ForgetFailures();

 private:
  std::optional<Record> record_;
  uint64_t fences_pending_ = 0;
  std::vector<Time> failures_;
  Time restart_at_;
  uint64_t failure_generation_ = 0;  // the generation whose failure already began a transition
};

}  // namespace kiv::host::authority
