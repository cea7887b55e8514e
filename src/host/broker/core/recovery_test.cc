#include "host/broker/core/recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host/machineservice/refusal.h"

namespace kiv::host::broker {
namespace {

// Start attempts are held until the test lets each one finish.
struct Harness {
  FakeClock clock;
  std::vector<std::function<void()>> pending;
  runtimeRecovery recovery{clock, [this](std::function<void()> fn) { pending.push_back(std::move(fn)); }};
  int starts = 0;
  Status outcome = Ok();

  RecoveryStep Poll(bool running) {
    return recovery.poll(running, clock.Now(), [this]() -> Status {
      ++starts;
      return outcome;
    });
  }
  void FinishAttempts() {
    auto fns = std::move(pending);
    pending.clear();
    for (auto& fn : fns) fn();
  }
};

TEST(RuntimeRecoveryTest, BackOffDoublesToSixtyFourSeconds) {
  Harness h;
  h.outcome = Fail(Error::New("start refused"));
  const std::vector<int> expected = {2, 4, 8, 16, 32, 64, 64, 64};
  for (size_t i = 0; i < expected.size(); ++i) {
    RecoveryStep first = h.Poll(false);
    ASSERT_TRUE(first.pending) << i;
    ASSERT_EQ(h.pending.size(), 1u) << i;
    h.FinishAttempts();
    RecoveryStep failed = h.Poll(false);
    ASSERT_FALSE(failed.pending) << i;
    ASSERT_FALSE(failed.err) << i;
    EXPECT_EQ(h.recovery.RetryAt() - h.clock.Now(), std::chrono::seconds(expected[i])) << i;
    // Just before the retry time nothing starts; at it the next attempt begins.
    h.clock.Advance(std::chrono::seconds(expected[i]) - std::chrono::milliseconds(1));
    EXPECT_TRUE(h.Poll(false).pending);
    EXPECT_TRUE(h.pending.empty()) << i;
    h.clock.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(h.recovery.Failures(), 6u);
}

TEST(RuntimeRecoveryTest, StalledAttemptCountsOnceAndBlocksANewStart) {
  Harness h;
  ASSERT_TRUE(h.Poll(false).pending);
  ASSERT_EQ(h.pending.size(), 1u);
  h.clock.Advance(std::chrono::seconds(25) - std::chrono::milliseconds(1));
  EXPECT_TRUE(h.Poll(false).pending);
  h.clock.Advance(std::chrono::milliseconds(1));
  RecoveryStep stalled = h.Poll(false);
  EXPECT_FALSE(stalled.pending);
  ASSERT_FALSE(stalled.err);
  EXPECT_TRUE(Is(stalled.err.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_EQ(h.recovery.Failures(), 1u);
  // The attempt still hangs a minute: past its back-off, no second start begins.
  h.clock.Advance(std::chrono::seconds(35));
  EXPECT_TRUE(h.Poll(false).pending);
  EXPECT_EQ(h.pending.size(), 1u);
  EXPECT_EQ(h.starts, 0);
  // Its error finally arrives: returned once, not counted a second time.
  h.outcome = Fail(Error::New("start hung"));
  h.FinishAttempts();
  RecoveryStep late = h.Poll(false);
  EXPECT_FALSE(late.pending);
  ASSERT_FALSE(late.err);
  EXPECT_EQ(late.err.error().Text(), "start hung");
  EXPECT_EQ(h.recovery.Failures(), 1u);
  // The retry time passed long ago: the next poll starts again.
  EXPECT_TRUE(h.Poll(false).pending);
  EXPECT_EQ(h.pending.size(), 1u);
}

TEST(RuntimeRecoveryTest, StartedRuntimeThatNeverAttachesFailsAtItsDeadline) {
  Harness h;
  ASSERT_TRUE(h.Poll(false).pending);
  h.FinishAttempts();  // the start succeeds
  h.clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(h.Poll(false).pending);
  EXPECT_TRUE(h.pending.empty());
  h.clock.Advance(std::chrono::seconds(15));
  RecoveryStep expired = h.Poll(false);
  EXPECT_FALSE(expired.pending);
  EXPECT_FALSE(expired.err);
  EXPECT_EQ(h.recovery.Failures(), 1u);
  EXPECT_EQ(h.recovery.RetryAt(), h.clock.Now() + std::chrono::seconds(2));
}

TEST(RuntimeRecoveryTest, FailureCountResetsOnlyAfterThirtySecondsRunning) {
  struct Case {
    Duration ran;
    uint32_t failures_after;
    Duration next_backoff;
  };
  for (const Case& c : {Case{std::chrono::seconds(29), 2, std::chrono::seconds(4)},
                        Case{std::chrono::seconds(31), 1, std::chrono::seconds(2)}}) {
    Harness h;
    h.recovery.lost(h.clock.Now());
    ASSERT_EQ(h.recovery.Failures(), 1u);
    h.clock.Advance(std::chrono::seconds(2));
    RecoveryStep up = h.Poll(true);
    EXPECT_FALSE(up.pending);
    EXPECT_TRUE(up.err);
    h.clock.Advance(c.ran);
    EXPECT_TRUE(h.Poll(true).err);
    h.recovery.lost(h.clock.Now());
    EXPECT_EQ(h.recovery.Failures(), c.failures_after);
    EXPECT_EQ(h.recovery.RetryAt() - h.clock.Now(), c.next_backoff);
  }
}

TEST(RuntimeRecoveryTest, ErrorOfAnAttemptIsIgnoredOnceTheRuntimeRuns) {
  Harness h;
  h.outcome = Fail(Error::New("already running"));
  ASSERT_TRUE(h.Poll(false).pending);
  h.FinishAttempts();
  RecoveryStep up = h.Poll(true);
  EXPECT_FALSE(up.pending);
  EXPECT_TRUE(up.err);
  EXPECT_EQ(h.recovery.Failures(), 0u);
}

}  // namespace
}  // namespace kiv::host::broker
