#include "shell/application/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shell/application/fake_platform_testing.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

struct PanicLog {
  std::mutex mu;
  std::vector<std::string> seen;
  void Record(std::exception_ptr e) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    std::lock_guard lock(mu);
    seen.push_back(what);
  }
  size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

class Dispatch : public ::testing::Test {
 protected:
  PanicLog panics;
  FakeClock clock;
  MainThreadDispatch dispatch{clock, [this](std::exception_ptr e) { panics.Record(e); }};
};

// Steps handed to a settlement's dispatcher are kept here and run when the test says.
struct HeldSteps {
  std::mutex mu;
  std::vector<std::function<void()>> steps;
  MainThreadDispatch::Dispatcher dispatcher() {
    return [this](std::function<void()> step) {
      std::lock_guard lock(mu);
      steps.push_back(std::move(step));
    };
  }
  std::function<void()> Take(size_t i) {
    std::lock_guard lock(mu);
    auto step = std::move(steps.at(i));
    steps.at(i) = nullptr;
    return step;
  }
};

TEST_F(Dispatch, SyncCallOnTheUiThreadRunsInline) {
  FakeUiThread ui(dispatch);
  std::vector<std::thread::id> ran;
  dispatch.InvokeSync([&] {
    ran.push_back(std::this_thread::get_id());
    // A nested blocking call on the UI thread must not wait for the loop it is running in.
    int inner = dispatch.InvokeSyncWithResult<int>([&] {
      ran.push_back(std::this_thread::get_id());
      return 7;
    });
    EXPECT_EQ(inner, 7);
  });
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], ui.id());
  EXPECT_EQ(ran[1], ui.id());
  EXPECT_EQ(dispatch.StoredFunctions(), 0u);
}

TEST_F(Dispatch, QueuedOperationsRunInIdOrderOnOneWakeup) {
  FakeUiThread ui(dispatch);
  sync::Signal entered, gate;
  dispatch.InvokeAsync([&] {
    entered.Fire();
    (void)gate.Wait(Context::Background());
  });
  ASSERT_TRUE(entered.Wait(Context::Background()));
  std::vector<int> order;
  std::vector<size_t> wakeups_left;
  sync::Signal third;
  for (int i = 0; i < 3; ++i) {
    dispatch.InvokeAsync([&, i] {
      order.push_back(i);
      wakeups_left.push_back(ui.platform().QueuedWakeups());
      if (i == 2) third.Fire();
    });
  }
  EXPECT_EQ(dispatch.StoredFunctions(), 3u);
  EXPECT_EQ(ui.platform().QueuedWakeups(), 3u);
  gate.Fire();
  ASSERT_TRUE(third.Wait(Context::Background()));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // All three ran on the first wake-up: the other two were still queued.
  EXPECT_EQ(wakeups_left, (std::vector<size_t>{2, 2, 2}));
}

// An operation that runs a loop of its own, as a pop-up menu shown until it closes does, while
// the loop runs the table; the operation queued behind it in the same batch is the one that
// closes it.
TEST_F(Dispatch, ALoopRunByAnOperationRunsTheRestOfItsBatch) {
  FakeUiThread ui(dispatch);
  sync::Signal entered, gate, finished;
  dispatch.InvokeAsync([&] {
    entered.Fire();
    (void)gate.Wait(Context::Background());
  });
  ASSERT_TRUE(entered.Wait(Context::Background()));
  std::vector<std::string> order;  // UI thread only until `finished`
  bool closed = false;
  dispatch.InvokeAsync([&] {
    order.push_back("menu up");
    // Bounded: without the rest of the batch the menu would never close.
    for (int spins = 0; !closed && spins < 200'000; ++spins) {
      if (ui.platform().TakeInvokeCallback()) dispatch.invokeCallback();
      std::this_thread::yield();
    }
    order.push_back(closed ? "menu closed" : "menu still up");
    finished.Fire();
  });
  dispatch.InvokeAsync([&] {
    order.push_back("close");
    closed = true;
  });
  dispatch.InvokeAsync([&] { order.push_back("after"); });
  gate.Fire();
  ASSERT_TRUE(finished.Wait(Context::Background()));
  EXPECT_EQ(order, (std::vector<std::string>{"menu up", "close", "after", "menu closed"}));
  EXPECT_EQ(dispatch.StoredFunctions(), 0u);
}

TEST_F(Dispatch, TypedCallsCarryResultsAndReportAThrowingOperation) {
  FakeUiThread ui(dispatch);
  EXPECT_EQ(dispatch.InvokeSyncWithResult<int>([] { return 42; }), 42);
  auto other = dispatch.InvokeSyncWithResultAndOther<std::string, bool>([] { return std::pair<std::string, bool>{"text", true}; });
  EXPECT_EQ(other, (std::pair<std::string, bool>{"text", true}));
  Error own = Error::New("own failure");
  Status st = dispatch.InvokeSyncWithError([&]() -> Status { return Fail(own); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), own));

  struct Row {
    const char* name;
    std::function<std::string()> call;
  };
  Row rows[] = {
      {"error", [&] { return dispatch.InvokeSyncWithError([]() -> Status { throw std::runtime_error("boom"); }).error().Text(); }},
      {"result", [&] { return std::to_string(dispatch.InvokeSyncWithResult<int>([]() -> int { throw std::runtime_error("boom"); })); }},
      {"result and error",
       [&] {
         auto r = dispatch.InvokeSyncWithResultAndError<int>([]() -> std::pair<int, Status> { throw std::runtime_error("boom"); });
         return std::to_string(r.first) + " " + r.second.error().Text();
       }},
      {"result and other",
       [&] {
         auto r = dispatch.InvokeSyncWithResultAndOther<std::string, bool>([]() -> std::pair<std::string, bool> { throw std::runtime_error("boom"); });
         return "'" + r.first + "' " + std::to_string(r.second);
       }},
  };
  const char* want[] = {"dravo: main-thread callback did not complete", "0", "0 dravo: main-thread callback did not complete", "'' 0"};
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].call(), want[i]) << rows[i].name;
  }
  EXPECT_EQ(panics.size(), 4u);
  // Each call gets an error of its own.
  Status a = dispatch.InvokeSyncWithError([]() -> Status { throw 1; });
  Status b = dispatch.InvokeSyncWithError([]() -> Status { throw 2; });
  EXPECT_FALSE(a.error().SameAs(b.error()));
}

TEST_F(Dispatch, SettlementBoundRefusesThe129th) {
  HeldSteps held;
  auto ctx = Context::Background(clock);
  std::vector<std::future<Status>> callers;
  std::atomic<int> ran{0};
  for (int64_t i = 0; i < kMaxPendingSettlements; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return dispatch.invokeSettlement(ctx, held.dispatcher(), [&]() -> Status {
        ran.fetch_add(1);
        return Ok();
      });
    }));
  }
  while (dispatch.PendingSettlements() < kMaxPendingSettlements) std::this_thread::yield();
  bool extra_ran = false;
  Status refused = dispatch.invokeSettlement(ctx, held.dispatcher(), [&]() -> Status {
    extra_ran = true;
    return Ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrMainThreadDispatchUnavailable()));
  EXPECT_EQ(dispatch.PendingSettlements(), kMaxPendingSettlements);
  // One finishes; the next is accepted.
  held.Take(0)();
  auto next = std::async(std::launch::async, [&] { return dispatch.invokeSettlement(ctx, held.dispatcher(), [&]() -> Status { return Ok(); }); });
  for (;;) {
    std::lock_guard lock(held.mu);
    if (held.steps.size() == static_cast<size_t>(kMaxPendingSettlements) + 1) break;
  }
  for (size_t i = 1; i <= static_cast<size_t>(kMaxPendingSettlements); ++i) held.Take(i)();
  for (auto& c : callers) EXPECT_TRUE(c.get());
  EXPECT_TRUE(next.get());
  EXPECT_FALSE(extra_ran);
  EXPECT_EQ(ran.load(), kMaxPendingSettlements);
  EXPECT_EQ(dispatch.PendingSettlements(), 0);
}

TEST_F(Dispatch, SettlementAbandonedBeforeItsStepNeverRuns) {
  HeldSteps held;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 1s);
  bool ran = false;
  auto caller = std::async(std::launch::async, [&, c = ctx] {
    return dispatch.invokeSettlement(c, held.dispatcher(), [&]() -> Status {
      ran = true;
      return Ok();
    });
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  while (dispatch.PendingSettlements() == 0) std::this_thread::yield();
  clock.Advance(1s);
  Status st = caller.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), DeadlineExceeded()));
  // It keeps its place until the UI thread reaches and skips its step.
  EXPECT_EQ(dispatch.PendingSettlements(), 1);
  held.Take(0)();
  EXPECT_FALSE(ran);
  EXPECT_EQ(dispatch.PendingSettlements(), 0);
}

TEST_F(Dispatch, SettlementWhoseContextEndsWhileRunningReturnsTheOperationsResult) {
  HeldSteps held;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  sync::Signal entered, gate;
  Error own = Error::New("settled with this");
  auto caller = std::async(std::launch::async, [&, c = ctx] {
    return dispatch.invokeSettlement(c, held.dispatcher(), [&]() -> Status {
      entered.Fire();
      (void)gate.Wait(Context::Background());
      return Fail(own);
    });
  });
  for (;;) {
    std::lock_guard lock(held.mu);
    if (!held.steps.empty()) break;
  }
  std::thread ui(held.Take(0));
  ASSERT_TRUE(entered.Wait(Context::Background()));
  cancel();
  EXPECT_EQ(caller.wait_for(50ms), std::future_status::timeout);
  gate.Fire();
  Status st = caller.get();
  ui.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), own));
}

TEST_F(Dispatch, AbandonmentRacingTheStepHasOneWinner) {
  // The caller's context ends while the UI thread starts the step: either the step never runs
  // and the caller gets the context's error, or it runs once and the caller gets its result.
  FakeUiThread ui(dispatch);
  Error own = Error::New("ran");
  int ran_total = 0, abandoned = 0;
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    std::atomic<int> ran{0};
    std::thread canceller([&cancel = cancel] { cancel(); });
    Status st = dispatch.InvokeSyncWithContext(ctx, [&]() -> Status {
      ran.fetch_add(1);
      return Fail(own);
    });
    canceller.join();
    dispatch.InvokeSync([] {});  // the UI thread has reached every step queued so far
    ASSERT_FALSE(st);
    if (Is(st.error(), own)) {
      EXPECT_EQ(ran.load(), 1);
      ++ran_total;
    } else {
      EXPECT_TRUE(Is(st.error(), Canceled())) << st.error().Text();
      EXPECT_EQ(ran.load(), 0);
      ++abandoned;
    }
    EXPECT_EQ(dispatch.PendingSettlements(), 0);
  }
  EXPECT_EQ(ran_total + abandoned, 300);
}

TEST_F(Dispatch, ChromeSettlementGivesUpAfterTwoSecondsOfABlockedUiThread) {
  FakeUiThread ui(dispatch);
  sync::Signal entered, gate;
  dispatch.InvokeAsync([&] {
    entered.Fire();
    (void)gate.Wait(Context::Background());
  });
  ASSERT_TRUE(entered.Wait(Context::Background()));
  std::atomic<bool> ran{false};
  auto caller = std::async(std::launch::async, [&] {
    return dispatch.invokeChromeSettlement([&]() -> Status {
      ran = true;
      return Ok();
    });
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1999ms);
  EXPECT_EQ(caller.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1ms);
  Status st = caller.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), DeadlineExceeded()));
  gate.Fire();
  dispatch.InvokeSync([] {});
  EXPECT_FALSE(ran);
  EXPECT_EQ(dispatch.PendingSettlements(), 0);
}

TEST_F(Dispatch, SettlementsRefusedWithoutPlatformOrLoop) {
  auto ctx = Context::Background(clock);
  auto ok = []() -> Status { return Ok(); };
  // No platform application yet.
  Status st = dispatch.InvokeSyncWithContext(ctx, ok);
  EXPECT_TRUE(!st && Is(st.error(), ErrMainThreadDispatchUnavailable()));
  // A missing dispatcher or operation.
  st = dispatch.invokeSettlement(ctx, nullptr, ok);
  EXPECT_TRUE(!st && Is(st.error(), ErrMainThreadDispatchUnavailable()));
  // An ended context comes first.
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  st = dispatch.invokeSettlement(done, HeldSteps().dispatcher(), ok);
  EXPECT_TRUE(!st && Is(st.error(), Canceled()));
  {
    FakeUiThread ui(dispatch);
    EXPECT_TRUE(dispatch.InvokeSyncWithContext(ctx, ok));
  }
  ASSERT_TRUE(dispatch.LoopEnded());
  st = dispatch.InvokeSyncWithContext(ctx, ok);
  EXPECT_TRUE(!st && Is(st.error(), ErrMainThreadDispatchUnavailable()));
  EXPECT_EQ(dispatch.PendingSettlements(), 0);
}

TEST_F(Dispatch, CallersWaitingWhenTheLoopEndsAreReleased) {
  // The test thread plays the UI thread but never runs the loop: what is stored stays stored
  // until the loop's end drops it.
  FakePlatformApp platform(dispatch);
  platform.Bind();
  dispatch.SetPlatform(&platform);
  auto ctx = Context::Background(clock);
  bool ran = false;
  auto sync_caller = std::async(std::launch::async, [&] {
    return dispatch.InvokeSyncWithError([&]() -> Status {
      ran = true;
      return Ok();
    });
  });
  auto settlement = std::async(std::launch::async, [&] {
    return dispatch.InvokeSyncWithContext(ctx, [&]() -> Status {
      ran = true;
      return Ok();
    });
  });
  while (dispatch.StoredFunctions() < 2) std::this_thread::yield();
  dispatch.MarkLoopEnded();
  ASSERT_EQ(sync_caller.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(settlement.wait_for(10s), std::future_status::ready);
  Status a = sync_caller.get(), b = settlement.get();
  EXPECT_TRUE(!a && Is(a.error(), ErrMainThreadDispatchUnavailable()));
  EXPECT_TRUE(!b && Is(b.error(), ErrMainThreadDispatchUnavailable()));
  EXPECT_FALSE(ran);
  EXPECT_EQ(dispatch.PendingSettlements(), 0);
  // Later blocking calls from other threads return at once; the UI thread still runs inline.
  auto late = std::async(std::launch::async, [&] { return dispatch.InvokeSyncWithError([]() -> Status { return Ok(); }); });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  Status c = late.get();
  EXPECT_TRUE(!c && Is(c.error(), ErrMainThreadDispatchUnavailable()));
  EXPECT_TRUE(dispatch.InvokeSyncWithError([]() -> Status { return Ok(); }));
  EXPECT_EQ(dispatch.StoredFunctions(), 0u);
}

// A caller from another thread woken as the loop ends (a Quit's wait) may still be leaving its
// wait while the application, and the dispatch in it, are destroyed: the wait keeps what it
// waits on.
TEST(DispatchLifetime, ACallerWokenAsTheLoopEndsOutlivesTheDispatch) {
  FakeClock clock;
  for (int round = 0; round < 200; ++round) {
    auto dispatch = std::make_unique<MainThreadDispatch>(clock, [](std::exception_ptr) {});
    auto platform = std::make_unique<FakePlatformApp>(*dispatch);
    platform->Bind();
    dispatch->SetPlatform(platform.get());
    std::atomic<bool> returned{false};
    std::thread caller([&, d = dispatch.get()] {
      d->InvokeSync([] {});
      returned = true;
    });
    // Once its call is posted, the caller is soon waiting; the loop ends and the dispatch goes
    // under it. The platform stays until the caller is back: the caller may still be in its
    // wake-up post, whose wake-up the fake counts (and this thread takes) before it returns.
    while (!platform->TakeInvokeCallback()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dispatch->MarkLoopEnded();
    dispatch.reset();
    caller.join();
    platform.reset();
    ASSERT_TRUE(returned.load()) << round;
  }
}

// The same, with the caller held just after its call is posted until the loop has ended and the
// dispatch is gone: the caller's way out of the call reads nothing of the dispatch.
TEST(DispatchLifetime, ACallerHeldAfterItsPostOutlivesTheDispatch) {
  FakeClock clock;
  auto dispatch = std::make_unique<MainThreadDispatch>(clock, [](std::exception_ptr) {});
  FakePlatformApp platform(*dispatch);
  platform.Bind();
  dispatch->SetPlatform(&platform);
  std::promise<void> posted, destroyed;
  std::shared_future<void> gone = destroyed.get_future().share();
  platform.after_post = [&posted, gone] {
    posted.set_value();
    gone.wait();
  };
  std::atomic<bool> returned{false};
  std::thread caller([&, d = dispatch.get()] {
    d->InvokeSync([] {});
    returned = true;
  });
  posted.get_future().wait();
  dispatch->MarkLoopEnded();
  dispatch.reset();
  destroyed.set_value();
  caller.join();
  EXPECT_TRUE(returned.load());
}

// A settlement whose context ends while it is held after its post: the UI thread runs its step,
// the loop ends and the dispatch is gone before the caller runs again. The step started, so its
// result is the answer, and the caller's way out reads nothing of the dispatch.
TEST(DispatchLifetime, ASettlementHeldAfterItsPostWhileItsContextEndsOutlivesTheDispatch) {
  FakeClock clock;
  auto dispatch = std::make_unique<MainThreadDispatch>(clock, [](std::exception_ptr) {});
  FakePlatformApp platform(*dispatch);
  platform.Bind();
  dispatch->SetPlatform(&platform);
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::promise<void> posted, destroyed;
  std::shared_future<void> gone = destroyed.get_future().share();
  platform.after_post = [&posted, gone] {
    posted.set_value();
    gone.wait();
  };
  Error own = Error::New("settled with this");
  Status st = Ok();
  std::thread caller([&, d = dispatch.get(), c = ctx] {
    st = d->InvokeSyncWithContext(c, [&]() -> Status { return Fail(own); });
  });
  posted.get_future().wait();
  cancel();
  ASSERT_TRUE(platform.TakeInvokeCallback());
  dispatch->invokeCallback();
  dispatch->MarkLoopEnded();
  dispatch.reset();
  destroyed.set_value();
  caller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), own)) << st.error().Text();
}

// The UI thread takes a call as soon as it is stored (a wake-up posted before it) and the
// dispatch is gone before the caller has posted its own wake-up: the caller reads nothing of the
// dispatch once its call is in the table.
TEST(DispatchLifetime, ACallTakenAsSoonAsItIsStoredOutlivesTheDispatch) {
  for (int round = 0; round < 200; ++round) {
    FakeClock clock;
    auto dispatch = std::make_unique<MainThreadDispatch>(clock, [](std::exception_ptr) {});
    FakePlatformApp platform(*dispatch);
    platform.Bind();
    dispatch->SetPlatform(&platform);
    std::atomic<bool> ran{false};
    std::thread caller([&, d = dispatch.get()] { d->InvokeSync([&] { ran = true; }); });
    while (dispatch->StoredFunctions() == 0) std::this_thread::yield();
    dispatch->invokeCallback();
    dispatch->MarkLoopEnded();
    dispatch.reset();
    caller.join();
    EXPECT_TRUE(ran.load());
  }
}

TEST_F(Dispatch, BlockingCallBeforeThePlatformReturnsAtOnce) {
  auto caller = std::async(std::launch::async, [&] { return dispatch.InvokeSyncWithError([]() -> Status { return Ok(); }); });
  ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
  Status st = caller.get();
  EXPECT_TRUE(!st && Is(st.error(), ErrMainThreadDispatchUnavailable()));
  EXPECT_EQ(dispatch.StoredFunctions(), 0u);
}

TEST_F(Dispatch, SettlementStepThatThrowsCompletesItsCaller) {
  FakeUiThread ui(dispatch);
  auto ctx = Context::Background(clock);
  auto caller = std::async(std::launch::async, [&] { return dispatch.InvokeSyncWithContext(ctx, []() -> Status { throw std::runtime_error("step failed"); }); });
  ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
  Status st = caller.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "dravo: main-thread callback did not complete");
  EXPECT_EQ(panics.size(), 1u);
  EXPECT_EQ(dispatch.PendingSettlements(), 0);
  // The loop survived the exception.
  EXPECT_EQ(dispatch.InvokeSyncWithResult<int>([] { return 5; }), 5);
}

TEST_F(Dispatch, UiThreadWaiterRunsQueuedWorkInsideTheWait) {
  // The waiter's 1 ms ticks run on the real clock here; the wait is bounded by a wide deadline.
  MainThreadDispatch real{SystemClock(), [this](std::exception_ptr e) { panics.Record(e); }};
  FakeUiThread ui(real);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  Status waited = real.InvokeSyncWithError([&, c = ctx]() -> Status {
    sync::Signal done;
    std::thread other([&] { real.InvokeAsync([&] { done.Fire(); }); });
    Status st = real.AwaitMainThreadSettlement(c, done);
    other.join();
    return st;
  });
  EXPECT_TRUE(waited) << waited.error().Text();

  // Off the UI thread the wait is a plain wait: the context's end gives its error.
  auto [short_ctx, short_cancel] = WithCancel(Context::Background(clock));
  short_cancel();
  sync::Signal never;
  Status st = real.AwaitMainThreadSettlement(short_ctx, never);
  EXPECT_TRUE(!st && Is(st.error(), Canceled()));
}

}  // namespace
}  // namespace kiv::shell::application
