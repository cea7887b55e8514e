#include "host/badge/renewal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace kiv::host::badge {
namespace {

using std::chrono::milliseconds;

TEST(RenewalSchedule, RandomEventSequencesKeepOneRenewalAtATimeAndGaplessSequences) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    RenewalSchedule s;
    // The model: whether a renewal runs, whether a tick waits, whether the loop ended.
    bool running = false, pending = false, ended = false;
    uint64_t expected_sequence = 1;
    for (int step = 0; step < 200; ++step) {
      RenewalEvent e;
      switch (rng() % 8) {
        case 0: case 1: case 2: e = RenewalEvent::kTick; break;
        case 3: case 4: e = RenewalEvent::kSucceeded; break;
        case 5: e = RenewalEvent::kFailed; break;
        case 6: e = (rng() % 8 == 0) ? RenewalEvent::kRunEnded : RenewalEvent::kTick; break;
        default: e = RenewalEvent::kSucceeded; break;
      }
      // A completion only comes from a running renewal.
      if ((e == RenewalEvent::kSucceeded || e == RenewalEvent::kFailed) && !running) continue;
      const RenewalAction a = NextRenewal(s, e);
      if (ended) {
        EXPECT_EQ(a, RenewalAction::kNone) << seed;
        continue;
      }
      RenewalAction want = RenewalAction::kNone;
      switch (e) {
        case RenewalEvent::kTick:
          if (!running) {
            running = true;
            want = RenewalAction::kStartRenewal;
          } else {
            pending = true;
          }
          break;
        case RenewalEvent::kSucceeded:
          running = pending;
          if (pending) want = RenewalAction::kStartRenewal;
          pending = false;
          break;
        case RenewalEvent::kFailed:
          ended = true;
          want = RenewalAction::kEndProgram;
          break;
        case RenewalEvent::kRunEnded:
          ended = true;
          want = RenewalAction::kEndQuietly;
          break;
      }
      ASSERT_EQ(a, want) << "seed " << seed << " step " << step;
      if (a == RenewalAction::kStartRenewal) ++expected_sequence;
      ASSERT_EQ(s.sequence, expected_sequence) << "seed " << seed << " step " << step;
      const RenewalState state = ended     ? RenewalState::kEnded
                                 : pending ? RenewalState::kRenewingTickPending
                                 : running ? RenewalState::kRenewing
                                           : RenewalState::kWaiting;
      ASSERT_EQ(s.state, state) << "seed " << seed << " step " << step;
    }
  }
}

// Renewals as the loop runs them: the sequence and the fake time each started at; each can be
// held until released, and fails when its sequence is `fail_at`.
struct Renewals {
  FakeClock& clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, int64_t>> calls;  // sequence, milliseconds since the start
  MonoTime start;
  bool hold = false;
  uint64_t fail_at = 0;
  std::vector<std::string> failures;

  Status Renew(uint64_t sequence) {
    std::unique_lock lock(mu);
    calls.emplace_back(sequence, std::chrono::duration_cast<milliseconds>(clock.Monotonic() - start).count());
    cv.notify_all();
    cv.wait(lock, [this] { return !hold; });
    if (sequence == fail_at) return Fail(Error::New("badge not visible"));
    return {};
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::pair<uint64_t, int64_t>> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

TEST(RenewalLoop, TicksEvery750MsServesOneMissedTickAndEndsAtTheFirstFailure) {
  FakeClock clock;
  Renewals r{clock};
  r.start = clock.Monotonic();
  r.fail_at = 7;
  auto [run, cancel] = WithCancel(Context::Background(clock));
  {
    RenewalLoop loop(
        clock, run, [&](const Context&, uint64_t seq) { return r.Renew(seq); },
        [&](const Error& err) {
          std::lock_guard lock(r.mu);
          r.failures.push_back(err.Text());
        });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(milliseconds(749));
    EXPECT_TRUE(r.Calls().empty());
    clock.Advance(milliseconds(1));
    ASSERT_TRUE(r.WaitCalls(1));
    clock.Advance(milliseconds(750));
    ASSERT_TRUE(r.WaitCalls(2));
    {
      std::lock_guard lock(r.mu);
      r.hold = true;
    }
    clock.Advance(milliseconds(750));
    ASSERT_TRUE(r.WaitCalls(3));
    // Three ticks while the fourth renewal runs: one is served when it ends, two are dropped.
    clock.Advance(milliseconds(750 * 3));
    r.Release();
    ASSERT_TRUE(r.WaitCalls(4));
    clock.Advance(milliseconds(750));
    ASSERT_TRUE(r.WaitCalls(5));
    clock.Advance(milliseconds(750));  // sequence 7 fails
    loop.Wait();
    clock.Advance(milliseconds(750 * 4));
  }
  const std::vector<std::pair<uint64_t, int64_t>> want = {{2, 750},  {3, 1500}, {4, 2250},
                                                          {5, 4500}, {6, 5250}, {7, 6000}};
  EXPECT_EQ(r.Calls(), want);
  EXPECT_EQ(r.failures, std::vector<std::string>{"badge not visible"});
}

TEST(RenewalLoop, EndOfTheRunEndsTheLoopQuietly) {
  FakeClock clock;
  Renewals r{clock};
  r.start = clock.Monotonic();
  auto [run, cancel] = WithCancel(Context::Background(clock));
  int failed = 0;
  {
    RenewalLoop loop(
        clock, run, [&](const Context&, uint64_t seq) { return r.Renew(seq); }, [&](const Error&) { ++failed; });
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(milliseconds(750));
    ASSERT_TRUE(r.WaitCalls(1));
    cancel();
    loop.Wait();
    clock.Advance(milliseconds(750 * 3));
  }
  EXPECT_EQ(r.Calls().size(), 1u);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace kiv::host::badge
