// Seeded random caller sequences over the session manager and the focus arbiter together, with
// invariants checked after every step and at the end: every session closed, every retired handle
// settled, every input release settled, and both objects torn down with their threads joined.
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/focus/arbiter.h"
#include "clients/focus/arbiter_testing.h"
#include "clients/focus/thread_count_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::focus {

using sessions::CompletionState;

namespace {

using engine::Outcome;
using sessions::Manager;
using sessions::Snapshot;
using sessions::TestOwner;

bool KnownState(const std::string& s) {
  return s == "connecting" || s == "connected" || s == "failed" || s == "closed";
}

void RunSequence(uint32_t seed, int steps) {
  const size_t threads_before = ThreadCount();
  FakeClock clock;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      clock.Advance(1ms);
      std::this_thread::yield();
    }
  });
  {
    sessions::HandleFactory handles;
    auto m = Manager::NewManager(6, 0, 0, clock);
    auto arbiter = std::make_unique<FocusArbiter>(clock);
    std::vector<TestOwner> owners = {TestOwner{"doc-0"}, TestOwner{"doc-1"}};
    std::vector<std::shared_ptr<sessions::RetirementAccess>> accesses;
    for (const TestOwner& o : owners) {
      auto access = m->CaptureRetirementAccess(o.document, o.epoch, o.Get().Valid);
      ASSERT_TRUE(access);
      accesses.push_back(*access);
    }
    std::vector<InputLease> leases;
    std::mt19937 rng(seed);
    bool closed = false;
    std::map<std::string, int> acted;  // what each kind of step achieved, printed at the end
    const Context ctx = Context::Background(clock);
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(step);
      const TestOwner& o = owners[rng() % owners.size()];
      sessions::Subscription sub = m->Subscribe();
      sub.Cancel();
      const std::vector<Snapshot>& all = sub.Snapshots;
      const Snapshot pick = all.empty() ? Snapshot{} : all[rng() % all.size()];
      const TestOwner* who = &o;
      for (const TestOwner& c : owners) {
        if (auto snap = m->OwnedSnapshot(c.document, c.epoch, c.Get().Valid)) {
          for (const Snapshot& s : snap->Sessions) {
            if (s.ID == pick.ID) who = &c;
          }
        }
      }
      const int op = static_cast<int>(rng() % (closed ? 6 : 11));
      switch (op) {
        case 0: {
          auto f = rng() % 3 == 0 ? sessions::FailingFactory(Error::New("dial")) : handles.Get();
          auto r = m->Connect(ctx, sessions::ConnectRequest{o.Get(), "op-" + std::to_string(rng() % 64), f});
          EXPECT_FALSE(closed && r) << "a closed manager connected";
          if (r) ++acted["connect"];
          break;
        }
        case 1: {
          if (all.empty()) break;
          auto r = m->Retry(ctx, pick.ID, pick.Generation, "retry-" + std::to_string(step));
          EXPECT_FALSE(closed && r) << "a closed manager retried";
          if (r) {
            ++acted["retry"];
            EXPECT_EQ(r->Generation, pick.Generation + 1);
          }
          break;
        }
        case 2: {
          if (all.empty()) break;
          Status st = m->Fail(ctx, who->Get(), pick.ID, pick.Generation, Outcome{"failed", {}});
          if (st) ++acted["fail"];
          break;
        }
        case 3: {
          if (all.empty()) break;
          Status st = m->Disconnect(ctx, who->Get(), pick.ID, pick.Generation);
          if (st) {
            EXPECT_FALSE(closed) << "a closed manager disconnected";
            ++acted["disconnect"];
            auto s = m->Snapshot(pick.ID);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->State, "closed");
            EXPECT_GT(s->Generation, pick.Generation);
          }
          break;
        }
        case 4: {
          const size_t n = handles.Count();
          if (n != 0) handles.At(rng() % n)->Finish(Outcome{rng() % 2 ? "closed" : "failed", {}});
          break;
        }
        case 5: {
          if (!leases.empty()) {
            const size_t i = rng() % leases.size();
            leases[i].Revoke();
            EXPECT_FALSE(leases[i].Current()) << "a revoked lease stays current";
          }
          break;
        }
        case 6: {
          if (all.empty()) break;
          auto input = m->CaptureInputRetirement(who->document, who->epoch, who->Get().Valid, pick.ID, pick.Generation);
          if (!input) break;
          InputOwner pane = VisibleOwner(who->document, who->epoch, pick.ID, pick.Generation);
          pane.InputTerminal = input->Done;
          pane.TerminateInput = [r = *input] { return r.Terminate(); };
          if (auto lease = arbiter->Grant(pane)) {
            leases.push_back(*lease);
            ++acted["grant"];
            const CustodySnapshot s = arbiter->CustodySnapshot();
            ASSERT_TRUE(s.Active);
            EXPECT_EQ(*s.Active, lease->Identity());
          }
          break;
        }
        case 7: {
          if (rng() % 4 != 0) break;  // revocations are rarer than the rest
          auto finish = m->RevokeOwner(o.document, o.epoch, nullptr);
          arbiter->RevokeDocument(o.document, o.epoch);
          for (const Snapshot& s : m->Subscribe().Snapshots) {
            auto mine = m->OwnedSnapshot(o.document, o.epoch, o.Get().Valid);
            if (!mine) continue;
            for (const Snapshot& ms : mine->Sessions) {
              if (ms.ID == s.ID) {
                EXPECT_EQ(ms.State, "closed") << "a revoked owner's session " << ms.ID << " stays " << ms.State;
              }
            }
          }
          // Its handles report their ends so that the finish need not run to its deadline.
          for (size_t i = 0; i < handles.Count(); ++i) {
            if (rng() % 2 == 0) handles.At(i)->Finish(Outcome{"closed", {}});
          }
          (void)finish();
          ++acted["revoke"];
          break;
        }
        case 8:
          if (rng() % 4 == 0) {
            arbiter->Background();
          } else {
            arbiter->Foreground();
          }
          break;
        case 9:
          arbiter->ProtectedUI();
          arbiter->DismissProtectedUI();
          break;
        case 10:
          if (step > steps / 2 && rng() % 8 == 0) {
            m->Close();
            closed = true;
            ++acted["close"];
          }
          break;
      }
      // After every step: states from the vocabulary, no more live sessions than the limit, and
      // the arbiter's holder is one of the leases handed out.
      size_t live = 0;
      for (const Snapshot& s : m->Subscribe().Snapshots) {
        EXPECT_TRUE(KnownState(s.State)) << s.State;
        EXPECT_GE(s.Generation, 1u);
        if (s.State == "connecting" || s.State == "connected") ++live;
        if (closed) {
          EXPECT_EQ(s.State, "closed") << "after the close " << s.ID;
        }
      }
      EXPECT_LE(live, 6u);
      size_t current = 0;
      for (const InputLease& l : leases) current += l.Current() ? 1 : 0;
      EXPECT_LE(current, 1u) << "two leases current at once";
    }
    if (!closed) m->Close();
    for (const InputLease& l : leases) l.Revoke();

    auto settled = [&] {
      for (size_t i = 0; i < handles.Count(); ++i) handles.At(i)->Finish(Outcome{"closed", {}});
      for (const auto& access : accesses) (void)access->RetryClose(ctx);
      for (const auto& access : accesses) {
        auto snap = access->Snapshot();
        if (!snap) return false;
        for (const sessions::RetiredHandle& rec : snap->RetiredHandles) {
          if (rec.Done.State != CompletionState::kSucceeded || rec.Close.State != CompletionState::kSucceeded) {
            return false;
          }
        }
        if (!snap->PendingOpens.empty() || !snap->UnidentifiedCleanup.empty()) return false;
      }
      return arbiter->CustodySnapshot().Unsettled.empty();
    };
    EXPECT_TRUE(sessions::Eventually(settled, std::chrono::seconds(30))) << "seed " << seed;
    for (const Snapshot& s : m->Subscribe().Snapshots) {
      EXPECT_EQ(s.State, "closed") << s.ID;
    }
    std::string counts;
    for (const auto& [k, v] : acted) counts += k + "=" + std::to_string(v) + " ";
    std::printf("seed %u: %s\n", seed, counts.c_str());
    arbiter.reset();
    m.reset();
  }
  stop.store(true);
  ticker.join();
  EXPECT_TRUE(sessions::Eventually([&] { return ThreadCount() <= threads_before; }, std::chrono::seconds(10)))
      << "threads left running: " << ThreadCount() << " against " << threads_before;
}

TEST(FocusSessionsSequence, SeededSequencesEndWithNothingLeft) {
  sessions::Watchdog dog(std::chrono::seconds(240), "watchdog: a seeded sequence did not finish");
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    RunSequence(seed, 250);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kiv::clients::focus
