#include "host/broker/console/streamobserver.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "host/broker/console/lanes.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::ConsoleFacts;
using machineservice::DesktopClass;
using streamtypes::StreamConsoleSnapshot;

namespace {

using machineservice::ConsoleIdentity;
using machineservice::ErrAuthorityRefused;

const ConsoleFacts kFacts{ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-7", 7, 7}, true, true,
                          DesktopClass::Default};

bool Refused(const consoleResult& r) {
  return r.err && r.err->Text() == ErrAuthorityRefused().Text() && r.facts == ConsoleFacts{};
}

TEST(StreamConsoleCache, FreshForLessThanTenSeconds) {
  FakeClock clock;
  streamConsoleCache cache;
  EXPECT_TRUE(Refused(cache.current(clock.Now())));  // empty until the first observation
  const Time at = clock.Now();
  ASSERT_TRUE(cache.publish(cache.begin(), std::nullopt, at, kFacts));
  struct Case {
    Duration after;
    bool fresh;
  };
  const Case cases[] = {
      {Duration(0), true},
      {std::chrono::milliseconds(9999), true},
      {std::chrono::seconds(10), false},
      {std::chrono::seconds(11), false},
      {-std::chrono::milliseconds(1), false},  // a clock that went back before the store
  };
  for (const Case& c : cases) {
    consoleResult r = cache.current(at + c.after);
    if (c.fresh) {
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.facts, kFacts);
    } else {
      EXPECT_TRUE(Refused(r)) << c.after.count();
    }
  }
}

TEST(StreamConsoleCache, AStoredErrorComesBackWithItsFacts) {
  FakeClock clock;
  streamConsoleCache cache;
  ASSERT_TRUE(cache.publish(cache.begin(), ClassificationTimeout(), clock.Now(), ConsoleFacts{}));
  consoleResult r = cache.current(clock.Now());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), ClassificationTimeout().Text());
  EXPECT_EQ(r.facts, ConsoleFacts{});
}

TEST(StreamConsoleCache, AnInvalidationRefusesWhatWasBegunBeforeIt) {
  FakeClock clock;
  streamConsoleCache cache;
  ASSERT_TRUE(cache.publish(cache.begin(), std::nullopt, clock.Now(), kFacts));
  const uint64_t epoch = cache.begin();
  cache.invalidate();
  EXPECT_TRUE(Refused(cache.current(clock.Now())));
  EXPECT_FALSE(cache.publish(epoch, std::nullopt, clock.Now(), kFacts));
  EXPECT_TRUE(Refused(cache.current(clock.Now())));
  EXPECT_TRUE(cache.publish(cache.begin(), std::nullopt, clock.Now(), kFacts));
  // A saturated epoch stays saturated and refuses every publication.
  streamConsoleCache full(streamConsoleCache::kMaxEpoch - 1);
  full.invalidate();
  EXPECT_EQ(full.begin(), streamConsoleCache::kMaxEpoch);
  full.invalidate();
  EXPECT_EQ(full.begin(), streamConsoleCache::kMaxEpoch);
  EXPECT_FALSE(full.publish(full.begin(), std::nullopt, clock.Now(), kFacts));
}

// A tracker whose refreshes hand out the next generation.
class FakeTracker final : public streamConsoleSource {
 public:
  streamConsoleRefresh RefreshServingValidatedWithin(const StreamDesktopObserver& observer,
                                                     const std::function<Status(const StreamConsoleSnapshot&)>& validator,
                                                     Duration window) override {
    std::lock_guard lock(mu);
    ++refreshes;
    had_observer = static_cast<bool>(observer);
    had_validator = static_cast<bool>(validator);
    last_window = window;
    StreamConsoleSnapshot s;
    s.generation = ++generation;
    s.facts.session = 7;
    return {s, std::nullopt};
  }
  void Invalidate() override {
    std::lock_guard lock(mu);
    ++invalidations;
  }
  std::mutex mu;
  int refreshes = 0, invalidations = 0;
  uint64_t generation = 0;
  bool had_observer = false, had_validator = true;
  Duration last_window{};
};

class StreamObserverTest : public ::testing::Test {
 protected:
  StreamObserverTest()
      : workers_(Context::Background(clock_)),
        observer_(
            clock_,
            [this] {
              std::unique_lock lock(mu_);
              ++queries_;
              cv_.notify_all();
              if (during_query_) during_query_();
              cv_.wait(lock, [&] { return !hold_; });
              return result_;
            },
            tracker_, [](uint32_t) { return streamDesktopReading{}; }) {}
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
    workers_.Close();
  }
  int Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  bool WaitQueries(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return queries_ >= n; });
  }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  // Waits until the observer task has gone back to waiting (its tick timer armed again).
  void Idle(size_t timers = 1) { ASSERT_TRUE(clock_.WaitForTimers(timers)); }

  FakeClock clock_;
  sync::WorkerGroup workers_;
  FakeTracker tracker_;
  std::mutex mu_;
  std::condition_variable cv_;
  int queries_ = 0;
  bool hold_ = false;
  std::function<void()> during_query_;
  consoleResult result_{kFacts, std::nullopt};
  streamObserver observer_;
};

TEST_F(StreamObserverTest, TheFirstObservationRunsAtOnceAndThenEveryTwoSeconds) {
  ASSERT_TRUE(observer_.startStreamObserver(workers_));
  EXPECT_EQ(Queries(), 1);  // on the calling task, before it returns
  consoleResult cached = observer_.streamConsoleFacts().current(clock_.Now());
  EXPECT_FALSE(cached.err);
  EXPECT_EQ(cached.facts, kFacts);
  streamConsoleRefresh latest = observer_.latestStreamObservation();
  EXPECT_FALSE(latest.err);
  EXPECT_EQ(latest.snapshot.generation, 1u);
  {
    std::lock_guard lock(tracker_.mu);
    EXPECT_TRUE(tracker_.had_observer);
    EXPECT_FALSE(tracker_.had_validator);
    EXPECT_EQ(tracker_.last_window, std::chrono::seconds(10));
  }
  Idle();
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(Queries(), 1);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitQueries(2));
  Idle();
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(WaitQueries(3));
  Idle();
  EXPECT_EQ(observer_.latestStreamObservation().snapshot.generation, 3u);
}

TEST_F(StreamObserverTest, AnInvalidationDuringAnObservationDiscardsItWhole) {
  ASSERT_TRUE(observer_.startStreamObserver(workers_));
  Idle();
  during_query_ = [this] { observer_.invalidateStreamObservation(); };
  ASSERT_TRUE(observer_.wakeStreamObserver());
  ASSERT_TRUE(WaitQueries(2));
  Idle();
  {
    std::lock_guard lock(tracker_.mu);
    EXPECT_EQ(tracker_.refreshes, 2);
    EXPECT_EQ(tracker_.invalidations, 1);
  }
  // Neither the facts nor the snapshot of that observation were taken.
  EXPECT_TRUE(Refused(observer_.streamConsoleFacts().current(clock_.Now())));
  streamConsoleRefresh latest = observer_.latestStreamObservation();
  ASSERT_TRUE(latest.err);
  EXPECT_EQ(latest.snapshot.generation, 0u);
  // The next observation fills both again.
  during_query_ = nullptr;
  ASSERT_TRUE(observer_.wakeStreamObserver());
  ASSERT_TRUE(WaitQueries(3));
  Idle();
  EXPECT_FALSE(observer_.streamConsoleFacts().current(clock_.Now()).err);
  EXPECT_EQ(observer_.latestStreamObservation().snapshot.generation, 3u);
}

TEST_F(StreamObserverTest, ASecondWakeWhileOneIsPendingIsDropped) {
  ASSERT_TRUE(observer_.startStreamObserver(workers_));
  Idle();
  Hold(true);
  ASSERT_TRUE(observer_.wakeStreamObserver());
  ASSERT_TRUE(WaitQueries(2));  // the task is inside an observation
  EXPECT_TRUE(observer_.wakeStreamObserver());   // queued
  EXPECT_FALSE(observer_.wakeStreamObserver());  // dropped
  Hold(false);
  ASSERT_TRUE(WaitQueries(3));
  Idle();
  EXPECT_EQ(Queries(), 3);
  EXPECT_TRUE(observer_.wakeStreamObserver());  // room again
}

TEST_F(StreamObserverTest, AFailedConsoleQueryStillPublishes) {
  result_ = consoleResult{{}, ClassificationTimeout()};
  ASSERT_TRUE(observer_.startStreamObserver(workers_));
  consoleResult cached = observer_.streamConsoleFacts().current(clock_.Now());
  ASSERT_TRUE(cached.err);
  EXPECT_EQ(cached.err->Text(), ClassificationTimeout().Text());
  EXPECT_EQ(cached.facts, ConsoleFacts{});
  EXPECT_EQ(observer_.latestStreamObservation().snapshot.generation, 1u);
}

TEST_F(StreamObserverTest, AfterTheStopNoObservationStartsAndTheLastValueStays) {
  ASSERT_TRUE(observer_.startStreamObserver(workers_));
  Idle();
  workers_.Close();
  EXPECT_TRUE(observer_.wakeStreamObserver());
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Queries(), 1);
  EXPECT_EQ(observer_.latestStreamObservation().snapshot.generation, 1u);
  EXPECT_FALSE(observer_.latestStreamObservation().err);
  // A closed group takes no observer task (the first observation still runs).
  sync::WorkerGroup closed(Context::Background(clock_));
  closed.Close();
  EXPECT_FALSE(observer_.startStreamObserver(closed));
}

TEST(StreamObserver, NothingPublishedReadsAsRefused) {
  FakeClock clock;
  FakeTracker tracker;
  streamObserver observer(clock, nullptr, tracker, nullptr);
  streamConsoleRefresh latest = observer.latestStreamObservation();
  ASSERT_TRUE(latest.err);
  EXPECT_EQ(latest.err->Text(), ErrAuthorityRefused().Text());
  EXPECT_EQ(latest.snapshot.generation, 0u);
}

}  // namespace
}  // namespace kiv::host::broker
