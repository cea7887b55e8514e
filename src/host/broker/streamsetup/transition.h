// Stream transitions and the secure notice's life.
//
// When the console's input desktop changes under a Stream session, the authority enters its
// stream transition: the old generation is retired whole (agent, worker, endpoint, notice), the
// link runtime's connector joins the new one, and the transition completes into the new desktop.
// reconcileStreamTransition moves this on by one step per reconcile tick, and terminates a link
// runtime whose connector does not rejoin.
//
// While an unattended Stream serves the secure desktop the secure notice takes the badge's
// place: one notice life per authority generation, held in an atomic pointer that every actor
// changes only by compare-and-swap with the life it holds, so a stale actor never removes a
// newer life.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/authority/authority.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

inline constexpr std::string_view kStopRetirementUncertain = "stream-retirement-uncertain";
inline constexpr uint32_t kConnectorWatchdogExitCode = 71;

// What a transition step asks of the sharing authority (the broker's Authority; tests state one).
class StreamTransitionAuthority {
 public:
  virtual ~StreamTransitionAuthority() = default;
  virtual bool StreamTransitionPending() = 0;
  virtual authority::Snapshot GetSnapshot() = 0;
  virtual Status RetireStreamTransition() = 0;
  // The action runs under the authority's lock.
  virtual Status StreamConnectorWatchdog(const machineservice::Instance& runtime, uint64_t generation, Time now,
                                         const std::function<Status()>& action) = 0;
  virtual Status CompleteStreamTransition(const machineservice::Instance& runtime, Time now,
                                          const streamtypes::StreamConsoleSnapshot& observation) = 0;
  virtual void StopStreamFailure(const machineservice::Frame& scope, const authority::OFFCause& cause) = 0;
};

// The link runtime as the broker holds it, read under the broker's mu.
struct streamRuntimeHold {
  machineservice::Instance instance;
  // Ends the runtime's job with the given exit code; none unless both the runtime's process and
  // job handles are held.
  std::function<Status(uint32_t exit_code)> terminateJob;
};

// The broker's fields and services a transition step works on.
struct StreamTransitionBroker {
  sync::RankedMutex* transitionMu = nullptr;  // streamTransitionMu, only try-locked
  sync::RankedMutex* mu = nullptr;
  std::function<streamRuntimeHold()> runtimeLocked;  // under mu
  std::function<std::pair<streamtypes::StreamConsoleSnapshot, std::optional<Error>>()> latestObservation;
  // A non-blocking wake of the stream observer.
  std::function<void()> wakeObserver;
  // The stream input trace: stage, generation, kind, accepted.
  std::function<void(std::string_view, uint64_t, uint32_t, bool)> trace;
  Clock* clock = nullptr;
};

// One transition step.
void reconcileStreamTransition(const StreamTransitionBroker& b, StreamTransitionAuthority& a);

// The binding's device count: the live connections clamped to 1..64.
uint32_t SecureNoticeCount(uint64_t connections);

// One secure notice life: its cancel, the signal of its task's end, and its binding.
class secureNoticeLife {
 public:
  secureNoticeLife(Canceler cancel, streamtypes::SecureNoticeBinding binding)
      : cancel_(std::move(cancel)), binding_(binding) {}
  void Cancel() const { cancel_(); }
  // Closes `done`; once.
  void Done();
  // Waits for done or the end of ctx; true when done.
  bool WaitDone(const Context& ctx);
  bool done() const;
  const streamtypes::SecureNoticeBinding& binding() const { return binding_; }

 private:
  Canceler cancel_;
  streamtypes::SecureNoticeBinding binding_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

// The notice run of a life (the streamnotice module's RunSecureNotice with the broker's tracker
// and desktop sensor), given the life's context, the binding and the three callbacks; it returns
// once the life ended, with why.
using SecureNoticeRunner = std::function<Error(
    const Context& ctx, const streamtypes::SecureNoticeBinding& binding, const std::function<bool()>& stillCurrent,
    const std::function<Status(const streamtypes::SecureNoticeEvidence&)>& visible,
    const std::function<uint32_t()>& count)>;

// The broker's side of the notice lives.
struct SecureNoticeBroker {
  std::atomic<std::shared_ptr<secureNoticeLife>>* current = nullptr;  // the broker's secureNotice
  sync::RankedMutex* mu = nullptr;
  uint64_t* connections = nullptr;  // under mu
  // The authority's snapshot, its unattended intent, and its acceptance of notice evidence.
  std::function<authority::Snapshot()> snapshot;
  std::function<bool()> unattendedIntent;
  std::function<Status(const streamtypes::SecureNoticeEvidence&)> visible;
  SecureNoticeRunner run;
  // Event 604 of a notice that ended by itself.
  std::function<void(const Error&)> reportFailure;
  // Runs fn on a task of the broker's task group; false once it is closing.
  std::function<bool(std::function<void(Context)>)> go;
  Clock* clock = nullptr;
};

// Starts a notice life for the pass's snapshot and serving console, unless one exists.
void prepareSecureNotice(const SecureNoticeBroker& b, const authority::Snapshot& snapshot,
                         const streamtypes::StreamConsoleSnapshot& console);
// Ends a life (none: nothing to do) within ctx: the refusal when its task did not end in time,
// the life then staying installed.
Status reapSecureNoticeInstance(const SecureNoticeBroker& b, const Context& ctx,
                                const std::shared_ptr<secureNoticeLife>& life);

}  // namespace kiv::host::broker
