#include "clients/currentstate/frontier.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::clients::currentstate {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::optional<Hold> HoldOne(const Stamp& stamp) { return TryHold(std::span<const Stamp>(&stamp, 1)); }

// One step of a writer or reader on one frontier, and what it must give.
enum class Op { kCapture, kBegin, kEnd, kHoldSlot, kRelease, kCaptureFails };
struct Step {
  Op op;
  int slot;           // stamp or change slot
  bool ok = true;     // for kCapture, kHoldSlot: expected success
  uint64_t rev = 0;   // for kCapture: expected revision
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST(CurrentstateFrontier, ChangeStampHoldReleaseTable) {
  const Scenario scenarios[] = {
      {"fresh captures at 1 and holds",
       {{Op::kCapture, 0, true, 1}, {Op::kHoldSlot, 0, true}, {Op::kRelease, 0}, {Op::kCapture, 1, true, 1}}},
      {"a change in progress blocks capture and stales old stamps",
       {{Op::kCapture, 0, true, 1},
        {Op::kBegin, 0},
        {Op::kCaptureFails, 1},
        {Op::kHoldSlot, 0, false},
        {Op::kEnd, 0},
        {Op::kCapture, 1, true, 2},
        {Op::kHoldSlot, 0, false},
        {Op::kHoldSlot, 1, true},
        {Op::kRelease, 0}}},
      {"two changes overlap; capture waits for both to end",
       {{Op::kBegin, 0},
        {Op::kBegin, 1},
        {Op::kEnd, 0},
        {Op::kCaptureFails, 0},
        {Op::kEnd, 1},
        {Op::kCapture, 0, true, 3}}},
      {"a stamp taken after a change ended holds until the next change begins",
       {{Op::kBegin, 0},
        {Op::kEnd, 0},
        {Op::kCapture, 0, true, 2},
        {Op::kBegin, 1},
        {Op::kHoldSlot, 0, false},
        {Op::kEnd, 1},
        {Op::kHoldSlot, 0, false},
        {Op::kCapture, 1, true, 3}}},
      {"ending a change twice poisons for good",
       {{Op::kBegin, 0},
        {Op::kEnd, 0},
        {Op::kCapture, 0, true, 2},
        {Op::kEnd, 0},
        {Op::kCaptureFails, 1},
        {Op::kHoldSlot, 0, false},
        {Op::kBegin, 1},
        {Op::kEnd, 1},
        {Op::kCaptureFails, 1}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::shared_ptr<Frontier> f = NewFrontier();
    Stamp stamps[4];
    Change changes[4];
    std::optional<Hold> hold;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      SCOPED_TRACE(i);
      switch (step.op) {
        case Op::kCapture: {
          std::optional<Stamp> st = f->Capture();
          ASSERT_TRUE(st.has_value());
          EXPECT_TRUE(st->Valid());
          EXPECT_EQ(st->revision, step.rev);
          stamps[step.slot] = *st;
          break;
        }
        case Op::kCaptureFails:
          EXPECT_FALSE(f->Capture().has_value());
          break;
        case Op::kBegin:
          changes[step.slot] = BeginChange(f);
          break;
        case Op::kEnd:
          changes[step.slot].End();
          break;
        case Op::kHoldSlot:
          hold = HoldOne(stamps[step.slot]);
          EXPECT_EQ(hold.has_value(), step.ok);
          break;
        case Op::kRelease:
          ASSERT_TRUE(hold.has_value());
          hold->Release();
          break;
      }
    }
  }
}

// A copy is the same change: ending either ends it, ending both is ending it twice. Ending one
// change twice poisons the frontier even while other changes are open, and ending changes in
// any order leaves none behind.
TEST(CurrentstateFrontier, CopiesAreOneChangeAndEndsInAnyOrder) {
  {
    std::shared_ptr<Frontier> f = NewFrontier();
    Change c = BeginChange(f);
    Change copy = c;
    copy.End();
    std::optional<Stamp> st = f->Capture();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->revision, 2u);
    c.End();
    EXPECT_FALSE(f->Capture().has_value());
  }
  {
    std::shared_ptr<Frontier> f = NewFrontier();
    Change a = BeginChange(f);
    Change b = BeginChange(f);
    a.End();
    a.End();  // the second end of a, while b is still open: the count alone would reach 0 here
    EXPECT_FALSE(f->Capture().has_value());
    b.End();
    EXPECT_FALSE(f->Capture().has_value());
  }
  {
    std::shared_ptr<Frontier> f = NewFrontier();
    std::vector<Change> open;
    for (int i = 0; i < 5; ++i) open.push_back(BeginChange(f));
    for (int i : {1, 3, 0, 4, 2}) {
      EXPECT_FALSE(f->Capture().has_value());
      open[i].End();
    }
    std::optional<Stamp> st = f->Capture();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->revision, 6u);
    // Each was ended once: ending any of them again is misuse.
    open[2].End();
    EXPECT_FALSE(f->Capture().has_value());
  }
}

TEST(CurrentstateFrontier, EmptyStampIsInvalid) {
  EXPECT_FALSE(Stamp{}.Valid());
  std::shared_ptr<Frontier> f = NewFrontier();
  Change c = BeginChange(f);
  EXPECT_EQ(f->Capture().value_or(Stamp{}).Valid(), false);
  c.End();
  EXPECT_TRUE(f->Capture().value_or(Stamp{}).Valid());
}

TEST(CurrentstateFrontier, AbsentFrontierAndHoldAreHarmless) {
  Change none = BeginChange(nullptr);
  none.End();
  none.End();
  Change{}.End();
  Hold empty;
  empty.Release();
  empty.Release();
  Stamp absent{nullptr, 1};
  EXPECT_FALSE(HoldOne(absent).has_value());
  std::shared_ptr<Frontier> f = NewFrontier();
  Stamp zero{f, 0};
  EXPECT_FALSE(HoldOne(zero).has_value());
}

TEST(CurrentstateFrontier, ReleaseTwiceReleasesOnce) {
  std::shared_ptr<Frontier> f = NewFrontier();
  Stamp s = *f->Capture();
  std::optional<Hold> h = HoldOne(s);
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(HoldOne(s).has_value());  // held: a second hold fails at once
  h->Release();
  h->Release();  // a second unlock of the same lock would be undefined; this must do nothing
  std::optional<Hold> again = HoldOne(s);
  ASSERT_TRUE(again.has_value());
  again->Release();
  Change c = BeginChange(f);  // not left locked
  c.End();
}

TEST(CurrentstateFrontier, DuplicatesCollapseAndConflictingRevisionsFail) {
  std::shared_ptr<Frontier> f = NewFrontier();
  Stamp s1 = *f->Capture();
  std::vector<Stamp> same = {s1, s1, s1};
  std::optional<Hold> h = TryHold(same);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Size(), 1u);
  h->Release();
  BeginChange(f).End();
  Stamp s2 = *f->Capture();
  std::vector<Stamp> mixed = {s2, s1};
  EXPECT_FALSE(TryHold(mixed).has_value());
  EXPECT_TRUE(f->Capture().has_value());  // the failed call left nothing locked
}

// Seeded random stamp lists over a few frontiers, each frontier current, moved on since some of
// its stamps, changing, or poisoned, in any order and with repeats, and on both sides of the
// length the hold orders without taking memory: the hold succeeds exactly when every stamp is of
// its frontier's current revision and no frontier is changing or poisoned, holds each distinct
// frontier once, blocks their changes while it lasts, and leaves nothing locked either way.
TEST(CurrentstateFrontier, RandomStampListsHoldExactlyWhenEveryStampIsCurrent) {
  std::mt19937 rng(20270102);
  enum State { kCurrent, kMoved, kChanging, kPoisoned };
  for (int round = 0; round < 2000; ++round) {
    const int count = 1 + int(rng() % 8);
    std::vector<std::shared_ptr<Frontier>> fs;
    std::vector<State> state;
    std::vector<Stamp> old_stamp, now_stamp;
    std::vector<Change> open;
    for (int i = 0; i < count; ++i) {
      fs.push_back(NewFrontier());
      old_stamp.push_back(*fs.back()->Capture());
      State st = rng() % 10 < 6 ? kCurrent : State(rng() % 3 + 1);
      state.push_back(st);
      if (st == kMoved) BeginChange(fs.back()).End();
      now_stamp.push_back(st == kMoved ? *fs.back()->Capture() : old_stamp.back());
      if (st == kChanging) open.push_back(BeginChange(fs.back()));
      if (st == kPoisoned) {
        Change c = BeginChange(fs.back());
        c.End();
        c.End();
      }
    }
    const size_t length = 1 + rng() % 40;
    std::vector<Stamp> stamps;
    std::vector<bool> used(count, false);
    bool expect = true;
    for (size_t i = 0; i < length; ++i) {
      int f = int(rng() % count);
      used[f] = true;
      // A moved frontier's stamp is its old one a third of the time.
      bool stale = state[f] == kMoved && rng() % 3 == 0;
      stamps.push_back(stale ? old_stamp[f] : now_stamp[f]);
      if (stale || state[f] == kChanging || state[f] == kPoisoned) expect = false;
    }
    size_t distinct = 0;
    for (bool u : used) distinct += u;
    std::optional<Hold> hold = TryHold(stamps);
    ASSERT_EQ(hold.has_value(), expect) << "round " << round;
    if (hold) {
      EXPECT_EQ(hold->Size(), distinct) << "round " << round;
      // Seen from another thread, exactly the listed frontiers are locked.
      std::thread([&] {
        for (int f = 0; f < count; ++f) {
          if (state[f] == kChanging || state[f] == kPoisoned) continue;
          std::optional<Hold> other = HoldOne(now_stamp[f]);
          EXPECT_EQ(other.has_value(), !used[f]) << "round " << round << ": frontier " << f;
        }
      }).join();
      hold->Release();
    }
    for (Change& c : open) c.End();
    for (int f = 0; f < count; ++f) {
      if (state[f] == kPoisoned) continue;
      EXPECT_TRUE(fs[f]->Capture().has_value()) << "round " << round << ": frontier " << f << " left locked";
    }
  }
}

TEST(CurrentstateFrontier, StampCountBounds) {
  std::vector<std::shared_ptr<Frontier>> frontiers;
  std::vector<Stamp> stamps;
  for (size_t i = 0; i < kMaxHoldStamps + 1; ++i) {
    frontiers.push_back(NewFrontier());
    stamps.push_back(*frontiers.back()->Capture());
  }
  EXPECT_FALSE(TryHold(std::span<const Stamp>()).has_value());
  EXPECT_FALSE(TryHold(stamps).has_value());
  for (const auto& f : frontiers) EXPECT_TRUE(f->Capture().has_value());
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer tracks at most 64 mutexes held by one thread; the debug build holds all
  // 4,096.
  return;
#endif
  stamps.pop_back();
  // Given newest first, so the hold must sort them itself.
  std::vector<Stamp> reversed(stamps.rbegin(), stamps.rend());
  std::optional<Hold> h = TryHold(reversed);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Size(), kMaxHoldStamps);
  h->Release();
  for (const auto& f : frontiers) EXPECT_TRUE(f->Capture().has_value());
}

TEST(CurrentstateFrontier, HoldFailsAtOnceWhenAnotherTaskHoldsOne) {
  std::vector<std::shared_ptr<Frontier>> fs = {NewFrontier(), NewFrontier(), NewFrontier()};
  std::vector<Stamp> all;
  for (const auto& f : fs) all.push_back(*f->Capture());
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool done = false;
  std::thread other([&] {
    std::optional<Hold> h = HoldOne(all[2]);  // the highest identity: taken last by a full hold
    std::unique_lock lock(mu);
    held = h.has_value();
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    h.reset();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  EXPECT_FALSE(TryHold(all).has_value());
  // The two lower frontiers were taken and then let go: a hold of just those works here.
  std::vector<Stamp> lower = {all[0], all[1]};
  std::optional<Hold> h = TryHold(lower);
  EXPECT_TRUE(h.has_value());
  h.reset();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
  EXPECT_TRUE(TryHold(all).has_value());
}

TEST(CurrentstateFrontier, CountersAtTheirEndPoison) {
  {
    std::shared_ptr<Frontier> f = NewFrontier();
    SetCountersForTesting(*f, kMax, 0);
    Change c = BeginChange(f);
    c.End();
    EXPECT_FALSE(f->Capture().has_value());
  }
  {
    std::shared_ptr<Frontier> f = NewFrontier();
    SetCountersForTesting(*f, kMax - 1, 0);
    BeginChange(f).End();
    std::optional<Stamp> last = f->Capture();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->revision, kMax);
    BeginChange(f).End();  // no number left for this change
    EXPECT_FALSE(f->Capture().has_value());
  }
  {
    std::shared_ptr<Frontier> f = NewFrontier();
    SetCountersForTesting(*f, 5, kMax);
    Change uncounted = BeginChange(f);
    SetCountersForTesting(*f, 6, 0);
    uncounted.End();  // not counted: must not touch the count
    EXPECT_FALSE(f->Capture().has_value());
  }
  {
    // A counted change ending while the count is already 0 is misuse.
    std::shared_ptr<Frontier> f = NewFrontier();
    Change c = BeginChange(f);
    SetCountersForTesting(*f, 2, 0);
    c.End();
    EXPECT_FALSE(f->Capture().has_value());
  }
}

TEST(CurrentstateFrontier, IdentityCounterExhausted) {
  std::shared_ptr<Frontier> before = NewFrontier();
  SetIdentityCounterForTesting(kMax - 1);
  std::shared_ptr<Frontier> last = NewFrontier();
  EXPECT_EQ(last->Order(), kMax);
  EXPECT_TRUE(last->Capture().has_value());
  std::shared_ptr<Frontier> none = NewFrontier();
  EXPECT_EQ(none->Order(), 0u);
  EXPECT_FALSE(none->Capture().has_value());
  BeginChange(none).End();
  EXPECT_FALSE(none->Capture().has_value());
  EXPECT_FALSE(HoldOne(Stamp{none, 1}).has_value());
  EXPECT_EQ(NewFrontier()->Order(), 0u);  // the counter did not move
  SetIdentityCounterForTesting(before->Order() + 1000000);
  EXPECT_GT(NewFrontier()->Order(), before->Order());
}

// Fails the test (instead of hanging) when `body` does not end within `limit`.
void WithWatchdog(std::chrono::seconds limit, const std::function<void()>& body) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread dog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return finished; })) {
      std::fprintf(stderr, "watchdog: the stress did not finish in time (deadlock?)\n");
      std::abort();
    }
  });
  body();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  dog.join();
}

// Writers change guarded values under changes while readers hold random overlapping sets given in
// random order: a successful hold proves the values it read are still the values, and nobody
// ever blocks on a hold.
TEST(CurrentstateFrontierStress, HoldsProveCurrentnessAndNeverDeadlock) {
  constexpr int kFrontiers = 6;
  struct Guarded {
    std::shared_ptr<Frontier> frontier = NewFrontier();
    std::mutex mu;
    uint64_t value = 0;
  };
  std::vector<Guarded> state(kFrontiers);
  std::atomic<uint64_t> proofs{0};
  std::atomic<uint64_t> violations{0};
  WithWatchdog(std::chrono::seconds(60), [&] {
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 rng(100 + w);
        for (int i = 0; i < 3000; ++i) {
          Guarded& g = state[rng() % kFrontiers];
          Change c = BeginChange(g.frontier);
          {
            std::lock_guard lock(g.mu);
            ++g.value;
          }
          c.End();
        }
      });
    }
    for (int r = 0; r < 6; ++r) {
      threads.emplace_back([&, r] {
        std::mt19937 rng(200 + r);
        for (int i = 0; i < 3000; ++i) {
          std::vector<int> picks;
          for (int k = 0; k < kFrontiers; ++k) {
            if (rng() % 2) picks.push_back(k);
          }
          if (picks.empty()) continue;
          std::shuffle(picks.begin(), picks.end(), rng);
          std::vector<Stamp> stamps;
          std::vector<uint64_t> seen;
          bool captured = true;
          for (int k : picks) {
            std::optional<Stamp> st = state[k].frontier->Capture();
            if (!st) {
              captured = false;
              break;
            }
            stamps.push_back(*st);
            std::lock_guard lock(state[k].mu);
            seen.push_back(state[k].value);
          }
          if (!captured) continue;
          std::optional<Hold> h = TryHold(stamps);
          if (!h) continue;
          for (size_t j = 0; j < picks.size(); ++j) {
            std::lock_guard lock(state[picks[j]].mu);
            if (state[picks[j]].value != seen[j]) violations.fetch_add(1);
          }
          proofs.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(violations.load(), 0u);
  EXPECT_GT(proofs.load(), 0u);
  for (auto& g : state) EXPECT_TRUE(g.frontier->Capture().has_value());
}

}  // namespace
}  // namespace kiv::clients::currentstate
