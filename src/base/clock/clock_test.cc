#include "base/clock/clock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace kiv {
namespace {

TEST(TimeTest, CheckedSecondsRefuseWhatATimeCannotHold) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t secs;
    bool holds;
  };
  const Case cases[] = {
      {0, true},
      {1'700'000'000, true},
      {-1, true},
      {kMax / 1'000'000'000, true},      // 2262-04-11T23:47:16Z
      {kMax / 1'000'000'000 + 1, false},
      {kMin / 1'000'000'000, true},      // 1677-09-21T00:12:44Z
      {kMin / 1'000'000'000 - 1, false},
      {20'000'000'000, false},           // 2603: would wrap around to 2019
      {kMax, false},
      {kMin, false},
  };
  for (const Case& c : cases) {
    std::optional<Time> t = Time::FromUnixSecondsChecked(c.secs);
    ASSERT_EQ(t.has_value(), c.holds) << c.secs;
    if (t) {
      EXPECT_EQ(t->UnixSeconds(), c.secs);
    }
  }
  EXPECT_EQ(Time::Max().UnixNanos(), kMax);
  EXPECT_EQ(Time::Min().UnixNanos(), kMin);
}

TEST(FakeClockTest, TimerFiresWhenAdvancedNotBefore) {
  FakeClock clock;
  const Time start = clock.Now();
  const MonoTime mono_start = clock.Monotonic();
  std::atomic<int> runs{0};
  Time seen;
  auto timer = clock.AfterFunc(30s, [&] {
    seen = clock.Now();
    ++runs;
  });
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(29s);
  EXPECT_EQ(runs, 0);
  clock.Advance(999ms);
  EXPECT_EQ(runs, 0);
  clock.Advance(1ms);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, start + 30s);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.Now(), start + 1h + 30s);
  EXPECT_EQ(clock.Monotonic() - mono_start, 1h + 30s);
}

TEST(FakeClockTest, RunsInDeadlineOrderEachAtItsOwnTime) {
  FakeClock clock;
  const MonoTime t0 = clock.Monotonic();
  struct Fired {
    int id;
    Duration at;
  };
  std::vector<Fired> fired;
  struct Arm {
    int id;
    Duration delay;
  } arms[] = {{0, 5s}, {1, 1s}, {2, 3s}, {3, 1s}, {4, 0s}, {5, -2s}, {6, 10s}};
  std::vector<std::shared_ptr<Timer>> timers;
  for (const auto& a : arms) {
    timers.push_back(clock.AfterFunc(a.delay, [&, id = a.id] { fired.push_back({id, clock.Monotonic() - t0}); }));
  }
  clock.Advance(5s);
  // Ties (1 and 3, then 4 and 5 which are both due at once) keep the order they were armed in.
  struct Want {
    int id;
    Duration at;
  } want[] = {{4, 0s}, {5, 0s}, {1, 1s}, {3, 1s}, {2, 3s}, {0, 5s}};
  ASSERT_EQ(fired.size(), std::size(want));
  for (size_t i = 0; i < fired.size(); ++i) {
    EXPECT_EQ(fired[i].id, want[i].id) << i;
    EXPECT_EQ(fired[i].at, want[i].at) << i;
  }
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClockTest, CallbacksArmedWithinTheSpanRunInTheSameAdvance) {
  FakeClock clock;
  const MonoTime t0 = clock.Monotonic();
  std::vector<Duration> ticks;
  std::function<void()> tick = [&] {
    ticks.push_back(clock.Monotonic() - t0);
    clock.AfterFunc(2s, tick);  // a periodic re-arm
  };
  clock.AfterFunc(2s, tick);
  clock.Advance(7s);
  EXPECT_EQ(ticks, (std::vector<Duration>{2s, 4s, 6s}));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // the one due at 8 s
  clock.Advance(1s);
  EXPECT_EQ(ticks.size(), 4u);
}

TEST(FakeClockTest, StopPreventsTheCallbackOnce) {
  FakeClock clock;
  int runs = 0;
  auto stopped = clock.AfterFunc(1s, [&] { runs += 100; });
  auto fired = clock.AfterFunc(1s, [&] { ++runs; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fired->Stop());  // already ran
}

TEST(FakeClockTest, StopFromInsideAnEarlierCallback) {
  FakeClock clock;
  std::vector<int> order;
  std::shared_ptr<Timer> later;
  auto first = clock.AfterFunc(1s, [&] {
    order.push_back(1);
    EXPECT_TRUE(later->Stop());
  });
  later = clock.AfterFunc(2s, [&] { order.push_back(2); });
  clock.Advance(3s);
  EXPECT_EQ(order, std::vector<int>{1});
}

TEST(FakeClockTest, HandleOutlivingTheClockStopsNothing) {
  std::shared_ptr<Timer> timer;
  {
    FakeClock clock;
    timer = clock.AfterFunc(1s, [] {});
  }
  EXPECT_FALSE(timer->Stop());
}

TEST(FakeClockTest, SetWallTimeMovesOnlyTheWallTime) {
  FakeClock clock(Time::FromUnixSeconds(1000));
  const MonoTime mono = clock.Monotonic();
  bool ran = false;
  clock.AfterFunc(1s, [&] { ran = true; });
  clock.SetWallTime(Time::FromUnixSeconds(5000));
  EXPECT_EQ(clock.Now(), Time::FromUnixSeconds(5000));
  EXPECT_EQ(clock.Monotonic(), mono);
  EXPECT_FALSE(ran);
  clock.Advance(1s);
  EXPECT_TRUE(ran);
  EXPECT_EQ(clock.Now(), Time::FromUnixSeconds(5001));
}

TEST(FakeClockTest, WaitForTimersSeesATimerArmedOnAnotherThread) {
  FakeClock clock;
  std::atomic<bool> ran{false};
  std::thread worker([&] { clock.AfterFunc(30s, [&] { ran = true; }); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  worker.join();
  clock.Advance(30s);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(clock.WaitForTimers(1, std::chrono::milliseconds(20)));
}

// The wait for a timer due at a given distance sees only such a timer, armed before or during the
// wait, and measures the distance from the time as it is when asked.
TEST(FakeClockTest, WaitForTimerDueInSeesOnlyATimerDueThatFarAhead) {
  FakeClock clock;
  auto far = clock.AfterFunc(30s, [] {});
  auto near = clock.AfterFunc(2s, [] {});
  EXPECT_FALSE(clock.WaitForTimerDueIn(5ms, std::chrono::milliseconds(20)));
  EXPECT_TRUE(clock.WaitForTimerDueIn(2s, std::chrono::milliseconds(20)));
  EXPECT_TRUE(clock.WaitForTimerDueIn(30s, std::chrono::milliseconds(20)));
  clock.Advance(1s);
  EXPECT_FALSE(clock.WaitForTimerDueIn(2s, std::chrono::milliseconds(20)));
  EXPECT_TRUE(clock.WaitForTimerDueIn(1s, std::chrono::milliseconds(20)));
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.AfterFunc(5ms, [] {});
  });
  EXPECT_TRUE(clock.WaitForTimerDueIn(5ms));
  worker.join();
  EXPECT_TRUE(near->Stop());
  EXPECT_FALSE(clock.WaitForTimerDueIn(1s, std::chrono::milliseconds(20))) << "a stopped timer counts";
  EXPECT_TRUE(far->Stop());
}

// Arming, stopping and advancing from several threads: each timer either runs exactly once or
// is stopped (and then never runs), and the bookkeeping ends empty.
TEST(FakeClockTest, ConcurrentArmStopAdvance) {
  FakeClock clock;
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::vector<std::atomic<bool>> stopped(kThreads * kPerThread);
  std::atomic<bool> done{false};
  std::thread advancer([&] {
    while (!done) clock.Advance(1ms);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int id = t * kPerThread + i;
        auto timer = clock.AfterFunc(Duration(std::chrono::microseconds(500 * (i % 7))), [&, id] { ++runs[id]; });
        if (i % 2 == 0 && timer->Stop()) stopped[id] = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  advancer.join();
  clock.Advance(1s);
  for (size_t id = 0; id < runs.size(); ++id) {
    EXPECT_EQ(runs[id].load(), stopped[id] ? 0 : 1) << id;
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// One AfterFunc racing one Advance, many times over. Whichever comes first, once both have
// returned the timer has either run or falls due after the clock's time: it is never left due
// for some later Advance to find.
TEST(FakeClockTest, TimerArmedDuringAnAdvanceIsNotLeftDue) {
  // Up to kRounds hand-overs between two spinning threads, and at most about 2 s of them: on a
  // loaded machine each hand-over can cost a scheduling slice, and the rounds that did run still
  // show the race.
  constexpr int kRounds = 100000;
  constexpr int kAtLeast = 1000;
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  FakeClock clock;
  std::atomic<int> round{0}, armed{0}, runs{0};
  std::atomic<bool> stop{false};
  std::thread armer([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() != r) {
        if (stop.load()) return;
        std::this_thread::yield();
      }
      clock.AfterFunc(1ns, [&] { ++runs; });
      armed.store(r);
    }
  });
  int left_due = 0;
  int rounds = 0;
  for (int r = 1; r <= kRounds; ++r) {
    if (r > kAtLeast && std::chrono::steady_clock::now() > budget_end) break;
    round.store(r);
    clock.Advance(1ms);
    while (armed.load() != r) std::this_thread::yield();
    const int before = runs.load();
    clock.Advance(0s);  // runs whatever is already due at the clock's time
    if (runs.load() != before) ++left_due;
    clock.Advance(1ns);
    rounds = r;
  }
  stop.store(true);
  armer.join();
  EXPECT_EQ(left_due, 0) << "timers left due by the Advance they raced";
  EXPECT_EQ(runs.load(), rounds);
}

TEST(SystemClockTest, TimesComeFromTheSystem) {
  Clock& clock = SystemClock();
  const int64_t wall = static_cast<int64_t>(::time(nullptr));
  EXPECT_LE(std::abs(clock.Now().UnixSeconds() - wall), 2);
  MonoTime a = clock.Monotonic();
  MonoTime b = clock.Monotonic();
  EXPECT_LE(a, b);
}

// A child forked while the timer thread runs has timers of its own that fire.
TEST(SystemClockTest, TimersWorkInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not let a child of a multi-threaded process start threads";
#endif
  Clock& clock = SystemClock();
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto parent_timer = clock.AfterFunc(10ms, [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; })) << "the timer thread runs";
  }
  auto pending = clock.AfterFunc(1h, [] {});  // left armed across the fork
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a hung child dies, and the parent sees the signal
    std::mutex child_mu;
    std::condition_variable child_cv;
    bool child_fired = false;
    auto t = SystemClock().AfterFunc(5ms, [&] {
      std::lock_guard lock(child_mu);
      child_fired = true;
      child_cv.notify_all();
    });
    std::unique_lock lock(child_mu);
    _exit(child_cv.wait_for(lock, 10s, [&] { return child_fired; }) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  pending->Stop();
  // The parent's clock still works.
  fired = false;
  auto again = clock.AfterFunc(1ms, [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
}

TEST(SystemClockTest, TimersRunInDeadlineOrderOnTheClockThread) {
  Clock& clock = SystemClock();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::thread::id runner;
  const MonoTime start = clock.Monotonic();
  MonoTime second_at;
  auto record = [&](int id) {
    std::lock_guard lock(mu);
    order.push_back(id);
    runner = std::this_thread::get_id();
    if (id == 2) second_at = clock.Monotonic();
    cv.notify_all();
  };
  // Armed latest-first, with gaps wide enough that a loaded machine cannot reorder them.
  auto never = clock.AfterFunc(1h, [&] { record(99); });
  auto t2 = clock.AfterFunc(200ms, [&] { record(2); });
  auto t1 = clock.AfterFunc(100ms, [&] { record(1); });
  auto t0 = clock.AfterFunc(-1s, [&] { record(0); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() >= 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_NE(runner, std::this_thread::get_id());
    EXPECT_GE(second_at - start, 200ms);
  }
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(t2->Stop());
}

}  // namespace
}  // namespace kiv
