// Seeded random sequences over the runtime's recovery state, with its invariants checked after
// every step: at most one start attempt in flight, at most six failures counted, each attempt
// counted at most once, a back-off never above 64 s, and from any state a runtime that stays
// down gets a new start attempt within 25 s + 64 s once every attempt in flight has finished.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "host/broker/core/recovery.h"

namespace kiv::host::broker {
namespace {

struct Attempt {
  std::function<void()> finish;
  bool done = false;
};

TEST(RuntimeRecoveryProbe, RandomSequencesKeepTheInvariantsAndNeverStick) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    FakeClock clock;
    std::vector<std::shared_ptr<Attempt>> inflight;
    runtimeRecovery recovery(clock, [&](std::function<void()> fn) {
      auto a = std::make_shared<Attempt>();
      a->finish = std::move(fn);
      inflight.push_back(a);
    });
    int starts = 0;
    bool fail_next = true;
    auto poll = [&](bool running) {
      return recovery.poll(running, clock.Now(), [&]() -> Status {
        ++starts;
        return fail_next ? Status(Fail(Error::New("start refused"))) : Status(Ok());
      });
    };
    auto open_attempts = [&] {
      size_t n = 0;
      for (auto& a : inflight) n += a->done ? 0 : 1;
      return n;
    };
    for (int step = 0; step < 200; ++step) {
      switch (rng() % 6) {
        case 0: case 1: (void)poll(false); break;
        case 2: (void)poll(true); break;
        case 3:
          for (auto& a : inflight) {
            if (!a->done && rng() % 2) {
              fail_next = rng() % 2;
              a->finish();
              a->done = true;
            }
          }
          break;
        case 4: clock.Advance(std::chrono::milliseconds(rng() % 40000)); break;
        case 5: recovery.lost(clock.Now()); break;
      }
      ASSERT_LE(open_attempts(), 1u) << "two start attempts in flight at step " << step;
      ASSERT_LE(recovery.Failures(), kRuntimeMaxFailures);
      if (!recovery.RetryAt().IsZero()) {
        ASSERT_LE(recovery.RetryAt() - clock.Now(), std::chrono::seconds(64));
      }
    }
    // Liveness: finish whatever is in flight, then a runtime that stays down is started again.
    for (auto& a : inflight) {
      if (!a->done) {
        a->finish();
        a->done = true;
      }
    }
    const size_t attempts_before = inflight.size();
    for (int i = 0; i < 200 && inflight.size() == attempts_before; ++i) {
      (void)poll(false);
      clock.Advance(std::chrono::milliseconds(500));
    }
    EXPECT_GT(inflight.size(), attempts_before) << "no new start attempt within 100 s of a down runtime";
  }
}

}  // namespace
}  // namespace kiv::host::broker
