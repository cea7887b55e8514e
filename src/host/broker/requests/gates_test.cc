#include "host/broker/requests/gates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "host/machineservice/refusal.h"

namespace kiv::host::broker {
namespace {

using machineservice::Endpoint;

TEST(RequestGateTest, PlainEntryLeavesOutTheRequestsThatNeverWait) {
  struct Case {
    Endpoint endpoint;
    machineservice::Operation op;
    bool bypass;
  } cases[] = {
      {Endpoint::Control, 4, true},   {Endpoint::Stop, 4, true},       {Endpoint::Control, 38, true},
      {Endpoint::Ruri, 43, true},     {Endpoint::Admin, 51, true},     {Endpoint::Admin, 52, false},
      {Endpoint::Session, 8, true},   {Endpoint::Status, 8, false},    {Endpoint::Ruri, 5, true},
      {Endpoint::Ruri, 6, true},      {Endpoint::Ruri, 26, true},      {Endpoint::Admission, 26, false},
      {Endpoint::Admission, 34, true}, {Endpoint::Ruri, 34, false},    {Endpoint::Control, 3, false},
      {Endpoint::Ruri, 25, false},    {Endpoint::Control, 18, false},
      // An endpoint that does not carry the operation: a stop or revoke step never waits there
      // either; anything else takes the plain path.
      {Endpoint::Session, 4, true},   {Endpoint::Admission, 41, true}, {Endpoint::Control, 8, false},
      {Endpoint::Session, 5, false},
  };
  for (const Case& c : cases) {
    managementRequestGate gate;
    gate.lock();  // held: an entry that touched the lock would block
    if (c.bypass) {
      EXPECT_FALSE(gate.enter(c.endpoint, c.op)) << c.op;
    } else {
      auto entered = std::async(std::launch::async, [&] { return gate.enter(c.endpoint, c.op); });
      EXPECT_EQ(entered.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << c.op;
      gate.unlock();
      EXPECT_TRUE(entered.get()) << c.op;
    }
    gate.unlock();
  }
}

// Drives the fake clock in 5 ms steps until done is set, waiting each time until the waiter has
// armed its timers.
void Drive(FakeClock& clock, size_t timers, const std::atomic<bool>& done, Duration limit) {
  for (Duration spent{}; !done && spent <= limit; spent += std::chrono::milliseconds(5)) {
    clock.WaitForTimers(timers, std::chrono::milliseconds(200));
    clock.Advance(std::chrono::milliseconds(5));
  }
}

TEST(RequestGateTest, StatusEntryGivesUpAtItsDeadline) {
  FakeClock clock;
  managementRequestGate gate;
  gate.lock();
  std::atomic<bool> done{false};
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::milliseconds(500));
  const MonoTime start = clock.Monotonic();
  auto entered = std::async(std::launch::async, [&, c = ctx] {
    Status s = gate.enterStatus(c);
    done = true;
    return s;
  });
  Drive(clock, 2, done, std::chrono::seconds(1));
  Status s = entered.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), DeadlineExceeded()));
  EXPECT_GE(clock.Monotonic() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(gate.try_lock()) << "still the holder's";
  gate.unlock();
}

TEST(RequestGateTest, StatusEntryTakesTheGateOnceFree) {
  FakeClock clock;
  managementRequestGate gate;
  gate.lock();
  std::atomic<bool> done{false};
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::milliseconds(500));
  auto entered = std::async(std::launch::async, [&, c = ctx] {
    Status s = gate.enterStatus(c);
    done = true;
    return s;
  });
  clock.WaitForTimers(2);
  clock.Advance(std::chrono::milliseconds(5));
  gate.unlock();
  Drive(clock, 2, done, std::chrono::milliseconds(100));
  EXPECT_TRUE(entered.get().has_value());
  EXPECT_FALSE(gate.try_lock()) << "held by the status entry";
  gate.unlock();
}

// A bounded waiter that gave up never holds the gate afterwards.
TEST(RequestGateTest, BoundedWaiterThatGaveUpNeverHoldsTheGate) {
  FakeClock clock;
  managementRequestGate gate;
  gate.lock();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(2));
  auto entered = std::async(std::launch::async, [&, c = ctx] { return gate.enterBounded(c); });
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(2));
  Status s = entered.get();
  ASSERT_FALSE(s.has_value());
  gate.unlock();
  EXPECT_TRUE(gate.try_lock());
  gate.unlock();
  // A context that is already done enters nothing, even with the gate free.
  EXPECT_FALSE(gate.enterBounded(ctx).has_value());
  EXPECT_TRUE(gate.try_lock());
  gate.unlock();
}

TEST(RequestGateTest, BoundedWaiterGetsTheGateWhenReleased) {
  FakeClock clock;
  managementRequestGate gate;
  gate.lock();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(2));
  auto entered = std::async(std::launch::async, [&, c = ctx] { return gate.enterBounded(c); });
  EXPECT_EQ(entered.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.unlock();
  EXPECT_TRUE(entered.get().has_value());
  EXPECT_FALSE(gate.try_lock());
  gate.unlock();
}

// An admission waits while a lease acknowledgement is pending and enters once it arrives; one
// that stays pending gives up at the 750 ms budget without the gate.
TEST(RequestGateTest, AdmissionWaitsForTheAcknowledgement) {
  for (bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged);
    FakeClock clock;
    managementRequestGate gate;
    std::atomic<int> asked{0};
    std::atomic<bool> done{false};
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::milliseconds(750));
    auto entered = std::async(std::launch::async, [&, c = ctx] {
      Status s = gate.enterAdmission(c, [&] { return ++asked < 4 || !acknowledged; });
      done = true;
      return s;
    });
    Drive(clock, 2, done, std::chrono::seconds(1));
    Status s = entered.get();
    EXPECT_EQ(s.has_value(), acknowledged);
    if (acknowledged) {
      EXPECT_EQ(asked.load(), 4);
      EXPECT_FALSE(gate.try_lock());
      gate.unlock();
    } else {
      EXPECT_GT(asked.load(), 100);
      EXPECT_TRUE(gate.try_lock()) << "given back";
      gate.unlock();
    }
  }
}

TEST(RequestGateTest, StreamGrantRunsAfterTheGateIsLeft) {
  managementRequestGate gate;
  bool ran = false;
  Status refused = gate.completeStreamGrant(false, [&] {
    ran = true;
    return Ok();
  });
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_FALSE(ran);
  gate.lock();
  bool free_inside = false;
  EXPECT_TRUE(gate.completeStreamGrant(true, [&] {
                    free_inside = gate.try_lock();
                    if (free_inside) gate.unlock();
                    return Ok();
                  }).has_value());
  EXPECT_TRUE(free_inside);
}

}  // namespace
}  // namespace kiv::host::broker
