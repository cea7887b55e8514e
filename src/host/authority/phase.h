// The phases of the sharing authority and the steps a phase waits for. Each has one text, the
// one the snapshot, the hello frame's reader and the diagnostics see.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::host::authority {

enum class Phase : uint8_t {
  kOff,                  // "off": not shared
  kChecking,             // "checking": a start commits its policy
  kNotificationBlocked,  // "notification-blocked": started; the first lease waits for its conditions
  kRegistering,          // "registering": a lease was issued; the runtime registers
  kReady,                // "ready": the runtime serves, no connection
  kConnected,            // "connected": the runtime serves at least one connection
  kStopping,             // "stopping": a stop drains and commits OFF
  kWaitingForPairing,    // "waiting-for-pairing"
  kStreamTransition,     // "stream-transition": an unattended Stream moves to a new generation
  kCleanupUncertain,     // "cleanup-uncertain": a commit, a reap or an exit could not be confirmed
  kPausedLocked,         // "paused-locked": paused by a screen lock, to resume on unlock
  kUpdateValidation,     // "update-validation": an update holds the authority since its start
  kUpdateSuspended,      // "update-suspended": an update holds the authority
};

std::string_view PhaseText(Phase phase);
// A stop owns these phases until it completes: "stopping" and "cleanup-uncertain".
bool StopOwned(Phase phase);
// The number a hello frame reports: 1 to 7, 9 and 10 for the phases that have their own, 8 for
// every other.
uint32_t PhaseNumber(Phase phase);
// The phase a text names, if any.
std::optional<Phase> PhaseOf(std::string_view text);

enum class Awaited : uint8_t {
  kNone,
  kPolicyCommit,
  kRuntimePoll,
  kRuntimeInstance,
  kConsoleFacts,
  kIndicatorReport,
  kUnattendedOptIn,
  kStreamReadiness,
  kLeaseAck,
  kLeaseSequence,
  kSignalRegistration,
  kPairing,
  kRuntimeDrain,
  kHelperReap,
  kOffPolicyCommit,
  kCleanPolicyCommit,
  kCleanupObservation,
  // The steps the broker names before it issues a lease (AwaitLease).
  kRuntimeReport,
  kStreamGeneration,
  kNativeRDPListener,
  kLocalVNCListener,
  // What a lease waits for on the runtime's poll: its notices committed, and shown on a usable
  // console.
  kNoticeCommit,
  kSummaryDisplay,
};

std::string_view AwaitedText(Awaited awaited);

}  // namespace kiv::host::authority
