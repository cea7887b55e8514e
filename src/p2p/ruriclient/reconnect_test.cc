#include "p2p/ruriclient/reconnect.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::p2p::ruriclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SupervisorPhaseTest, RandomEventSequences) {
  std::mt19937 rng(35103);
  const SupervisorEvent all[] = {SupervisorEvent::kLost, SupervisorEvent::kLoopEnded, SupervisorEvent::kContextEnded,
                                 SupervisorEvent::kDialFailed, SupervisorEvent::kResumeFailed, SupervisorEvent::kResumed};
  for (int round = 0; round < 2000; ++round) {
    SupervisorPhase p = SupervisorPhase::kConnected;
    for (int i = 0; i < 16; ++i) {
      const SupervisorEvent e = all[rng() % 6];
      const SupervisorPhase n = NextSupervisorPhase(p, e);
      if (p == SupervisorPhase::kStopped) {
        ASSERT_EQ(n, SupervisorPhase::kStopped);
      }
      if (e == SupervisorEvent::kContextEnded) {
        ASSERT_EQ(n, SupervisorPhase::kStopped);
      }
      if (e == SupervisorEvent::kLost && p != SupervisorPhase::kStopped) {
        ASSERT_EQ(n, SupervisorPhase::kDegraded);
      }
      if (e == SupervisorEvent::kResumed && p != SupervisorPhase::kStopped) {
        ASSERT_EQ(n, SupervisorPhase::kConnected);
      }
      // Only the context's end or a loop ending on its own stops the supervisor.
      if (n == SupervisorPhase::kStopped && p != SupervisorPhase::kStopped) {
        ASSERT_TRUE(e == SupervisorEvent::kContextEnded || e == SupervisorEvent::kLoopEnded);
      }
      // Every live phase can still stop.
      ASSERT_EQ(NextSupervisorPhase(n, SupervisorEvent::kContextEnded), SupervisorPhase::kStopped);
      p = n;
    }
  }
}

TEST(BackoffTest, DoublesToThirtyTwoSecondsWithinAQuarter) {
  std::vector<Duration> got;
  Duration d = kFirstBackoff;
  for (int i = 0; i < 8; ++i) {
    got.push_back(d);
    d = NextBackoff(d);
  }
  const std::vector<Duration> want = {seconds(1), seconds(2), seconds(4), seconds(8),
                                      seconds(16), seconds(32), seconds(32), seconds(32)};
  EXPECT_EQ(got, want);
  for (std::int64_t ns : {0LL, 1LL, 499'999'999LL, 500'000'000LL, 1'700'000'000'123'456'789LL}) {
    FakeClock clock(Time::FromUnixNanos(ns));
    for (Duration b : {seconds(1), seconds(2), seconds(4)}) {
      const Duration j = JitteredBackoff(b, clock);
      EXPECT_GE(j, b - b / 4) << ns;
      EXPECT_LT(j, b + b / 4) << ns;
    }
  }
}

struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bool> losses;        // what each loop run returns (true: lost), then blocks
  std::deque<bool> dial_results;  // false: the dial fails
  std::deque<bool> resume_results;
  std::vector<std::string> log;
  int next_wire = 2;
  int current = 1;

  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    log.push_back(std::move(e));
    cv.notify_all();
  }
  bool WaitFor(const std::string& e) {
    std::unique_lock<std::mutex> l(mu);
    // Real time, generous: a loaded machine can hold the supervisor's thread for seconds.
    return cv.wait_for(l, seconds(30), [&] { return std::find(log.begin(), log.end(), e) != log.end(); });
  }
};

TEST(ReconnectSupervisorTest, BacksOffDialsResumesAndResets) {
  FakeClock clock(Time::FromUnixSeconds(1'700'000'000));
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  Script s;
  s.losses = {true, true};
  s.dial_results = {false, true, true, true};
  s.resume_results = {false, true, true};
  ReconnectOps<int> ops;
  ops.loop = [&](const int& w) {
    s.Add("loop " + std::to_string(w));
    std::unique_lock<std::mutex> l(s.mu);
    if (!s.losses.empty()) {
      const bool lost = s.losses.front();
      s.losses.pop_front();
      return lost;
    }
    s.cv.wait(l, [&] { return ctx.Done(); });
    return false;
  };
  ops.degraded = [&] { s.Add("degraded"); };
  ops.dial = [&](const Context&) -> Result<int> {
    bool ok;
    int w;
    {
      std::lock_guard<std::mutex> l(s.mu);
      ok = s.dial_results.front();
      s.dial_results.pop_front();
      w = s.next_wire++;
    }
    s.Add("dial " + std::to_string(w));
    if (!ok) return Fail(Error::New("dial refused"));
    return w;
  };
  ops.resume = [&](const int& w) -> Status {
    bool ok;
    {
      std::lock_guard<std::mutex> l(s.mu);
      ok = s.resume_results.front();
      s.resume_results.pop_front();
    }
    s.Add("resume " + std::to_string(w));
    if (!ok) return Fail(Error::New("send failed"));
    return Ok();
  };
  ops.swap = [&](const int& w) {
    std::lock_guard<std::mutex> l(s.mu);
    return std::exchange(s.current, w);
  };
  ops.close = [&](const int& w) { s.Add("close " + std::to_string(w)); };
  ops.hello = [&](const int& w) { s.Add("hello " + std::to_string(w)); };

  std::thread t([&, c = ctx] { runClientReconnectSupervisor<int>(c, 1, ops); });
  // Each wait is its back-off (1 s, 2 s, 4 s, then 1 s again) less a quarter, plus the wall
  // clock's nanoseconds modulo half the back-off, read when the wait is armed. The clock is moved
  // exactly to the wait's end, never past it: the supervisor wakes inside the Advance and may arm
  // its next wait while the Advance still runs, and a step past the end would then run that next
  // wait's timer too, as early as the supervisor happened to read the clock.
  auto wait_then = [&](Duration backoff, const std::string& expect) {
    ASSERT_TRUE(clock.WaitForTimers(1, milliseconds(30'000))) << "no back-off before " << expect;
    // Nothing moves the clock between the arming and here, so this is the time it was armed at.
    const std::int64_t half = backoff.count() / 2;
    const Duration wait = backoff - backoff / 4 + Duration(clock.Now().UnixNanos() % half);
    clock.Advance(wait - Duration(1));
    EXPECT_EQ(clock.PendingTimers(), 1u) << expect;
    clock.Advance(Duration(1));
    ASSERT_TRUE(s.WaitFor(expect)) << expect;
  };
  wait_then(seconds(1), "dial 2");  // fails
  wait_then(seconds(2), "dial 3");  // resume refused: 3 is closed, 1 kept
  wait_then(seconds(4), "dial 4");  // resumed: 1 closed, hello on 4
  ASSERT_TRUE(s.WaitFor("loop 4"));
  wait_then(seconds(1), "dial 5");  // the next outage starts again at 1 s
  ASSERT_TRUE(s.WaitFor("loop 5"));
  cancel();
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.cv.notify_all();
  }
  t.join();
  const std::vector<std::string> want = {"loop 1", "degraded", "dial 2", "degraded", "dial 3", "resume 3", "close 3",
                                         "degraded", "dial 4", "resume 4", "close 1", "hello 4", "loop 4", "degraded",
                                         "dial 5", "resume 5", "close 4", "hello 5", "loop 5"};
  EXPECT_EQ(s.log, want);
  EXPECT_EQ(s.current, 5);
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
