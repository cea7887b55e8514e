// Stream transitions on their own: the steps of one transition, what makes it stale, its deadline
// and the back-off between attempts.
#include "host/authority/transition.h"

#include <gtest/gtest.h>

namespace kiv::host::authority {

using machineservice::Instance;

namespace {

using namespace std::chrono_literals;

const Time kT0 = Time::FromUnixSeconds(1'800'000'000);
const Instance kRuntime{100, 1000};
const Instance kNextRuntime{101, 1010};

TEST(StreamTransitionMachineTest, ATransitionIsFencedRetiredDrainedThenCompletable) {
  StreamTransitionMachine t;
  ASSERT_TRUE(t.Begin(/*stop_serial=*/4, /*old_generation=*/7, kRuntime, kT0));
  EXPECT_FALSE(t.Begin(4, 8, kRuntime, kT0)) << "one transition at a time";
  EXPECT_EQ(t.record()->oldGeneration, 7u);
  EXPECT_EQ(t.record()->deadline, kT0 + 30s);
  EXPECT_TRUE(t.Current(4));
  EXPECT_FALSE(t.Current(5)) << "a later stop makes it stale";

  t.FenceStarted();
  EXPECT_TRUE(t.FencesPending());
  EXPECT_FALSE(t.Completable(4, kT0));
  t.FenceReturned(4, 4);
  EXPECT_FALSE(t.FencesPending());
  EXPECT_TRUE(t.record()->fenced);

  t.RuntimeAttached(kNextRuntime);
  EXPECT_EQ(t.record()->runtime, kRuntime) << "before the retirement the runtime stays";
  EXPECT_TRUE(t.StillCurrent(4, 7, 4));
  EXPECT_FALSE(t.StillCurrent(4, 7, 5)) << "a stop during the reap";
  EXPECT_FALSE(t.StillCurrent(4, 6, 4)) << "another generation";
  t.Retired(kT0 + 1s);
  EXPECT_FALSE(t.Completable(4, kT0 + 1s)) << "the connector has not drained";
  t.RuntimeAttached(kNextRuntime);
  EXPECT_EQ(t.record()->runtime, kNextRuntime) << "a runtime attached after the retirement takes it over";

  EXPECT_FALSE(t.ConnectorRetryDue(4, kT0 + 31s - 1ms));
  EXPECT_TRUE(t.ConnectorRetryDue(4, kT0 + 31s));
  EXPECT_FALSE(t.ConnectorRetryDue(5, kT0 + 31s)) << "stale";
  t.ConnectorRetried(kT0 + 31s);
  EXPECT_FALSE(t.ConnectorRetryDue(4, kT0 + 61s - 1ms));
  EXPECT_TRUE(t.ConnectorRetryDue(4, kT0 + 61s));

  t.ConnectorDrained();
  EXPECT_FALSE(t.ConnectorRetryDue(4, kT0 + 100s)) << "nothing to retry once drained";
  EXPECT_TRUE(t.Completable(4, kT0 + 1s));
  EXPECT_FALSE(t.Completable(5, kT0 + 1s));
  t.End();
  EXPECT_FALSE(t.Pending());
  EXPECT_FALSE(t.Completable(4, kT0 + 1s));
}

TEST(StreamTransitionMachineTest, AFenceReturningAfterAStopOrAnEndFencesNothing) {
  struct Case {
    const char* name;
    uint64_t stop_serial_on_return;
    bool ended;
    bool fenced;
  } cases[] = {
      {"returned under the same stop serial", 4, false, true},
      {"a stop came while the fence was out", 5, false, false},
      {"the transition ended while the fence was out", 4, true, false},
  };
  for (const Case& c : cases) {
    StreamTransitionMachine t;
    ASSERT_TRUE(t.Begin(4, 7, kRuntime, kT0));
    t.FenceStarted();
    if (c.ended) t.End();
    t.FenceReturned(4, c.stop_serial_on_return);
    EXPECT_FALSE(t.FencesPending()) << c.name << ": the fence is accounted whatever happened";
    EXPECT_EQ(t.Pending() && t.record()->fenced, c.fenced) << c.name;
  }
}

TEST(StreamTransitionMachineTest, ExpiredDeadlinesCountAttemptsUnlessWaitingForAConsole) {
  StreamTransitionMachine t;
  ASSERT_TRUE(t.Begin(1, 1, kRuntime, kT0));
  t.Tick(kT0 + 30s - 1ms);
  EXPECT_EQ(t.record()->attempt, 0u);
  t.Tick(kT0 + 30s);
  EXPECT_EQ(t.record()->attempt, 1u);
  EXPECT_EQ(t.restart_at(), kT0 + 31s) << "the first failure waits 1 s";
  EXPECT_EQ(t.record()->deadline, kT0 + 61s);
  t.Tick(kT0 + 61s);
  EXPECT_EQ(t.record()->attempt, 2u);
  EXPECT_EQ(t.restart_at(), kT0 + 66s);
  t.WaitForConsole();
  t.Tick(kT0 + 1000s);
  EXPECT_EQ(t.record()->attempt, 2u) << "no deadline while waiting for a console";
  EXPECT_EQ(t.restart_at(), kT0 + 66s);
}

TEST(StreamTransitionMachineTest, BackOffByTheFailuresOfTheLastFiveMinutes) {
  struct Case {
    const char* name;
    std::vector<Duration> failures;  // after kT0
    Duration backoff;                // of the last
  } cases[] = {
      {"one", {0s}, 1s},
      {"two", {0s, 10s}, 5s},
      {"three", {0s, 10s, 20s}, 30s},
      {"four", {0s, 10s, 20s, 30s}, 30s},
      {"the first just under five minutes before", {0s, 299999ms}, 5s},
      {"the first five minutes before", {0s, 300s}, 1s},
      {"two of three older than five minutes", {0s, 1s, 301s}, 1s},
  };
  for (const Case& c : cases) {
    StreamTransitionMachine t;
    for (Duration d : c.failures) t.AttemptFailed(kT0 + d);
    EXPECT_EQ(t.restart_at(), kT0 + c.failures.back() + c.backoff) << c.name;
  }
}

TEST(StreamTransitionMachineTest, AFailureRestartsItsGenerationOnce) {
  StreamTransitionMachine t;
  EXPECT_TRUE(t.RestartAfterFailure(3, kT0));
  EXPECT_EQ(t.restart_at(), kT0 + 1s) << "counted as an attempt";
  EXPECT_FALSE(t.RestartAfterFailure(3, kT0 + 1s)) << "once per generation";
  EXPECT_EQ(t.restart_at(), kT0 + 1s);
  ASSERT_TRUE(t.Begin(1, 4, kRuntime, kT0 + 2s));
  EXPECT_FALSE(t.RestartAfterFailure(4, kT0 + 2s)) << "not while a transition is pending";
  t.End();
  EXPECT_TRUE(t.RestartAfterFailure(4, kT0 + 3s));
  EXPECT_EQ(t.restart_at(), kT0 + 8s) << "the second failure within five minutes";
  t.ForgetFailures();
  EXPECT_EQ(t.restart_at(), Time());
  EXPECT_TRUE(t.RestartAfterFailure(4, kT0 + 4s)) << "a new start forgets which generation failed";
  EXPECT_EQ(t.restart_at(), kT0 + 5s) << "and the earlier failures";
}

}  // namespace
}  // namespace kiv::host::authority
