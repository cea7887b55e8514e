// A process killed at every store and every file step of a sign-out leaves a journal that the
// next process opens and finishes: never one that stays blocked.
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/durable/kill_points_testing.h"
#include "clients/identity/journal.h"
#include "clients/identity/journal_testing.h"

namespace kiv::clients::identity {
namespace {

using testing::AccountA;
using testing::AccountB;
using testing::JournalWorld;
using testing::MakeEpoch;

const Context kCtx = Context::Background();
constexpr uint64_t kPurgedGeneration = 9;

// What the next process makes of the journal: "recovers" when it opens it and finishes or
// repeats the sign-out, after which one more sign-out runs through; "blocked" otherwise.
std::string RecoverAndRunAgain(const JournalWorld& world, uint8_t incarnation) {
  Result<std::unique_ptr<sessionJournal>> journal = world.Open();
  if (!journal) return "blocked: " + journal.error().Text();
  Result<Epoch> epoch = (*journal)->RecoverEpoch(kCtx, MakeEpoch(1, incarnation));
  if (!epoch) return "blocked: " + epoch.error().Text();
  Result<FenceRecovery> fence = (*journal)->RecoverFence(kCtx, *epoch);
  if (!fence) return "blocked: " + fence.error().Text();
  if (fence->pending) {
    if (fence->account != AccountA()) return "blocked: another account is fenced";
    if (Status s = (*journal)->CompletePurge(kCtx, fence->fence, kPurgedGeneration); !s) {
      return "blocked: " + s.error().Text();
    }
  } else if (world.State()->CacheGeneration != kPurgedGeneration) {
    // The sign-out never became durable: it runs again from the start.
    Result<revocationFence> again = (*journal)->PersistFence(kCtx, *epoch, AccountA());
    if (!again) return "blocked: " + again.error().Text();
    if (Status s = (*journal)->CompletePurge(kCtx, *again, kPurgedGeneration); !s) return "blocked: " + s.error().Text();
  }
  Result<custodyRootState> st = world.State();
  if (!st || st->Pending || st->CacheGeneration != kPurgedGeneration || !(st->Account == sealedAccountHandle{})) {
    return "blocked: the purge did not finish";
  }
  // The journal goes on: one more sign-out, and a further process opens it.
  Result<Epoch> current = (*journal)->RecoverEpoch(kCtx, *epoch);
  Result<revocationFence> next = (*journal)->PersistFence(kCtx, *current, AccountB());
  if (!next) return "blocked after: " + next.error().Text();
  if (Status s = (*journal)->CompletePurge(kCtx, *next, kPurgedGeneration + 1); !s) {
    return "blocked after: " + s.error().Text();
  }
  if (Result<std::unique_ptr<sessionJournal>> later = world.Open(); !later) return "blocked after: " + later.error().Text();
  return "recovers";
}

struct Row {
  std::string point;
  std::string outcome;
};

void PrintTable(const char* title, const std::vector<Row>& rows) {
  std::printf("%s\n", title);
  for (const Row& row : rows) std::printf("  %-60s %s\n", row.point.c_str(), row.outcome.c_str());
}

// Runs `body` in a child killed at its boundary k = 1, 2, ... on a fresh world prepared by
// `setup`, then recovers in this process, until the body runs through.
std::vector<Row> KillTable(const std::function<void(JournalWorld&)>& setup,
                           const std::function<bool(sessionJournal&)>& body) {
  std::vector<Row> rows;
  for (int k = 1; k < 200; ++k) {
    JournalWorld world;
    setup(world);
    std::unique_ptr<sessionJournal> journal;
    std::optional<std::string> point = durable::testing::RunKilledAt(
        k, [&] { return body(*journal); },
        [&] {
          journal = world.MustOpen();
          return journal != nullptr;
        });
    const std::string outcome = point ? RecoverAndRunAgain(world, static_cast<uint8_t>(100 + k % 100)) : "completes";
    rows.push_back({point.value_or("(ran through)"), outcome});
    if (!point) {
      EXPECT_EQ(RecoverAndRunAgain(world, 99), "recovers");
      break;
    }
  }
  return rows;
}

void ExpectNeverBlocked(const std::vector<Row>& rows, const std::set<std::string>& must_reach) {
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().outcome, "completes");
  std::set<std::string> seen;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.point);
    EXPECT_TRUE(row.outcome == "recovers" || row.outcome == "completes") << row.outcome;
    seen.insert(row.point);
  }
  for (const std::string& point : must_reach) EXPECT_TRUE(seen.count(point)) << "never killed at " << point;
}

// The first process: its epoch claimed, then killed anywhere in the sign-out (the provider's
// purge sits between the fence and the epoch's retirement and touches no journal file).
TEST(SessionJournalCrash, SignOutKilledAtEveryStepRecovers) {
  std::vector<Row> rows = KillTable(
      [](JournalWorld& world) {
        auto journal = world.MustOpen();
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->RecoverEpoch(kCtx, MakeEpoch(50, 1)));
      },
      [](sessionJournal& journal) {
        Result<Epoch> epoch = journal.RecoverEpoch(kCtx, MakeEpoch(50, 1));
        if (!epoch) return false;
        Result<revocationFence> fence = journal.PersistFence(kCtx, *epoch, AccountA());
        if (!fence) return false;
        if (!journal.RetireEpoch(kCtx, *epoch)) return false;
        return static_cast<bool>(journal.CompletePurge(kCtx, *fence, kPurgedGeneration));
      });
  PrintTable("sign-out killed at:", rows);
  ExpectNeverBlocked(rows, {"journal-root-stored", "journal-pending-created", "journal-renamed",
                            "after file fsync 00000000000000000001.pending",
                            "after file fsync 00000000000000000002.pending"});
}

// The purge completed by a later process, from each state a killed fence leaves, killed again
// at every step.
TEST(SessionJournalCrash, PurgeKilledAtEveryStepCompletes) {
  // Where the first process's PersistFence was killed: the fence file never written, created
  // empty, or written but not renamed (a published fence is the sign-out table's own case).
  for (const std::string start : {"journal-root-stored", "journal-pending-created",
                                  "after file fsync 00000000000000000001.pending"}) {
    SCOPED_TRACE(start);
    // The kill point in PersistFence that leaves `start`.
    int fence_kill = 0;
    {
      for (int k = 1; k < 100 && fence_kill == 0; ++k) {
        JournalWorld world;
        std::unique_ptr<sessionJournal> journal;
        std::optional<std::string> point = durable::testing::RunKilledAt(
            k, [&] { return static_cast<bool>(journal->PersistFence(kCtx, MakeEpoch(50, 1), AccountA())); },
            [&] {
              journal = world.MustOpen();
              return journal && journal->RecoverEpoch(kCtx, MakeEpoch(50, 1));
            });
        ASSERT_TRUE(point) << "PersistFence ran through before " << start;
        if (*point == start) fence_kill = k;
      }
    }
    ASSERT_GT(fence_kill, 0);
    auto setup = [&](JournalWorld& world) {
      std::unique_ptr<sessionJournal> first;
      ASSERT_TRUE(durable::testing::RunKilledAt(
          fence_kill, [&] { return static_cast<bool>(first->PersistFence(kCtx, MakeEpoch(50, 1), AccountA())); },
          [&] {
            first = world.MustOpen();
            return first && first->RecoverEpoch(kCtx, MakeEpoch(50, 1));
          }));
    };
    std::vector<Row> rows = KillTable(setup, [](sessionJournal& journal) {
      // The next process at start: its own epoch, the fence left unfinished, the purge.
      Result<Epoch> epoch = journal.RecoverEpoch(kCtx, MakeEpoch(60, 2));
      if (!epoch) return false;
      Result<FenceRecovery> fence = journal.RecoverFence(kCtx, *epoch);
      if (!fence || !fence->pending) return false;
      return static_cast<bool>(journal.CompletePurge(kCtx, fence->fence, kPurgedGeneration));
    });
    PrintTable(("purge from \"" + start + "\" killed at:").c_str(), rows);
    ExpectNeverBlocked(rows, {"journal-root-stored", "after file fsync 00000000000000000002.pending",
                              "journal-renamed"});
  }
}

}  // namespace
}  // namespace kiv::clients::identity
