// The authority's record: every field is guarded by Authority::mu_. Private to the component.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/authority/authority.h"
#include "host/authority/devicerevoke.h"
#include "host/authority/fence.h"
#include "host/authority/transition.h"

namespace kiv::host::authority {

struct LocalConnection {
  machineservice::Mode mode = machineservice::kModeNone;
  bool retired = false;
  ID16 native{};
  Digest enrollment{};
};

// The bounded queue of lock audit records, drained one at a time by a task of its own.
struct LockAuditQueue {
  sync::RankedMutex mu{30, "authority.lockaudit"};
  std::deque<OFFCause> queue;
  bool busy = false;
  uint64_t dropped = 0;
  LockReporter* report = nullptr;
};

struct Authority::State {
  UpdateFence updateFence;

  Policy policy;
  ID16 epoch{};
  uint64_t generation = 0;
  machineservice::Instance runtime;
  bool contained = false;
  bool denied = true;
  Phase phase = Phase::kOff;
  machineservice::ConsoleFacts console;
  machineservice::Instance indicator;
  uint64_t indicatorWindow = 0;
  Awaited awaited = Awaited::kNone;
  std::optional<Error> phaseError;
  Time visibilityAt;
  uint64_t visibilitySequence = 0;
  Time leaseUntil;
  uint64_t ackSequence = 0;
  uint64_t lastIssued = 0;
  uint64_t stopSerial = 0;
  uint64_t stopTransition = 0;
  bool drainAck = false;
  bool durableOff = false;
  bool cleanup = false;
  bool hard = false;
  // "cleanup-uncertain" was entered by a failed start or consent commit: nothing was started (no
  // generation served, no helper launched), so the next stop has nothing to drain or reap.
  bool nothing_to_clean = false;
  // The helper reap of the current stop failed for good; a repeated stop retries it.
  bool reap_failed = false;
  bool closed = false;
  bool inheritedDirty = false;
  bool shutdownPending = false;
  Time shutdownDeadline;
  Time indicatorBoundAt;
  Time desktopWaitAt;
  Time bootProofAt;
  machineservice::ConsoleIdentity attendedLogon;
  streamtypes::StreamConsoleSnapshot attendedSelection;
  std::map<ID16, LocalConnection> connections;
  std::map<Digest, std::set<ID16>> streamEnrollmentIndex;
  uint64_t sasSequence = 0;
  // The device revoke in flight and the enrolments barred by committed removals.
  DeviceRevokeMachine revoke;
  // The pending Stream transition, the fences still out and the back-off between attempts.
  StreamTransitionMachine transition;
  streamtypes::StreamConsoleSnapshot servingObservation;
  streamtypes::SecureNoticeEvidence secureNotice;
  uint32_t streamNoticeCount = 0;
  bool streamNoticeCommitted = false;
  machineservice::Instance streamReady;
  Time streamConsoleAt;
  Time streamAgentAt;
  Time streamNotifierAt;
  bool management = false;
  bool waitingPair = false;
  bool failureDirty = false;
  ProofTrace proofTrace;
  std::optional<ProofObservation> lastAccepted;
  Time lastAcceptedAt;
  Time consoleTransition;
  std::string observedTransition;
  Time transitionAt;
  std::unique_ptr<LockAuditQueue> lockAudit;
  Time reconcileAt;
  ScreenLock lockState = ScreenLock::kOff;
  bool lockPause = false;
  machineservice::ConsoleIdentity pausedIntent;
  machineservice::ConsoleIdentity lockedIdentity;
  Time unlockProofAt;
  bool resumedLock = false;
  Time auditOrigin;
  MonoTime audit_origin_mono;
};

}  // namespace kiv::host::authority
