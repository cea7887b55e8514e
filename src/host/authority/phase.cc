#include "host/authority/phase.h"

#include <array>

#include "base/enumtext/enumtext.h"

namespace kiv::host::authority {
namespace {

struct PhaseEntry {
  Phase value;
  std::string_view text;
  uint32_t number;
};

constexpr auto kPhases = enumtext::MakeTable<PhaseEntry>({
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
});

constexpr auto kAwaited = enumtext::MakeTable<Awaited>({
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
    {Awaited::kRuntimeStart, "runtime-start"},
});


constexpr auto kScreenLocks = enumtext::MakeTable<ScreenLock>({
    {ScreenLock::kOff, "OFF"},
    {ScreenLock::kWaitBadge, "WAIT_BADGE"},
    {ScreenLock::kOnVisible, "ON_VISIBLE"},
    {ScreenLock::kReconciling, "RECONCILING"},
    {ScreenLock::kOnLockedRDP, "ON_LOCKED_RDP"},
    {ScreenLock::kPausedLocked, "PAUSED_LOCKED"},
    {ScreenLock::kWaitConsole, "WAIT_CONSOLE"},
    {ScreenLock::kStreamTransition, "STREAM_TRANSITION"},
    {ScreenLock::kOnSecureStream, "ON_SECURE_STREAM"},
});

// A set of lock states, one bit each.
constexpr uint16_t Only(ScreenLock state) { return static_cast<uint16_t>(1u << static_cast<unsigned>(state)); }
constexpr uint16_t kAnyLock = (1u << kScreenLocks.size()) - 1;
constexpr uint16_t AllBut(ScreenLock state) { return kAnyLock & ~Only(state); }

struct LockMoveEntry {
  LockMove move;
  uint16_t from;  // the states the move applies in
  LockStep step;
};

// In the order of the enumeration.
constexpr std::array<LockMoveEntry, 16> kLockMoves = {{
    {LockMove::kStart, kAnyLock, {ScreenLock::kWaitBadge, true, "start", "none"}},
    {LockMove::kLockRetained, AllBut(ScreenLock::kOnLockedRDP),
     {ScreenLock::kReconciling, true, "desktop-change", "none"}},
    {LockMove::kTakeoverRetained, Only(ScreenLock::kReconciling), {ScreenLock::kOnLockedRDP, true, "", "retained"}},
    {LockMove::kLockPaused, kAnyLock, {ScreenLock::kReconciling, true, "desktop-change", "pending"}},
    {LockMove::kTakeoverPaused, Only(ScreenLock::kReconciling), {ScreenLock::kPausedLocked, true, "", "pending"}},
    {LockMove::kUnlock, kAnyLock, {ScreenLock::kWaitBadge, true, "unlock", "complete"}},
    {LockMove::kLogon, kAnyLock, {ScreenLock::kWaitBadge, true, "logon", "none"}},
    {LockMove::kReproof, Only(ScreenLock::kWaitBadge) | Only(ScreenLock::kReconciling),
     {ScreenLock::kOnVisible, true, "badge-reproof", "complete"}},
    {LockMove::kNegativeProof, AllBut(ScreenLock::kReconciling),
     {ScreenLock::kReconciling, true, "negative-proof", "pending"}},
    {LockMove::kStop, kAnyLock, {ScreenLock::kOff, true, "", "pending"}},
    {LockMove::kDrainPaused, kAnyLock, {ScreenLock::kPausedLocked, true, "drain", "complete"}},
    {LockMove::kDrainOff, kAnyLock, {ScreenLock::kOff, true, "drain", "uncertain"}},
    {LockMove::kStreamStart, kAnyLock, {ScreenLock::kWaitConsole, false, "", ""}},
    {LockMove::kStreamTransition, kAnyLock, {ScreenLock::kStreamTransition, false, "", ""}},
    {LockMove::kStreamSecure, kAnyLock, {ScreenLock::kOnSecureStream, false, "", ""}},
    {LockMove::kStreamDefault, kAnyLock, {ScreenLock::kWaitBadge, false, "", ""}},
}};

// The move table lists its enumeration in order, so that a move indexes its entry; the text
// tables check their order themselves.
template <typename Table, typename Get>
constexpr bool InOrder(const Table& table, Get get) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (static_cast<size_t>(get(table[i])) != i) return false;
  }
  return true;
}
static_assert(static_cast<size_t>(Phase::kUpdateSuspended) + 1 == kPhases.size());
static_assert(static_cast<size_t>(Awaited::kRuntimeStart) + 1 == kAwaited.size());
static_assert(static_cast<size_t>(ScreenLock::kOnSecureStream) + 1 == kScreenLocks.size());
static_assert(InOrder(kLockMoves, [](const LockMoveEntry& e) { return e.move; }) &&
              static_cast<size_t>(LockMove::kStreamDefault) + 1 == kLockMoves.size());

}  // namespace

std::string_view PhaseText(Phase phase) { return kPhases.TextOf(phase); }

bool StopOwned(Phase phase) { return phase == Phase::kStopping || phase == Phase::kCleanupUncertain; }

uint32_t PhaseNumber(Phase phase) {
  const PhaseEntry* e = kPhases.Find(phase);
  return e != nullptr ? e->number : 8;
}

std::optional<Phase> PhaseOf(std::string_view text) { return kPhases.ParseOf(text); }

std::string_view AwaitedText(Awaited awaited) { return kAwaited.TextOf(awaited); }

std::optional<Awaited> AwaitedOf(std::string_view text) { return kAwaited.ParseOf(text); }

std::string_view ScreenLockText(ScreenLock state) { return kScreenLocks.TextOf(state); }

std::optional<ScreenLock> ScreenLockOf(std::string_view text) { return kScreenLocks.ParseOf(text); }

bool LockFencesAdmission(ScreenLock state) {
  return state != ScreenLock::kOnVisible && state != ScreenLock::kOnLockedRDP;
}

bool LockAwaitsProof(ScreenLock state) { return state == ScreenLock::kWaitBadge || state == ScreenLock::kReconciling; }

std::optional<LockStep> LockTransition(ScreenLock prior, LockMove move) {
  const LockMoveEntry& e = kLockMoves[static_cast<size_t>(move)];
  if ((e.from & Only(prior)) == 0) return std::nullopt;
  return e.step;
}

}  // namespace kiv::host::authority
