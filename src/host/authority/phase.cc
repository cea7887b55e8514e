#include "host/authority/phase.h"

#include <array>

namespace kiv::host::authority {
namespace {

struct PhaseEntry {
  Phase phase;
  std::string_view text;
  uint32_t number;
};

// In the order of the enumeration.
constexpr std::array<PhaseEntry, 13> kPhases = {{
    {Phase::kOff, "off", 1},
    {Phase::kChecking, "checking", 2},
    {Phase::kNotificationBlocked, "notification-blocked", 3},
    {Phase::kRegistering, "registering", 4},
    {Phase::kReady, "ready", 5},
    {Phase::kConnected, "connected", 6},
    {Phase::kStopping, "stopping", 7},
    {Phase::kWaitingForPairing, "waiting-for-pairing", 9},
    {Phase::kStreamTransition, "stream-transition", 10},
    {Phase::kCleanupUncertain, "cleanup-uncertain", 8},
    {Phase::kPausedLocked, "paused-locked", 8},
    {Phase::kUpdateValidation, "update-validation", 8},
    {Phase::kUpdateSuspended, "update-suspended", 8},
}};

struct AwaitedEntry {
  Awaited awaited;
  std::string_view text;
};

// In the order of the enumeration.
constexpr std::array<AwaitedEntry, 23> kAwaited = {{
    {Awaited::kNone, "none"},
    {Awaited::kPolicyCommit, "policy-commit"},
    {Awaited::kRuntimePoll, "runtime-poll"},
    {Awaited::kRuntimeInstance, "runtime-instance"},
    {Awaited::kConsoleFacts, "console-facts"},
    {Awaited::kIndicatorReport, "indicator-report"},
    {Awaited::kUnattendedOptIn, "unattended-opt-in"},
    {Awaited::kStreamReadiness, "stream-readiness"},
    {Awaited::kLeaseAck, "lease-ack"},
    {Awaited::kLeaseSequence, "lease-sequence"},
    {Awaited::kSignalRegistration, "signal-registration"},
    {Awaited::kPairing, "pairing"},
    {Awaited::kRuntimeDrain, "runtime-drain"},
    {Awaited::kHelperReap, "helper-reap"},
    {Awaited::kOffPolicyCommit, "off-policy-commit"},
    {Awaited::kCleanPolicyCommit, "clean-policy-commit"},
    {Awaited::kCleanupObservation, "cleanup-observation"},
    {Awaited::kRuntimeReport, "runtime-report"},
    {Awaited::kStreamGeneration, "stream-generation"},
    {Awaited::kNativeRDPListener, "native-rdp-listener"},
    {Awaited::kLocalVNCListener, "local-vnc-listener"},
    {Awaited::kNoticeCommit, "notice-commit"},
    {Awaited::kSummaryDisplay, "summary-display"},
}};

constexpr bool PhasesInOrder() {
  for (size_t i = 0; i < kPhases.size(); ++i) {
    if (static_cast<size_t>(kPhases[i].phase) != i) return false;
  }
  return true;
}
constexpr bool AwaitedInOrder() {
  for (size_t i = 0; i < kAwaited.size(); ++i) {
    if (static_cast<size_t>(kAwaited[i].awaited) != i) return false;
  }
  return true;
}
static_assert(PhasesInOrder() && static_cast<size_t>(Phase::kUpdateSuspended) + 1 == kPhases.size());
static_assert(AwaitedInOrder() && static_cast<size_t>(Awaited::kSummaryDisplay) + 1 == kAwaited.size());

}  // namespace

std::string_view PhaseText(Phase phase) { return kPhases[static_cast<size_t>(phase)].text; }

bool StopOwned(Phase phase) { return phase == Phase::kStopping || phase == Phase::kCleanupUncertain; }

uint32_t PhaseNumber(Phase phase) { return kPhases[static_cast<size_t>(phase)].number; }

std::optional<Phase> PhaseOf(std::string_view text) {
  for (const PhaseEntry& e : kPhases) {
    if (e.text == text) return e.phase;
  }
  return std::nullopt;
}

std::string_view AwaitedText(Awaited awaited) { return kAwaited[static_cast<size_t>(awaited)].text; }

}  // namespace kiv::host::authority
