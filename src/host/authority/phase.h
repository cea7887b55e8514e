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
  // What a serving run reports while it is being composed at a grant.
  kRuntimeStart,
};

std::string_view AwaitedText(Awaited awaited);
// The awaited step a text names, if any.
std::optional<Awaited> AwaitedOf(std::string_view text);

// The screen-lock states beside the phase. Each has one text, the one stored in the lock
// transition records and printed in their event texts.
enum class ScreenLock : uint8_t {
  kOff,               // "OFF": not sharing; where every stop that is no screen-lock pause ends
  kWaitBadge,         // "WAIT_BADGE": sharing started, or the console user logged on or unlocked;
                      // the badge's visibility proof is awaited
  kOnVisible,         // "ON_VISIBLE": a visibility proof was accepted
  kReconciling,       // "RECONCILING": the desktop changed; visibility must be proved again within 1 s
  kOnLockedRDP,       // "ON_LOCKED_RDP": native-RDP sharing goes on through a locked console
  kPausedLocked,      // "PAUSED_LOCKED": paused by a screen lock, resumes when the same user unlocks
  kWaitConsole,       // "WAIT_CONSOLE": unattended Stream awaits a console observation
  kStreamTransition,  // "STREAM_TRANSITION": a Stream generation change is in progress
  kOnSecureStream,    // "ON_SECURE_STREAM": Stream serves on the secure desktop
};

std::string_view ScreenLockText(ScreenLock state);
// The state a text names, if any.
std::optional<ScreenLock> ScreenLockOf(std::string_view text);
// Admissions stay fenced in every state but "ON_VISIBLE" and "ON_LOCKED_RDP".
bool LockFencesAdmission(ScreenLock state);
// "WAIT_BADGE" and "RECONCILING": a visibility proof is due; outside Stream mode forwarding is
// blocked meanwhile.
bool LockAwaitsProof(ScreenLock state);

// The ways the lock state moves: one for each row of its transition table.
enum class LockMove : uint8_t {
  kStart,              // "start": any state -> WAIT_BADGE ("none")
  kLockRetained,       // "desktop-change": any but ON_LOCKED_RDP -> RECONCILING ("none"), native RDP
                       // goes on through the lock
  kTakeoverRetained,   // by desktop class: RECONCILING -> ON_LOCKED_RDP ("retained")
  kLockPaused,         // "desktop-change": any state -> RECONCILING ("pending"), a screen-lock pause
  kTakeoverPaused,     // by desktop class: RECONCILING -> PAUSED_LOCKED ("pending")
  kUnlock,             // "unlock": any state -> WAIT_BADGE ("complete")
  kLogon,              // "logon": any state -> WAIT_BADGE ("none")
  kReproof,            // "badge-reproof": WAIT_BADGE or RECONCILING -> ON_VISIBLE ("complete")
  kNegativeProof,      // "negative-proof": any but RECONCILING -> RECONCILING ("pending")
  kStop,               // by stop path: any state -> OFF ("pending")
  kDrainPaused,        // "drain": any state -> PAUSED_LOCKED ("complete")
  kDrainOff,           // "drain": any state -> OFF ("uncertain")
  // Stream mode sets its states without a record.
  kStreamStart,        // any state -> WAIT_CONSOLE
  kStreamTransition,   // any state -> STREAM_TRANSITION
  kStreamSecure,       // any state -> ON_SECURE_STREAM: a transition completed on the secure desktop
  kStreamDefault,      // any state -> WAIT_BADGE: a transition completed on another desktop
};

// Where a move leads.
struct LockStep {
  ScreenLock next = ScreenLock::kOff;
  bool recorded = false;    // the move makes one audited transition record
  std::string_view reason;  // the record's reason; empty where the caller names it (by the
                            // desktop class, or by the stop's path)
  std::string_view drain;   // the record's drain stage
};

// The lock state's one transition function: where a move leads from a state, or nothing when the
// move does not apply in that state (the state then stays as it is, and nothing is recorded).
std::optional<LockStep> LockTransition(ScreenLock prior, LockMove move);

}  // namespace kiv::host::authority
