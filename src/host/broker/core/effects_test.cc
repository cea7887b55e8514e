#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "host/broker/core/broker.h"
#include "host/broker/core/fakes_testing.h"

namespace kiv::host::broker {

using machineservice::Instance;

namespace {

using testing::FakeProcess;

class EffectsTest : public testing::BrokerFixture {
 protected:
  const Instance runtime{4242, 77};
};

TEST_F(EffectsTest, ExitedOnlyForTheAttachedInstance) {
  Attach(runtime);
  EXPECT_FALSE(b->Exited(runtime));  // still running
  process->End(0, f->clock.Now());
  EXPECT_TRUE(b->Exited(runtime));
  EXPECT_FALSE(b->Exited(Instance{runtime.PID, runtime.Start + 1}));
  EXPECT_FALSE(b->Exited(Instance{runtime.PID + 1, runtime.Start}));
}

TEST_F(EffectsTest, CleanExitedNeedsCodeZeroInsideTheWindow) {
  const Time from = f->clock.Now();
  const Time to = from + std::chrono::seconds(5);
  struct Case {
    std::string name;
    uint32_t code;
    Time at;
    bool clean;
  };
  for (const Case& c : {Case{"at from", 0, from, true}, Case{"at to", 0, to, true},
                        Case{"one second after to", 0, to + std::chrono::seconds(1), false},
                        Case{"before from", 0, from - std::chrono::nanoseconds(1), false},
                        Case{"non-zero code", 3, from + std::chrono::seconds(1), false}}) {
    SCOPED_TRACE(c.name);
    process = std::make_shared<FakeProcess>();
    Attach(runtime);
    process->End(c.code, c.at);
    EXPECT_EQ(b->CleanExited(runtime, from, to), c.clean);
    EXPECT_FALSE(b->CleanExited(Instance{runtime.PID, 1}, from, to));
  }
}

TEST_F(EffectsTest, HardKillEndsTheRuntimeWith71AndAlwaysKillsTheStreamProcesses) {
  parts.worker = true;
  parts.agent = true;
  Attach(runtime);
  ASSERT_TRUE(b->HardKill(runtime));
  EXPECT_EQ(process->terminated_with, 71u);
  EXPECT_EQ(parts.Seen("kill-worker"), 1);
  EXPECT_EQ(parts.Seen("kill-agent"), 1);

  Status other = b->HardKill(Instance{runtime.PID, runtime.Start + 1});
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_EQ(parts.Seen("kill-worker"), 2);
  EXPECT_EQ(parts.Seen("kill-agent"), 2);
}

TEST_F(EffectsTest, GenerationReapsAreBoundToTheSetupGeneration) {
  Status zero = b->ReapStreamGeneration(0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_EQ(parts.Seen("reap-worker"), 0);

  b->streamSetupGeneration = 8;
  Status other = b->ReapStreamGeneration(7);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_EQ(parts.Seen("reap-worker"), 0);

  b->streamStandbyLease.fill(9);
  ASSERT_TRUE(b->ReapStreamGeneration(8));
  EXPECT_EQ(parts.Seen("reap-worker"), 1);
  EXPECT_EQ(b->streamSetupGeneration, 0u);
  EXPECT_EQ(b->streamStandbyLease, (std::array<uint8_t, 16>{}));

  ASSERT_TRUE(b->ReapStreamGeneration(7));
  EXPECT_EQ(parts.Seen("reap-worker"), 2);
}

TEST_F(EffectsTest, AgentStillLaunchingFailsEverySetupReap) {
  {
    std::lock_guard lock(b->mu);
    b->streamAgentStarting = true;
  }
  Status reaped = b->ReapHelpers();
  ASSERT_FALSE(reaped);
  EXPECT_TRUE(Is(reaped.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_EQ(parts.Seen("stop-agent"), 0);
  ASSERT_EQ(sys->ipc_events.size(), 1u);
  EXPECT_EQ(sys->ipc_events[0].endpoint, 0);
  EXPECT_EQ(sys->ipc_events[0].check, "unknown");
}

TEST_F(EffectsTest, SetupReapWaitsAtMostThreeSecondsForTheSetupLock) {
  std::unique_lock setup(b->streamSetupMu);
  std::optional<Status> reaped;
  std::jthread reaper([&] { reaped = b->ReapStreamGeneration(5); });
  for (int i = 0; i < 299; ++i) {
    ASSERT_TRUE(f->clock.WaitForTimers(2));
    f->clock.Advance(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(f->clock.WaitForTimers(2));
  EXPECT_FALSE(reaped);
  f->clock.Advance(std::chrono::milliseconds(10));
  reaper.join();
  ASSERT_TRUE(reaped);
  EXPECT_FALSE(*reaped);
  EXPECT_EQ(parts.Seen("reap-worker"), 0);
}

// A reap asked while an advisory reap of the badge and secure notice runs gets that reap's
// outcome: it does not report the helpers reaped while the running reap may still fail.
TEST_F(EffectsTest, ASecondAdvisoryReapReturnsTheRunningOnesOutcome) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  parts.reap_notice = [&](const Context&) -> Status {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Bounded on real time, so a test that goes wrong ends.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return Fail(Error::New("notice still running"));
  };
  auto first = std::async(std::launch::async, [&] { return b->ReapHelpers(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  auto second = std::async(std::launch::async, [&] { return b->ReapHelpers(); });
  // The second's setup reap may find the first's still holding the setup lock, and then polls
  // for it every 10 ms on the clock: step the clock (far less than the reaps' 3 s) until it ran.
  for (int i = 0; i < 10'000 && parts.Seen("reap-worker") < 2; ++i) {
    f->clock.Advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(parts.Seen("reap-worker"), 2);
  const bool second_early = second.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(second_early) << "the second reap ended while the first still ran";
  for (auto* reap : {&first, &second}) {
    Status s = reap->get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "notice still running");
  }
  EXPECT_FALSE(b->streamAdvisoryReaping.load());
  // Once it ended, the next reap runs afresh.
  parts.reap_notice = nullptr;
  EXPECT_TRUE(b->ReapHelpers());
}

TEST_F(EffectsTest, AgentReapMarksTheAgentReaped) {
  parts.agent = true;
  ASSERT_TRUE(b->ReapHelpers());
  std::lock_guard lock(b->mu);
  EXPECT_TRUE(b->streamAgentReaped);
}

TEST_F(EffectsTest, ReportsChooseTheirLevel) {
  authority::OFFCause pause;
  pause.Path = "screen-lock-pause";
  authority::OFFCause other;
  other.Path = "broker-runtime-exit";
  b->ReportOFF(pause);
  b->ReportOFF(other);
  b->ReportLock(other);
  ASSERT_EQ(sys->off_events.size(), 3u);
  EXPECT_TRUE(sys->off_events[0].information);
  EXPECT_FALSE(sys->off_events[1].information);
  EXPECT_TRUE(sys->off_events[2].information);
}

TEST_F(EffectsTest, SupervisionChecksEverySecondAndReportsOneFailure) {
  auto [ctx, cancel] = WithCancel(Context::Background(f->clock));
  int checks = 0;
  std::vector<std::string> failures;
  std::jthread loop([&, &ctx = ctx] {
    b->superviseStreamActors(
        ctx,
        [&](const Context&) -> Status {
          if (++checks == 3) return Fail(Error::New("agent gone"));
          return Ok();
        },
        [&](const Error& e) { failures.push_back(e.Text()); });
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f->clock.WaitForTimers(1));
    f->clock.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(checks, i);
    f->clock.Advance(std::chrono::milliseconds(1));
    if (i < 2) {
      ASSERT_TRUE(f->clock.WaitForTimers(1));
    }
  }
  loop.join();
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(failures, std::vector<std::string>{"agent gone"});
}

}  // namespace
}  // namespace kiv::host::broker
