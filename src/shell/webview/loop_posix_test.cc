// The GLib main loop's waits, timed on a fake clock (no display is needed).
#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock/clock.h"
#include "shell/webview/runtime_posix.h"

namespace kiv::shell::webview {
namespace {

TEST(GLibMessageLoop, AWaitEndsWhenTheGivenClockPassesItsTimeout) {
  FakeClock clock;
  auto loop = NewGLibMessageLoop(clock);
  EXPECT_EQ(&loop->clock(), &clock);
  std::atomic<bool> returned{false};
  std::thread advancer([&] {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(59));
    EXPECT_FALSE(returned.load()) << "the wait ended before its time on the clock";
    clock.Advance(std::chrono::seconds(1));
  });
  auto started = std::chrono::steady_clock::now();
  MessageLoop::WaitResult w = loop->Wait(60'000);
  returned = true;
  advancer.join();
  EXPECT_EQ(w.result, MessageLoop::kWaitTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the wait ran on real time";
}

TEST(GLibMessageLoop, InputEndsTheWaitAndStopsItsTimer) {
  FakeClock clock;
  auto loop = NewGLibMessageLoop(clock);
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    ASSERT_TRUE(clock.WaitForTimers(1));
    g_idle_add([](gpointer p) -> gboolean {
      static_cast<std::atomic<bool>*>(p)->store(true);
      return G_SOURCE_REMOVE;
    }, &ran);
  });
  MessageLoop::WaitResult w = loop->Wait(60'000);
  poster.join();
  EXPECT_EQ(w.result, MessageLoop::kWaitObject0);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the wait left its timer armed";
}

}  // namespace
}  // namespace kiv::shell::webview
