#include "shell/application/served_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync/signal.h"
#include "shell/application/fake_platform_testing.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

// What the handlers saw: the items in the order served, and the most served and queued at once.
struct Served {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  size_t most_running = 0;
  size_t most_queued = 0;
};

// The handlers of a full queue wait for something only the UI thread's loop gives (as a page
// call's handler waits for its body, read by that loop): a UI-thread producer posting more than
// the queue holds returns at once, and every item is served in order once the loop runs, with
// the queue's bound and the handlers' limit kept.
TEST(ServedQueue, AUIThreadProducerNeverWaitsForRoomTheHandlersNeedItsLoopFor) {
  constexpr size_t kCapacity = 3;
  constexpr size_t kLimit = 1;  // one handler at a time: the order served is the order taken
  constexpr int kItems = 12;
  MainThreadDispatch dispatch{SystemClock(), [](std::exception_ptr) {}};
  FakePlatformApp platform(dispatch);
  dispatch.SetPlatform(&platform);
  sync::Signal loop_ran;
  Served served;
  sync::WorkerGroup tasks;
  ServedQueue<int>* queue_ptr = nullptr;
  ServedQueue<int> queue(kCapacity, kLimit, [&](std::function<void()> f) { tasks.Go([f = std::move(f)](const Context&) { f(); }); },
                         [&](int& item) {
                           {
                             std::lock_guard lock(served.mu);
                             served.most_running = std::max(served.most_running, queue_ptr->Running());
                             served.most_queued = std::max(served.most_queued, queue_ptr->Queued());
                           }
                           (void)loop_ran.Wait(tasks.context());
                           std::lock_guard lock(served.mu);
                           served.order.push_back(item);
                           served.cv.notify_all();
                         });
  queue_ptr = &queue;
  queue.Start(tasks);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<bool> sent;
  std::promise<void> posted;
  std::thread ui([&, ctx = ctx] {
    platform.Bind();
    for (int i = 0; i < kItems; ++i) sent.push_back(static_cast<bool>(queue.Post(ctx, dispatch, int{i})));
    posted.set_value();
  });
  // Only a guard: a producer that waits for room is held until the handlers end, which here
  // they never do before the loop runs.
  std::future<void> done = posted.get_future();
  bool returned = done.wait_for(30s) == std::future_status::ready;
  if (!returned) cancel();
  ui.join();
  EXPECT_TRUE(returned) << "the UI thread waited for room";
  ASSERT_EQ(sent.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_TRUE(sent[static_cast<size_t>(i)]) << "item " << i;
  EXPECT_LE(queue.Queued(), kCapacity);
  EXPECT_LE(queue.Running(), kLimit);

  loop_ran.Fire();
  const size_t accepted = static_cast<size_t>(std::count(sent.begin(), sent.end(), true));
  std::vector<int> order;
  {
    std::unique_lock lock(served.mu);
    served.cv.wait(lock, [&] { return served.order.size() == accepted; });
    order = served.order;
  }
  tasks.Close();
  std::vector<int> posted_order(kItems);
  for (int i = 0; i < kItems; ++i) posted_order[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, posted_order);
  EXPECT_LE(served.most_running, kLimit);
  EXPECT_LE(served.most_queued, kCapacity);
  EXPECT_EQ(queue.Backlogged(), 0u);
}

}  // namespace
}  // namespace kiv::shell::application
