#include "host/badge/visibility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/authority/offcause.h"

namespace kiv::host::badge {
namespace {

using std::chrono::milliseconds;

TEST(CheckFailure, RetriesOnlyUnavailableAfter10Then20Then40Ms) {
  const Error paint_unavailable = authority::badgeRefusal("paint-current", "yes", "unavailable");
  const Error cloaked = authority::badgeRefusal("cloaked", "no", "yes");
  const struct {
    const char* name;
    std::vector<std::optional<Error>> results;  // the last repeats
    std::vector<int64_t> runs_at_ms;
    const char* final_actual;  // nullptr: visible
  } rows[] = {
      {"visible at once", {std::nullopt}, {0}, nullptr},
      {"cloaked: no retry", {cloaked}, {0}, "yes"},
      {"unavailable, then visible", {paint_unavailable, std::nullopt}, {0, 10}, nullptr},
      {"unavailable, then cloaked", {paint_unavailable, paint_unavailable, cloaked}, {0, 10, 30}, "yes"},
      {"unavailable four times", {paint_unavailable}, {0, 10, 30, 70}, "unavailable"},
      {"not a badge failure", {Error::New("other")}, {0}, "other"},
  };
  for (const auto& row : rows) {
    FakeClock clock;
    const MonoTime start = clock.Monotonic();
    std::vector<int64_t> at;
    std::optional<Error> got;
    std::atomic<bool> done{false};
    std::thread t([&] {
      got = CheckFailure(clock, [&] {
        at.push_back(std::chrono::duration_cast<milliseconds>(clock.Monotonic() - start).count());
        return row.results[std::min(at.size(), row.results.size()) - 1];
      });
      done = true;
    });
    while (!done) {
      if (clock.WaitForTimers(1, milliseconds(20))) clock.Advance(milliseconds(5));
    }
    t.join();
    EXPECT_EQ(at, row.runs_at_ms) << row.name;
    if (!row.final_actual) {
      EXPECT_FALSE(got.has_value()) << row.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << row.name;
    const auto* f = As<authority::BadgeFailure>(*got);
    EXPECT_EQ(f ? f->actual : got->Text(), row.final_actual) << row.name;
  }
}

}  // namespace
}  // namespace kiv::host::badge
