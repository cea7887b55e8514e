// Seeded random caller sequences against one manager: connects, engine outcomes, revocations with
// finishes run at once, later or after the manager is gone, generation work, subscriptions and
// the update fence. After every step the published state obeys the manager's invariants; at the
// end every session is closed, the manager is idle, its currentness can be proved again, and
// every generation callback ran exactly once unless it was cancelled.
#include <atomic>
#include <map>
#include <thread>
#include <random>

#include <gtest/gtest.h>

#include "clients/sessions/manager.h"
#include "clients/sessions/sessions_testing.h"

namespace kiv::clients::sessions {
namespace {

using engine::Outcome;

struct Callback {
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  std::function<void()> cancel;
  bool cancelled = false;
};

void CheckInvariants(Manager& m, std::map<std::string, uint64_t>& generations, int64_t max_sessions) {
  Subscription sub = m.Subscribe();
  sub.Cancel();
  EXPECT_LE(sub.Snapshots.size(), kMaxHistory);
  int64_t live = 0;
  for (const Snapshot& s : sub.Snapshots) {
    SCOPED_TRACE(s.ID);
    EXPECT_TRUE(s.State == "connecting" || s.State == "connected" || s.State == "failed" || s.State == "closed");
    if (s.State == "connecting" || s.State == "connected") {
      ++live;
      EXPECT_TRUE(s.Outcome.Code.empty());
    } else {
      EXPECT_TRUE(s.Outcome.Sanitized()) << s.Outcome.Code;
    }
    EXPECT_GE(s.Generation, 1u);
    uint64_t& seen = generations[s.ID];
    EXPECT_GE(s.Generation, seen);
    seen = s.Generation;
  }
  EXPECT_LE(live, max_sessions);
}

TEST(SessionsSequences, SeededRandomCallerSequencesKeepInvariants) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    FakeClock clock;
    HandleFactory handles;
    auto m = Manager::NewManager(6, 0, 0, clock);
    std::vector<TestOwner> owners = {{"doc-x", 1}, {"doc-x", 2}, {"doc-y", 1}};
    std::vector<std::function<Status()>> deferred;
    std::vector<Callback> callbacks;
    std::map<std::string, uint64_t> generations;
    std::optional<std::function<void()>> fence;
    auto finish_all_handles = [&] {
      for (size_t i = 0; i < handles.Count(); ++i) handles.At(i)->Finish(Outcome{"closed", {}});
    };
    // Runs a revocation's finish while every engine answers, so it needs no deadline: an open
    // still under way may hand out its handle only after the finish has begun.
    auto run_finish = [&](const std::function<Status()>& finish) {
      std::atomic<bool> done{false};
      Status result = Ok();
      std::thread t([&] {
        result = finish();
        done.store(true);
      });
      while (!done.load()) {
        finish_all_handles();
        std::this_thread::yield();
      }
      t.join();
      return result;
    };
    for (int step = 0; step < 150; ++step) {
      const TestOwner& o = owners[rng() % owners.size()];
      switch (rng() % 8) {
        case 0:
        case 1: {
          Factory f;
          switch (rng() % 3) {
            case 0: f = handles.Get(); break;
            case 1: f = FailingFactory(engine::NewOpenError(Outcome{"KIV_RURI_HOST_OFFLINE", {}})); break;
            default: f = BlockingFactory(); break;
          }
          auto r = m->Connect(Context::Background(clock), ConnectRequest{o.Get(), "op-" + std::to_string(rng() % 10), f});
          if (fence) {
            EXPECT_FALSE(r) << "a connect got through the update fence";
          }
          if (r) {
            EXPECT_EQ(r->Generation, 1u);
          }
          break;
        }
        case 2: {
          if (handles.Count() == 0) break;
          const char* codes[] = {"closed", "failed", "STREAM_CREDENTIAL_CUSTODY_IFEO", "not-a-code"};
          handles.At(rng() % handles.Count())->Finish(Outcome{codes[rng() % 4], {0, static_cast<uint32_t>(rng() % 12), 0}});
          break;
        }
        case 3: {
          auto finish = m->RevokeOwner(o.document, o.epoch, nullptr);
          if (rng() % 2) {
            EXPECT_TRUE(run_finish(finish));
          } else {
            deferred.push_back(std::move(finish));
          }
          break;
        }
        case 4: {
          const std::string id = "session-" + std::to_string(1 + rng() % 40);
          auto snap = m->Snapshot(id);
          const uint64_t gen = snap ? snap->Generation : 1;
          bool ran = false;
          Status s = m->WithGeneration(o.Get(), id, gen, [&] {
            ran = true;
            auto now = m->Snapshot(id);
            EXPECT_TRUE(now && (now->State == "connecting" || now->State == "connected"));
            return Ok();
          });
          EXPECT_EQ(s.has_value(), ran);
          Callback cb;
          cb.cancel = m->OnGenerationRetired(o.Get(), id, gen, [runs = cb.runs] { ++*runs; });
          callbacks.push_back(cb);
          break;
        }
        case 5: {
          if (callbacks.empty()) break;
          Callback& cb = callbacks[rng() % callbacks.size()];
          if (*cb.runs == 0) cb.cancelled = true;
          cb.cancel();
          break;
        }
        case 6: {
          if (fence) {
            (*fence)();
            (*fence)();
            fence.reset();
          } else if (auto f = m->FenceForUpdate()) {
            fence = *f;
          }
          break;
        }
        default: {
          Subscription sub = m->Subscribe();
          if (rng() % 2) sub.Cancel();
          break;
        }
      }
      CheckInvariants(*m, generations, 6);
      for (const Callback& cb : callbacks) EXPECT_LE(*cb.runs, 1);
    }
    // Wind down: every engine answers, every owner is revoked and every finish runs.
    if (fence) (*fence)();
    finish_all_handles();
    for (auto& finish : deferred) (void)run_finish(finish);
    for (const TestOwner& o : owners) EXPECT_TRUE(run_finish(m->RevokeOwner(o.document, o.epoch, nullptr)));
    Subscription all = m->Subscribe();
    for (const Snapshot& s : all.Snapshots) EXPECT_EQ(s.State, "closed") << s.ID;
    ASSERT_TRUE(Eventually([&] { return m->UpdateIdle(); }));
    EXPECT_TRUE(m->CurrentnessStamp().has_value());
    for (const Callback& cb : callbacks) EXPECT_EQ(*cb.runs, cb.cancelled ? 0 : 1);
    // A finish kept past the manager's end does nothing.
    auto late = m->RevokeOwner("doc-late", 1, nullptr);
    m.reset();
    EXPECT_TRUE(Is(late().error(), ErrNotFound()));
  }
}

}  // namespace
}  // namespace kiv::clients::sessions
