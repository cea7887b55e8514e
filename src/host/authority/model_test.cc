// A model-based test of the sharing authority: seeded random sequences of its public operations,
// clock advances and injected store and helper-reap failures, with these invariants checked as the
// sequence runs:
//   - a stop that begins while every effect succeeds completes within its budget (the 3 s drain
//     backstop, and 30 s more while a session end is pending);
//   - no phase is left that no operation can move: from any state, a cooperating broker (one that
//     lifts a held update fence, stops, lets the runtime drain and attaches a runtime) brings the
//     authority back to "off" within the stop budget, and then to serving;
//   - serving implies that a lease can be issued: a cooperating broker, badge, agent and console
//     observer get one;
//   - the phase is a known one, serving only in a serving phase, a Stream transition pending only
//     in its own phase, and the runtime of a serving generation is never killed;
//   - every lock transition record is a move of the lock state's transition table, with a reason
//     of its vocabulary, and the records chain: each begins in the state the one before ended in,
//     unless a move made without a record came between.
// The checks go through the authority's public operations only, so they hold whatever shape its
// phases and sub-machines take inside.
//
// Every run is reproducible from its seed. A failing run prints its seed and its steps;
// KIV_MODEL_SEED=<seed> replays that one run and prints its steps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "host/authority/authority.h"
#include "host/authority/fakes_testing.h"
#include "host/authority/fixture_testing.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::ConsoleFacts;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::Mode;
using machineservice::kModeNone;
using streamtypes::DesktopClass;
using streamtypes::kDesktopSecure;

namespace {

using machineservice::ConsoleIdentity;
using machineservice::Peer;
using machineservice::Role;
using streamtypes::StreamConsoleSnapshot;
using testing::FakeEffects;
using testing::FakeStore;
using testing::FakeTransaction;
using testing::ManualRunner;

constexpr int kRuns = 2000;
constexpr int kSteps = 120;
constexpr int kCheckpointEvery = 40;
constexpr uint64_t kBaseSeed = 0x4b4956'0000'0001;

// The budget of a stop once every effect succeeds: the drain backstop (3 s), the broker's tick
// period and the task that runs the finish.
constexpr Duration kStopBudget = 4s;
// A session-ending stop waits up to 30 s for the session to end first.
constexpr Duration kSessionEndingBudget = 34s;
constexpr Duration kTickPeriod = 250ms;

constexpr std::string_view kPhases[] = {
    "off",           "checking",          "notification-blocked", "registering",       "ready",
    "connected",     "stopping",          "waiting-for-pairing",  "stream-transition", "cleanup-uncertain",
    "paused-locked", "update-validation", "update-suspended"};
constexpr std::string_view kServingPhases[] = {"notification-blocked", "registering", "ready", "connected",
                                               "waiting-for-pairing"};

template <size_t N>
bool In(const std::string_view (&set)[N], std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// Situations the runs must reach, so that the model keeps its power to find faults there.
struct Coverage {
  int failed_start_commits = 0;      // a start or consent commit failed
  int failed_reaps = 0;              // a helper reap failed
  int repeated_stops = 0;            // a stop taken over a parked "cleanup-uncertain"
  int suspends_over_transition = 0;  // an update fence taken while a Stream transition was pending
  int unattended_leases = 0;         // leases issued to an unattended Stream generation
  int leases = 0;
  int completed_stops = 0;  // stops seen to complete within their budget
};

class Model {
 public:
  Model(uint64_t seed, Coverage& coverage) : rng_(seed), coverage_(coverage) {}

  // Runs the sequence; the first violated invariant, or none.
  std::optional<std::string> Run() {
    // Half the runs dwell on unattended Stream: its consent already given, its operations more
    // frequent, its recoveries starting it again.
    unattended_ = Chance(0.5);
    Policy p = testing::UnattendedPolicy();
    if (unattended_) {
      p.SelectedMode = kModeStream;
      p.UnattendedStream = true;
      p.UnattendedConsentVersion = 1;
      p.NotificationPolicyDigest = UnattendedConsentDigest();
      p.StreamConsentVersion = Chance(0.5) ? 1 : 0;
    }
    p.RunDirty = Chance(0.2);
    AuthorityOptions o;
    o.clock = &clock_;
    o.runner = &runner_;
    auto made = Authority::NewAuthority(&store_, &effects_, p, o);
    if (!made) return "the authority could not be made";
    a_ = std::move(*made);
    if (Chance(0.1)) {
      a_->EnterUpdateValidation();
      fence_ = true;
      Log("enter-update-validation");
    }
    for (int step = 0; step < kSteps && !violation_ && !closed_; ++step) {
      Step();
      if (!violation_ && !closed_ && (step + 1) % kCheckpointEvery == 0) Recover();
    }
    if (!violation_ && !closed_) Quiesce();
    if (!violation_ && !closed_) Recover();
    runner_.RunAll();
    a_.reset();
    return violation_;
  }

  std::string Trace() const { return trace_.str(); }

 private:
  enum class ConsoleKind { OwnerUsable, OwnerLocked, Uncertain, OtherUsable };

  // ---- Randomness ----
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T, size_t N>
  const T& PickOf(const T (&items)[N]) {
    return items[Pick(static_cast<int>(N))];
  }

  // ---- Reading the authority ----
  Snapshot Snap() { return a_->GetSnapshot(); }
  std::string Phase() { return Snap().Phase; }
  uint64_t Gen() { return Snap().Generation; }
  Frame Req(Mode mode = kModeNone) { return testing::CurrentFrame(*a_, mode); }
  bool FailuresPending() {
    std::lock_guard<std::mutex> ls(store_.mu_);
    std::lock_guard<std::mutex> le(effects_.mu_);
    return store_.fail_commits > 0 || effects_.fail_reaps > 0;
  }
  int ReapFailuresLeft() {
    std::lock_guard<std::mutex> l(effects_.mu_);
    return effects_.fail_reaps;
  }
  int CommitFailuresLeft() {
    std::lock_guard<std::mutex> l(store_.mu_);
    return store_.fail_commits;
  }

  Peer OwnerPeer() const {
    Peer p;
    p.Identity = owner_;
    p.roles = {Role::Operator};
    return p;
  }
  ConsoleFacts Facts(ConsoleKind kind) const {
    ConsoleFacts f;
    switch (kind) {
      case ConsoleKind::OwnerUsable:
        f.Identity = owner_;
        f.Certain = f.Usable = true;
        f.Desktop = kDesktopDefault;
        break;
      case ConsoleKind::OwnerLocked:
        f.Identity = owner_;
        f.Certain = true;
        f.Desktop = kDesktopSecure;
        break;
      case ConsoleKind::Uncertain:
        break;
      case ConsoleKind::OtherUsable:
        f.Identity = other_;
        f.Certain = f.Usable = true;
        f.Desktop = kDesktopDefault;
        break;
    }
    return f;
  }
  StreamConsoleSnapshot StreamSnap(DesktopClass desktop) {
    StreamConsoleSnapshot s;
    s.facts.session = owner_.Session;
    s.facts.state = desktop == kDesktopDefault ? streamtypes::kConsoleStateUnlocked : streamtypes::kConsoleStateLocked;
    s.facts.logon = 1234;
    s.facts.userTag[0] = 7;
    s.generation = ++tracker_;
    s.observedAt = clock_.Now();
    s.desktop = desktop;
    s.sensor = sensor_;
    return s;
  }
  StreamConsoleSnapshot AbsentSnap() {
    StreamConsoleSnapshot s;
    s.facts = streamtypes::AbsentConsoleFacts();
    s.generation = ++tracker_;
    s.observedAt = clock_.Now();
    return s;
  }
  // The snapshot being served, observed again now; a new one when none is served.
  StreamConsoleSnapshot ServedSnap() {
    StreamConsoleSnapshot s = a_->StreamPreparation(runtime_, clock_.Now(), Req(kModeStream)).serving_observation;
    if (s.generation == 0 || !s.facts.ConsolePresent()) return StreamSnap(kDesktopDefault);
    s.observedAt = clock_.Now();
    return s;
  }

  // ---- The trace ----
  int64_t Ms(Time t) const { return std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count(); }
  void Log(const std::string& what) {
    Snapshot s = Snap();
    trace_ << "  t=+" << Ms(clock_.Now()) << "ms " << what << "  -> phase=" << s.Phase << " serving=" << s.Serving
           << " gen=" << s.Generation << " rev=" << s.Revision << "\n";
  }
  static std::string Outcome(const Status& st) { return st ? "ok" : "refused(" + st.error().Text() + ")"; }
  void Violation(const std::string& what) {
    if (violation_) return;
    violation_ = what;
    trace_ << "  VIOLATION: " << what << "\n";
  }

  // ---- Invariants ----

  // What a stop is seen against: the phase and generation before the call.
  struct Before {
    std::string phase;
    uint64_t generation = 0;
  };
  Before Now() {
    Snapshot s = Snap();
    return {s.Phase, s.Generation};
  }

  // Notes a stop that began (the phase moved into "stopping", or a newer stop superseded one in
  // progress and began its own drain under a new generation); once every effect succeeds it must
  // complete within its budget.
  void NoteStop(const Before& before, Duration budget) {
    Snapshot s = Snap();
    if (s.Phase != "stopping" || (before.phase == "stopping" && before.generation == s.Generation)) return;
    if (before.phase == "cleanup-uncertain") coverage_.repeated_stops += 1;
    if (FailuresPending()) return;
    Time deadline = clock_.Now() + budget;
    if (!stop_deadline_ || *stop_deadline_ < deadline) stop_deadline_ = deadline;
  }

  // The reasons a move leaves to its caller: by the desktop class for a lock takeover, by the
  // stop's path for a stop.
  static bool CallerReasonFits(LockMove move, const std::string& reason) {
    static const std::set<std::string> kDesktopReasons = {"secure-saver", "secure-desktop", "lock-takeover"};
    static const std::set<std::string> kStopReasons = {"stop",           "badge-failure",         "notice-failure",
                                                       "unknown-desktop", "desktop-access-denied", "classification-timeout",
                                                       "classification-uncertain"};
    return (move == LockMove::kStop ? kStopReasons : kDesktopReasons).count(reason) > 0;
  }
  static bool MadeByAMove(ScreenLock prior, const LockObservation& r) {
    for (int m = 0; m <= static_cast<int>(LockMove::kStreamDefault); ++m) {
      std::optional<LockStep> step = LockTransition(prior, static_cast<LockMove>(m));
      if (!step || !step->recorded || ScreenLockText(step->next) != r.Next || step->drain != r.Drain) continue;
      if (step->reason.empty() ? CallerReasonFits(static_cast<LockMove>(m), r.Reason) : step->reason == r.Reason) {
        return true;
      }
    }
    return false;
  }
  static bool ReachedWithoutARecord(ScreenLock state) {
    for (int m = 0; m <= static_cast<int>(LockMove::kStreamDefault); ++m) {
      for (int from = 0; from <= static_cast<int>(ScreenLock::kOnSecureStream); ++from) {
        std::optional<LockStep> step = LockTransition(static_cast<ScreenLock>(from), static_cast<LockMove>(m));
        if (step && !step->recorded && step->next == state) return true;
      }
    }
    return false;
  }

  void CheckLocks() {
    std::vector<OFFCause> fresh;
    {
      std::lock_guard<std::mutex> l(effects_.mu_);
      fresh.assign(effects_.locks.begin() + static_cast<std::ptrdiff_t>(locks_seen_), effects_.locks.end());
      locks_seen_ = effects_.locks.size();
    }
    for (const OFFCause& c : fresh) {
      const LockObservation& r = *c.Lock;
      std::string row = r.Reason + ":" + r.Prior + ">" + r.Next + ":" + r.Drain;
      std::optional<ScreenLock> prior = ScreenLockOf(r.Prior);
      std::optional<ScreenLock> next = ScreenLockOf(r.Next);
      if (!prior || !next) return Violation("a lock record names an unknown state: " + row);
      if (r.Reason == "session-start-end" || r.Reason == "desktop-disagreement") {
        if (*prior != *next || r.Drain != "none") return Violation("an audit-only lock record moved the state: " + row);
      } else if (!MadeByAMove(*prior, r)) {
        return Violation("a lock record that no move of the transition table makes: " + row);
      }
      // A full audit queue drops records; the chain is judged only across records none fell between.
      if (r.Dropped == 0 && *prior != last_lock_ && !ReachedWithoutARecord(*prior)) {
        return Violation("a lock record begins in " + r.Prior + " where the one before ended in " +
                         std::string(ScreenLockText(last_lock_)) + ": " + row);
      }
      last_lock_ = *next;
    }
  }

  void CheckState() {
    CheckLocks();
    Snapshot s = Snap();
    if (!In(kPhases, s.Phase)) Violation("unknown phase " + s.Phase);
    if (s.Serving && !In(kServingPhases, s.Phase)) Violation("serving in phase " + s.Phase);
    if (s.Phase == "stream-transition" && (s.Serving || !a_->StreamTransitionPending())) {
      Violation("phase stream-transition without a pending transition, or serving");
    }
    if (s.Phase != "stream-transition" && a_->StreamRuntimeRetirementReady()) {
      Violation("a retired Stream transition outlives its phase (" + s.Phase + ")");
    }
    size_t kills;
    {
      std::lock_guard<std::mutex> l(effects_.mu_);
      kills = effects_.kills.size();
    }
    if (kills > kills_ && s.Serving) Violation("the runtime of a serving generation was killed");
    kills_ = kills;
    if (!stop_deadline_) return;
    bool done = s.Phase != "stopping" && s.Phase != "cleanup-uncertain";
    if (done) {
      coverage_.completed_stops += 1;
      stop_deadline_.reset();
    } else if (clock_.Now() >= *stop_deadline_) {
      Violation("a stop begun while every effect succeeds did not complete within its budget, which ended at t=+" +
                std::to_string(Ms(*stop_deadline_)) + "ms (phase " + s.Phase + ")");
    }
  }

  // ---- Driving the clock ----

  void Settle() { runner_.RunAll(); }

  // Advances the clock as the broker's loop does: a tick every 250 ms, the authority's tasks run.
  void Advance(Duration d) {
    Time end = clock_.Now() + d;
    while (clock_.Now() < end && !violation_) {
      Duration step = std::min<Duration>(kTickPeriod, end - clock_.Now());
      clock_.Advance(step);
      Settle();
      Before before = Now();
      a_->Tick(clock_.Now());
      Settle();
      NoteStop(before, kStopBudget);
      CheckState();
    }
  }

  // ---- The cooperating environment ----

  // What the broker, the badge, the agent and the console observer do to obtain a lease for a
  // serving generation. The refusal, or none when a lease was issued or the authority no longer
  // serves.
  std::optional<std::string> TryLease() {
    if (!Snap().Serving) return std::nullopt;
    // Every request folds in a console observation.
    a_->ReconcileObserved(std::nullopt, Facts(console_));
    Settle();
    if (!Snap().Serving) return std::nullopt;
    Policy p = a_->CurrentPolicy();
    if (p.SelectedMode == kModeStream) {
      a_->ObserveStreamStandby(std::nullopt, ServedSnap());
      Settle();
      if (!Snap().Serving) return std::nullopt;
      (void)a_->StreamAcquired(runtime_, agent_, Req(kModeStream));
    } else if (console_ == ConsoleKind::OwnerUsable || console_ == ConsoleKind::OtherUsable) {
      ConsoleIdentity id = console_ == ConsoleKind::OtherUsable ? other_ : owner_;
      (void)a_->bindIndicator(badge_, id, Gen(), false);
      (void)a_->DesktopReady(badge_, Gen(), clock_.Now());
      (void)a_->Visible(badge_, Gen(), ++proof_sequence_, 0x55, true, clock_.Now());
      Settle();
      if (!Snap().Serving) return std::nullopt;
    }
    auto lease = a_->IssueCurrent(runtime_, clock_.Now(), true, true, Req());
    if (!lease) return lease.error().Text();
    coverage_.leases += 1;
    if (p.SelectedMode == kModeStream && p.UnattendedStream) coverage_.unattended_leases += 1;
    (void)a_->Acknowledge(runtime_, Gen(), lease->sequence, clock_.Now());
    return std::nullopt;
  }

  // "Serving implies a lease can be issued": a serving authority leases to a cooperating
  // environment, at the latest once the owner is at a usable console (a badge cannot prove on a
  // locked one, and a boot resume waits for its first proof).
  void CooperateForLease() {
    std::optional<std::string> refused = TryLease();
    if (refused && console_ != ConsoleKind::OwnerUsable) {
      console_ = ConsoleKind::OwnerUsable;
      refused = TryLease();
    }
    if (refused) Violation("serving in phase " + Phase() + " but the cooperating broker gets no lease: " + *refused);
  }

  // From whatever state the sequence reached, a cooperating broker brings sharing back: the
  // update fence lifted, a user stop completed within its budget, a runtime attached, a start and
  // a lease. A state from which this fails is one that no operation can move.
  void Recover() {
    {
      std::lock_guard<std::mutex> ls(store_.mu_);
      std::lock_guard<std::mutex> le(effects_.mu_);
      store_.fail_commits = 0;
      effects_.fail_reaps = 0;
    }
    Settle();
    Log("checkpoint: effects succeed from here");
    CooperateForLease();
    if (violation_) return;
    if (fence_) {
      FakeTransaction tx;
      tx.resume = false;
      Status st = a_->CompleteUpdate(ctx_, tx);
      Settle();
      Log("checkpoint: complete-update " + Outcome(st));
      if (!st) return Violation("the held update fence cannot be lifted");
      fence_ = false;
    }
    std::string before = Phase();
    Status stopped = a_->Stop();
    Log("checkpoint: stop from " + before + " " + Outcome(stopped));
    Time deadline = clock_.Now() + kStopBudget;
    for (;;) {
      Settle();
      (void)a_->DrainAcknowledged(runtime_, Gen(), true, Snap().Epoch);
      Settle();
      if (Phase() == "off" || clock_.Now() >= deadline) break;
      clock_.Advance(kTickPeriod);
      Settle();
      a_->Tick(clock_.Now());
    }
    stop_deadline_.reset();
    Log("checkpoint: settled");
    if (Phase() != "off") return Violation("a user stop from " + before + " leaves the authority in " + Phase());
    coverage_.completed_stops += 1;
    AttachFresh();
    console_ = ConsoleKind::OwnerUsable;
    a_->ReconcileObserved(std::nullopt, Facts(console_));
    Status started = Ok();
    if (unattended_) {
      if (!a_->UnattendedStreamConfigured()) started = a_->CommitUnattendedStream(ctx_, OwnerPeer());
      if (started) started = a_->StartUnattendedStream(ctx_, OwnerPeer());
    } else {
      started = a_->Start(ctx_, kModeNativeRDP, false, owner_);
    }
    Settle();
    Log("checkpoint: start " + Outcome(started));
    if (!started) return Violation("no start after a completed stop");
    CooperateForLease();
    Log("checkpoint: lease");
  }

  // The tail of a run: time passes until a pending stop obligation is decided.
  void Quiesce() {
    Log("quiesce");
    for (int i = 0; i < 4 && stop_deadline_ && !violation_; ++i) Advance(10s);
  }

  void AttachFresh() {
    Instance fresh{next_pid_, next_pid_ * 10};
    Status st = a_->Attach(fresh);
    if (st) {
      next_pid_ += 1;
      runtime_ = fresh;
      std::lock_guard<std::mutex> l(effects_.mu_);
      effects_.exited = false;
    }
    Log("attach " + Outcome(st));
  }

  // ---- One random step ----

  void Step() {
    struct Op {
      int mixed;       // weight in a mixed run
      int unattended;  // weight in a run that dwells on unattended Stream
      void (Model::*run)();
    };
    static constexpr Op kOps[] = {
        {6, 3, &Model::OpConsole},
        {3, 3, &Model::AttachFresh},
        {1, 1, &Model::OpRuntimeExit},
        {4, 1, &Model::OpStart},
        {2, 1, &Model::OpStartAttendedStream},
        {3, 2, &Model::OpCommitUnattended},
        {4, 5, &Model::OpStartUnattended},
        {2, 3, &Model::OpBoot},
        {7, 7, &Model::OpCooperate},
        {2, 1, &Model::OpBadge},
        {4, 2, &Model::OpUserStop},
        {3, 4, &Model::OpOtherStop},
        {1, 1, &Model::OpSessionEnding},
        {3, 3, &Model::OpDrain},
        {9, 9, &Model::OpAdvance},
        {3, 3, &Model::OpInject},
        {2, 4, &Model::OpSuspend},
        {3, 4, &Model::OpComplete},
        {5, 6, &Model::OpObserveStream},
        {4, 6, &Model::OpTransition},
    };
    if (Chance(0.003)) {
      OpHardStop();
    } else {
      int total = 0;
      for (const Op& op : kOps) total += unattended_ ? op.unattended : op.mixed;
      int r = Pick(total);
      for (const Op& op : kOps) {
        int weight = unattended_ ? op.unattended : op.mixed;
        if (r < weight) {
          (this->*op.run)();
          break;
        }
        r -= weight;
      }
    }
    // Tasks usually run soon; sometimes operations overtake them.
    if (Chance(0.8)) Settle();
    CheckState();
  }

  // Runs a call that may start something; counts a failed commit that parked the phase.
  void Starting(const std::string& name, const std::function<Status()>& call) {
    int failures = CommitFailuresLeft();
    std::string before = Phase();
    Status st = call();
    if (!st && CommitFailuresLeft() < failures && Phase() == "cleanup-uncertain" && before != "cleanup-uncertain") {
      coverage_.failed_start_commits += 1;
    }
    Log(name + " " + Outcome(st));
  }

  // Runs a call that may stop; notes the stop it began.
  void Stopping(const std::string& name, Duration budget, const std::function<Status()>& call) {
    Before before = Now();
    int reap_failures = ReapFailuresLeft();
    Status st = call();
    NoteStop(before, budget);
    Settle();
    coverage_.failed_reaps += reap_failures - ReapFailuresLeft();
    Log(name + " " + Outcome(st));
  }

  void OpConsole() {
    const ConsoleKind kinds[] = {ConsoleKind::OwnerUsable, ConsoleKind::OwnerUsable, ConsoleKind::OwnerLocked,
                                 ConsoleKind::Uncertain, ConsoleKind::OtherUsable};
    console_ = PickOf(kinds);
    Stopping("console " + std::to_string(static_cast<int>(console_)), kStopBudget, [&] {
      a_->ReconcileObserved(std::nullopt, Facts(console_));
      return Status(Ok());
    });
  }

  void OpRuntimeExit() {
    {
      std::lock_guard<std::mutex> l(effects_.mu_);
      effects_.exited = true;
    }
    OFFCause cause;
    cause.Path = "broker-runtime-exit";
    Stopping("runtime exits", kStopBudget, [&] { return a_->StopWithCause(false, cause); });
    a_->Detach(runtime_);
    Log("detach");
  }

  void OpStart() {
    bool vnc = Chance(0.25);
    bool resume = !vnc && Chance(0.3);
    Starting(vnc      ? "start vnc"
             : resume ? "start native resume"
                      : "start native",
             [&] { return a_->Start(ctx_, vnc ? kModeLocalVNC : kModeNativeRDP, resume, owner_); });
  }
  void OpStartAttendedStream() {
    Starting("start attended stream", [&] { return a_->StartAttendedStream(ctx_, owner_); });
  }
  void OpCommitUnattended() {
    Starting("commit unattended consent", [&] { return a_->CommitUnattendedStream(ctx_, OwnerPeer()); });
  }
  void OpStartUnattended() {
    Starting("start unattended stream", [&] { return a_->StartUnattendedStream(ctx_, OwnerPeer()); });
  }
  void OpBoot() {
    Starting("boot", [&] { return a_->Boot(ctx_); });
  }

  void OpCooperate() {
    CooperateForLease();
    Log("cooperate for a lease");
  }

  void OpBadge() {
    bool visible = Chance(0.7);
    ConsoleIdentity id = console_ == ConsoleKind::OtherUsable ? other_ : owner_;
    Status bound = a_->bindIndicator(badge_, id, Gen(), Chance(0.2));
    if (Chance(0.3)) (void)a_->DesktopReady(badge_, Gen(), clock_.Now());
    Stopping(std::string("badge ") + (visible ? "visible" : "not visible") + " bind " + Outcome(bound), kStopBudget,
             [&] { return a_->Visible(badge_, Gen(), ++proof_sequence_, 0x55, visible, clock_.Now()); });
  }

  void OpUserStop() {
    const char* paths[] = {"authority-stop", "broker-stop-local", "unattended-disable", "broker-stop-control"};
    OFFCause cause;
    cause.Path = PickOf(paths);
    Stopping("stop " + cause.Path, kStopBudget, [&] { return a_->StopWithCause(false, cause); });
  }

  void OpOtherStop() {
    const char* paths[] = {"broker-link-read", "broker-power-stop", "console-invalidated", "lease-expired",
                           "stream-observation-unknown"};
    OFFCause cause;
    cause.Path = PickOf(paths);
    Stopping("stop " + cause.Path, kStopBudget, [&] { return a_->StopWithCause(false, cause); });
  }

  void OpSessionEnding() {
    Stopping("session ending", kSessionEndingBudget, [&] { return a_->SessionEnding(badge_, Gen()); });
  }

  void OpHardStop() {
    OFFCause cause;
    cause.Path = "broker-scm-stop";
    Stopping("hard stop", kStopBudget, [&] { return a_->StopWithCause(true, cause); });
    // The broker goes away: the run ends once the stop had its time.
    Advance(kStopBudget + 1s);
    closed_ = true;
  }

  void OpDrain() {
    Status st = a_->DrainAcknowledged(runtime_, Gen(), true, Snap().Epoch);
    Log("drain acknowledged " + Outcome(st));
  }

  void OpAdvance() {
    const Duration steps[] = {50ms, 250ms, 1s, 2s, 3500ms, 6s, 12s, 31s};
    Duration d = PickOf(steps);
    Advance(d);
    Log("advance " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
  }

  void OpInject() {
    std::lock_guard<std::mutex> ls(store_.mu_);
    std::lock_guard<std::mutex> le(effects_.mu_);
    std::string what;
    if (Chance(0.5)) {
      store_.fail_commits += 1 + Pick(2);
      what = "commits " + std::to_string(store_.fail_commits);
    } else {
      effects_.fail_reaps += 1 + Pick(3);
      what = "reaps " + std::to_string(effects_.fail_reaps);
    }
    // A stop begun before is no longer one that every effect succeeds for.
    stop_deadline_.reset();
    trace_ << "  inject failures: " << what << "\n";
  }

  void OpSuspend() {
    FakeTransaction tx;
    tx.revision = Snap().Revision;
    bool transition = a_->StreamTransitionPending();
    Status st = a_->SuspendUpdate(ctx_, tx);
    if (Phase() == "update-suspended") {
      fence_ = true;
      if (transition) coverage_.suspends_over_transition += 1;
    }
    Log("suspend update " + Outcome(st));
  }

  void OpComplete() {
    FakeTransaction tx;
    tx.resume = Chance(0.8);
    tx.serving = Chance(0.7);
    uint64_t revision = Snap().Revision;
    Starting("complete update", [&] { return a_->CompleteUpdate(ctx_, tx); });
    if (Snap().Revision > revision) fence_ = false;
  }

  void OpObserveStream() {
    int kind = Pick(5);
    std::optional<Error> err;
    StreamConsoleSnapshot s;
    switch (kind) {
      case 0:
        s = ServedSnap();
        break;
      case 1:
        s = StreamSnap(kDesktopDefault);
        break;
      case 2:
        s = StreamSnap(kDesktopSecure);
        break;
      case 3:
        s = AbsentSnap();
        break;
      default:
        err = Error::New("observer failed");
        break;
    }
    Stopping("observe stream " + std::to_string(kind), kStopBudget, [&] {
      a_->ObserveStreamStandby(err, s);
      return Status(Ok());
    });
  }

  // The broker's transition reconcile: retire, the connector's drain, completion.
  void OpTransition() {
    int part = Pick(4);
    std::string what;
    if (part == 0 || part == 3) what += " retire " + Outcome(a_->RetireStreamTransition());
    if (part == 1 || part == 3) what += " drain " + Outcome(a_->DrainAcknowledged(runtime_, Gen(), true, Snap().Epoch));
    if (part == 2 || part == 3) {
      StreamConsoleSnapshot s = Chance(0.2) ? AbsentSnap() : StreamSnap(Chance(0.7) ? kDesktopDefault : kDesktopSecure);
      what += " complete " + Outcome(a_->CompleteStreamTransition(runtime_, clock_.Now(), s));
    }
    Log("transition" + what);
  }

  std::mt19937_64 rng_;
  Coverage& coverage_;
  FakeClock clock_{Time::FromUnixSeconds(1'800'000'000)};
  const Context ctx_ = Context::Background(clock_);
  const Time start_ = clock_.Now();
  ManualRunner runner_;
  FakeStore store_;
  FakeEffects effects_;
  std::unique_ptr<Authority> a_;

  const ConsoleIdentity owner_{"S-1-5-21-10-20-30-1001", "S-1-5-5-0-77", 1, 77};
  const ConsoleIdentity other_{"S-1-5-21-10-20-30-1002", "S-1-5-5-0-88", 1, 88};
  const Instance badge_{200, 2000};
  const Instance agent_{300, 3000};
  const Instance sensor_{400, 4000};
  Instance runtime_{};
  uint32_t next_pid_ = 1000;
  uint64_t proof_sequence_ = 0;
  uint64_t tracker_ = 0;
  ConsoleKind console_ = ConsoleKind::OwnerUsable;
  size_t kills_ = 0;
  size_t locks_seen_ = 0;
  ScreenLock last_lock_ = ScreenLock::kOff;
  bool unattended_ = false;
  bool fence_ = false;
  bool closed_ = false;
  std::optional<Time> stop_deadline_;
  std::optional<std::string> violation_;
  std::ostringstream trace_;
};

TEST(AuthorityModelTest, RandomSequencesKeepTheInvariants) {
  Coverage coverage;
  if (const char* replay = std::getenv("KIV_MODEL_SEED")) {
    uint64_t seed = std::strtoull(replay, nullptr, 0);
    Model m(seed, coverage);
    std::optional<std::string> violation = m.Run();
    std::printf("seed %llu:\n%s", static_cast<unsigned long long>(seed), m.Trace().c_str());
    EXPECT_FALSE(violation) << *violation;
    return;
  }
  for (int run = 0; run < kRuns; ++run) {
    uint64_t seed = kBaseSeed + static_cast<uint64_t>(run);
    Model m(seed, coverage);
    if (std::optional<std::string> violation = m.Run()) {
      ADD_FAILURE() << *violation << "\nseed " << seed << " (replay: KIV_MODEL_SEED=" << seed << ")\n" << m.Trace();
      return;
    }
  }
  std::printf(
      "coverage: failed start commits %d, failed reaps %d, repeated stops %d, suspends over a transition %d, "
      "leases %d (unattended %d), completed stops %d\n",
      coverage.failed_start_commits, coverage.failed_reaps, coverage.repeated_stops, coverage.suspends_over_transition,
      coverage.leases, coverage.unattended_leases, coverage.completed_stops);
  // The runs must keep reaching the situations the invariants guard.
  EXPECT_GE(coverage.failed_start_commits, 50);
  EXPECT_GE(coverage.failed_reaps, 50);
  EXPECT_GE(coverage.repeated_stops, 50);
  EXPECT_GE(coverage.suspends_over_transition, 20);
  EXPECT_GE(coverage.unattended_leases, 50);
  EXPECT_GE(coverage.completed_stops, 500);
}

}  // namespace
}  // namespace kiv::host::authority
