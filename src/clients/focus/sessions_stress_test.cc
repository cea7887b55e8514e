// The session manager and the focus arbiter together, from many threads at once: connects,
// retries, fails, disconnects, handle access, owner revocations, focus grants whose owners are fed
// from the manager's input retirement, engine outcomes, and the manager's close in the middle of
// it all. After the close every call that acts is refused; in the end every session is closed,
// every retired handle is closed (through the owners' retirement accesses where a revocation ran
// out of time) and its outcome observed, every input release is settled, and
// both objects are torn down with all of their tasks joined. A watchdog fails the test instead of
// letting a deadlock hang the run.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/focus/arbiter.h"
#include "clients/focus/arbiter_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::focus {

using sessions::CompletionState;

namespace {

using engine::Outcome;
using sessions::Manager;
using sessions::Snapshot;
using sessions::Subscription;
using sessions::TestOwner;
using sessions::Watchdog;

TEST(FocusSessionsStress, ManyThreadsThroughTheClose) {
  Watchdog dog(std::chrono::seconds(100), "watchdog: the combined stress did not finish (deadlock or leaked task)");
  FakeClock clock;
  sessions::HandleFactory handles;
  auto m = Manager::NewManager(12, 0, 0, clock);
  auto arbiter = std::make_unique<FocusArbiter>(clock);
  constexpr int kDocs = 3;
  std::vector<TestOwner> owners;
  for (int d = 0; d < kDocs; ++d) owners.push_back(TestOwner{"doc-" + std::to_string(d)});

  // Each owner's access to its retired handles, captured while it is current: a revocation whose
  // deadline had passed before it began leaves its closes to such a retry.
  std::vector<std::shared_ptr<sessions::RetirementAccess>> accesses;
  for (const TestOwner& o : owners) {
    auto access = m->CaptureRetirementAccess(o.document, o.epoch, o.Get().Valid);
    ASSERT_TRUE(access);
    accesses.push_back(*access);
  }
  std::atomic<bool> stop{false};
  // Time and the engines go on until every other thread has ended: a revocation still waiting for
  // a retired handle's end needs one or the other to move it on.
  std::atomic<bool> halt{false};
  std::atomic<bool> closed{false};  // set once Close has returned
  std::atomic<int> violations{0};
  std::atomic<int> connects{0}, retries{0}, fails{0}, disconnects{0}, handles_got{0}, grants{0}, revokes{0};
  std::atomic<int> refused_after_close{0};
  std::vector<std::thread> threads;

  // Time moves, so deadlines of stuck waits pass.
  threads.emplace_back([&] {
    while (!halt.load()) {
      clock.Advance(1ms);
      std::this_thread::yield();
    }
  });
  // Engines report their outcomes.
  threads.emplace_back([&] {
    std::mt19937 rng(11);
    const char* codes[] = {"closed", "failed", "KIV_RURI_TRANSPORT_LOST", "bogus"};
    while (!halt.load()) {
      const size_t n = handles.Count();
      if (n != 0 && rng() % 4 == 0) handles.At(rng() % n)->Finish(Outcome{codes[rng() % 4], {}});
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      while (!stop.load()) {
        const TestOwner& o = owners[rng() % kDocs];
        const bool after_close = closed.load();
        sessions::Factory f = rng() % 4 == 0 ? sessions::FailingFactory(Error::New("dial")) : handles.Get();
        auto r = m->Connect(Context::Background(clock),
                            sessions::ConnectRequest{o.Get(), "op-" + std::to_string(rng() % 48), f});
        if (r) connects.fetch_add(1);
        if (r && after_close) violations.fetch_add(1);
        if (!r && after_close) refused_after_close.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  // Actors on existing sessions: retries, fails, disconnects, handle access and focus grants.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(200 + t);
      std::vector<InputLease> leases;
      for (int i = 0; !stop.load(); ++i) {
        Subscription sub = m->Subscribe();
        sub.Cancel();
        if (sub.Snapshots.empty()) {
          std::this_thread::yield();
          continue;
        }
        const int op = static_cast<int>(rng() % 6);
        // Retries mostly pick a live session, which can always be retried.
        std::vector<Snapshot> live;
        for (const Snapshot& c : sub.Snapshots) {
          if (c.State == "connecting" || c.State == "connected") live.push_back(c);
        }
        const std::vector<Snapshot>& pool = op == 0 && !live.empty() && rng() % 4 != 0 ? live : sub.Snapshots;
        const Snapshot s = pool[rng() % pool.size()];
        const TestOwner* o = nullptr;
        for (const TestOwner& c : owners) {
          if (m->WithGeneration(c.Get(), s.ID, s.Generation, [] { return Ok(); })) o = &c;
        }
        const TestOwner& who = o != nullptr ? *o : owners[rng() % kDocs];
        const bool after_close = closed.load();
        bool acted = false;
        switch (op) {
          case 0: {
            auto r = m->Retry(Context::Background(clock), s.ID, s.Generation,
                              "retry-" + std::to_string(t) + "-" + std::to_string(i));
            if (r) {
              acted = true;
              retries.fetch_add(1);
              if (r->Generation != s.Generation + 1 || r->ID != s.ID) violations.fetch_add(1);
            }
            break;
          }
          case 1: {
            Status st = m->Fail(Context::Background(clock), who.Get(), s.ID, s.Generation,
                                Outcome{"KIV_RURI_TRANSPORT_LOST", {}});
            acted = st.has_value();
            if (acted) fails.fetch_add(1);
            break;
          }
          case 2: {
            Status st = m->Disconnect(Context::Background(clock), who.Get(), s.ID, s.Generation);
            if (st) {
              acted = true;
              disconnects.fetch_add(1);
            }
            break;
          }
          case 3: {
            auto h = m->OwnedHandle(who.Get(), s.ID, s.Generation);
            if (h) {
              acted = true;
              handles_got.fetch_add(1);
              if (*h == nullptr) violations.fetch_add(1);
            }
            break;
          }
          default: {
            auto input = m->CaptureInputRetirement(who.document, who.epoch, who.Get().Valid, s.ID, s.Generation);
            if (!input) break;
            if (input->Done == nullptr) violations.fetch_add(1);
            InputOwner pane = VisibleOwner(who.document, who.epoch, s.ID, s.Generation);
            pane.InputTerminal = input->Done;
            pane.TerminateInput = [r = *input] { return r.Terminate(); };
            if (auto lease = arbiter->Grant(pane)) {
              grants.fetch_add(1);
              leases.push_back(*lease);
            }
            if (!leases.empty() && rng() % 3 == 0) {
              leases[rng() % leases.size()].Revoke();
            }
            break;
          }
        }
        if (acted && after_close) violations.fetch_add(1);
      }
      for (const InputLease& l : leases) l.Revoke();
    });
  }
  // Owner revocations, with the arbiter's document revocation beside them.
  threads.emplace_back([&] {
    std::mt19937 rng(300);
    for (int i = 0; i < 40 && !stop.load(); ++i) {
      const TestOwner& o = owners[rng() % kDocs];
      auto finish = m->RevokeOwner(o.document, o.epoch, nullptr);
      arbiter->RevokeDocument(o.document, o.epoch);
      (void)finish();
      revokes.fetch_add(1);
      while (connects.load() < (i + 1) * 4 && !closed.load() && !stop.load()) std::this_thread::yield();
    }
  });
  // The close, once a good deal has happened, while everything else goes on.
  std::thread closer([&] {
    // Enough of every kind first, or at most 20 s of the run.
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((connects.load() < 200 || retries.load() < 40 || fails.load() < 8 || disconnects.load() < 10 ||
            grants.load() < 10 || handles_got.load() < 5) &&
           std::chrono::steady_clock::now() < cap) {
      std::this_thread::yield();
    }
    m->Close();
    closed.store(true);
  });
  closer.join();
  // Let the other threads meet the closed manager for a while.
  const int refused_at_close = refused_after_close.load();
  while (refused_after_close.load() < refused_at_close + 20) std::this_thread::yield();
  stop.store(true);
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  halt.store(true);
  threads[0].join();
  threads[1].join();

  // Wind down: every engine reports its end, so every retired handle settles.
  auto settled = [&] {
    for (size_t i = 0; i < handles.Count(); ++i) handles.At(i)->Finish(Outcome{"closed", {}});
    for (const auto& access : accesses) (void)access->RetryClose(Context::Background(clock));
    clock.Advance(1ms);
    size_t found = 0;
    const size_t want = m->RetiredCount();
    for (uint64_t r = 1; found < want && r < 100000; ++r) {
      auto rec = m->Retired(r);
      if (!rec) continue;
      ++found;
      if (rec->Done.State != CompletionState::kSucceeded) return false;
      if (rec->Close.State != CompletionState::kSucceeded) return false;
    }
    return true;
  };
  if (!sessions::Eventually(settled, std::chrono::seconds(30))) {
    ADD_FAILURE() << "retired handles left unsettled";
    for (uint64_t r = 1; r < 100000; ++r) {
      auto rec = m->Retired(r);
      if (rec && (rec->Done.State != CompletionState::kSucceeded || rec->Close.State != CompletionState::kSucceeded)) {
        std::printf("unsettled %llu %s gen %llu disp %s close %d done %d attempts %llu\n", (unsigned long long)r,
                    rec->Identity.Session.c_str(), (unsigned long long)rec->Identity.SessionGeneration,
                    rec->Disposition.c_str(), (int)rec->Close.State, (int)rec->Done.State,
                    (unsigned long long)rec->Attempts);
      }
    }
  }
  Subscription all = m->Subscribe();
  for (const Snapshot& s : all.Snapshots) {
    EXPECT_EQ(s.State, "closed") << s.ID;
    EXPECT_EQ(s.Outcome.Code, "cancelled") << s.ID;
  }
  // Every input release of a lease fed from the manager is settled once the outcomes are in.
  EXPECT_TRUE(sessions::Eventually([&] { return arbiter->CustodySnapshot().Unsettled.empty(); }, std::chrono::seconds(30)));
  arbiter.reset();  // joins the arbiter's tasks
  m.reset();        // joins the manager's tasks
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(connects.load(), 0);
  EXPECT_GT(retries.load(), 0);
  EXPECT_GT(refused_after_close.load(), 0);
  std::printf("connects=%d retries=%d fails=%d disconnects=%d handles=%d grants=%d revokes=%d refused-after-close=%d\n",
              connects.load(), retries.load(), fails.load(), disconnects.load(), handles_got.load(), grants.load(),
              revokes.load(), refused_after_close.load());
}

}  // namespace
}  // namespace kiv::clients::focus
