// Connects, revocations, generation callbacks, subscriptions, currentness holds and engine
// outcomes from many threads at once, with seeded random choices. Ends with every session closed,
// the manager idle and every task joined; a watchdog fails the run instead of hanging.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "clients/sessions/manager.h"
#include "clients/sessions/sessions_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::sessions {
namespace {

using engine::Outcome;

TEST(SessionsStress, ManyThreadsEndClosedIdleAndJoined) {
  Watchdog dog(std::chrono::seconds(120), "watchdog: the stress did not finish in time (deadlock or leaked task)");
  FakeClock clock;
  auto m = Manager::NewManager(16, 0, 0, clock);
  HandleFactory handles;
  constexpr int kDocs = 4;
  std::vector<TestOwner> owners;
  for (int d = 0; d < kDocs; ++d) owners.push_back(TestOwner{"doc-" + std::to_string(d)});
  std::atomic<bool> stop{false};
  std::atomic<int> connects{0}, revokes{0}, with_gen{0}, holds{0};
  std::atomic<int> violations{0};
  std::atomic<int> connecters_done{0};
  std::vector<std::thread> threads;
  std::mutex later_mu;
  std::vector<std::function<Status()>> later;

  // A session of its own document that only the wind-down revokes: generation work on it always
  // finds it current.
  TestOwner probe_owner{"doc-probe"};
  auto probe = m->Connect(Context::Background(clock), ConnectRequest{probe_owner.Get(), "probe", BlockingFactory()});
  ASSERT_TRUE(probe);
  // Time moves, so cleanup deadlines of stuck waits pass.
  threads.emplace_back([&] {
    while (!stop.load()) {
      clock.Advance(100ms);
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      for (int i = 0; i < 300; ++i) {
        const TestOwner& o = owners[rng() % kDocs];
        Factory f = (rng() % 4 == 0) ? FailingFactory(Error::New("dial")) : handles.Get();
        auto r = m->Connect(Context::Background(clock), ConnectRequest{o.Get(), "op-" + std::to_string(rng() % 64), f});
        if (r) connects.fetch_add(1);
        if (r && r->Generation != 1) violations.fetch_add(1);
      }
      connecters_done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(2000);
    std::function<Status()> deferred;
    for (int i = 0; i < 60; ++i) {
      // Spread the revocations over the run.
      while (connects.load() < (i + 1) * 3 && connecters_done.load() < 4) std::this_thread::yield();
      const TestOwner& o = owners[rng() % kDocs];
      auto finish = m->RevokeOwner(o.document, o.epoch, nullptr);
      if (deferred) (void)deferred();
      deferred = nullptr;
      if (rng() % 2) {
        (void)finish();
      } else if (rng() % 2) {
        deferred = std::move(finish);  // finished later, as a composition in the background does
      } else {
        std::lock_guard lock(later_mu);
        later.push_back(std::move(finish));  // finished only at the end
      }
      revokes.fetch_add(1);
    }
    if (deferred) (void)deferred();
  });
  threads.emplace_back([&] {
    std::mt19937 rng(3000);
    std::vector<Snapshot> known;
    for (int i = 0; connecters_done.load() < 4; ++i) {
      if (i % 20 == 0) {
        Subscription sub = m->Subscribe();
        known = sub.Snapshots;
        sub.Cancel();
      }
      if (known.empty()) continue;
      const Snapshot& pick = known[rng() % known.size()];
      const TestOwner& o = owners[rng() % kDocs];
      const std::string id = pick.ID;
      const uint64_t gen = rng() % 4 != 0 ? pick.Generation : 1 + rng() % 3;
      Status s = m->WithGeneration(o.Get(), id, gen, [&] {
        // The generation stays current while this runs.
        auto snap = m->Snapshot(id);
        if (!snap || (snap->State != "connecting" && snap->State != "connected")) violations.fetch_add(1);
        return Ok();
      });
      if (s) with_gen.fetch_add(1);
      Status p = m->WithGeneration(probe_owner.Get(), probe->ID, 1, [&] {
        auto snap = m->Snapshot(probe->ID);
        if (!snap || snap->State != "connecting") violations.fetch_add(1);
        return Ok();
      });
      if (p) {
        with_gen.fetch_add(1);
      } else {
        violations.fetch_add(1);
      }
      auto cancel = m->OnGenerationRetired(o.Get(), id, gen, [] {});
      if (rng() % 2) cancel();
    }
  });
  threads.emplace_back([&] {
    std::mt19937 rng(4000);
    for (int i = 0; connecters_done.load() < 4; ++i) {
      size_t n = handles.Count();
      if (n == 0) continue;
      auto h = handles.At(rng() % n);
      const char* codes[] = {"closed", "failed", "KIV_RURI_TRANSPORT_LOST", "bogus"};
      if (rng() % 3 == 0) h->Finish(Outcome{codes[rng() % 4], {}});
      if (auto st = m->CurrentnessStamp()) {
        if (auto hold = currentstate::TryHold(std::span<const currentstate::Stamp>(&*st, 1))) holds.fetch_add(1);
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    // Generations of one session never go down, and published outcomes are sanitized.
    for (int round = 0; connecters_done.load() < 4; ++round) {
      Subscription sub = m->Subscribe();
      std::map<std::string, uint64_t> seen;
      for (const auto& s : sub.Snapshots) seen[s.ID] = s.Generation;
      for (int k = 0; k < 50; ++k) {
        auto ev = sub.Events->TryReceive();
        if (!ev) {
          std::this_thread::yield();
          continue;
        }
        const Snapshot& s = ev->Snapshot;
        if (!s.Outcome.Code.empty() && !s.Outcome.Sanitized()) violations.fetch_add(1);
        if (s.State == "connecting" && !s.Outcome.Code.empty()) violations.fetch_add(1);
        auto it = seen.find(s.ID);
        if (it != seen.end() && s.Generation < it->second) violations.fetch_add(1);
        seen[s.ID] = s.Generation;
      }
      sub.Cancel();
    }
  });
  for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
  // From here on every engine answers at once, so no deadline needs to pass: a wait that ends
  // only by its deadline would hang, and the watchdog would report it.
  stop.store(true);
  threads[0].join();

  // Wind down: revoke every owner (opens already running may still hand out handles), keep
  // finishing every engine, and run every finish.
  std::vector<std::function<Status()>> finishes;
  owners.push_back(probe_owner);
  for (const TestOwner& o : owners) finishes.push_back(m->RevokeOwner(o.document, o.epoch, nullptr));
  std::atomic<bool> finishing{true};
  std::thread finisher([&] {
    while (finishing.load()) {
      for (size_t i = 0; i < handles.Count(); ++i) handles.At(i)->Finish(Outcome{"closed", {}});
      std::this_thread::yield();
    }
  });
  for (auto& finish : later) (void)finish();
  for (auto& finish : finishes) (void)finish();
  // A finish that ran out of time left its closes to a later retry.
  for (uint64_t r = 1; r <= 4096; ++r) {
    if (auto rec = m->Retired(r); rec && rec->Close.State != CompletionState::kSucceeded) {
      Status s = m->RetryRetirement(Context::Background(clock), rec->Identity.Document, rec->Identity.DocumentEpoch,
                                    [] { return true; }, rec->Identity);
      EXPECT_TRUE(s) << r << " " << s.error().Text();
    }
  }
  for (const TestOwner& o : owners) {
    Status s = m->RevokeOwner(o.document, o.epoch, nullptr)();
    EXPECT_TRUE(s) << s.error().Text();
  }
  EXPECT_TRUE(Eventually([&] { return m->UpdateIdle(); }, std::chrono::seconds(20)));
  finishing.store(false);
  finisher.join();
  // No change was left open: the manager's currentness can be proved again, once the changes of
  // the finisher's last finishes have ended.
  std::optional<currentstate::Stamp> stamp;
  EXPECT_TRUE(Eventually(
      [&] { return m->UpdateIdle() && (stamp = m->CurrentnessStamp()).has_value(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(stamp.has_value());
  EXPECT_TRUE(currentstate::TryHold(std::span<const currentstate::Stamp>(&*stamp, 1)).has_value());
  Subscription all = m->Subscribe();
  for (const Snapshot& s : all.Snapshots) EXPECT_EQ(s.State, "closed") << s.ID;
  m.reset();  // joins every task of the manager
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(connects.load(), 0);
  EXPECT_GT(with_gen.load(), 0);
  std::printf("connects=%d revokes=%d with-generation=%d holds=%d\n", connects.load(), revokes.load(),
              with_gen.load(), holds.load());
}

}  // namespace
}  // namespace kiv::clients::sessions
