#include "clients/accountcomposition/device_purge.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clients/currentstate/frontier.h"

namespace kiv::clients::accountcomposition {
namespace {

// A pass source that holds each pass until the test lets it through, and answers what the test
// scripted for that pass.
class Passes {
 public:
  DevicePurgeSource Source() {
    return [this](const Context&) {
      std::unique_lock lock(mu_);
      int mine = ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return allowed_ >= mine; });
      return script ? script(mine) : DevicePurgePassInput{};
    };
  }
  void AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Allow(int n) {
    std::lock_guard lock(mu_);
    allowed_ = n;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  std::function<DevicePurgePassInput(int pass)> script;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int allowed_ = 0;
};

DevicePurgeIntentWork Intent(std::string profile, devicePurgeResult result, int* evaluated = nullptr) {
  return {std::move(profile), [result, evaluated] {
            if (evaluated) ++*evaluated;
            return result;
          }};
}

void ExpectResult(const devicePurgeResult& got, const devicePurgeResult& want) {
  EXPECT_EQ(got.disposition, want.disposition);
  EXPECT_EQ(got.err.has_value(), want.err.has_value());
  if (got.err && want.err) {
    EXPECT_TRUE(Is(*got.err, *want.err)) << got.err->Text();
  }
  EXPECT_EQ(got.deferred, want.deferred);
  EXPECT_EQ(got.waiting, want.waiting);
}

class DevicePurgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    passes_.Allow(1 << 20);
    if (worker_) worker_->cancel();
  }
  Context Ctx() { return Context::Background(clock_); }
  FakeClock clock_;
  Passes passes_;
  std::shared_ptr<devicePurgeWorker> worker_;
};

// Any number of kicks during a pass cause exactly one further pass; a retryable failure then
// wakes the worker every 10 seconds.
TEST_F(DevicePurgeTest, KicksDuringAPassCauseExactlyOneFurtherPass) {
  passes_.script = [](int) {
    DevicePurgePassInput input;
    input.stream_failed = true;  // retryable
    return input;
  };
  worker_ = std::make_shared<devicePurgeWorker>(passes_.Source(), clock_);
  worker_->kick();
  passes_.AwaitEntered(1);
  for (int i = 0; i < 5; ++i) worker_->kick();
  passes_.Allow(1);
  passes_.AwaitEntered(2);
  passes_.Allow(2);
  // The retry timer is armed only once no further work is due.
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPurgeRetryDelay));
  EXPECT_EQ(passes_.Entered(), 2);
  passes_.Allow(3);
  clock_.Advance(kPurgeRetryDelay - std::chrono::nanoseconds(1));
  EXPECT_EQ(passes_.Entered(), 2);
  clock_.Advance(std::chrono::nanoseconds(1));
  passes_.AwaitEntered(3);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPurgeRetryDelay));
  EXPECT_EQ(passes_.Entered(), 3);
}

// A waiter that registers while a pass runs is answered by the next pass, not by the running one.
TEST_F(DevicePurgeTest, WaiterIsAnsweredOnlyByAPassThatBeganAfterIt) {
  passes_.script = [](int pass) {
    DevicePurgePassInput input;
    input.intents.push_back(Intent("p", pass == 1 ? PurgeRemovedResult() : PurgeDeferredResult()));
    return input;
  };
  worker_ = std::make_shared<devicePurgeWorker>(passes_.Source(), clock_);
  worker_->kick();
  passes_.AwaitEntered(1);
  auto answer = std::async(std::launch::async, [&] { return worker_->wait(Ctx(), "p"); });
  // The waiter registers before the running pass publishes.
  while (worker_->WaitersFor("p") == 0) std::this_thread::yield();
  passes_.Allow(1);
  passes_.AwaitEntered(2);
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  passes_.Allow(2);
  ExpectResult(answer.get(), PurgeDeferredResult());
}

TEST_F(DevicePurgeTest, ProfileWithoutIntentGetsTheStoredResultOrNotPresent) {
  passes_.script = [](int pass) {
    DevicePurgePassInput input;
    if (pass == 1) input.intents.push_back(Intent("p", PurgeDeferredResult()));
    return input;
  };
  passes_.Allow(1 << 20);
  worker_ = std::make_shared<devicePurgeWorker>(passes_.Source(), clock_);
  ExpectResult(worker_->wait(Ctx(), "p"), PurgeDeferredResult());
  ExpectResult(worker_->wait(Ctx(), "p"), PurgeDeferredResult());
  ExpectResult(worker_->wait(Ctx(), "q"), PurgeNotPresentResult());
}

TEST_F(DevicePurgeTest, FailedForgetsAndRepositoryFailuresGivePendingResults) {
  int evaluated = 0;
  struct Row {
    const char* name;
    std::function<DevicePurgePassInput()> input;
    devicePurgeResult p, q;
    int evaluations;
  };
  const std::vector<Row> rows = {
      {"forget of p failed",
       [&] {
         DevicePurgePassInput input;
         input.forgets["p"] = Error::New("forget failed");
         input.forgets["q"] = std::nullopt;
         input.intents.push_back(Intent("p", PurgeRemovedResult(), &evaluated));
         return input;
       },
       PurgeTrustPendingResult(), PurgeNotPresentResult(), 0},
      {"link custody unreadable",
       [&] {
         DevicePurgePassInput input;
         input.forgets[""] = Error::New("custody unreadable");
         input.intents.push_back(Intent("q", PurgeRemovedResult(), &evaluated));
         return input;
       },
       PurgeTrustPendingResult(), PurgeTrustPendingResult(), 0},
      {"no repository",
       [&] {
         DevicePurgePassInput input;
         input.repository_failed = true;
         input.forgets["p"] = Error::New("ignored");
         input.intents.push_back(Intent("p", PurgeRemovedResult(), &evaluated));
         return input;
       },
       PurgePendingResult(), PurgePendingResult(), 0},
      {"evaluated", [&] {
         DevicePurgePassInput input;
         input.intents.push_back(Intent("p", PurgeLiveResult(), &evaluated));
         input.intents.push_back(Intent("q", PurgeWaitingResult(), &evaluated));
         return input;
       },
       PurgeLiveResult(), PurgeWaitingResult(), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    evaluated = 0;
    Passes passes;
    passes.script = [&](int) { return row.input(); };
    passes.Allow(1 << 20);
    devicePurgeWorker worker(passes.Source(), clock_);
    auto q = std::async(std::launch::async, [&] { return worker.wait(Ctx(), "q"); });
    ExpectResult(worker.wait(Ctx(), "p"), row.p);
    ExpectResult(q.get(), row.q);
    // Each wait may cause a pass of its own.
    if (row.evaluations == 0) {
      EXPECT_EQ(evaluated, 0);
    } else {
      EXPECT_GE(evaluated, row.evaluations);
    }
  }
}

TEST_F(DevicePurgeTest, WaitIsBoundedAndEndsWithTheWorker) {
  worker_ = std::make_shared<devicePurgeWorker>(passes_.Source(), clock_);
  // A pass that never finishes: the wait gives up after 5 seconds.
  auto bounded = std::async(std::launch::async, [&] { return worker_->wait(Ctx(), "p"); });
  passes_.AwaitEntered(1);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPurgeWaitLimit));
  clock_.Advance(kPurgeWaitLimit);
  ExpectResult(bounded.get(), PurgePendingResult());

  // The worker's end answers a wait at once, without its bound.
  auto ended = std::async(std::launch::async, [&] { return worker_->wait(Ctx(), "p"); });
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPurgeWaitLimit));
  worker_->cancel();
  ExpectResult(ended.get(), PurgePendingResult());
  passes_.Allow(1 << 20);
  ASSERT_TRUE(worker_->done()->Wait(Context::Background()));
  ExpectResult(worker_->wait(Ctx(), "p"), PurgePendingResult());
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
