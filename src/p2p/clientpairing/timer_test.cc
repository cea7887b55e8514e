#include "p2p/clientpairing/timer.h"

#include <gtest/gtest.h>

namespace kiv::p2p::clientpairing {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTimerTest, FiresOnceAtItsDeadlineWithTheClocksTime) {
  FakeClock clock;
  const Time start = clock.Now();
  auto t = NewDeadlineTimer(clock, 15s);
  clock.Advance(14s);
  EXPECT_EQ(t->C().Size(), 0u);
  clock.Advance(1s);
  auto fired = t->C().TryReceive();
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, start + 15s);
  clock.Advance(60s);
  EXPECT_EQ(t->C().Size(), 0u);
  EXPECT_FALSE(t->Stop());  // nothing left to stop
}

TEST(DeadlineTimerTest, StopKeepsItFromFiring) {
  FakeClock clock;
  auto t = NewDeadlineTimer(clock, 1s);
  EXPECT_TRUE(t->Stop());
  clock.Advance(5s);
  EXPECT_EQ(t->C().Size(), 0u);
}

TEST(DeadlineTimerTest, ResetMovesTheDeadlineAndDropsAFiringNotYetTaken) {
  FakeClock clock;
  auto t = NewDeadlineTimer(clock, 60s);
  clock.Advance(60s);
  ASSERT_EQ(t->C().Size(), 1u);  // fired, not taken
  t->Reset(540s);
  EXPECT_EQ(t->C().Size(), 0u);
  clock.Advance(539s);
  EXPECT_EQ(t->C().Size(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(t->C().Size(), 1u);

  // Re-armed before its first deadline, only the new one counts.
  auto u = NewDeadlineTimer(clock, 10s);
  u->Reset(30s);
  clock.Advance(10s);
  EXPECT_EQ(u->C().Size(), 0u);
  clock.Advance(20s);
  EXPECT_EQ(u->C().Size(), 1u);
}

TEST(DeadlineTimerTest, ReleasingTheTimerStopsIt) {
  FakeClock clock;
  {
    auto t = NewDeadlineTimer(clock, 1s);
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(2s);
}

}  // namespace
}  // namespace kiv::p2p::clientpairing
