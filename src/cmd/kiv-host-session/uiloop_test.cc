#include "cmd/kiv-host-session/uiloop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::cmd::session {
namespace {

// Tasks from several threads all run on the loop's thread, one at a time, each thread's in the
// order it queued them; a task that pumps the loop (as a repaint waiting for its draw does)
// does not start the next task inside itself.
TEST(UiLoopTest, TasksRunOnTheLoopThreadOneAtATimeInOrder) {
  UiLoop ui;
  constexpr int kThreads = 4, kTasks = 200;
  std::mutex mu;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> running{0}, overlaps{0}, off_thread{0}, done{0};
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        ui.Dispatch([&, t, i] {
          if (running.fetch_add(1) != 0) overlaps++;
          if (std::this_thread::get_id() != loop_thread) off_thread++;
          // Pump what is pending, as a repaint does.
          while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
          }
          {
            std::lock_guard lock(mu);
            seen[static_cast<size_t>(t)].push_back(i);
          }
          running.fetch_sub(1);
          if (done.fetch_add(1) + 1 == kThreads * kTasks) ui.Quit();
        });
      }
    });
  }
  ui.Run();
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(off_thread, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[static_cast<size_t>(t)].size(), static_cast<size_t>(kTasks)) << t;
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(i)], i) << t;
  }
}

// A quit that comes before the loop runs still ends it; a task queued after Close never runs,
// and neither does one left queued when the loop ended.
TEST(UiLoopTest, AnEarlyQuitEndsTheLoopAndClosedLoopsTakeNoTask) {
  UiLoop ui;
  std::thread quitter([&] { ui.Quit(); });
  quitter.join();
  ui.Run();  // returns: the quit was not lost
  bool ran = false;
  ui.Close();
  ui.Dispatch([&] { ran = true; });
  while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kiv::cmd::session
