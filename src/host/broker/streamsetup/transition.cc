#include "host/broker/streamsetup/transition.h"

#include <algorithm>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Frame;

void reconcileStreamTransition(const StreamTransitionBroker& b, StreamTransitionAuthority& a) {
  if (!a.StreamTransitionPending()) return;
  std::unique_lock step(*b.transitionMu, std::try_to_lock);
  if (!step.owns_lock()) return;
  const authority::Snapshot snapshot = a.GetSnapshot();
  Frame scope;
  scope.Mode = authority::kModeStream;
  scope.Epoch = snapshot.Epoch;
  scope.Revision = snapshot.Revision;
  scope.Generation = snapshot.Generation;

  if (Status retired = a.RetireStreamTransition(); !retired) {
    const bool waiting = Is(retired.error(), authority::ErrStreamTransitionFencePending()) ||
                         Is(retired.error(), authority::ErrStreamActorRetirementPending());
    if (!waiting && a.StreamTransitionPending()) {
      authority::OFFCause cause;
      cause.Path = std::string(kStopRetirementUncertain);
      cause.Err = retired.error();
      a.StopStreamFailure(scope, cause);
    }
    return;
  }

  streamRuntimeHold runtime;
  {
    std::lock_guard l(*b.mu);
    runtime = b.runtimeLocked();
  }
  (void)a.StreamConnectorWatchdog(runtime.instance, snapshot.Generation, b.clock->Now(), [&]() -> Status {
    if (!runtime.terminateJob) return Fail(machineservice::ErrAuthorityRefused());
    const bool terminated = static_cast<bool>(runtime.terminateJob(kConnectorWatchdogExitCode));
    b.trace("connector-watchdog-terminate", snapshot.Generation, 0, terminated);
    return Ok();
  });

  auto [observation, observation_err] = b.latestObservation();
  if (observation_err) {
    b.wakeObserver();
    return;
  }
  if (Status completed = a.CompleteStreamTransition(runtime.instance, b.clock->Now(), observation); !completed) {
    b.trace("connector-join-or-reselection-pending", snapshot.Generation, 0, false);
    return;
  }
  b.trace("replacement-complete", snapshot.Generation, static_cast<uint32_t>(observation.desktop), true);
}

uint32_t SecureNoticeCount(uint64_t connections) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(connections, 1, 64));
}

void secureNoticeLife::Done() {
  std::lock_guard l(mu_);
  done_ = true;
  cv_.notify_all();
}

bool secureNoticeLife::WaitDone(const Context& ctx) {
  std::unique_lock l(mu_);
  return static_cast<bool>(ctx.Wait(l, cv_, [this] { return done_; }));
}

bool secureNoticeLife::done() const {
  std::lock_guard l(mu_);
  return done_;
}

void prepareSecureNotice(const SecureNoticeBroker& b, const authority::Snapshot& snapshot,
                         const streamtypes::StreamConsoleSnapshot& console) {
  if (b.current->load()) return;
  streamtypes::SecureNoticeBinding binding;
  binding.Boot = snapshot.Epoch;
  binding.Generation = snapshot.Generation;
  binding.Console = console;
  {
    std::lock_guard l(*b.mu);
    binding.Count = SecureNoticeCount(*b.connections);
  }
  auto [ctx, cancel] = WithCancel(Context::Background(*b.clock));
  auto life = std::make_shared<secureNoticeLife>(std::move(cancel), binding);
  std::shared_ptr<secureNoticeLife> none;
  if (!b.current->compare_exchange_strong(none, life)) {
    life->Cancel();
    return;
  }
  const bool started = b.go([b, life, ctx = ctx, snapshot](Context) {
    auto still_current = [&b, snapshot] {
      const authority::Snapshot now = b.snapshot();
      return now.Serving && now.Epoch == snapshot.Epoch && now.Revision == snapshot.Revision &&
             now.Generation == snapshot.Generation && b.unattendedIntent();
    };
    auto count = [&b] {
      std::lock_guard l(*b.mu);
      return SecureNoticeCount(*b.connections);
    };
    const Error ended = b.run(ctx, life->binding(), still_current, b.visible, count);
    if (!ctx.Done()) {
      // The notice ended by itself: reported once, and the life removed so a later pass can
      // start a new one.
      b.reportFailure(machineservice::IPCError("secure-notice-failed", ended));
      std::shared_ptr<secureNoticeLife> held = life;
      b.current->compare_exchange_strong(held, nullptr);
    }
    life->Done();
  });
  if (!started) {
    life->Cancel();
    life->Done();
    std::shared_ptr<secureNoticeLife> held = life;
    b.current->compare_exchange_strong(held, nullptr);
  }
}

Status reapSecureNoticeInstance(const SecureNoticeBroker& b, const Context& ctx,
                                const std::shared_ptr<secureNoticeLife>& life) {
  if (!life) return Ok();
  life->Cancel();
  if (!life->WaitDone(ctx)) return Fail(machineservice::ErrAuthorityRefused());
  std::shared_ptr<secureNoticeLife> held = life;
  b.current->compare_exchange_strong(held, nullptr);
  return Ok();
}

}  // namespace kiv::host::broker
