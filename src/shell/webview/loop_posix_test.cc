// The GLib main loop's waits, timed on a fake clock (no display is needed).
#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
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

// A quit asked from another thread ends a long wait at once; the pump takes it and hands it
// back, so the loop (and a later pump) still sees it until the loop has ended.
TEST(GLibMessageLoop, AQuitEndsTheWaitAndStaysPendingOnceHandedBack) {
  FakeClock clock;
  auto loop = NewGLibMessageLoop(clock);
  std::thread quitter([&] {
    ASSERT_TRUE(clock.WaitForTimers(1));
    QuitGLibPumps(7);
  });
  auto started = std::chrono::steady_clock::now();
  MessageLoop::WaitResult w = loop->Wait(60'000);
  quitter.join();
  EXPECT_EQ(w.result, MessageLoop::kWaitObject0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  std::optional<LoopMessage> quit = loop->Peek();
  ASSERT_TRUE(quit.has_value());
  EXPECT_TRUE(quit->quit);
  EXPECT_EQ(quit->exit_code, 7);
  loop->PostQuit(quit->exit_code);
  auto later = NewGLibMessageLoop(clock);
  EXPECT_EQ(later->Wait(60'000).result, MessageLoop::kWaitObject0) << "a handed-back quit was lost";
  std::optional<LoopMessage> again = later->Peek();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->quit);
  EXPECT_EQ(again->exit_code, 7);
  // Once the loop has ended, nothing is pending.
  ClearGLibPumpQuit();
  EXPECT_EQ(later->Wait(0).result, MessageLoop::kWaitTimeout);
  EXPECT_FALSE(later->Peek().has_value());
}

}  // namespace
}  // namespace kiv::shell::webview
