// The broker's other parts as the service loop, the reconcile pass and the reaps call them: the
// request side's management gate and tickets, the console lanes and observers, the update
// schedule, the pipe serving, and the stream actors. Each part implements its own operations; a
// part that is not present answers as its objects would when none exists (no stream agent, no
// secure notice, no ticket), which is what this base class does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/console.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"
#include "host/authority/authority.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

// The stream observer's latest reading.
struct StreamObservationReading {
  streamtypes::StreamConsoleSnapshot snapshot;
  std::optional<Error> err;
};

// What the reconcile pass finds of the secure notice life against the current state.
enum class SecureNoticeCheck { kNone, kEnded, kRunning };

class BrokerParts {
 public:
  virtual ~BrokerParts() = default;

  // ---- Management gate and tickets ----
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

  // ---- Console lanes, observers and the stream console ----
  // One observation on the background lane.
  virtual Result<machineservice::ConsoleFacts> consoleStateObserved() { return machineservice::ConsoleFacts{}; }
  // One observation for a request, its console stages reported through the request's step
  // reporter (may be empty).
  virtual Result<machineservice::ConsoleFacts> requestConsoleStateObserved(machineservice::Endpoint,
                                                                           machineservice::Operation,
                                                                           const machineservice::StepCallback&) {
    return machineservice::ConsoleFacts{};
  }
  // The stream console cache's facts at now.
  virtual Result<machineservice::ConsoleFacts> StreamConsoleCurrent(Time) { return machineservice::ConsoleFacts{}; }
  virtual void StartStreamObserver() {}
  virtual StreamObservationReading latestStreamObservation() { return {}; }
  virtual void DropStreamObservation() {}
  virtual void WakeStreamObserver() {}
  // Closes the three desktop observers.
  virtual void CloseDesktopObservers() {}
  // Invalidates the serving console snapshot of Stream mode.
  virtual void InvalidateStreamConsole() {}

  // ---- Update schedule and serving ----
  virtual void StartUpdateSchedule() {}
  // Serves one fixed pipe instance until ctx stops.
  virtual void ServePipe(const Context&, machineservice::ServerPipe&, machineservice::Endpoint, bool /*management*/) {}
  // Serves the badge's Session pipe until ctx stops or the pipe closes.
  virtual void ServeSessionPipe(const Context&, machineservice::ServerPipe&) {}

  // ---- Stream actors ----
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
  // The device revoke's expiry at `now`, once every pass: an expired revoke is ended and its
  // hold released, and a hold whose revoke a stop or a Stream transition dropped is let go. True
  // when the pass ends here (an expired revoke whose binding was refused was failed). Without
  // the device revoke's requests no revoke can begin, so there is none to expire.
  virtual bool expireDeviceRevoke(Time /*now*/) { return false; }
};

}  // namespace kiv::host::broker
