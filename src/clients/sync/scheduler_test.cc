// The scheduler on a fake clock: what each signal and timer makes the task call, in order.
// The task runs on its own thread; the tests wait for the calls they expect and for the timers
// it arms (FakeClock::WaitForTimerDueIn) before moving time, never on the wall clock.
#include "clients/sync/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/sync/errors.h"

namespace kiv::clients::sync {
namespace {

using std::chrono::seconds;
using Log = std::vector<std::string>;

class FakeCycle final : public SyncCycle {
 public:
  Status Push(const Context&) override {
    std::lock_guard lock(mu_);
    log_.push_back("push");
    cv_.notify_all();
    if (!push_results_.empty()) {
      Status s = push_results_.front();
      if (push_results_.size() > 1 || !sticky_) push_results_.pop_front();
      return s;
    }
    return Ok();
  }
  Result<bool> RefreshAndPull(const Context& ctx) override {
    std::unique_lock lock(mu_);
    log_.push_back("pull");
    ++in_pull_;
    cv_.notify_all();
    // A held pass waits for its release or for the end of its context.
    (void)ctx.Wait(lock, cv_, [&] { return !hold_; });
    --in_pull_;
    if (ctx.Done()) return Fail(*ctx.Err());
    return ready_;
  }
  // Every push fails with `s` (sticky) or only the next one.
  void FailPushes(Status s, bool sticky) {
    std::lock_guard lock(mu_);
    push_results_ = {s};
    sticky_ = sticky;
  }
  void SetReady(bool ready) {
    std::lock_guard lock(mu_);
    ready_ = ready;
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  // Waits until the log has n calls (real time, bounded for a stuck task).
  Log WaitLog(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, seconds(10), [&] { return log_.size() >= n; }))
        << "only " << log_.size() << " calls";
    return log_;
  }
  void WaitInPull() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, seconds(10), [&] { return in_pull_ > 0; }));
  }
  Log log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Log log_;
  std::deque<Status> push_results_;
  bool sticky_ = false;
  bool ready_ = true;
  bool hold_ = false;
  int in_pull_ = 0;
};

// Waits until the clock holds exactly n pending timers (a dropped timer is gone at once).
void WaitPending(const FakeClock& clock, std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + seconds(10);
  while (clock.PendingTimers() != n && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(clock.PendingTimers(), n);
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Scheduler::NewScheduler(&ctx_, &clock_, cycle_);
    ASSERT_TRUE(s);
    scheduler_ = *s;
  }
  void TearDown() override { EXPECT_TRUE(scheduler_->Close()); }
  // Foreground at once: one pull, then the 60 s pull timer.
  void GoForeground() {
    // The count is taken before the signal: the pass it starts may log before the test reads it.
    const std::size_t before = cycle_->log().size();
    ASSERT_TRUE(scheduler_->Foreground());
    cycle_->WaitLog(before + 1);
    ASSERT_TRUE(clock_.WaitForTimerDueIn(kPullInterval));
  }
  FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::shared_ptr<FakeCycle> cycle_ = std::make_shared<FakeCycle>();
  std::shared_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, NothingRunsBeforeASignal) {
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(seconds(120));
  ASSERT_TRUE(scheduler_->SyncNow());
  EXPECT_EQ(cycle_->WaitLog(1), (Log{"pull"}));
}

// Five local writes 1 s apart: one burst, 5 s after the last.
TEST_F(SchedulerTest, PushDebounce) {
  GoForeground();
  for (int i = 0; i < 5; ++i) {
    if (i > 0) clock_.Advance(seconds(1));
    ASSERT_TRUE(scheduler_->LocalWrite());
    ASSERT_TRUE(clock_.WaitForTimerDueIn(kPushDebounce));
  }
  WaitPending(clock_, 2);  // the pull timer and the last push timer only
  clock_.Advance(seconds(4));
  EXPECT_EQ(cycle_->log(), (Log{"pull"}));
  clock_.Advance(seconds(1));
  EXPECT_EQ(cycle_->WaitLog(3), (Log{"pull", "pull", "push"}));
  // The pull timer armed at the start still runs at 60 s, now a bare pull.
  WaitPending(clock_, 1);
  clock_.Advance(seconds(51));
  EXPECT_EQ(cycle_->WaitLog(4), (Log{"pull", "pull", "push", "pull"}));
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPullInterval));
}

TEST_F(SchedulerTest, PullEverySixtySeconds) {
  GoForeground();
  for (std::size_t n = 2; n <= 4; ++n) {
    clock_.Advance(seconds(59));
    EXPECT_EQ(cycle_->log().size(), n - 1);
    clock_.Advance(seconds(1));
    cycle_->WaitLog(n);
    ASSERT_TRUE(clock_.WaitForTimerDueIn(kPullInterval));
  }
  EXPECT_EQ(cycle_->log(), (Log{"pull", "pull", "pull", "pull"}));
}

// A write in the background only marks the push; the return to the foreground runs the burst.
TEST_F(SchedulerTest, BackgroundWriteWaitsForForeground) {
  ASSERT_TRUE(scheduler_->LocalWrite());
  ASSERT_TRUE(scheduler_->Background());  // a barrier: the write's wake has been taken or merged
  clock_.Advance(seconds(30));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  ASSERT_TRUE(scheduler_->Foreground());
  EXPECT_EQ(cycle_->WaitLog(2), (Log{"pull", "push"}));
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPullInterval));
}

// Going to the background drops the 5 s push; it stays pending for the next sync.
TEST_F(SchedulerTest, BackgroundDropsTimers) {
  GoForeground();
  ASSERT_TRUE(scheduler_->LocalWrite());
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPushDebounce));
  ASSERT_TRUE(scheduler_->Background());
  WaitPending(clock_, 0);
  clock_.Advance(seconds(120));
  EXPECT_EQ(cycle_->log(), (Log{"pull"}));
  // A sync request in the background runs one burst and arms nothing.
  ASSERT_TRUE(scheduler_->SyncNow());
  EXPECT_EQ(cycle_->WaitLog(3), (Log{"pull", "pull", "push"}));
  ASSERT_TRUE(scheduler_->SyncNow());
  cycle_->WaitLog(4);
  EXPECT_EQ(cycle_->log().back(), "pull");  // the push went through: a bare pull now
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Foreground again: both timers dropped, a sync at once, a fresh 60 s pull timer.
TEST_F(SchedulerTest, ForegroundWhileForeground) {
  GoForeground();
  clock_.Advance(seconds(30));
  ASSERT_TRUE(scheduler_->LocalWrite());
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPushDebounce));
  ASSERT_TRUE(scheduler_->Foreground());
  EXPECT_EQ(cycle_->WaitLog(3), (Log{"pull", "pull", "push"}));
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPullInterval));
  WaitPending(clock_, 1);
  clock_.Advance(seconds(30));  // where the old pull timer would have fired
  EXPECT_EQ(cycle_->log().size(), 3u);
  clock_.Advance(seconds(30));
  EXPECT_EQ(cycle_->WaitLog(4).back(), "pull");
}

// The pull timer fires while a push is pending: the burst, not a bare pull.
TEST_F(SchedulerTest, PullTimerWithPushPending) {
  GoForeground();
  clock_.Advance(seconds(57));
  ASSERT_TRUE(scheduler_->LocalWrite());
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPushDebounce));
  clock_.Advance(seconds(3));
  EXPECT_EQ(cycle_->WaitLog(3), (Log{"pull", "pull", "push"}));
}

// Three lost races: three pulls and three pushes, then the push waits for the next trigger.
TEST_F(SchedulerTest, CASBurstRetriesConflictsThreeTimes) {
  cycle_->FailPushes(Fail(Error::Wrap("push: ", ErrRevisionConflict())), /*sticky=*/true);
  ASSERT_TRUE(scheduler_->LocalWrite());
  ASSERT_TRUE(scheduler_->SyncNow());
  const Log burst = {"pull", "push", "pull", "push", "pull", "push"};
  EXPECT_EQ(cycle_->WaitLog(6), burst);
  // Still pending: the next request runs a whole burst again.
  ASSERT_TRUE(scheduler_->SyncNow());
  EXPECT_EQ(cycle_->WaitLog(12).size(), 12u);
  cycle_->FailPushes(Ok(), false);
  ASSERT_TRUE(scheduler_->SyncNow());
  Log log = cycle_->WaitLog(14);
  EXPECT_EQ(Log(log.begin() + 12, log.end()), (Log{"pull", "push"}));
}

TEST_F(SchedulerTest, CASBurstStopsAtOtherFailures) {
  cycle_->FailPushes(Fail(ErrTransportUnavailable()), /*sticky=*/false);
  ASSERT_TRUE(scheduler_->LocalWrite());
  ASSERT_TRUE(scheduler_->SyncNow());
  EXPECT_EQ(cycle_->WaitLog(2), (Log{"pull", "push"}));
  ASSERT_TRUE(scheduler_->SyncNow());  // still pending: pushed again
  EXPECT_EQ(cycle_->WaitLog(4), (Log{"pull", "push", "pull", "push"}));
}

TEST_F(SchedulerTest, NotReadyKeepsThePush) {
  cycle_->SetReady(false);
  ASSERT_TRUE(scheduler_->LocalWrite());
  ASSERT_TRUE(scheduler_->SyncNow());
  EXPECT_EQ(cycle_->WaitLog(1), (Log{"pull"}));
  cycle_->SetReady(true);
  ASSERT_TRUE(scheduler_->SyncNow());
  EXPECT_EQ(cycle_->WaitLog(3), (Log{"pull", "pull", "push"}));
}

// Signals given during a pass are merged and acted on once it returns.
TEST_F(SchedulerTest, KickDuringAPass) {
  cycle_->Hold(true);
  ASSERT_TRUE(scheduler_->SyncNow());
  cycle_->WaitInPull();
  ASSERT_TRUE(scheduler_->LocalWrite());
  ASSERT_TRUE(scheduler_->SyncNow());
  ASSERT_TRUE(scheduler_->SyncNow());
  cycle_->Hold(false);
  EXPECT_EQ(cycle_->WaitLog(3), (Log{"pull", "pull", "push"}));
  // Nothing else was queued: a barrier request shows one bare pull more.
  ASSERT_TRUE(scheduler_->SyncNow());
  EXPECT_EQ(cycle_->WaitLog(4), (Log{"pull", "pull", "push", "pull"}));
  EXPECT_EQ(cycle_->log().size(), 4u);
}

// Close with a pass running and work queued: the pass sees its context end, the queued work
// never runs, and every later signal is refused.
TEST_F(SchedulerTest, CloseWithWorkQueued) {
  cycle_->Hold(true);
  ASSERT_TRUE(scheduler_->SyncNow());
  cycle_->WaitInPull();
  ASSERT_TRUE(scheduler_->LocalWrite());
  ASSERT_TRUE(scheduler_->SyncNow());
  std::thread closer([&] { EXPECT_TRUE(scheduler_->Close()); });
  closer.join();
  EXPECT_EQ(cycle_->log(), (Log{"pull"}));
  for (Status s : {scheduler_->LocalWrite(), scheduler_->SyncNow(), scheduler_->Foreground(),
                   scheduler_->Background()}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrSchedulerUnavailable()));
  }
  EXPECT_TRUE(scheduler_->Close());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// The parent context ends alone: the task ends, signals are still taken, nothing runs.
class FakeRepository final : public MutationNotifierSource {
 public:
  Status SetMutationNotifier(std::function<void()> n) override {
    notifier = std::move(n);
    return Ok();
  }
  std::function<void()> notifier;
};

// A bound repository's committed edits are local writes: in the foreground, a push 5 s later.
TEST_F(SchedulerTest, BoundRepositorySignalsLocalWrites) {
  EXPECT_FALSE(scheduler_->Bind(nullptr));
  FakeRepository repo;
  ASSERT_TRUE(scheduler_->Bind(&repo));
  ASSERT_TRUE(repo.notifier);
  GoForeground();
  repo.notifier();
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPushDebounce));
  clock_.Advance(kPushDebounce);
  EXPECT_EQ(cycle_->WaitLog(3), (Log{"pull", "pull", "push"}));
}

TEST(SchedulerParent, EndsWithItsParent) {
  FakeClock clock;
  auto parent = WithCancel(Context::Background(clock));
  auto cycle = std::make_shared<FakeCycle>();
  auto s = Scheduler::NewScheduler(&parent.first, &clock, cycle);
  ASSERT_TRUE(s);
  parent.second();
  EXPECT_TRUE((*s)->LocalWrite());
  EXPECT_TRUE((*s)->SyncNow());
  EXPECT_TRUE((*s)->Foreground());
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE(cycle->log().empty());
}

TEST(SchedulerRefusals, MissingParts) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  auto no_cycle = Scheduler::NewScheduler(&ctx, &clock, nullptr);
  ASSERT_FALSE(no_cycle);
  EXPECT_TRUE(Is(no_cycle.error(), ErrSchedulerUnavailable()));
  EXPECT_FALSE(Scheduler::NewScheduler(nullptr, &clock, std::make_shared<FakeCycle>()));
  auto burst = runCASBurst(nullptr, nullptr);
  ASSERT_FALSE(burst);
  EXPECT_TRUE(Is(burst.error(), ErrAccountWorkerUnavailable()));
}

TEST(WorkerPoolTest, OneSchedulerPerAccount) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  WorkerPool pool;
  const std::string key(64, 'a');
  auto cycle = std::make_shared<FakeCycle>();
  auto first = pool.Start(&ctx, key, &clock, cycle);
  ASSERT_TRUE(first);
  auto again = pool.Start(&ctx, key, &clock, cycle);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrAccountWorkerUnavailable()));
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(64, 'g')}) {
    auto r = pool.Start(&ctx, bad, &clock, cycle);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrAccountWorkerUnavailable()));
  }
  EXPECT_FALSE(pool.Start(nullptr, std::string(64, 'b'), &clock, cycle));
  EXPECT_FALSE(pool.Start(&ctx, std::string(64, 'b'), &clock, nullptr));
  auto unknown = pool.CloseAccount(std::string(64, 'c'));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrAccountWorkerUnavailable()));
  ASSERT_TRUE(pool.CloseAccount(key));
  EXPECT_FALSE((*first)->SyncNow());  // closed with its account
  EXPECT_TRUE(pool.Start(&ctx, key, &clock, cycle));  // the key is free again
  EXPECT_TRUE(pool.CloseAccount(key));
}

}  // namespace
}  // namespace kiv::clients::sync
