// Seeded random caller sequences against one manager: connects, engine outcomes, revocations with
// finishes run at once, later or after the manager is gone, generation work, subscriptions, the
// update fence, retries (their keys repeated), fails, disconnects, handle access, input
// retirements and their termination, retirement accesses and, for some seeds, the manager's close
// in the middle. After every step the published state obeys the manager's invariants and every
// owner's owned snapshot is complete and consistent; at the end every session is closed, every
// retired handle settled, the manager idle (or closed), its currentness can be proved again, and
// every generation callback ran exactly once unless it was cancelled.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "clients/sessions/manager.h"
#include "clients/sessions/sessions_testing.h"

using namespace std::chrono_literals;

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

// What an owner's snapshot must show of a manager that gives every handle its resource number.
void CheckOwned(Manager& m, const TestOwner& o, bool closed) {
  SCOPED_TRACE(o.document + "/" + std::to_string(o.epoch));
  auto snap = m.OwnedSnapshot(o.document, o.epoch, o.Get().Valid);
  if (closed) {
    ASSERT_FALSE(snap);
    EXPECT_TRUE(Is(snap.error(), ErrOwnerNotCurrent()));
    return;
  }
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->CoverageComplete);
  EXPECT_TRUE(snap->BookkeepingComplete);
  EXPECT_TRUE(snap->UnidentifiedCleanup.empty());
  EXPECT_TRUE(std::is_sorted(snap->Sessions.begin(), snap->Sessions.end(),
                             [](const Snapshot& a, const Snapshot& b) { return a.ID < b.ID; }));
  auto by_resource = [](const auto& a, const auto& b) { return a.Identity.ResourceID < b.Identity.ResourceID; };
  EXPECT_TRUE(std::is_sorted(snap->PendingOpens.begin(), snap->PendingOpens.end(), by_resource));
  EXPECT_TRUE(std::is_sorted(snap->RetiredHandles.begin(), snap->RetiredHandles.end(), by_resource));
  size_t connected = 0;
  for (const Snapshot& s : snap->Sessions) connected += s.State == "connected";
  EXPECT_EQ(snap->ActiveHandles.size(), connected);
  for (const ResourceIdentity& h : snap->ActiveHandles) {
    EXPECT_EQ(h.Document, o.document);
    EXPECT_EQ(h.DocumentEpoch, o.epoch);
    auto it = std::find_if(snap->Sessions.begin(), snap->Sessions.end(),
                           [&](const Snapshot& s) { return s.ID == h.Session; });
    ASSERT_NE(it, snap->Sessions.end());
    EXPECT_EQ(it->State, "connected");
    EXPECT_EQ(it->Generation, h.SessionGeneration);
    EXPECT_EQ(it->AttemptOrder, h.ResourceID);  // a handle keeps its open attempt's number
  }
  for (const OpenOperation& p : snap->PendingOpens) EXPECT_EQ(p.Identity.Document, o.document);
  for (const RetiredHandle& r : snap->RetiredHandles) {
    EXPECT_EQ(r.Identity.Document, o.document);
    EXPECT_EQ(r.Identity.DocumentEpoch, o.epoch);
    EXPECT_LE(r.CloseHistory.size(), kMaxCloseHistory);
  }
}

TEST(SessionsSequences, SeededRandomCallerSequencesKeepInvariants) {
  // Successes of the operations on existing sessions, over all seeds: each must have happened.
  // A loaded machine moves the open tasks on more slowly between the calls, so fewer of them meet
  // a connected session: more seeds run (60 at most) until every kind has happened.
  int retries = 0, repeats = 0, fails = 0, disconnects = 0, handles_got = 0;
  const auto all_seen = [&] { return retries > 0 && repeats > 0 && fails > 0 && disconnects > 0 && handles_got > 0; };
  for (uint32_t seed = 1; seed <= 12 || (seed <= 60 && !all_seen()); ++seed) {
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
    // Retries made: (document, epoch, op id) -> (session id, generation retried, generation made).
    std::map<std::tuple<std::string, uint64_t, std::string>, std::tuple<std::string, uint64_t, uint64_t>> retried;
    std::vector<std::shared_ptr<RetirementAccess>> accesses;
    for (const TestOwner& o : owners) {
      auto access = m->CaptureRetirementAccess(o.document, o.epoch, o.Get().Valid);
      ASSERT_TRUE(access);
      accesses.push_back(*access);
    }
    bool closed = false;
    const bool close_midway = seed % 3 == 0;
    std::map<std::string, const TestOwner*> owner_of;  // by session id, from the connects
    // Runs the close while every engine answers and the clock moves, so its poll ticks.
    auto run_close = [&] {
      std::atomic<bool> done{false};
      std::thread t([&] {
        m->Close();
        done.store(true);
      });
      while (!done.load()) {
        for (size_t i = 0; i < handles.Count(); ++i) handles.At(i)->Finish(Outcome{"closed", {}});
        clock.Advance(1ms);
        std::this_thread::yield();
      }
      t.join();
    };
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
    for (int step = 0; step < 200; ++step) {
      const TestOwner& o = owners[rng() % owners.size()];
      if (close_midway && step == 120) {
        Subscription before = m->Subscribe();
        run_close();
        closed = true;
        EXPECT_TRUE(before.Events->Closed());
        Subscription all = m->Subscribe();
        for (const Snapshot& s : all.Snapshots) {
          EXPECT_EQ(s.State, "closed") << s.ID;
          EXPECT_EQ(s.Outcome.Code, "cancelled") << s.ID;
        }
      }
      // A kept session mostly (now and then one without a record), named mostly by its own owner
      // and its current generation.
      std::string some_id = "session-" + std::to_string(1 + rng() % 40);
      if (Subscription kept = m->Subscribe(); !kept.Snapshots.empty() && rng() % 5 != 0) {
        kept.Cancel();
        some_id = kept.Snapshots[rng() % kept.Snapshots.size()].ID;
      }
      const auto some = m->Snapshot(some_id);
      const uint64_t some_gen = some && rng() % 5 != 0 ? some->Generation : 1 + rng() % 3;
      const TestOwner& actor = owner_of.count(some_id) != 0 && rng() % 4 != 0 ? *owner_of[some_id] : o;
      switch (rng() % 13) {
        case 0:
        case 1: {
          Factory f;
          switch (rng() % 3) {
            case 0: f = handles.Get(); break;
            case 1: f = FailingFactory(engine::NewOpenError(Outcome{"KIV_RURI_HOST_OFFLINE", {}})); break;
            default: f = BlockingFactory(); break;
          }
          auto r = m->Connect(Context::Background(clock), ConnectRequest{o.Get(), "op-" + std::to_string(rng() % 10), f});
          if (fence || closed) {
            EXPECT_FALSE(r) << "a connect got through the update fence or the close";
          }
          if (r) {
            EXPECT_EQ(r->Generation, 1u);
            owner_of[r->ID] = &o;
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
        case 7: {
          Subscription sub = m->Subscribe();
          if (rng() % 2) sub.Cancel();
          break;
        }
        case 8: {
          // A retry, its op id often repeated.
          const TestOwner* mine = some && owner_of.count(some_id) != 0 ? owner_of[some_id] : nullptr;
          const TestOwner& k = mine != nullptr ? *mine : o;
          const std::string op = "retry-" + std::to_string(rng() % 6);
          const auto key = std::make_tuple(k.document, k.epoch, op);
          if (auto it = retried.find(key); it != retried.end() && !m->Snapshot(std::get<0>(it->second))) {
            retried.erase(it);  // its session was evicted, and its keys with it
          }
          const uint64_t gen = rng() % 4 != 0 ? some_gen : some_gen + 1;
          auto r = m->Retry(Context::Background(clock), some_id, gen, op);
          if (closed || fence) {
            EXPECT_FALSE(r) << "a retry got through the close or the fence";
            break;
          }
          auto known = retried.find(key);
          if (r) {
            EXPECT_EQ(r->ID, some_id);
            if (known != retried.end() && mine != nullptr) {
              EXPECT_EQ(std::get<0>(known->second), some_id);
              EXPECT_EQ(std::get<1>(known->second), gen);
              EXPECT_EQ(std::get<2>(known->second), r->Generation);
              ++repeats;
            } else {
              EXPECT_EQ(r->Generation, gen + 1);
              // A session's new retry drops its older retry receipts: their keys are free again.
              std::erase_if(retried, [&](const auto& entry) { return std::get<0>(entry.second) == some_id; });
              retried[std::make_tuple(k.document, k.epoch, op)] = std::make_tuple(some_id, gen, r->Generation);
              EXPECT_EQ(m->Snapshot(some_id)->Generation, gen + 1);
              ++retries;
            }
          } else if (known != retried.end() && mine != nullptr && std::get<0>(known->second) == some_id &&
                     std::get<1>(known->second) == gen) {
            ADD_FAILURE() << "the same retry again was refused: " << r.error().Text();
          }
          break;
        }
        case 9: {
          Status f = m->Fail(Context::Background(clock), actor.Get(), some_id, some_gen, Outcome{"KIV_RURI_SHARING_STOPPED", {}});
          if (f) {
            ++fails;
            EXPECT_FALSE(closed);
            auto now = m->Snapshot(some_id);
            EXPECT_EQ(now->State, "failed");
            EXPECT_EQ(now->Generation, some_gen);
            EXPECT_EQ(now->Outcome.Code, "KIV_RURI_SHARING_STOPPED");
          }
          break;
        }
        case 10: {
          Status d = m->Disconnect(Context::Background(clock), actor.Get(), some_id, some_gen);
          if (d) {
            ++disconnects;
            EXPECT_FALSE(closed);
            auto now = m->Snapshot(some_id);
            EXPECT_EQ(now->State, "closed");
            EXPECT_EQ(now->Generation, some_gen + 1);
            EXPECT_EQ(now->Outcome.Code, "closed");
          }
          break;
        }
        case 11: {
          // Open and watch tasks move sessions on between two calls; the two answers are compared
          // only when the session stood still across both.
          const auto before = m->Snapshot(some_id);
          auto h = m->OwnedHandle(actor.Get(), some_id, some_gen);
          auto input = m->CaptureInputRetirement(actor.document, actor.epoch, actor.Get().Valid, some_id, some_gen);
          const auto after = m->Snapshot(some_id);
          const bool still = before && after && before->State == after->State &&
                             before->Generation == after->Generation;
          if (h) {
            ++handles_got;
            EXPECT_FALSE(closed);
            EXPECT_NE(*h, nullptr);
            if (still) {
              EXPECT_EQ(after->State, "connected");
            }
          }
          if (still) {
            EXPECT_EQ(input.has_value(), h.has_value());
          }
          if (input && rng() % 2) {
            EXPECT_TRUE(input->Terminate());  // closes the handle; the engine ends later
          }
          break;
        }
        default: {
          // The access lists what the owner's own snapshot lists of its retired handles.
          const size_t k = rng() % accesses.size();
          auto first = closed ? std::nullopt
                              : std::optional(m->OwnedSnapshot(owners[k].document, owners[k].epoch, owners[k].Get().Valid));
          auto retired = accesses[k]->Snapshot();
          ASSERT_TRUE(retired);
          if (!closed) {
            auto full = m->OwnedSnapshot(owners[k].document, owners[k].epoch, owners[k].Get().Valid);
            ASSERT_TRUE(full);
            ASSERT_TRUE(*first);
            // Compared only when the owner's retired and pending lists stood still across the read.
            const auto same = [](const auto& a, const auto& b) {
              if (a.RetiredHandles.size() != b.RetiredHandles.size() || a.PendingOpens.size() != b.PendingOpens.size()) return false;
              for (size_t i = 0; i < a.RetiredHandles.size(); ++i) {
                if (!(a.RetiredHandles[i].Identity == b.RetiredHandles[i].Identity)) return false;
              }
              for (size_t i = 0; i < a.PendingOpens.size(); ++i) {
                if (!(a.PendingOpens[i].Identity == b.PendingOpens[i].Identity)) return false;
              }
              return true;
            };
            if (!same(**first, *full)) {
              (void)accesses[k]->RetryClose(Context::Background(clock));
              break;
            }
            ASSERT_EQ(retired->RetiredHandles.size(), full->RetiredHandles.size());
            for (size_t i = 0; i < full->RetiredHandles.size(); ++i) {
              EXPECT_EQ(retired->RetiredHandles[i].Identity, full->RetiredHandles[i].Identity);
            }
            for (const OpenOperation& p : retired->PendingOpens) {
              EXPECT_TRUE(std::any_of(full->PendingOpens.begin(), full->PendingOpens.end(),
                                      [&](const OpenOperation& q) { return q.Identity == p.Identity; }));
            }
          }
          (void)accesses[k]->RetryClose(Context::Background(clock));
          break;
        }
      }
      for (const TestOwner& c : owners) CheckOwned(*m, c, closed);
      CheckInvariants(*m, generations, 6);
      for (const Callback& cb : callbacks) EXPECT_LE(*cb.runs, 1);
    }
    // Wind down: every engine answers, every owner is revoked and every finish runs.
    if (fence) (*fence)();
    finish_all_handles();
    for (auto& finish : deferred) (void)run_finish(finish);
    for (const TestOwner& o : owners) {
      Status finished = run_finish(m->RevokeOwner(o.document, o.epoch, nullptr));
      EXPECT_TRUE(finished) << finished.error().Text();
    }
    Subscription all = m->Subscribe();
    for (const Snapshot& s : all.Snapshots) EXPECT_EQ(s.State, "closed") << s.ID;
    if (!closed) {
      ASSERT_TRUE(Eventually([&] { return m->UpdateIdle(); }));
      run_close();  // with everything settled, at once
    }
    EXPECT_TRUE(m->CloseError());
    // Every retired handle is closed and its outcome observed.
    for (auto& access : accesses) {
      EXPECT_TRUE(access->RetryClose(Context::Background(clock)));
      auto snap = access->Snapshot();
      ASSERT_TRUE(snap);
      for (const RetiredHandle& r : snap->RetiredHandles) {
        EXPECT_EQ(r.Close.State, CompletionState::kSucceeded) << r.Identity.ResourceID;
        EXPECT_EQ(r.Done.State, CompletionState::kSucceeded) << r.Identity.ResourceID;
      }
      EXPECT_TRUE(snap->PendingOpens.empty());
    }
    EXPECT_TRUE(m->CurrentnessStamp().has_value());
    for (const Callback& cb : callbacks) EXPECT_EQ(*cb.runs, cb.cancelled ? 0 : 1);
    // A finish kept past the manager's end does nothing.
    auto late = m->RevokeOwner("doc-late", 1, nullptr);
    m.reset();
    EXPECT_TRUE(Is(late().error(), ErrNotFound()));
  }
  EXPECT_GT(retries, 0);
  EXPECT_GT(repeats, 0);
  EXPECT_GT(fails, 0);
  EXPECT_GT(disconnects, 0);
  EXPECT_GT(handles_got, 0);
  std::printf("retries=%d repeats=%d fails=%d disconnects=%d handles=%d\n", retries, repeats, fails, disconnects,
              handles_got);
}

}  // namespace
}  // namespace kiv::clients::sessions
