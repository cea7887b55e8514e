#include "shell/application/debouncer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

TEST(Debouncer, OnlyTheLatestOperationRunsOnceTheCallsHaveStoppedForTheInterval) {
  FakeClock clock;
  Debouncer debouncer(clock, MoveDebounceInterval(0));
  std::vector<std::string> ran;
  debouncer.Trigger([&] { ran.push_back("a"); });
  clock.Advance(30ms);
  debouncer.Trigger([&] { ran.push_back("b"); });
  clock.Advance(49ms);  // 79 ms after the first call, 49 after the last
  EXPECT_TRUE(ran.empty());
  clock.Advance(1ms);
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  clock.Advance(1s);
  EXPECT_EQ(ran, std::vector<std::string>{"b"});

  debouncer.Trigger([&] { ran.push_back("c"); });
  debouncer.Stop();
  clock.Advance(1s);
  EXPECT_EQ(ran, std::vector<std::string>{"b"}) << "a stopped debouncer runs nothing";
}

TEST(Debouncer, TheIntervalIsTheOptionsOrFiftyMilliseconds) {
  EXPECT_EQ(MoveDebounceInterval(0), 50ms);
  EXPECT_EQ(MoveDebounceInterval(1), 1ms);
  EXPECT_EQ(MoveDebounceInterval(400), 400ms);
  FakeClock clock;
  Debouncer debouncer(clock, MoveDebounceInterval(400));
  int runs = 0;
  debouncer.Trigger([&] { ++runs; });
  clock.Advance(399ms);
  EXPECT_EQ(runs, 0);
  clock.Advance(1ms);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kiv::shell::application
