#include "host/badge/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::badge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Error Unavailable() { return authority::badgeRefusal("input-desktop", "default", "unavailable"); }
Error OtherDesktop() { return authority::badgeRefusal("input-desktop", "default", "other"); }
Error CaseVariant() { return authority::badgeRefusal("input-desktop", "default", "case-variant"); }
Error RemoteSession() { return authority::badgeRefusal("wts-protocol", "console", "remote"); }

TEST(FirstProofBudget, AtMostTwoSecondsAndNotPassed) {
  const struct {
    uint64_t deadline, now;
    bool ok;
  } rows[] = {{12'000, 10'000, true}, {12'001, 10'000, false}, {10'001, 10'000, true},
              {10'000, 10'000, false}, {9'999, 10'000, false}, {0, 10'000, false}};
  for (const auto& row : rows) {
    auto r = FirstProofBudget(row.deadline, row.now);
    ASSERT_EQ(r.has_value(), row.ok) << row.deadline;
    if (row.ok) {
      EXPECT_EQ(*r, milliseconds(row.deadline - row.now));
    } else {
      EXPECT_TRUE(r.error().SameAs(machineservice::ErrAuthorityRefused()));
    }
  }
}

TEST(WaitBadgeDesktop, RefusesWithoutABoundedDeadline) {
  FakeClock clock;
  int probes = 0;
  auto probe = [&] {
    ++probes;
    return Status{};
  };
  auto background = Context::Background(clock);
  EXPECT_FALSE(WaitBadgeDesktop(background, probe).has_value());
  auto [far, c1] = WithTimeout(background, seconds(90) + milliseconds(1));
  EXPECT_FALSE(WaitBadgeDesktop(far, probe).has_value());
  EXPECT_EQ(probes, 0);
  auto [edge, c2] = WithTimeout(background, seconds(90));
  EXPECT_TRUE(WaitBadgeDesktop(edge, probe).has_value());
  EXPECT_EQ(probes, 1);
}

// The probe's results in order (the last repeats); each call notes the fake time.
struct Script {
  FakeClock& clock;
  MonoTime start;
  std::vector<std::optional<Error>> results;
  std::vector<int64_t> at_ms;

  std::optional<Error> Next() {
    at_ms.push_back(std::chrono::duration_cast<milliseconds>(clock.Monotonic() - start).count());
    size_t i = std::min(at_ms.size() - 1, results.size() - 1);
    return results[i];
  }
};

// Runs `wait` on its own thread and moves the fake clock 100 ms at a time until it returns.
template <class F>
Status Drive(FakeClock& clock, F wait) {
  std::atomic<bool> done{false};
  Status got;
  std::thread t([&] {
    got = wait();
    done = true;
  });
  while (!done) {
    if (clock.WaitForTimers(2, milliseconds(20))) clock.Advance(milliseconds(100));
  }
  t.join();
  return got;
}

TEST(WaitBadgeDesktop, RetriesAnUnavailableDesktopEvery100Ms) {
  const struct {
    const char* name;
    std::vector<std::optional<Error>> results;
    bool ok;
    size_t probes;
  } rows[] = {
      {"opens at the third attempt", {Unavailable(), Unavailable(), std::nullopt}, true, 3},
      {"another desktop passes at once", {OtherDesktop()}, true, 1},
      {"a differently cased desktop passes at once", {CaseVariant()}, true, 1},
      {"a remote session ends the wait", {Unavailable(), RemoteSession()}, false, 2},
  };
  for (const auto& row : rows) {
    FakeClock clock;
    Script script{clock, clock.Monotonic(), row.results, {}};
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), seconds(90));
    Status s = Drive(clock, [&, ctx = ctx] {
      return WaitBadgeDesktop(ctx, [&]() -> Status {
        auto r = script.Next();
        if (r) return Fail(*r);
        return {};
      });
    });
    EXPECT_EQ(s.has_value(), row.ok) << row.name;
    ASSERT_EQ(script.at_ms.size(), row.probes) << row.name;
    for (size_t i = 0; i < script.at_ms.size(); ++i) EXPECT_EQ(script.at_ms[i], 100 * int64_t(i)) << row.name;
  }
}

TEST(WaitBadgeDesktop, TheDeadlineEndsAnEndlessWait) {
  FakeClock clock;
  Script script{clock, clock.Monotonic(), {Unavailable()}, {}};
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), milliseconds(450));
  Status s = Drive(clock, [&, ctx = ctx] {
    return WaitBadgeDesktop(ctx, [&]() -> Status { return Fail(*script.Next()); });
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), DeadlineExceeded()));
  EXPECT_EQ(script.at_ms, (std::vector<int64_t>{0, 100, 200, 300, 400}));
}

TEST(WaitBadgeStartup, RetriesOtherDesktopsThenProvesTheWindowOnce) {
  FakeClock clock;
  auto background = Context::Background(clock);
  auto [too_far, c0] = WithTimeout(background, seconds(2) + std::chrono::nanoseconds(1));
  int proofs = 0;
  auto prove = [&](uint64_t window) {
    ++proofs;
    EXPECT_EQ(window, 0x77u);
    return Status{};
  };
  EXPECT_FALSE(WaitBadgeStartup(too_far, [] { return BadgeProbe{0x77, std::nullopt}; }, prove).has_value());
  EXPECT_EQ(proofs, 0);

  const struct {
    const char* name;
    std::vector<BadgeProbe> results;
    bool ok;
    size_t probes;
    int proofs;
  } rows[] = {
      {"visible at once", {{0x77, std::nullopt}}, true, 1, 1},
      {"another desktop twice", {{0x77, OtherDesktop()}, {0, CaseVariant()}, {0x77, std::nullopt}}, true, 3, 1},
      {"no window without failure", {{0, std::nullopt}}, false, 1, 0},
      {"a failed check ends it", {{0x77, OtherDesktop()}, {0x77, RemoteSession()}}, false, 2, 0},
  };
  for (const auto& row : rows) {
    proofs = 0;
    FakeClock c;
    std::vector<int64_t> at;
    const MonoTime start = c.Monotonic();
    auto [ctx, cancel] = WithTimeout(Context::Background(c), seconds(2));
    Status s = Drive(c, [&, ctx = ctx] {
      return WaitBadgeStartup(
          ctx,
          [&] {
            at.push_back(std::chrono::duration_cast<milliseconds>(c.Monotonic() - start).count());
            return row.results[std::min(at.size(), row.results.size()) - 1];
          },
          prove);
    });
    EXPECT_EQ(s.has_value(), row.ok) << row.name;
    EXPECT_EQ(at.size(), row.probes) << row.name;
    for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], 100 * int64_t(i)) << row.name;
    EXPECT_EQ(proofs, row.proofs) << row.name;
  }
}

TEST(WaitBadgeStartup, ADesktopThatStaysOtherFailsAtTheFirstProofDeadline) {
  FakeClock clock;
  int probes = 0;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), seconds(2));
  Status s = Drive(clock, [&, ctx = ctx] {
    return WaitBadgeStartup(
        ctx,
        [&] {
          ++probes;
          return BadgeProbe{0x77, OtherDesktop()};
        },
        [](uint64_t) { return Status{}; });
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), DeadlineExceeded()));
  EXPECT_EQ(probes, 20);  // at 0, 100, ..., 1,900 ms
}

}  // namespace
}  // namespace kiv::host::badge
