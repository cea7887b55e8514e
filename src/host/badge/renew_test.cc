#include "host/badge/renew.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::badge {
namespace {

using std::chrono::milliseconds;

const Error& NotVisible() {
  static const Error err = Error::New("badge cloaked");
  return err;
}

// A UI thread that runs each dispatched task at once, on the caller's thread.
void RunNow(std::function<void()> task) { task(); }

TEST(RenewBadge, CheckAndSendOutcomes) {
  const Error pipe_broken = Error::New("pipe broken");
  const struct {
    const char* name;
    BadgeProof proof;
    std::optional<Error> send_error;
    bool sent;
    std::optional<Error> want;  // none: success
  } rows[] = {
      {"visible", BadgeProof{0x10, std::nullopt}, std::nullopt, true, std::nullopt},
      {"visible, send fails", BadgeProof{0x10, std::nullopt}, pipe_broken, true, pipe_broken},
      {"not visible is still sent", BadgeProof{0x10, NotVisible()}, std::nullopt, true, NotVisible()},
      {"not visible, send fails too", BadgeProof{0x10, NotVisible()}, pipe_broken, true, NotVisible()},
      {"no window", BadgeProof{0, std::nullopt}, std::nullopt, false, machineservice::ErrAuthorityRefused()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> steps;
    auto trace = [&](std::string_view s) { steps.emplace_back(s); };
    int sends = 0;
    std::optional<Error> sent_failure;
    Status s = RenewBadge(
        Context::Background(), trace,
        [&](const Context& renewal, const machineservice::RenewalTrace& t) {
          return DispatchedCheck(renewal, t, RunNow, [&] { return row.proof; });
        },
        [&](const Context&, uint64_t window, const std::optional<Error>& failure,
            const machineservice::RenewalTrace&) -> Status {
          ++sends;
          EXPECT_EQ(window, row.proof.Window);
          sent_failure = failure;
          if (row.send_error) return Fail(*row.send_error);
          return {};
        });
    EXPECT_EQ(sends, row.sent ? 1 : 0);
    EXPECT_EQ(sent_failure.has_value(), row.proof.Failure.has_value());
    EXPECT_EQ(steps, (std::vector<std::string>{"ui-dispatch", "ui-check", "ui-complete"}));
    if (row.want) {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(Is(s.error(), *row.want)) << s.error().Text();
    } else {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    }
  }
}

TEST(RenewBadge, AUIThreadLateByASecondFailsWithoutSendingAndTheLateCheckDoesNothing) {
  FakeClock clock;
  std::function<void()> parked;
  std::mutex mu;
  std::condition_variable cv;
  auto park = [&](std::function<void()> task) {
    std::lock_guard lock(mu);
    parked = std::move(task);
    cv.notify_all();
  };
  int checks = 0, sends = 0;
  Status got;
  std::thread t([&] {
    got = RenewBadge(
        Context::Background(clock), nullptr,
        [&](const Context& renewal, const machineservice::RenewalTrace& tr) {
          return DispatchedCheck(renewal, tr, park, [&] {
            ++checks;
            return BadgeProof{0x10, std::nullopt};
          });
        },
        [&](const Context&, uint64_t, const std::optional<Error>&, const machineservice::RenewalTrace&) -> Status {
          ++sends;
          return {};
        });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return parked != nullptr; }));
  }
  clock.Advance(milliseconds(999));
  clock.Advance(milliseconds(1));
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded())) << got.error().Text();
  EXPECT_EQ(sends, 0);
  parked();  // the UI thread gets to it after the deadline
  EXPECT_EQ(checks, 0);
}

TEST(RenewBadge, ASendThatOutlastsTheBudgetGivesTheDeadline) {
  FakeClock clock;
  Status got;
  std::thread t([&] {
    got = RenewBadge(
        Context::Background(clock), nullptr,
        [&](const Context& renewal, const machineservice::RenewalTrace& tr) {
          return DispatchedCheck(renewal, tr, RunNow, [] { return BadgeProof{0x10, std::nullopt}; });
        },
        [&](const Context& renewal, uint64_t, const std::optional<Error>&, const machineservice::RenewalTrace&) {
          // The exchange's own read ends with the renewal context.
          return renewal.Sleep(std::chrono::seconds(5));
        });
  });
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(milliseconds(1000));
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded()));
}

}  // namespace
}  // namespace kiv::host::badge
