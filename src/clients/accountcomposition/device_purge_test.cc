#include "clients/accountcomposition/device_purge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Seeded sequences of library changes, kicks (from the test and from inside passes), waits (one
// or two at once) and clock steps. Each wait must come back without the clock moving, so only a
// pass can answer it, and with the outcome of a pass that began after the wait was made; no
// waiter is left registered; a kick always leads to a pass; a retryable pass is retried after 10
// seconds; the worker ends when cancelled.
TEST(DevicePurgeSequence, SeededOperationsAreAlwaysAnsweredByALaterPass) {
  const std::vector<std::string> profiles = {"a", "b", "c"};
  const std::vector<devicePurgeResult> kinds = {PurgeRemovedResult(), PurgeLiveResult(),     PurgePendingResult(),
                                                PurgeWaitingResult(), PurgeDeferredResult(), PurgeNotPresentResult()};
  auto same = [](const devicePurgeResult& x, const devicePurgeResult& y) {
    return x.disposition == y.disposition && x.err.has_value() == y.err.has_value() &&
           (!x.err || x.err->Text() == y.err->Text()) && x.deferred == y.deferred && x.waiting == y.waiting;
  };
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The library as the next pass reads it, and what each pass answers a waiter for each profile.
    struct World {
      std::mutex mu;
      std::map<std::string, int> intents;  // profile -> index in kinds
      std::map<std::string, bool> forgets;  // profile -> failed
      bool custody_failed = false, repository_failed = false, stream_failed = false;
      std::map<std::string, devicePurgeResult> stored;
      std::vector<std::map<std::string, devicePurgeResult>> answers;  // per pass, in order
      std::vector<bool> retry;                                         // per pass
      std::uint32_t inner_seed = 0;
      int inner_kicks = 0;
      // A held pass waits at its end until released.
      std::condition_variable cv;
      bool hold = false, held = false;
    } world;
    world.inner_seed = seed * 7919u;
    std::atomic<devicePurgeWorker*> self{nullptr};
    auto mutate = [&](std::mt19937& r) {  // world.mu held
      const std::string& p = profiles[r() % profiles.size()];
      switch (r() % 6) {
        case 0: world.intents.erase(p); break;
        case 1: case 2: world.intents[p] = static_cast<int>(r() % (kinds.size() - 1)); break;
        case 3: if (r() % 2) world.forgets.erase(p); else world.forgets[p] = r() % 3 == 0; break;
        case 4: world.custody_failed = r() % 5 == 0; world.stream_failed = r() % 4 == 0; break;
        default: world.repository_failed = r() % 5 == 0; break;
      }
    };
    FakeClock clock;
    DevicePurgeSource source = [&](const Context&) {
      std::unique_lock lock(world.mu);
      DevicePurgePassInput input;
      input.repository_failed = world.repository_failed;
      input.stream_failed = world.stream_failed;
      if (world.custody_failed) input.forgets[""] = Error::New("custody unreadable");
      for (const auto& [p, failed] : world.forgets) {
        input.forgets[p] = failed ? std::optional<Error>(Error::New("forget failed")) : std::nullopt;
      }
      std::map<std::string, devicePurgeResult> pass;
      bool retry = input.repository_failed || input.stream_failed;
      if (!input.repository_failed) {
        for (const auto& [p, kind] : world.intents) {
          input.intents.push_back(Intent(p, kinds[kind]));
          const bool blocked = world.custody_failed || (world.forgets.contains(p) && world.forgets[p]);
          pass[p] = blocked ? PurgePendingResult() : kinds[kind];
        }
        for (const auto& [p, failed] : world.forgets) {
          if (failed) pass[p] = PurgeTrustPendingResult();
          else if (!pass.contains(p)) pass[p] = PurgeNotPresentResult();
        }
        if (world.custody_failed) pass[""] = PurgeTrustPendingResult();
      }
      for (const auto& [p, result] : pass) {
        if (!p.empty()) world.stored[p] = result;
        if ((result.err && !result.deferred)) retry = true;
      }
      std::map<std::string, devicePurgeResult> answer;
      for (const std::string& p : profiles) {
        if (input.repository_failed) answer[p] = PurgePendingResult();
        else if (world.custody_failed) answer[p] = PurgeTrustPendingResult();
        else if (pass.contains(p)) answer[p] = pass[p];
        else if (world.stored.contains(p)) answer[p] = world.stored[p];
        else answer[p] = PurgeNotPresentResult();
      }
      world.answers.push_back(std::move(answer));
      world.retry.push_back(retry);
      // Work arriving during the pass.
      std::mt19937 inner(world.inner_seed++);
      if (inner() % 3 == 0) {
        mutate(inner);
        if (devicePurgeWorker* worker = self.load(); worker && inner() % 2 == 0) {
          ++world.inner_kicks;
          worker->kick();
        }
      }
      if (world.hold) {
        world.held = true;
        world.cv.notify_all();
        world.cv.wait(lock, [&] { return !world.hold; });
        world.held = false;
      }
      return input;
    };
    auto passes = [&] {
      std::lock_guard lock(world.mu);
      return world.answers.size();
    };
    auto await_passes = [&](std::size_t n) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (passes() < n && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      return passes() >= n;
    };
    devicePurgeWorker worker(source, clock);
    self = &worker;
    const Context ctx = Context::Background(clock);
    // The answer to a wait made when `before` passes had begun, checked against every later pass.
    auto check = [&](std::size_t before, const std::string& p, const devicePurgeResult& got) {
      std::lock_guard lock(world.mu);
      for (std::size_t k = before; k < world.answers.size(); ++k) {
        if (same(world.answers[k].at(p), got)) return true;
      }
      return false;
    };
    auto start_wait = [&](const std::string& p) {
      std::size_t before = passes();
      return std::make_pair(before, std::async(std::launch::async, [&worker, &ctx, p] { return worker.wait(ctx, p); }));
    };
    for (int op = 0; op < 60; ++op) {
      const unsigned roll = rng() % 12;
      if (roll < 2) {
        std::lock_guard lock(world.mu);
        mutate(rng);
      } else if (roll < 4) {
        const std::size_t before = passes();
        worker.kick();
        ASSERT_TRUE(await_passes(before + 1)) << "a kick led to no pass (op " << op << ")";
      } else if (roll < 8) {
        const bool two = roll == 7;
        const std::string p = profiles[rng() % profiles.size()];
        const std::string q = profiles[rng() % profiles.size()];
        auto first = start_wait(p);
        std::optional<decltype(start_wait(q))> second;
        if (two) second.emplace(start_wait(q));
        for (auto* waiting : {&first, second ? &*second : nullptr}) {
          if (!waiting) continue;
          ASSERT_EQ(waiting->second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
              << "a wait was left unanswered (op " << op << ")";
        }
        const devicePurgeResult got = first.second.get();
        EXPECT_TRUE(check(first.first, p, got)) << p << " got " << got.disposition << " (op " << op << ")";
        if (second) {
          const devicePurgeResult other = second->second.get();
          EXPECT_TRUE(check(second->first, q, other)) << q << " got " << other.disposition << " (op " << op << ")";
        }
        for (const std::string& r : profiles) EXPECT_EQ(worker.WaitersFor(r), 0u) << r;
      } else if (roll < 10) {
        // A wait made while a pass runs is answered only by a later one, which sees the library
        // as changed meanwhile.
        std::size_t held = 0;
        {
          std::unique_lock lock(world.mu);
          world.hold = true;
        }
        worker.kick();
        {
          std::unique_lock lock(world.mu);
          ASSERT_TRUE(world.cv.wait_for(lock, std::chrono::seconds(10), [&] { return world.held; }));
          held = world.answers.size();
        }
        const std::string p = profiles[rng() % profiles.size()];
        auto waiting = std::async(std::launch::async, [&worker, &ctx, p] { return worker.wait(ctx, p); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (worker.WaitersFor(p) == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        {
          std::lock_guard lock(world.mu);
          for (int i = 0; i < 3; ++i) mutate(rng);
          world.hold = false;
          world.cv.notify_all();
        }
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "a wait made during a pass was left unanswered (op " << op << ")";
        const devicePurgeResult got = waiting.get();
        EXPECT_TRUE(check(held, p, got)) << p << " got " << got.disposition << " during a pass (op " << op << ")";
      } else {
        // A retryable last pass is retried once the clock reaches its delay.
        bool retry = false;
        std::size_t before = 0;
        {
          std::lock_guard lock(world.mu);
          before = world.answers.size();
          retry = before > 0 && world.retry.back();
        }
        if (retry && clock.WaitForTimerDueIn(kPurgeRetryDelay, std::chrono::milliseconds(2000))) {
          clock.Advance(kPurgeRetryDelay);
          ASSERT_TRUE(await_passes(before + 1)) << "a retryable pass was not retried (op " << op << ")";
        } else {
          clock.Advance(std::chrono::seconds(1));
        }
      }
    }
    worker.cancel();
    ASSERT_TRUE(worker.done()->Wait(Context::Background()));
    const devicePurgeResult after = worker.wait(ctx, "a");
    EXPECT_TRUE(same(after, PurgePendingResult()));
  }
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
