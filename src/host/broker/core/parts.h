// The broker's other parts as the service loop, the reconcile pass, the effects and the reaps
// call them, one small interface per concern: the request side's management gate and tickets,
// its pipe serving, the console lanes, the stream observer, the update schedule, the stream
// actors and the device revoke's expiry. Each part implements only its own concern; a part that
// is not present answers as its objects would when none exists (no stream agent, no secure
// notice, no ticket), which is what each base class does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

// The stream observer's latest reading.
struct StreamObservationReading {
  streamtypes::StreamConsoleSnapshot snapshot;
  std::optional<Error> err;
};

// What the reconcile pass finds of the secure notice life against the current state.
enum class SecureNoticeCheck { kNone, kEnded, kRunning };

// The request side's management gate and tickets. Without it there is no gate to wait for and no
// ticket to retire.
class ManagementGate {
 public:
  virtual ~ManagementGate() = default;
  // Tries the management gate once; when it is free runs step under it, else does nothing.
  virtual void tryPeriodicCleanup(const std::function<void()>& step) { step(); }
  // Waits for the management gate and runs step under it.
  virtual void WithManagementGate(const std::function<void()>& step) { step(); }
  // Retires the current ticket; takes the broker's mu itself.
  virtual void retireManagementTicketLocked() {}
  // Retires a management ticket that no longer fits the console facts.
  virtual void retireStaleTicketLocked(const machineservice::ConsoleFacts&) {}
  // The exited runtime's management state, under the management gate.
  virtual void releaseExitedManagement() {}
};

// The request side's serving of the broker's pipes. Without it a pipe is not served.
class PipeServing {
 public:
  virtual ~PipeServing() = default;
  // Serves one fixed pipe instance until ctx stops.
  virtual void ServePipe(const Context&, machineservice::ServerPipe&, machineservice::Endpoint, bool /*management*/) {}
  // Serves the badge's Session pipe until ctx stops or the pipe closes.
  virtual void ServeSessionPipe(const Context&, machineservice::ServerPipe&) {}
};

// The console lanes: the background observation, the requests' observations and their desktop
// observers.
class ConsoleLanes {
 public:
  virtual ~ConsoleLanes() = default;
  // One observation on the background lane.
  virtual Result<machineservice::ConsoleFacts> consoleStateObserved() { return machineservice::ConsoleFacts{}; }
  // One observation for a request, its console stages reported through the request's step
  // reporter (may be empty).
  virtual Result<machineservice::ConsoleFacts> requestConsoleStateObserved(machineservice::Endpoint,
                                                                           machineservice::Operation,
                                                                           const machineservice::StepCallback&) {
    return machineservice::ConsoleFacts{};
  }
  // Closes the three desktop observers.
  virtual void CloseDesktopObservers() {}
};

// The stream observer and the stream console it keeps.
class StreamObservation {
 public:
  virtual ~StreamObservation() = default;
  // The stream console cache's facts at now.
  virtual Result<machineservice::ConsoleFacts> StreamConsoleCurrent(Time) { return machineservice::ConsoleFacts{}; }
  virtual void StartStreamObserver() {}
  virtual StreamObservationReading latestStreamObservation() { return {}; }
  virtual void DropStreamObservation() {}
  virtual void WakeStreamObserver() {}
  // Invalidates the serving console snapshot of Stream mode.
  virtual void InvalidateStreamConsole() {}
};

// The update schedule, started once the broker's start-up has succeeded.
class UpdateSchedule {
 public:
  virtual ~UpdateSchedule() = default;
  virtual void StartUpdateSchedule() {}
};

// The stream actors: the stream agent, the stream worker, the stream set-up and transitions, and
// the secure notice.
class StreamActors {
 public:
  virtual ~StreamActors() = default;
  virtual bool StreamAgentExists() { return false; }
  virtual bool StreamWorkerExists() { return false; }
  // Cancels the secure notice life and the stream setup life, retires the endpoint's effects and
  // fences the stream agent, each when it exists.
  virtual void FenceStreamActors() {}
  virtual Status HardKillStreamWorker() { return Ok(); }
  virtual Status HardKillStreamAgent() { return Ok(); }
  // Stops the current stream agent under ctx and clears it; true when this call cleared it.
  virtual Result<bool> StopStreamAgent(const Context&) { return false; }
  virtual Status reapStreamWorker(const Context&) { return Ok(); }
  // The agent's reconcile against a snapshot; true when no agent exists.
  virtual bool StreamAgentReconcile(const streamtypes::StreamConsoleSnapshot&) { return true; }
  // The secure notice life against the generation and serving state: ended (cleared here),
  // cancelled when stale, or none.
  virtual SecureNoticeCheck CheckSecureNotice(uint64_t /*generation*/, bool /*serving*/) {
    return SecureNoticeCheck::kNone;
  }
  // Reaps the secure notice life captured at the call under ctx.
  virtual Status ReapSecureNotice(const Context&) { return Ok(); }
  // Drives a pending stream transition (on a task the caller counts).
  virtual void reconcileStreamTransition(const Context&) {}
  // One stream setup pass with a snapshot (on a task the caller counts).
  virtual void reconcileAttendedStream(const Context&, const authority::Snapshot&) {}
};

// The device revoke's expiry.
class DeviceRevokeExpiry {
 public:
  virtual ~DeviceRevokeExpiry() = default;
  // The expiry at `now`, once every pass: an expired revoke is ended and its hold released, and a
  // hold whose revoke a stop or a Stream transition dropped is let go. True when the pass ends
  // here (an expired revoke whose binding was refused was failed). Without the device revoke's
  // requests no revoke can begin, so there is none to expire.
  virtual bool ExpireDeviceRevoke(Time /*now*/) { return false; }
};

// The broker's parts, one per concern; a part left null is one that is not present.
struct BrokerParts {
  ManagementGate* management = nullptr;
  PipeServing* serving = nullptr;
  ConsoleLanes* console = nullptr;
  StreamObservation* observation = nullptr;
  UpdateSchedule* schedule = nullptr;
  StreamActors* stream = nullptr;
  DeviceRevokeExpiry* revoke = nullptr;
};

// One of the broker's parts: the part it was given or bound to, else a part of none (the base
// class). A part is bound at most once and is read without a lock, so that a part made after the
// broker (over its started state) is reached from every task once bound.
template <class Part>
class BoundPart {
 public:
  explicit BoundPart(Part* given) : part_(given != nullptr ? given : &none_) {}
  BoundPart(const BoundPart&) = delete;
  BoundPart& operator=(const BoundPart&) = delete;

  Part& get() const { return *part_.load(std::memory_order_acquire); }
  // Whether a part (given or bound) stands here.
  bool present() const { return part_.load(std::memory_order_acquire) != &none_; }
  // Binds the part every later call reaches; false (nothing changed) when one stands here already.
  bool Bind(Part& part) {
    Part* none = &none_;
    return part_.compare_exchange_strong(none, &part, std::memory_order_acq_rel);
  }

 private:
  Part none_;
  std::atomic<Part*> part_;
};

}  // namespace kiv::host::broker
