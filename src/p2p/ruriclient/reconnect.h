// The reconnect supervisor of a link session: it runs the message loop on the current
// signalling connection and, when that connection is lost, dials a new one after a jittered
// back-off (1, 2, 4, ... 32 s), resumes the session on it and swaps it in. The peer connection
// and its bridge carry on through the outage; only signalling is replaced.
#pragma once

#include <functional>
#include <optional>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::p2p::ruriclient {

enum class SupervisorPhase { kConnected, kDegraded, kStopped };
enum class SupervisorEvent { kLost, kLoopEnded, kContextEnded, kDialFailed, kResumeFailed, kResumed };

// The phase after `e` in `p`; kStopped is final. A loop that ends without a loss, or the end of
// the session context, stops; a loss, or a failed dial or resume, leaves (or keeps) the session
// degraded; a resume connects again.
SupervisorPhase NextSupervisorPhase(SupervisorPhase p, SupervisorEvent e);

// The back-off after one at `d`: doubled while below 30 s.
Duration NextBackoff(Duration d);
inline constexpr Duration kFirstBackoff = std::chrono::seconds(1);

// The jittered wait before a dial: d - d/4 + (wall-clock nanoseconds mod d/2).
Duration JitteredBackoff(Duration d, const Clock& clock);

template <class W>
struct ReconnectOps {
  std::function<bool(const W&)> loop;                 // runs the message loop; true when the connection was lost
  std::function<void()> degraded;                     // sets the state "degraded-signaling"
  std::function<Result<W>(const Context&)> dial;      // a new signalling connection with the latest token
  std::function<Status(const W&)> resume;             // sends "resume" with the sid
  std::function<W(const W&)> swap;                    // installs the new connection, gives back the old one
  std::function<void(const W&)> close;
  std::function<void(const W&)> hello;                // the latest token; errors ignored
};

template <class W>
void runClientReconnectSupervisor(const Context& ctx, W first, const ReconnectOps<W>& ops) {
  SupervisorPhase phase = SupervisorPhase::kConnected;
  Duration backoff = kFirstBackoff;
  W current = std::move(first);
  auto step = [&](SupervisorEvent e) { phase = NextSupervisorPhase(phase, e); };
  while (phase != SupervisorPhase::kStopped) {
    if (phase == SupervisorPhase::kConnected) {
      const bool lost = ops.loop(current);
      step(ctx.Done() ? SupervisorEvent::kContextEnded : lost ? SupervisorEvent::kLost : SupervisorEvent::kLoopEnded);
      continue;
    }
    ops.degraded();
    if (!ctx.Sleep(JitteredBackoff(backoff, ctx.clock()))) {
      step(SupervisorEvent::kContextEnded);
      continue;
    }
    auto next = ops.dial(ctx);
    backoff = NextBackoff(backoff);
    if (!next) {
      step(SupervisorEvent::kDialFailed);
      continue;
    }
    if (!ops.resume(*next)) {
      ops.close(*next);
      step(SupervisorEvent::kResumeFailed);
      continue;
    }
    W old = ops.swap(*next);
    ops.close(old);
    ops.hello(*next);
    current = std::move(*next);
    backoff = kFirstBackoff;
    step(SupervisorEvent::kResumed);
  }
}

}  // namespace kiv::p2p::ruriclient
