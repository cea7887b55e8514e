// Helpers shared by the authority's source files. Functions named ...Locked expect Authority::mu_
// to be held by the caller.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/authority/authority.h"
#include "host/authority/state.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::authority {

inline bool ZeroInst(const machineservice::Instance& i) { return i.PID == 0 && i.Start == 0; }
template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

// Marks the threads that hold an authority's state lock, so that debug builds can catch a call
// out of the authority (effects, store, reports) made with the lock held.
void NoteMuHeld(int delta);
void AssertMuReleased(const char* what);

// The authority's state lock, with the hold noted for the debug check.
class MuLock {
 public:
  explicit MuLock(sync::RankedMutex& mu) : mu_(&mu) { lock(); }
  ~MuLock() {
    if (owns_) unlock();
  }
  MuLock(const MuLock&) = delete;
  MuLock& operator=(const MuLock&) = delete;
  void lock() {
    mu_->lock();
    owns_ = true;
    NoteMuHeld(1);
  }
  void unlock() {
    NoteMuHeld(-1);
    owns_ = false;
    mu_->unlock();
  }

 private:
  sync::RankedMutex* mu_;
  bool owns_ = false;
};

struct Authority::Alive {
  std::mutex mu;
  std::condition_variable cv;
  bool on = true;
  int running = 0;
};

struct Authority::StopTask {
  uint64_t identity = 0;
  uint64_t serial = 0;
  bool hard = false;
  bool session_ending = false;
  bool repetition = false;
  bool lock_pause = false;
  bool retain_failure_dirty = false;
  bool user_stop = false;
  std::string path;
};

bool IsUserStop(std::string_view path);
bool IsBadgeCause(std::string_view path);
bool IsFinalCause(std::string_view path);
std::string ResumeDecisionFor(std::string_view path);
std::string_view DesktopName(streamtypes::DesktopClass d);
std::string_view LockReasonForDesktop(streamtypes::DesktopClass d);

struct Impl {
  static bool FrameCurrent(const Authority::State& s, const machineservice::Frame& f) {
    return f.Epoch == s.epoch && f.Revision == s.policy.Revision && f.Generation == s.generation;
  }
  static machineservice::Frame StreamFrame(const Authority::State& s);
  static Snapshot SnapshotLocked(const Authority::State& s);

  // Makes `next` durable with mu released: releases l (holding mu), runs `before` and the store's
  // commit, reports a failed commit as an OFF cause with `failure_path` when one is given, and takes
  // mu again. The caller holds publication, so no other commit comes in between, and it re-checks
  // what it noted before it applies the result. A failure that left `next` in place on disk
  // (PolicyInPlace) makes it the policy here before the caller's failure handling runs.
  static Status CommitPolicy(Authority& a, MuLock& l, const Context& ctx, const Policy& next,
                             std::string_view failure_path = {}, const std::function<void()>& before = {});

  // A start or consent commit failed: the policy stays the previous one and the phase waits in
  // "cleanup-uncertain" for a stop. Unless a stop overtook the commit, nothing was started, and the
  // next stop completes without a drain or a reap.
  static void StartCommitFailedLocked(Authority::State& s, uint64_t serial, Awaited awaited, const Error& err);

  // Commits the policy that starts unattended Stream (with mu released around the store), then
  // starts the generation unless a stop, close or containment loss came in between.
  static Status CommitUnattendedStart(Authority& a, const Context& ctx, Authority::State& s, MuLock& l,
                                      bool at_boot);

  // Stream predicates.
  static bool persistedUnattendedLocked(const Authority::State& s);
  static bool unattendedIntentLocked(const Authority::State& s);
  static bool AttendedLogonValid(const Authority::State& s, bool require_serving);
  static bool attendedStreamSelectionCurrentLocked(const Authority::State& s, Time now);
  static bool attendedCurrentLocked(const Authority::State& s, Time now);
  static bool deviceRevokeHoldingLocked(const Authority::State& s);
  static std::optional<Time> streamServingLocked(const Authority::State& s, Time now, bool agent_required);
  // A stream lease: the time it has left and the frame that grants it.
  struct StreamLease {
    Duration remaining;
    machineservice::Frame lease;
  };
  static Result<StreamLease> streamLeaseLocked(const Authority::State& s, const machineservice::Instance& peer,
                                               Time now,
                                               bool agent_required, const machineservice::Frame& frame);
  static bool streamSecureStartupLocked(const Authority::State& s, Time now);
  static void streamStartupClocksLocked(Authority& a, Time now);
  // Forgets what the generation's Stream helpers showed: the serving observation, the secure
  // notice and the readiness, when the console, agent and notifier last reported, and whether the
  // notice was committed.
  static void dropStreamReportsLocked(Authority::State& s);
  static bool PeerIsOwner(const Authority::State& s, const machineservice::Peer& peer);

  // Phases.
  // Every change of the phase: the phase, the step it awaits and the error that brought it there
  // (none clears it), set together, as the snapshot and the phase watch read them. A step that
  // changes within its phase passes the phase it is in; an update fence keeps the step and error
  // it found.
  static void EnterPhaseLocked(Authority::State& s, Phase phase, Awaited awaited,
                               std::optional<Error> err = std::nullopt);

  // Lock states.
  // Forgets the bound badge and all it proved: its window, its visibility proof and sequence, its
  // binding time and any wait for its desktop.
  static void dropIndicatorLocked(Authority::State& s);
  // Every change of the lock state: the move's step from the current state, recorded when the
  // move makes a record; `reason` names the record's reason where the move leaves it to the caller.
  static void lockTransitionLocked(Authority& a, LockMove move, Time now, std::string_view reason = {});
  static void QueueAuditLocked(Authority& a, LockObservation obs);
  static LockObservation ObservationLocked(const Authority::State& s, std::string_view reason, ScreenLock next,
                                           std::string_view drain, Time now);
  static void beginUnlockLocked(Authority& a, Time now, bool resumed);
  static void beginLogonLocked(Authority& a, Time now);
  static void recoverLockLocked(Authority& a, Time now);
  static void beginDesktopReconcileLocked(Authority& a, const machineservice::Instance& badge, uint64_t generation,
                                          Time now);

  // Proofs.
  static ProofObservation proofObservationLocked(const Authority::State& s, Time now);

  // Management.
  static bool pairingLocalLocked(const Authority::State& s, const machineservice::ConsoleIdentity& identity, Time now);

  // Revoke.
  static bool revokeCurrentLocked(const Authority::State& s, Time now, const DeviceRevokeTicket& ticket);
};

bool streamObservationFreshWithin(Time now, Duration window, const streamtypes::StreamConsoleSnapshot& s);
bool streamAbsentFreshWithin(Time now, Duration window, const streamtypes::StreamConsoleSnapshot& s);

}  // namespace kiv::host::authority
