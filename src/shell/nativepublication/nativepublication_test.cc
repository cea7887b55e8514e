#include "shell/nativepublication/nativepublication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace kiv::shell::nativepublication {
namespace {

using namespace std::chrono_literals;

TEST(Frontier, AStampHoldsOnlyWhenNothingChangedSinceItsCapture) {
  auto f = Frontier::New();
  Stamp before;
  ASSERT_TRUE(f->Capture(&before));
  EXPECT_EQ(before.revision, 1u);

  auto change = f->Begin();
  EXPECT_TRUE(change->counted());
  Stamp during;
  EXPECT_FALSE(f->Capture(&during)) << "capture fails while a change is open";
  EXPECT_EQ(during.revision, 0u);
  EXPECT_EQ(TryHold(before), nullptr);
  change->End();
  change->End();  // a second end does nothing
  EXPECT_EQ(f->dirty(), 0u);
  EXPECT_EQ(f->revision(), 2u);
  EXPECT_EQ(TryHold(before), nullptr) << "the revision moved on, so the old stamp never holds";

  Stamp after;
  ASSERT_TRUE(f->Capture(&after));
  auto hold = TryHold(after);
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(TryHold(after), nullptr) << "a second hold fails without waiting";
  hold->Release();
  hold->Release();
  EXPECT_NE(TryHold(after), nullptr);
}

TEST(Frontier, AHoldKeepsEveryChangeWaitingUntilItIsReleased) {
  auto f = Frontier::New();
  Stamp stamp;
  ASSERT_TRUE(f->Capture(&stamp));
  auto hold = TryHold(stamp);
  ASSERT_NE(hold, nullptr);
  std::atomic<bool> begun{false};
  auto other = std::async(std::launch::async, [&] {
    auto change = f->Begin();
    begun = true;
    change->End();
    return change->counted();
  });
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(begun.load());
  hold->Release();
  EXPECT_TRUE(other.get());
  EXPECT_EQ(f->revision(), 2u);
}

TEST(Frontier, ClosingPoisoningAndSaturationAreTerminal) {
  struct Case {
    const char* name;
    void (*spoil)(Frontier&);
  } cases[] = {
      {"closed", [](Frontier& f) { f.Close(); }},
      {"poisoned", [](Frontier& f) { f.Poison(); }},
      {"revision at its maximum", [](Frontier& f) {
         f.SetRevisionForTest(std::numeric_limits<uint64_t>::max());
         auto change = f.Begin();  // this begin poisons it
         EXPECT_FALSE(change->counted());
         change->End();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Frontier::New();
    Stamp early;
    ASSERT_TRUE(f->Capture(&early));
    auto open = f->Begin();  // counted before the fault: still ends normally
    c.spoil(*f);
    open->End();
    EXPECT_FALSE(f->available());
    auto change = f->Begin();
    EXPECT_FALSE(change->counted());
    change->End();
    Stamp stamp;
    EXPECT_FALSE(f->Capture(&stamp));
    EXPECT_EQ(NewWindowOwner(f), nullptr);
    EXPECT_EQ(f->dirty(), 0u);
  }
}

TEST(Owners, BelongingSameAppSameWindowAndAdmissions) {
  auto f = Frontier::New();
  auto other_frontier = Frontier::New();
  auto w1 = NewWindowOwner(f);
  auto w2 = NewWindowOwner(f);
  ASSERT_TRUE(w1 && w2);
  EXPECT_EQ(f->revision(), 3u) << "each owner counts one change";
  auto d1 = NewDocumentOwner(w1);
  auto d1b = NewDocumentOwner(w1);
  auto d2 = NewDocumentOwner(w2);
  auto foreign = NewDocumentOwner(NewWindowOwner(other_frontier));
  ASSERT_TRUE(d1 && d1b && d2 && foreign);
  EXPECT_TRUE(d1->SameApp(d2));
  EXPECT_FALSE(d1->SameWindow(d2));
  EXPECT_TRUE(d1->SameWindow(d1b));
  EXPECT_FALSE(d1->SameApp(foreign));
  EXPECT_FALSE(d1->SameApp(nullptr));

  Stamp stamp;
  ASSERT_TRUE(d1->Capture(&stamp));
  EXPECT_TRUE(stamp.BelongsTo(f));
  EXPECT_FALSE(stamp.BelongsTo(other_frontier));
  EXPECT_FALSE(Stamp{}.BelongsTo(f));
  EXPECT_FALSE(stamp.BelongsTo(nullptr));

  auto admission = d1->AcquireAdmission();
  ASSERT_NE(admission, nullptr);
  auto closer = std::async(std::launch::async, [&] { d1->Close(); });
  EXPECT_EQ(closer.wait_for(30ms), std::future_status::timeout) << "the close waits for the outstanding admission";
  admission->Release();
  closer.get();
  EXPECT_EQ(d1->AcquireAdmission(), nullptr);
  EXPECT_NE(d1b->AcquireAdmission(), nullptr) << "another document of the window is still open";
  f->Close();
  EXPECT_EQ(d2->AcquireAdmission(), nullptr);
  EXPECT_EQ(NewDocumentOwner(w2), nullptr);
  EXPECT_EQ(NewWindowOwner(nullptr), nullptr);
}

TEST(Frontier, AHoldTakenOnOneTaskIsReleasedFromAnotherWhileABeginWaitsOnAThird) {
  auto f = Frontier::New();
  std::unique_ptr<Hold> hold;
  std::thread([&] {
    Stamp stamp;
    ASSERT_TRUE(f->Capture(&stamp));
    hold = TryHold(stamp);
  }).join();
  ASSERT_NE(hold, nullptr);
  std::promise<void> waiting;
  auto begun = std::async(std::launch::async, [&] {
    waiting.set_value();
    auto change = f->Begin();
    bool counted = change->counted();
    change->End();
    return counted;
  });
  waiting.get_future().wait();
  EXPECT_EQ(begun.wait_for(20ms), std::future_status::timeout) << "the begin waits for the hold";
  std::thread([&] { hold->Release(); }).join();
  EXPECT_TRUE(begun.get());
  EXPECT_EQ(f->revision(), 2u);
  EXPECT_EQ(f->dirty(), 0u);
}

TEST(HandOffLock, ATryLockFailsWhileTheLockIsHandedToAWaiter) {
  HandOffLock lock;
  lock.lock();
  std::atomic<bool> got{false};
  std::promise<void> release_it;
  std::thread waiter([&] {
    lock.lock();
    got = true;
    release_it.get_future().wait();
    lock.unlock();
  });
  while (lock.WaitingForTest() == 0) std::this_thread::yield();
  lock.unlock();
  EXPECT_FALSE(lock.try_lock()) << "the lock passed to the waiter, not to a try-lock";
  release_it.set_value();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// A seeded random sequence of begins, ends, captures, holds and releases, checked against a
// model: a hold exists only when its stamp is the current revision with nothing open, and a
// stamp captured before any begin never holds again.
TEST(Frontier, ARandomSequenceKeepsTheModelsInvariants) {
  for (uint32_t seed : {1u, 7u, 42u, 2026u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto f = Frontier::New();
    uint64_t revision = 1;
    std::vector<std::unique_ptr<Change>> open;
    std::vector<Stamp> stamps;
    std::unique_ptr<Hold> hold;
    for (int step = 0; step < 2000; ++step) {
      switch (rng() % 5) {
        case 0:
          if (hold) break;  // a holder must not begin a change
          open.push_back(f->Begin());
          ASSERT_TRUE(open.back()->counted());
          ++revision;
          break;
        case 1:
          if (hold || open.empty()) break;
          {
            size_t i = rng() % open.size();
            open[i]->End();
            open[i]->End();
            open.erase(open.begin() + static_cast<long>(i));
          }
          break;
        case 2: {
          if (hold) break;
          Stamp s;
          bool ok = f->Capture(&s);
          ASSERT_EQ(ok, open.empty());
          if (ok) {
            ASSERT_EQ(s.revision, revision);
            stamps.push_back(s);
          }
          break;
        }
        case 3: {
          if (stamps.empty()) break;
          const Stamp& s = stamps[rng() % stamps.size()];
          auto h = TryHold(s);
          bool expect = !hold && open.empty() && s.revision == revision;
          ASSERT_EQ(h != nullptr, expect) << "step " << step;
          if (h) hold = std::move(h);
          break;
        }
        case 4:
          if (hold) hold->Release();
          hold.reset();
          break;
      }
      if (!hold) {
        ASSERT_EQ(f->dirty(), open.size());
        ASSERT_EQ(f->revision(), revision);
        ASSERT_TRUE(f->available());
      }
    }
  }
}

}  // namespace
}  // namespace kiv::shell::nativepublication
