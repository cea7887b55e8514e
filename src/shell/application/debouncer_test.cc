#include "shell/application/debouncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Stop from another thread returns only once an operation already running has returned: the
// window lets its application go after stopping its debouncer.
TEST(Debouncer, StopWaitsForAnOperationAlreadyRunning) {
  FakeClock clock;
  std::optional<Debouncer> debouncer;
  debouncer.emplace(clock, MoveDebounceInterval(0));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  std::optional<bool> finished_when_stop_returned;
  debouncer->Trigger([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  std::thread advancing([&] { clock.Advance(50ms); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::thread stopping([&] {
    debouncer->Stop();
    std::lock_guard lock(mu);
    finished_when_stop_returned = finished;
    cv.notify_all();
  });
  {
    // A Stop that does not wait returns while the operation is held here.
    std::unique_lock lock(mu);
    cv.wait_for(lock, 200ms, [&] { return finished_when_stop_returned.has_value(); });
    release = true;
    cv.notify_all();
  }
  stopping.join();
  advancing.join();
  EXPECT_EQ(finished_when_stop_returned, std::optional<bool>(true));
  debouncer.reset();
}

// The operation may stop its own debouncer (and let it go) without waiting for itself.
TEST(Debouncer, StopFromTheOperationItselfReturns) {
  FakeClock clock;
  auto debouncer = std::make_unique<Debouncer>(clock, MoveDebounceInterval(0));
  bool ran = false;
  debouncer->Trigger([&] {
    debouncer->Stop();
    ran = true;
  });
  clock.Advance(50ms);
  EXPECT_TRUE(ran);
  debouncer->Trigger([&] { debouncer.reset(); });
  clock.Advance(50ms);
  EXPECT_EQ(debouncer, nullptr);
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
