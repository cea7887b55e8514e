// The preparation gate: one preparation running, newer requests displacing older waiting ones,
// equal sequences, and the gate's stop.
#include "clients/presentation/manager_preparations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::clients::presentation {
namespace {

// The notes of each sequence, and a way to wait until a sequence has given a note.
struct noteBook {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, std::string>> notes;

  std::function<void(const std::string&)> For(uint64_t sequence) {
    return [this, sequence](const std::string& word) {
      std::lock_guard l(mu);
      notes.emplace_back(sequence, word);
      cv.notify_all();
    };
  }
  void AwaitNote(uint64_t sequence, const std::string& word) {
    std::unique_lock l(mu);
    cv.wait(l, [&] {
      for (auto& n : notes) {
        if (n.first == sequence && n.second == word) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Of(uint64_t sequence) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& n : notes) {
      if (n.first == sequence) out.push_back(n.second);
    }
    return out;
  }
};

managerPreparations::Item ItemOf(uint64_t sequence, noteBook& book) {
  managerPreparations::Item item;
  item.sequence = sequence;
  item.note = book.For(sequence);
  return item;
}

TEST(ManagerPreparationsTest, ANewerRequestDisplacesTheWaitingOneAndRunsAfterTheActive) {
  managerPreparations gate;
  noteBook book;
  auto ctx = Context::Background();
  auto four = gate.acquireItem(ctx, ItemOf(4, book));
  ASSERT_TRUE(four);
  EXPECT_EQ(book.Of(4), std::vector<std::string>{"prepare-running"});

  std::optional<ManagerPreparationSlot> five, six;
  std::thread t5([&] { five = gate.acquireItem(ctx, ItemOf(5, book)); });
  book.AwaitNote(5, "prepare-busy");
  EXPECT_TRUE(four->context.Done());  // 5's admission cancelled the running 4
  std::thread t6([&] { six = gate.acquireItem(ctx, ItemOf(6, book)); });
  t5.join();  // displaced by 6
  EXPECT_FALSE(five);
  book.AwaitNote(6, "prepare-busy");
  EXPECT_TRUE(book.Of(6) == std::vector<std::string>{"prepare-busy"});

  four->release();
  t6.join();
  ASSERT_TRUE(six);
  EXPECT_FALSE(six->context.Done());
  EXPECT_EQ(book.Of(6), (std::vector<std::string>{"prepare-busy", "prepare-successor", "prepare-running"}));
  four->release();  // twice is harmless: 6 stays the running one
  std::optional<ManagerPreparationSlot> seven;
  std::thread t7([&] { seven = gate.acquireItem(ctx, ItemOf(7, book)); });
  book.AwaitNote(7, "prepare-busy");
  six->release();
  t7.join();
  EXPECT_TRUE(seven);
  seven->release();
}

TEST(ManagerPreparationsTest, OlderAndEqualSequencesAreRefusedUnlessEqualIsAllowed) {
  managerPreparations gate;
  noteBook book;
  auto ctx = Context::Background();
  auto five = gate.acquireItem(ctx, ItemOf(5, book));
  ASSERT_TRUE(five);
  EXPECT_FALSE(gate.acquireItem(ctx, ItemOf(4, book)));
  EXPECT_FALSE(gate.acquireItem(ctx, ItemOf(5, book)));
  EXPECT_FALSE(five->context.Done());  // a refused request cancels nothing
  auto refused = ItemOf(6, book);
  refused.admission = [] { return false; };
  EXPECT_FALSE(gate.acquireItem(ctx, refused));
  auto stale = ItemOf(6, book);
  stale.current = [] { return false; };
  EXPECT_FALSE(gate.acquireItem(ctx, stale));
  EXPECT_FALSE(five->context.Done());
  five->release();

  // The negative effects admit the same sequence again.
  auto a = gate.acquireNegative(ctx, 8, nullptr);
  ASSERT_TRUE(a);
  a->release();
  auto b = gate.acquireNegative(ctx, 8, nullptr);
  EXPECT_TRUE(b);
  b->release();
}

TEST(ManagerPreparationsTest, AWaiterEndsWithItsOwnContext) {
  managerPreparations gate;
  noteBook book;
  auto running = gate.acquireItem(Context::Background(), ItemOf(1, book));
  ASSERT_TRUE(running);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<ManagerPreparationSlot> waiter;
  std::thread t([&, c = ctx] { waiter = gate.acquireItem(c, ItemOf(2, book)); });
  book.AwaitNote(2, "prepare-busy");
  cancel();
  t.join();
  EXPECT_FALSE(waiter);
  running->release();
  // The gave-up request is no longer the latest: an equal sequence is admitted again.
  auto again = gate.acquireItem(Context::Background(), ItemOf(2, book));
  EXPECT_TRUE(again);
  again->release();
}

TEST(ManagerPreparationsTest, StopClosesTheGateForGood) {
  managerPreparations idle;
  EXPECT_TRUE(idle.stop()->Fired());
  EXPECT_FALSE(idle.acquireNegative(Context::Background(), 1, nullptr));

  managerPreparations gate;
  noteBook book;
  auto running = gate.acquireItem(Context::Background(), ItemOf(1, book));
  ASSERT_TRUE(running);
  std::optional<ManagerPreparationSlot> waiter;
  std::thread t([&] { waiter = gate.acquireItem(Context::Background(), ItemOf(2, book)); });
  book.AwaitNote(2, "prepare-busy");
  auto done = gate.stop();
  t.join();
  EXPECT_FALSE(waiter);
  EXPECT_TRUE(running->context.Done());
  EXPECT_FALSE(done->Fired());
  running->release();
  EXPECT_TRUE(done->Fired());
  EXPECT_FALSE(gate.acquireItem(Context::Background(), ItemOf(3, book)));
}

}  // namespace
}  // namespace kiv::clients::presentation
