#include "host/broker/streamsetup/transition.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/worker_group.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::Instance;

namespace {

using machineservice::ErrAuthorityRefused;

const Error& ErrOdd() {
  static const Error e = Error::New("odd retirement");
  return e;
}

class FakeTransition final : public StreamTransitionAuthority {
 public:
  bool StreamTransitionPending() override { return pending_after_retire ? pending && !retired_once : pending; }
  authority::Snapshot GetSnapshot() override { return snapshot; }
  Status RetireStreamTransition() override {
    retired_once = true;
    ++retires;
    return retire_err ? Fail(*retire_err) : Ok();
  }
  Status StreamConnectorWatchdog(const Instance&, uint64_t, Time, const std::function<Status()>& action) override {
    ++watchdogs;
    if (watchdog_runs) action_result = action();
    return Ok();
  }
  Status CompleteStreamTransition(const Instance&, Time, const streamtypes::StreamConsoleSnapshot&) override {
    ++completions;
    return complete_err ? Fail(*complete_err) : Ok();
  }
  void StopStreamFailure(const Frame&, const authority::OFFCause& cause) override { stops.push_back(cause.Path); }

  bool pending = true;
  bool pending_after_retire = false;  // the authority left the transition meanwhile
  bool retired_once = false;
  bool watchdog_runs = false;
  authority::Snapshot snapshot;
  std::optional<Error> retire_err, complete_err;
  std::optional<Status> action_result;
  int retires = 0, watchdogs = 0, completions = 0;
  std::vector<std::string> stops;
};

struct TransitionRig {
  TransitionRig() {
    b.transitionMu = &transitionMu;
    b.mu = &mu;
    b.runtimeLocked = [this] {
      streamRuntimeHold h;
      h.instance = {5150, 808080};
      if (job_held) {
        h.terminateJob = [this](uint32_t code) {
          terminated.push_back(code);
          return Ok();
        };
      }
      return h;
    };
    b.latestObservation = [this] { return std::make_pair(observation, observation_err); };
    b.wakeObserver = [this] { ++wakes; };
    b.trace = [this](std::string_view stage, uint64_t, uint32_t kind, bool accepted) {
      traces.push_back(std::string(stage) + ":" + std::to_string(kind) + ":" + (accepted ? "1" : "0"));
    };
    b.clock = &clock;
    observation.desktop = streamtypes::kDesktopSecure;
  }
  FakeClock clock;
  sync::RankedMutex transitionMu{6, "test.transitionMu"};
  sync::RankedMutex mu{20, "test.mu"};
  bool job_held = true;
  std::vector<uint32_t> terminated;
  streamtypes::StreamConsoleSnapshot observation;
  std::optional<Error> observation_err;
  int wakes = 0;
  std::vector<std::string> traces;
  StreamTransitionBroker b;
  FakeTransition a;
};

TEST(StreamTransition, PendingRetirementsAreWaitedOutWithoutAnythingElse) {
  for (const Error* pending : {&authority::ErrStreamTransitionFencePending(), &authority::ErrStreamActorRetirementPending()}) {
    SCOPED_TRACE(pending->Text());
    TransitionRig r;
    r.a.retire_err = *pending;
    reconcileStreamTransition(r.b, r.a);
    EXPECT_TRUE(r.a.stops.empty());
    EXPECT_EQ(r.a.watchdogs, 0);
    EXPECT_EQ(r.a.completions, 0);
    EXPECT_TRUE(r.traces.empty());
  }
}

TEST(StreamTransition, AnUnexpectedRetirementErrorStopsOnlyWhileTheTransitionIsPending) {
  for (bool left : {false, true}) {
    SCOPED_TRACE(left);
    TransitionRig r;
    r.a.retire_err = ErrOdd();
    r.a.pending_after_retire = left;
    reconcileStreamTransition(r.b, r.a);
    EXPECT_EQ(r.a.stops, left ? std::vector<std::string>{} : std::vector<std::string>{"stream-retirement-uncertain"});
    EXPECT_EQ(r.a.watchdogs, 0);
  }
}

TEST(StreamTransition, TheWatchdogTerminatesTheRuntimeJobOnlyWithBothHandles) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held);
    TransitionRig r;
    r.job_held = held;
    r.a.watchdog_runs = true;
    reconcileStreamTransition(r.b, r.a);
    ASSERT_TRUE(r.a.action_result.has_value());
    EXPECT_EQ(static_cast<bool>(*r.a.action_result), held);
    EXPECT_EQ(r.terminated, held ? std::vector<uint32_t>{71} : std::vector<uint32_t>{});
    if (held) {
      ASSERT_FALSE(r.traces.empty());
      EXPECT_EQ(r.traces.front(), "connector-watchdog-terminate:0:1");
    } else {
      EXPECT_TRUE(Is(r.a.action_result->error(), ErrAuthorityRefused()));
    }
  }
}

TEST(StreamTransition, CompletionWaitsForAnObservationAndIsTraced) {
  {
    TransitionRig r;
    r.observation_err = ErrOdd();
    reconcileStreamTransition(r.b, r.a);
    EXPECT_EQ(r.wakes, 1);
    EXPECT_EQ(r.a.completions, 0);
  }
  {
    TransitionRig r;
    r.a.complete_err = ErrAuthorityRefused();
    reconcileStreamTransition(r.b, r.a);
    EXPECT_EQ(r.traces, std::vector<std::string>{"connector-join-or-reselection-pending:0:0"});
  }
  {
    TransitionRig r;
    reconcileStreamTransition(r.b, r.a);
    EXPECT_EQ(r.traces, std::vector<std::string>{"replacement-complete:2:1"});
  }
  {
    TransitionRig r;
    r.a.pending = false;
    reconcileStreamTransition(r.b, r.a);
    EXPECT_EQ(r.a.retires, 0);
  }
}

TEST(SecureNotice, CountIsClampedToOneToSixtyFour) {
  EXPECT_EQ(SecureNoticeCount(0), 1u);
  EXPECT_EQ(SecureNoticeCount(1), 1u);
  EXPECT_EQ(SecureNoticeCount(64), 64u);
  EXPECT_EQ(SecureNoticeCount(100), 64u);
}

struct NoticeRig {
  NoticeRig() {
    b.current = &current;
    b.mu = &mu;
    b.connections = &connections;
    b.snapshot = [this] { return snapshot; };
    b.unattendedIntent = [] { return true; };
    b.visible = [](const streamtypes::SecureNoticeEvidence&) { return Ok(); };
    b.run = [this](const Context& ctx, const streamtypes::SecureNoticeBinding& binding,
                   const std::function<bool()>& still, const std::function<Status(const streamtypes::SecureNoticeEvidence&)>&,
                   const std::function<uint32_t()>& count) -> Error {
      {
        std::lock_guard l(run_mu);
        bindings.push_back(binding);
        still_current = still();
        counted = count();
      }
      if (ends_by_itself) {
        released.wait();
        return Error::New("notice exited");
      }
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      (void)ctx.Wait(l, cv, [] { return false; });
      return *ctx.Err();
    };
    b.reportFailure = [this](const Error& e) {
      std::lock_guard l(run_mu);
      reports.push_back(machineservice::IPCCheckOf(e));
    };
    b.go = [this](std::function<void(Context)> fn) { return workers.Go(std::move(fn)); };
    b.clock = &clock;
    snapshot.Serving = true;
    snapshot.Generation = 9;
  }
  ~NoticeRig() {
    try {
      release.set_value();  // a notice still held back ends now
    } catch (const std::future_error&) {
    }
    if (auto l = current.load()) l->Cancel();
    workers.Close();
  }
  FakeClock clock;
  std::atomic<std::shared_ptr<secureNoticeLife>> current;
  sync::RankedMutex mu{20, "test.mu"};
  uint64_t connections = 100;
  authority::Snapshot snapshot;
  bool ends_by_itself = false;
  // A notice that ends by itself does so once the test lets it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex run_mu;
  std::vector<streamtypes::SecureNoticeBinding> bindings;
  bool still_current = false;
  uint32_t counted = 0;
  std::vector<std::string> reports;
  sync::WorkerGroup workers{Context::Background(clock)};
  SecureNoticeBroker b;
};

TEST(SecureNotice, OneLifeAtATimeReapedWithinItsContext) {
  NoticeRig r;
  streamtypes::StreamConsoleSnapshot console;
  console.generation = 4;
  prepareSecureNotice(r.b, r.snapshot, console);
  std::shared_ptr<secureNoticeLife> life = r.current.load();
  ASSERT_NE(life, nullptr);
  EXPECT_EQ(life->binding().Generation, 9u);
  EXPECT_EQ(life->binding().Count, 64u);
  EXPECT_EQ(life->binding().Console, console);
  prepareSecureNotice(r.b, r.snapshot, console);
  EXPECT_EQ(r.current.load(), life) << "a life exists: no second one";
  Context ctx = Context::Background(r.clock);
  ASSERT_TRUE(reapSecureNoticeInstance(r.b, ctx, life));
  EXPECT_EQ(r.current.load(), nullptr);
  EXPECT_TRUE(life->done());
  std::lock_guard l(r.run_mu);
  EXPECT_EQ(r.bindings.size(), 1u);
  EXPECT_TRUE(r.still_current);
  EXPECT_EQ(r.counted, 64u);
  EXPECT_TRUE(r.reports.empty()) << "a cancelled life is not a failure";
}

TEST(SecureNotice, ANoticeThatEndsByItselfIsReportedOnceAndRemoved) {
  NoticeRig r;
  r.ends_by_itself = true;
  prepareSecureNotice(r.b, r.snapshot, {});
  std::shared_ptr<secureNoticeLife> life = r.current.load();
  ASSERT_NE(life, nullptr);
  r.release.set_value();
  Context ctx = Context::Background(r.clock);
  auto [wait_ctx, cancel] = WithCancel(ctx);
  ASSERT_TRUE(life->WaitDone(wait_ctx));
  EXPECT_EQ(r.current.load(), nullptr);
  {
    std::lock_guard l(r.run_mu);
    EXPECT_EQ(r.reports, std::vector<std::string>{"unknown"});
  }
  // A later pass may start a new life.
  r.ends_by_itself = false;
  prepareSecureNotice(r.b, r.snapshot, {});
  EXPECT_NE(r.current.load(), nullptr);
}

}  // namespace
}  // namespace kiv::host::broker
