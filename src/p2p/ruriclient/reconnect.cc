#include "p2p/ruriclient/reconnect.h"

#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruriclient {

SupervisorPhase NextSupervisorPhase(SupervisorPhase p, SupervisorEvent e) {
  if (p == SupervisorPhase::kStopped || e == SupervisorEvent::kContextEnded) return SupervisorPhase::kStopped;
  switch (e) {
    case SupervisorEvent::kLoopEnded: return p == SupervisorPhase::kConnected ? SupervisorPhase::kStopped : p;
    case SupervisorEvent::kLost: return SupervisorPhase::kDegraded;
    case SupervisorEvent::kDialFailed:
    case SupervisorEvent::kResumeFailed: return SupervisorPhase::kDegraded;
    case SupervisorEvent::kResumed: return SupervisorPhase::kConnected;
    case SupervisorEvent::kContextEnded: break;
  }
  return SupervisorPhase::kStopped;
}

Duration NextBackoff(Duration d) { return d < std::chrono::seconds(30) ? d * 2 : d; }

Duration JitteredBackoff(Duration d, const Clock& clock) { return sigwire::BackoffJitter(d, clock); }

}  // namespace kiv::p2p::ruriclient
