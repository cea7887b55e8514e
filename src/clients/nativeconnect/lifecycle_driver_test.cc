#include "clients/nativeconnect/lifecycle_driver.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace kiv::clients::nativeconnect {
namespace {

// A driver over a real coordinator whose retirement tasks wait in a queue until the test runs
// them, with hooks that count their calls and a barrier whose answers the test sets.
struct Rig {
  std::shared_ptr<LifecycleCoordinator> coordinator = NewLifecycleCoordinator();
  std::deque<std::function<void()>> tasks;
  std::vector<std::string> calls;
  std::deque<bool> barrier_answers;  // empty: succeed
  std::function<void()> in_barrier;
  std::shared_ptr<NativeActivitySource> source = std::make_shared<NativeActivitySource>();
  NativeActivityObservation observation;
  std::shared_ptr<LifecycleDriver> driver;

  explicit Rig(bool spawn = true) {
    source->observe = [this] { return observation; };
    LifecycleDriverHooks hooks;
    hooks.retire = [this] { calls.push_back("retire"); };
    hooks.barrier = [this]() -> Status {
      calls.push_back("barrier");
      if (in_barrier) {
        auto f = std::move(in_barrier);
        in_barrier = nullptr;
        f();
      }
      bool ok = true;
      if (!barrier_answers.empty()) {
        ok = barrier_answers.front();
        barrier_answers.pop_front();
      }
      return ok ? Ok() : Fail(Error::New("barrier failed"));
    };
    hooks.replace = [this] { calls.push_back("replace"); };
    hooks.beforeRestrictive = [this]() -> Status {
      calls.push_back("before-restrictive");
      return Fail(Error::New("ignored"));
    };
    if (spawn) hooks.spawn = [this](std::function<void()> f) { tasks.push_back(std::move(f)); };
    driver = std::make_shared<LifecycleDriver>(coordinator, hooks, source);
  }
  // Runs the queued tasks (and those they queue).
  void RunTasks() {
    while (!tasks.empty()) {
      auto f = std::move(tasks.front());
      tasks.pop_front();
      f();
    }
  }
  std::vector<std::string> TakeCalls() { return std::exchange(calls, {}); }
};

TEST(LifecycleDriver, RetirementThenAClaimedReplacement) {
  Rig r;
  const BeginResult first = r.driver->Admit();
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(r.driver->InputReady());
  EXPECT_EQ(r.driver->Admit(), BeginResult{});  // while live
  r.driver->RequestReplacement();
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"retire"}));
  EXPECT_FALSE(r.driver->Live(first.generation));
  EXPECT_EQ(r.driver->Admit(), BeginResult{});  // while retiring
  EXPECT_FALSE(r.driver->InputReady());
  EXPECT_TRUE(r.driver->NativeDutySnapshot().Retiring);
  ASSERT_EQ(r.tasks.size(), 1u);
  r.RunTasks();
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"barrier", "replace"}));
  const std::uint64_t prepared = r.driver->ReplacementGeneration();
  ASSERT_GT(prepared, first.generation);
  EXPECT_TRUE(r.driver->AllowFrameworkReplacement());
  EXPECT_FALSE(r.driver->ClaimReplacement(prepared + 1));
  EXPECT_TRUE(r.driver->ClaimReplacement(prepared));
  EXPECT_FALSE(r.driver->ClaimReplacement(prepared));  // once
  const BeginResult second = r.driver->Admit();
  EXPECT_EQ(second, (BeginResult{prepared, true}));
  EXPECT_EQ(r.driver->ReplacementGeneration(), 0u);
  EXPECT_TRUE(r.driver->InputReady());
}

TEST(LifecycleDriver, WithoutASpawnHookTheRetirementEndsOnTheCaller) {
  Rig r(false);
  const BeginResult first = r.driver->Admit();
  ASSERT_TRUE(first.ok);
  r.driver->RequestReplacement();
  // Retired, waited for and replaced before the call returns: nothing is left running elsewhere.
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"retire", "barrier", "replace"}));
  EXPECT_FALSE(r.driver->NativeDutySnapshot().Retiring);
  EXPECT_GT(r.driver->ReplacementGeneration(), first.generation);
  EXPECT_TRUE(r.tasks.empty());
}

TEST(LifecycleDriver, AFailedBarrierIsRetriedByActive) {
  Rig r;
  ASSERT_TRUE(r.driver->Admit().ok);
  r.barrier_answers = {false};
  r.driver->NativeProcessLost();
  r.RunTasks();
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"retire", "barrier"}));
  EXPECT_TRUE(r.driver->NativeDutySnapshot().Failed);
  EXPECT_EQ(r.driver->Admit(), BeginResult{});
  EXPECT_EQ(r.driver->ReplacementGeneration(), 0u);  // nothing scheduled while failed
  r.driver->Active();
  ASSERT_EQ(r.tasks.size(), 1u);
  r.RunTasks();
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"barrier", "replace"}));
  EXPECT_FALSE(r.driver->NativeDutySnapshot().Failed);
  EXPECT_NE(r.driver->ReplacementGeneration(), 0u);
}

TEST(LifecycleDriver, AnEscalationDuringARetirementRunsRetireAndTheBarrierAgain) {
  Rig r;
  ASSERT_TRUE(r.driver->Admit().ok);
  r.driver->RequestReplacement();
  r.in_barrier = [&] { r.driver->NativeRetired(); };  // a restrictive change while the barrier waits
  r.RunTasks();
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"retire", "barrier", "retire", "barrier", "replace"}));
  EXPECT_EQ(r.tasks.size(), 0u);
}

TEST(LifecycleDriver, PresentationRecoveryOnlyBeforeARestrictiveChange) {
  Rig r;
  bool eligible = true;
  r.driver->ConfigurePresentationRecovery([&] { return eligible; }, [&] { r.calls.push_back("recover"); });
  ASSERT_TRUE(r.driver->Admit().ok);
  r.driver->RecoverableDetach();
  r.RunTasks();
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"recover", "barrier", "replace"}));
  ASSERT_TRUE(r.driver->ClaimReplacement(r.driver->ReplacementGeneration()));
  ASSERT_TRUE(r.driver->Admit().ok);  // admitting a replacement clears the restrictive mark
  eligible = false;
  r.driver->RecoverableDetach();
  r.RunTasks();
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"retire", "barrier", "replace"}));
  ASSERT_TRUE(r.driver->Admit().ok);
  eligible = true;
  r.driver->Background();  // an escalation: the strict retire, whatever recovery says
  r.RunTasks();
  const auto calls = r.TakeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "retire");
}

TEST(LifecycleDriver, CloseAfterRunsItsReleaseWhenTheRetirementEnds) {
  Rig r;
  ASSERT_TRUE(r.driver->Admit().ok);
  r.driver->RequestReplacement();
  int released = 0;
  r.driver->CloseAfter([&] { ++released; });
  EXPECT_EQ(released, 0);  // the retirement in progress runs it
  r.RunTasks();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(r.driver->Admit(), BeginResult{});
  EXPECT_TRUE(r.driver->NativeDutySnapshot().Closed);
  r.TakeCalls();
  r.driver->CloseAfter([&] { ++released; });  // closed and idle: at once
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(r.tasks.empty());
  EXPECT_EQ(r.TakeCalls(), std::vector<std::string>{});  // no replacement after close
  LifecycleCloseAfter(nullptr, [&] { ++released; });
  EXPECT_EQ(released, 3);
  EXPECT_FALSE(LifecycleLive(nullptr, 1));
  EXPECT_EQ(LifecycleDuty(nullptr), LifecycleNativeDutySnapshot{});
}

TEST(LifecycleDriver, CloseWhileIdleRetiresAndWaits) {
  Rig r;
  ASSERT_TRUE(r.driver->Admit().ok);
  int released = 0;
  r.driver->CloseAfter([&] { ++released; });
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"retire"}));
  EXPECT_EQ(released, 0);
  r.RunTasks();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"barrier"}));
  EXPECT_TRUE(r.coordinator->Snapshot().Dead);
}

TEST(LifecycleDriver, InactiveUnpostsAReplacementThatActivePostsAgain) {
  Rig r;
  ASSERT_TRUE(r.driver->Admit().ok);
  r.driver->RequestReplacement();
  r.RunTasks();
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"retire", "barrier", "replace"}));
  const std::uint64_t prepared = r.driver->ReplacementGeneration();
  r.driver->Inactive();
  EXPECT_FALSE(r.driver->ClaimReplacement(prepared));  // the window is inactive
  r.driver->Active();
  EXPECT_EQ(r.TakeCalls(), (std::vector<std::string>{"replace"}));
  EXPECT_EQ(r.driver->ReplacementGeneration(), prepared);
  EXPECT_TRUE(r.driver->ClaimReplacement(prepared));
}

TEST(LifecycleDriver, AdmissionFailedAndTheDutySnapshot) {
  Rig r;
  const BeginResult g = r.driver->Admit();
  ASSERT_TRUE(g.ok);
  r.driver->AdmissionFailed(0);
  EXPECT_TRUE(r.driver->InputReady());
  r.driver->AdmissionFailed(g.generation);
  EXPECT_FALSE(r.driver->InputReady());
  EXPECT_FALSE(r.coordinator->Live(g.generation));
  const BeginResult again = r.driver->Admit();
  EXPECT_TRUE(again.ok);
  EXPECT_GT(again.generation, g.generation);
  const LifecycleNativeDutySnapshot duty = r.driver->NativeDutySnapshot();
  EXPECT_FALSE(duty.Known);
  EXPECT_FALSE(duty.Retiring);
  EXPECT_EQ(duty.AdmittedRestrictiveRevision, 0u);
}

TEST(LifecycleDriver, ReconcilingNativeActivity) {
  Rig r;
  ASSERT_TRUE(r.driver->Admit().ok);
  struct Step {
    NativeActivityObservation observed;
    bool reacts;  // made the window inactive and told the restrictive hook
  };
  const Step steps[] = {
      {{0, 5, 0}, false},                    // generation 0: nothing
      {{1, 1, 0}, false},                    // the first generation seen is no mismatch
      {{1, 1, 3}, false},                    // an old revision of the same generation: nothing
      {{1, 2, 0}, false},                    // a new revision, nothing restrictive
      {{1, 3, 2}, true},                     // the restrictive revision rose
      {{1, 4, 2}, false},                    // it did not rise again
      {{2, 1, 0}, true},                     // another generation
      {{2, 2, 0, true, false, true}, true},  // terminal
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    r.coordinator->SetActive(true);
    r.observation = steps[i].observed;
    r.driver->ReconcileNativeActivity();
    const bool reacted = !r.coordinator->Snapshot().Active;
    EXPECT_EQ(reacted, steps[i].reacts) << i;
    EXPECT_EQ(r.TakeCalls(),
              steps[i].reacts ? std::vector<std::string>{"before-restrictive"} : std::vector<std::string>{})
        << i;
  }
  const LifecycleNativeDutySnapshot duty = r.driver->NativeDutySnapshot();
  EXPECT_EQ(duty.SourceGeneration, 2u);
  EXPECT_EQ(duty.SourceRevision, 2u);
  EXPECT_EQ(duty.PendingRestrictiveRevision, 2u);
  // Closed sources are not read.
  r.source->closed = [] { return true; };
  r.coordinator->SetActive(true);
  r.observation = {3, 1, 9};
  r.driver->ReconcileNativeActivity();
  EXPECT_TRUE(r.coordinator->Snapshot().Active);
}

TEST(LifecycleDriver, EveryOperationOpensAChangeOnTheDriverFrontier) {
  Rig r;
  const auto& frontier = r.driver->Frontier();
  const auto before = frontier->Capture();
  ASSERT_TRUE(before);
  (void)r.driver->ReplacementGeneration();  // even a query that locks
  const auto after = frontier->Capture();
  ASSERT_TRUE(after);
  EXPECT_GT(after->revision, before->revision);
  (void)r.driver->NativeDutySnapshot();  // the snapshot takes the plain lock
  (void)r.driver->Live(1);
  const auto later = frontier->Capture();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->revision, after->revision);
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
