#include "shell/application/served_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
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
  ServedQueue<int> queue(kCapacity, kLimit, [&](std::function<void()> f) { return tasks.Go([f = std::move(f)](const Context&) { f(); }); },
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

// Items of one lane whose handlers never end hold up neither another lane's items nor its
// producers; a waiting item can be taken out (never served then) or put first in its line.
TEST(ServedQueue, OneLanesStuckHandlersHoldUpNoOtherLane) {
  MainThreadDispatch dispatch{SystemClock(), [](std::exception_ptr) {}};
  FakePlatformApp platform(dispatch);
  dispatch.SetPlatform(&platform);
  sync::Signal release;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  sync::WorkerGroup tasks;
  // Items are lane * 100 + n; lane 1's handlers wait for the release.
  ServedQueue<int> queue(2, 1, [&](std::function<void()> f) { return tasks.Go([f = std::move(f)](const Context&) { f(); }); },
                         [&](int& item) {
                           if (item / 100 == 1) (void)release.Wait(tasks.context());
                           std::lock_guard lock(mu);
                           order.push_back(item);
                           cv.notify_all();
                         },
                         [](const int& item) { return static_cast<uint64_t>(item / 100); });
  // The items served so far, once there are `n`.
  auto served = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return order.size() >= n; });
    return order;
  };
  auto ctx = Context::Background();
  ASSERT_TRUE(queue.Post(ctx, dispatch, 100));  // waits for the start
  queue.Start(tasks);                            // served, stuck
  ASSERT_TRUE(queue.Post(ctx, dispatch, 101));
  ASSERT_TRUE(queue.Post(ctx, dispatch, 102));  // lane 1's places are full now
  // Lane 1 is full, lane 2's producer does not wait, and its item is served while lane 1's is stuck.
  auto [bounded, cancel_bound] = WithTimeout(Context::Background(), 20s);
  ASSERT_TRUE(queue.Post(bounded, dispatch, 200));
  EXPECT_EQ(served(1), std::vector<int>{200});
  // Lane 2's handler has served its item but may not have returned yet: it is counted until then.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (queue.Running() != 1u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(queue.Running(), 1u);
  EXPECT_EQ(queue.Queued(), 2u);
  // A full lane holds its own producer until its context ends.
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(queue.Post(short_ctx, dispatch, 103));
  // Taken out: never served; put first: served next.
  auto taken = queue.Take(1, [](const int& item) { return item == 102; });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, 102);
  EXPECT_FALSE(queue.Take(1, [](const int& item) { return item == 102; }).has_value());
  EXPECT_FALSE(queue.Take(3, [](const int&) { return true; }).has_value());
  ASSERT_TRUE(queue.PostFirst(104));
  release.Fire();
  EXPECT_EQ(served(4), (std::vector<int>{200, 100, 104, 101}));
  tasks.Close();
  EXPECT_EQ(queue.Running() + queue.Queued() + queue.Backlogged(), 0u);
}

// Seeded random runs of posts (in the line and first), cancels of waiting items, handlers ending
// and windows closing (their items end at once, new items go to a new window): every item posted
// is answered exactly once (served or taken out), a lane never serves more than its limit, each
// lane with items waiting serves as many as its limit allows (nothing is left where nothing moves
// it), and every lane is let go once its items are answered.
TEST(ServedQueue, RandomPostsCancelsEndsAndClosesAnswerEveryItemOnceAndLeaveNoLane) {
  constexpr size_t kCapacity = 3;
  constexpr size_t kLimit = 2;
  constexpr size_t kWindows = 3;
  constexpr int kSteps = 300;
  struct Item {
    int id = 0;
    uint64_t window = 0;
  };
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    MainThreadDispatch dispatch{SystemClock(), [](std::exception_ptr) {}};
    FakePlatformApp platform(dispatch);
    dispatch.SetPlatform(&platform);
    platform.Bind();  // this thread posts as the UI thread: it never waits for room
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, uint64_t> window_of;     // every item posted
    std::map<int, int> answered;           // times served or taken out
    std::map<uint64_t, size_t> serving_in;  // handlers running, by window
    std::set<int> serving, released;
    std::set<uint64_t> closed;
    size_t most_in_lane = 0;
    sync::WorkerGroup tasks;
    ServedQueue<Item> queue(kCapacity, kLimit, [&](std::function<void()> f) { return tasks.Go([f = std::move(f)](const Context&) { f(); }); },
                            [&](Item& item) {
                              std::unique_lock lock(mu);
                              most_in_lane = std::max(most_in_lane, ++serving_in[item.window]);
                              serving.insert(item.id);
                              cv.notify_all();
                              cv.wait(lock, [&] { return released.count(item.id) != 0 || closed.count(item.window) != 0; });
                              serving.erase(item.id);
                              --serving_in[item.window];
                              ++answered[item.id];
                              cv.notify_all();
                            },
                            [](const Item& item) { return item.window; });
    queue.Start(tasks);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::vector<uint64_t> open = {1, 2, 3};
    uint64_t next_window = kWindows + 1;
    int next_id = 0;
    // Items of the window posted and not yet answered (mu held).
    auto outstanding = [&](uint64_t w) {
      size_t n = 0;
      for (const auto& [id, window] : window_of) n += window == w && answered[id] == 0 ? 1 : 0;
      return n;
    };
    // Each lane serves as many as it may: its limit, or all its items when fewer.
    auto settled = [&] {
      std::set<uint64_t> windows;
      for (const auto& [id, w] : window_of) windows.insert(w);
      for (uint64_t w : windows) {
        const size_t left = outstanding(w);
        if (closed.count(w) != 0 ? left != 0 : serving_in[w] != std::min(kLimit, left)) return false;
      }
      return true;
    };
    for (int step = 0; step < kSteps; ++step) {
      const size_t action = pick(100);
      if (action < 45) {
        const int id = next_id++;
        const uint64_t w = open[pick(open.size())];
        {
          std::lock_guard lock(mu);
          window_of[id] = w;
        }
        Item item{id, w};
        ASSERT_TRUE(action < 38 ? queue.Post(Context::Background(), dispatch, item) : queue.PostFirst(item));
      } else if (action < 65) {
        std::vector<int> waiting;
        {
          std::lock_guard lock(mu);
          for (const auto& [id, w] : window_of) {
            if (answered[id] == 0 && serving.count(id) == 0) waiting.push_back(id);
          }
        }
        if (waiting.empty()) continue;
        const int id = waiting[pick(waiting.size())];
        const uint64_t w = window_of.at(id);
        std::optional<Item> taken = queue.Take(w, [id](const Item& i) { return i.id == id; });
        std::unique_lock lock(mu);
        if (taken) {
          EXPECT_EQ(taken->id, id);
          ++answered[id];
        } else {
          // Only an item that began meanwhile is no longer waiting: its handler is on its way.
          EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return serving.count(id) != 0 || answered[id] != 0; }))
              << "item " << id << " neither waiting nor served";
        }
      } else if (action < 92) {
        std::lock_guard lock(mu);
        if (serving.empty()) continue;
        auto it = serving.begin();
        std::advance(it, static_cast<long>(pick(serving.size())));
        released.insert(*it);
        cv.notify_all();
      } else {
        const size_t slot = pick(open.size());
        std::lock_guard lock(mu);
        closed.insert(open[slot]);
        open[slot] = next_window++;
        cv.notify_all();
      }
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, settled)) << "a lane left unserved after step " << step;
      EXPECT_LE(queue.Queued(), kCapacity * (open.size() + closed.size()));
    }
    {
      std::lock_guard lock(mu);
      for (uint64_t w : open) closed.insert(w);
      cv.notify_all();
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, settled));
    }
    tasks.Close();
    EXPECT_LE(most_in_lane, kLimit);
    for (const auto& [id, w] : window_of) EXPECT_EQ(answered[id], 1) << "item " << id << " of window " << w;
    EXPECT_EQ(queue.LanesHeld(), 0u);
    EXPECT_EQ(queue.Running() + queue.Queued() + queue.Backlogged(), 0u);
  }
}

// Seeded random runs in which some handler tasks cannot be started (the task runner refuses
// them, as once the application's tasks are closing, or throws, as when no thread can be made):
// a post never throws, no item is lost or answered twice, a lane never serves more than its
// limit, and once tasks start again the next post in a lane serves every item still there and
// lets the lane go.
TEST(ServedQueue, HandlersThatCannotStartLoseNoItemAndHoldNoPlace) {
  constexpr size_t kCapacity = 4;
  constexpr size_t kLimit = 2;
  constexpr uint64_t kWindows = 3;
  constexpr int kSteps = 200;
  struct Item {
    int id = 0;
    uint64_t window = 0;
  };
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    MainThreadDispatch dispatch{SystemClock(), [](std::exception_ptr) {}};
    FakePlatformApp platform(dispatch);
    dispatch.SetPlatform(&platform);
    platform.Bind();  // this thread posts as the UI thread: it never waits for room
    std::mt19937 rng(seed);
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, int> answered;               // times each item was served
    std::map<uint64_t, std::vector<int>> order;  // served, by window
    std::map<uint64_t, size_t> serving_in;
    size_t most_in_lane = 0;
    bool failing = true;
    bool refuse_all = false;
    int refused = 0;
    sync::WorkerGroup tasks;
    auto go = [&](std::function<void()> f) -> bool {
      int roll = 0;
      {
        std::lock_guard lock(mu);
        roll = refuse_all ? 0 : failing ? std::uniform_int_distribution<int>(0, 2)(rng) : 2;
        if (roll < 2) ++refused;
      }
      if (roll == 0) return false;
      if (roll == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return tasks.Go([f = std::move(f)](const Context&) { f(); });
    };
    ServedQueue<Item> queue(kCapacity, kLimit, go,
                            [&](Item& item) {
                              {
                                std::lock_guard lock(mu);
                                most_in_lane = std::max(most_in_lane, ++serving_in[item.window]);
                              }
                              std::this_thread::yield();  // room for another handler of the lane to overlap
                              std::lock_guard lock(mu);
                              ++answered[item.id];
                              order[item.window].push_back(item.id);
                              --serving_in[item.window];
                              cv.notify_all();
                            },
                            [](const Item& item) { return item.window; });
    queue.Start(tasks);
    std::map<uint64_t, std::vector<int>> posted;
    int next_id = 0;
    for (int step = 0; step < kSteps; ++step) {
      const uint64_t w = 1 + std::uniform_int_distribution<uint64_t>(0, kWindows - 1)(rng);
      const int id = next_id++;
      posted[w].push_back(id);
      Status sent = Ok();
      EXPECT_NO_THROW(sent = queue.Post(Context::Background(), dispatch, Item{id, w})) << "item " << id;
      EXPECT_TRUE(sent) << "item " << id;
    }
    // Then, the handlers started having ended, none starts for a while: each lane's line grows
    // past its places.
    // (A handler's place is freed after its last item was answered: looked at until then.)
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (queue.Running() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(queue.Running(), 0u);
    {
      std::lock_guard lock(mu);
      refuse_all = true;
    }
    for (uint64_t w = 1; w <= kWindows; ++w) {
      for (size_t n = 0; n < kCapacity + 2; ++n) {
        const int id = next_id++;
        posted[w].push_back(id);
        Status sent = Ok();
        EXPECT_NO_THROW(sent = queue.Post(Context::Background(), dispatch, Item{id, w})) << "item " << id;
        EXPECT_TRUE(sent) << "item " << id;
      }
    }
    {
      std::lock_guard lock(mu);
      refuse_all = false;
      failing = false;
    }
    EXPECT_GT(refused, 0);
    // One more item per lane, from a thread that waits for room (a lane's line may be longer than
    // its places), sets each moving again.
    std::thread producer([&] {
      for (uint64_t w = 1; w <= kWindows; ++w) {
        int id = 0;
        {
          std::lock_guard lock(mu);
          id = next_id++;
          posted[w].push_back(id);
        }
        auto [bounded, cancel_bound] = WithTimeout(Context::Background(), 20s);
        Status sent = Ok();
        EXPECT_NO_THROW(sent = queue.Post(bounded, dispatch, Item{id, w}));
        EXPECT_TRUE(sent) << "window " << w << ": " << (sent ? "" : sent.error().Text());
      }
    });
    producer.join();
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return answered.size() == static_cast<size_t>(next_id); }))
          << answered.size() << " of " << next_id << " items served";
    }
    tasks.Close();
    EXPECT_LE(most_in_lane, kLimit);
    for (const auto& [id, times] : answered) EXPECT_EQ(times, 1) << "item " << id;
    for (uint64_t w = 1; w <= kWindows; ++w) {
      // With two handlers a lane's items may finish out of order; each was served once.
      std::vector<int> got = order[w];
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, posted[w]) << "window " << w;
    }
    EXPECT_EQ(queue.LanesHeld(), 0u);
    EXPECT_EQ(queue.Running() + queue.Queued() + queue.Backlogged(), 0u);
  }
}

}  // namespace
}  // namespace kiv::shell::application
