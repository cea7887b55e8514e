#include "base/context/context.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace kiv {
namespace {

bool Readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ContextTest, BackgroundNeverStops) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Check().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_EQ(&ctx.clock(), &clock);
  EXPECT_EQ(&Context::Background().clock(), &SystemClock());
  clock.Advance(24h);
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, ParentCancelReachesEveryDescendant) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Context::Background(clock));
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  cancel_parent();
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->Done());
    ASSERT_TRUE(c->Err().has_value());
    EXPECT_TRUE(Is(*c->Err(), Canceled()));
    EXPECT_TRUE(Is(c->Check().error(), Canceled()));
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the grandchild's deadline timer was stopped
}

TEST(ContextTest, ChildOfAStoppedParentStartsStopped) {
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(Context::Background(clock), 1s);
  clock.Advance(1s);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), DeadlineExceeded()));
}

TEST(ContextTest, CancelerCancelsWhenDestroyedUnlessReleased) {
  FakeClock clock;
  Context root = Context::Background(clock);
  Context scoped = root, released = root, moved = root;
  {
    auto [ctx, cancel] = WithCancel(root);
    scoped = ctx;
  }
  EXPECT_TRUE(scoped.Done());
  {
    auto [ctx, cancel] = WithCancel(root);
    released = ctx;
    cancel.Release();
  }
  EXPECT_FALSE(released.Done());
  std::optional<Canceler> keeper;
  {
    auto [ctx, cancel] = WithCancel(root);
    moved = ctx;
    keeper.emplace(std::move(cancel));
  }
  EXPECT_FALSE(moved.Done());
  keeper.reset();
  EXPECT_TRUE(moved.Done());
  EXPECT_TRUE(Is(*moved.Err(), Canceled()));
}

TEST(ContextTest, DeadlineThroughTheFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 30s);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Monotonic() + 30s);
  clock.Advance(29s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), DeadlineExceeded()));
  cancel();  // a later cancel keeps the first reason
  EXPECT_TRUE(Is(*ctx.Err(), DeadlineExceeded()));
}

TEST(ContextTest, DeadlineIsTheEarlierOfParentAndOwn) {
  struct Case {
    Duration parent, child;
    Duration effective;
    int pending_timers;  // timers armed by the pair
  } cases[] = {
      {10s, 1h, 10s, 1},  // the parent's deadline governs; no second timer
      {1h, 10s, 10s, 2},
      {10s, 10s, 10s, 1},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    const MonoTime t0 = clock.Monotonic();
    auto [parent, cancel_parent] = WithTimeout(Context::Background(clock), c.parent);
    auto [child, cancel_child] = WithTimeout(parent, c.child);
    EXPECT_EQ(*child.Deadline(), t0 + c.effective);
    EXPECT_EQ(clock.PendingTimers(), static_cast<size_t>(c.pending_timers));
    clock.Advance(c.effective - 1ns);
    EXPECT_FALSE(child.Done());
    clock.Advance(1ns);
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(Is(*child.Err(), DeadlineExceeded()));
    EXPECT_EQ(parent.Done(), c.parent == c.effective);
  }
}

TEST(ContextTest, DeadlineAlreadyPastStopsAtOnce) {
  FakeClock clock;
  Context root = Context::Background(clock);
  for (Duration d : {Duration::zero(), Duration(-5s)}) {
    auto [ctx, cancel] = WithTimeout(root, d);
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(Is(*ctx.Err(), DeadlineExceeded()));
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, InheritedDeadlineFiresAfterTheParentHandleIsGone) {
  FakeClock clock;
  std::optional<Context> child;
  std::optional<Canceler> cancel_child;
  {
    auto [parent, cancel_parent] = WithTimeout(Context::Background(clock), 5s);
    cancel_parent.Release();
    auto [c, cc] = WithCancel(parent);
    child = c;
    cancel_child.emplace(std::move(cc));
  }
  clock.Advance(5s);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(Is(*child->Err(), DeadlineExceeded()));
}

TEST(ContextTest, SleepRunsOnTheContextClock) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::atomic<bool> returned{false};
  Status status;
  std::thread sleeper([&] {
    status = ctx.Sleep(5s);
    returned = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  EXPECT_FALSE(returned);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(status.has_value());
  EXPECT_TRUE(ctx.Sleep(0s).has_value());
}

TEST(ContextTest, SleepAndWaitEndWithTheContextsReason) {
  struct Case {
    const char* name;
    bool by_deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), 10s);
    Status slept, waited;
    std::thread sleeper([&, ctx = ctx] { slept = ctx.Sleep(1h); });
    std::thread waiter([&, ctx = ctx] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      waited = ctx.Wait(lock, cv, [] { return false; });
    });
    ASSERT_TRUE(clock.WaitForTimers(2));  // the deadline and the sleep
    if (c.by_deadline) {
      clock.Advance(10s);
    } else {
      cancel();
    }
    sleeper.join();
    waiter.join();
    const Error& want = c.by_deadline ? DeadlineExceeded() : Canceled();
    ASSERT_FALSE(slept.has_value());
    EXPECT_TRUE(Is(slept.error(), want));
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(Is(waited.error(), want));
    EXPECT_EQ(clock.PendingTimers(), 0u);  // the sleep's timer was stopped too
    EXPECT_TRUE(Is(ctx.Sleep(1s).error(), want));
  }
}

TEST(ContextTest, WaitReturnsOkWhenThePredicateHolds) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  Status status = Fail(Error::New("not run"));
  std::thread waiter([&, ctx = ctx] {
    std::unique_lock lock(mu);
    status = ctx.Wait(lock, cv, [&] { return ready; });
  });
  {
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(status.has_value());
  // A predicate that already holds wins over a stopped context.
  cancel();
  std::unique_lock lock(mu);
  EXPECT_TRUE(ctx.Wait(lock, cv, [] { return true; }).has_value());
}

TEST(ContextTest, ValuesFollowDescendantsAndTheNearestWins) {
  FakeClock clock;
  static const char key_a = 0, key_b = 0;
  auto [root, cancel] = WithCancel(Context::Background(clock));
  Context with_a = WithValue(root, &key_a, std::make_shared<int>(1));
  auto [child, child_cancel] = WithTimeout(with_a, 5s);
  Context shadow = WithValue(child, &key_a, std::make_shared<int>(2));
  EXPECT_EQ(root.Value(&key_a), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(child.Value(&key_a)), 1);
  EXPECT_EQ(*std::static_pointer_cast<int>(shadow.Value(&key_a)), 2);
  EXPECT_EQ(shadow.Value(&key_b), nullptr);
  EXPECT_EQ(shadow.Deadline(), child.Deadline());
  // A value-carrying context ends with its parent, for the parent's reason, and never by itself.
  EXPECT_FALSE(with_a.Done());
  clock.Advance(5s);
  EXPECT_TRUE(shadow.Done());
  EXPECT_TRUE(Is(*shadow.Err(), DeadlineExceeded()));
  EXPECT_FALSE(with_a.Done());
  cancel();
  EXPECT_TRUE(Is(*with_a.Err(), Canceled()));
}

// A context without the caller's cancellation keeps its values and clock; neither the caller's
// cancel nor its deadline stops it, and a timeout derived from it runs on its own.
TEST(ContextTest, WithoutCancelKeepsValuesButNotTheStop) {
  FakeClock clock;
  static const char key = 0;
  auto [root, cancel] = WithTimeout(Context::Background(clock), 1s);
  Context valued = WithValue(root, &key, std::make_shared<int>(7));
  Context detached = WithoutCancel(valued);
  EXPECT_EQ(&detached.clock(), &clock);
  ASSERT_NE(detached.Value(&key), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(detached.Value(&key)), 7);
  EXPECT_FALSE(detached.Deadline().has_value());
  auto [bounded, bounded_cancel] = WithTimeout(detached, 3s);
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(bounded.Done());
  clock.Advance(2s);
  EXPECT_FALSE(bounded.Done());
  clock.Advance(1s);
  EXPECT_TRUE(Is(*bounded.Err(), DeadlineExceeded()));
  EXPECT_FALSE(detached.Done());
  // A parent that had ended already does not end it either.
  EXPECT_FALSE(WithoutCancel(root).Done());
}

TEST(ContextTest, StopFdBecomesReadable) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 2s);
  StopFd fd(ctx);
  ASSERT_TRUE(fd.ok());
  EXPECT_FALSE(Readable(fd.fd()));
  StopFd moved(std::move(fd));
  EXPECT_FALSE(fd.ok());
  clock.Advance(2s);
  EXPECT_TRUE(Readable(moved.fd()));

  StopFd late(ctx);  // made after the stop: readable at once
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(Readable(late.fd()));

  auto [other, cancel_other] = WithCancel(Context::Background(clock));
  StopFd on_cancel(other);
  std::thread canceller([&c = cancel_other] { c(); });
  struct pollfd p = {on_cancel.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  canceller.join();
}

// Many threads cancel a shared parent and their own children while others watch: once a
// context reports Done its error is always set, and every descendant stops.
TEST(ContextTest, ConcurrentCancelNeverShowsDoneWithoutError) {
  for (int round = 0; round < 20; ++round) {
    FakeClock clock;
    auto [parent, cancel_parent] = WithTimeout(Context::Background(clock), 1s);
    std::vector<Context> children;
    std::vector<Canceler> cancels;
    for (int i = 0; i < 8; ++i) {
      auto [c, cc] = WithCancel(parent);
      children.push_back(c);
      cancels.push_back(std::move(cc));
    }
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        const Context& c = children[i];
        while (!c.Done()) {
          auto [grand, cg] = WithCancel(c);
          if (grand.Done() && !grand.Err()) bad = true;
        }
        if (!c.Err()) bad = true;
      });
    }
    threads.emplace_back([&] { cancels[round % 8](); });
    threads.emplace_back([&] { clock.Advance(1s); });
    threads.emplace_back([&c = cancel_parent] { c(); });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad);
    for (const auto& c : children) EXPECT_TRUE(c.Done());
  }
}

}  // namespace
}  // namespace kiv
