#include "shell/application/stream_chunks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <vector>

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  FakeClock clock;
  streamManager mgr{nullptr};
  std::shared_ptr<streamChunkStore> store = std::make_shared<streamChunkStore>(mgr, clock);
  // Nothing of the chunk budgets or backing is held.
  bool Empty() {
    auto b = mgr.budgets();
    return store->sets() == 0 && store->bytes() == 0 && store->parts() == 0 && b.chunkBytes == 0 && b.chunkParts == 0 &&
           mgr.chunkBacking() == 0 && !mgr.resourceUnknown();
  }
  std::string Text(const Result<ChunkAddResult>& r) { return r ? (r->complete ? "complete" : "incomplete") : r.error().Text(); }
};

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

TEST(StreamChunks, AFrameComesTogetherInAnyOrder) {
  const std::array<std::string, 3> parts{Bytes(524288, 'a'), Bytes(524288, 'b'), Bytes(1, 'c')};
  const std::string whole = parts[0] + parts[1] + parts[2];
  std::array<int, 3> order{0, 1, 2};
  do {
    SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
    Fixture f;
    auto request = f.mgr.reserveResourceRequest(0);
    ASSERT_NE(request, nullptr);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(f.Text(f.store->add("frame", order[k], 3, parts[order[k]], request)), "incomplete");
    auto last = f.store->add("frame", order[2], 3, parts[order[2]], request);
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->complete);
    EXPECT_EQ(*last->frame, whole);
    EXPECT_EQ(f.mgr.chunkBacking(), static_cast<int64_t>(whole.size())) << "the chunks' backing became the frame's";
    // Delivered: retired at once, and gone with the request that carried it.
    f.store->removeOriginal(last->set);
    EXPECT_EQ(f.store->sets(), 1u) << "held by the request";
    EXPECT_EQ(f.Text(f.store->add("frame", 0, 3, parts[0], nullptr)), "dravo: stream connection closed") << "retiring";
    request->complete(true, false);
    EXPECT_TRUE(f.Empty());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(StreamChunks, TheLastChunkRetriedGetsTheSameFrame) {
  Fixture f;
  const std::string a = Bytes(10, 'a'), b = Bytes(7, 'b');
  ASSERT_EQ(f.Text(f.store->add("x", 1, 2, b, nullptr)), "incomplete");
  auto first = f.store->add("x", 0, 2, a, nullptr);
  ASSERT_TRUE(first && first->complete);
  // The receiver was behind: nothing was delivered, the set stays assembled.
  auto again = f.store->add("x", 0, 2, a, nullptr);
  ASSERT_TRUE(again && again->complete);
  EXPECT_EQ(again->frame, first->frame);
  EXPECT_EQ(*again->frame, a + b);
  // Other bytes, or another index, after assembly: refused, and the set is dropped.
  EXPECT_EQ(f.Text(f.store->add("x", 0, 2, b, nullptr)), "duplicate chunk index");
  EXPECT_TRUE(f.Empty());
  ASSERT_TRUE(f.store->add("y", 1, 2, b, nullptr));
  ASSERT_TRUE(f.store->add("y", 0, 2, a, nullptr));
  EXPECT_EQ(f.Text(f.store->add("y", 1, 2, b, nullptr)), "duplicate chunk index");
  EXPECT_TRUE(f.Empty());
}

TEST(StreamChunks, RefusalsThatDropTheSet) {
  struct Case {
    std::string what;
    std::function<Result<ChunkAddResult>(streamChunkStore&)> second;
    std::string error;
  } cases[] = {
      {"conflicting total", [](streamChunkStore& s) { return s.add("f", 1, 3, "b", nullptr); }, "conflicting chunk total"},
      {"same index, other bytes", [](streamChunkStore& s) { return s.add("f", 0, 4, "z", nullptr); }, "duplicate chunk index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_EQ(f.Text(f.store->add("f", 0, 4, "a", nullptr)), "incomplete");
    EXPECT_EQ(f.Text(c.second(*f.store)), c.error);
    EXPECT_TRUE(f.Empty()) << "dropped with its budgets";
    EXPECT_EQ(f.Text(f.store->add("f", 0, 4, "a", nullptr)), "incomplete") << "the id is free again";
  }
  // More than 64 MiB in one store, over several frames.
  Fixture f;
  const std::string half(kMaxStoreChunkBytes / 2, 'h');
  ASSERT_EQ(f.Text(f.store->add("one", 0, 2, half, nullptr)), "incomplete");
  ASSERT_EQ(f.Text(f.store->add("two", 0, 2, half, nullptr)), "incomplete");
  EXPECT_EQ(f.Text(f.store->add("two", 1, 2, "!", nullptr)), "assembled frame too large");
  EXPECT_EQ(f.store->sets(), 1u) << "only the frame that would pass the limit is dropped";
  EXPECT_EQ(f.store->bytes(), kMaxStoreChunkBytes / 2);
}

TEST(StreamChunks, ALateChunkOfAnAgedSetIsRefusedNotLost) {
  Fixture f;
  ASSERT_EQ(f.Text(f.store->add("slow", 0, 2, "a", nullptr)), "incomplete");
  f.clock.Advance(20s);
  ASSERT_EQ(f.Text(f.store->add("other", 0, 2, "a", nullptr)), "incomplete") << "20 s old is not yet too old";
  EXPECT_EQ(f.store->sets(), 2u);
  f.clock.Advance(1s);
  EXPECT_EQ(f.Text(f.store->add("slow", 1, 2, "b", nullptr)), "chunk set expired");
  EXPECT_EQ(f.store->sets(), 1u);
  EXPECT_EQ(f.store->ExpiredIds(), 1u);
  EXPECT_EQ(f.store->bytes(), 1) << "the aged set's chunk was given back";
  // The id is remembered as long again, then forgotten by a later sweep.
  f.clock.Advance(20s);
  EXPECT_EQ(f.Text(f.store->add("slow", 1, 2, "b", nullptr)), "chunk set expired");
  f.clock.Advance(1s);
  EXPECT_EQ(f.Text(f.store->add("slow", 1, 2, "b", nullptr)), "incomplete");
  EXPECT_EQ(f.store->sets(), 1u);
  EXPECT_EQ(f.store->ExpiredIds(), 1u) << "\"slow\" forgotten; \"other\" aged out meanwhile";
}

TEST(StreamChunks, AtMost256SetsCountingExpiredIds) {
  Fixture f;
  for (size_t i = 0; i < kMaxChunkSets - 1; ++i) ASSERT_EQ(f.Text(f.store->add("s" + std::to_string(i), 0, 2, "a", nullptr)), "incomplete") << i;
  f.clock.Advance(21s);
  // The sweep of this add retires all 255 and keeps their ids: the new set is the 256th.
  ASSERT_EQ(f.Text(f.store->add("new", 0, 2, "a", nullptr)), "incomplete");
  EXPECT_EQ(f.store->ExpiredIds(), kMaxChunkSets - 1);
  EXPECT_EQ(f.Text(f.store->add("one more", 0, 2, "a", nullptr)), "dravo: stream send buffer full");
  // A set that completes is no new set.
  auto done = f.store->add("new", 1, 2, "b", nullptr);
  ASSERT_TRUE(done && done->complete);
}

TEST(StreamChunks, BudgetsRefusedLeaveTheSetAsItWas) {
  Fixture f;
  // Room for the chunks' backing but not for the frame's beside it.
  ASSERT_TRUE(f.mgr.reserveChunkBacking(kChunkBackingBudget - 10));
  ASSERT_EQ(f.Text(f.store->add("b", 0, 2, "abc", nullptr)), "incomplete");
  EXPECT_EQ(f.Text(f.store->add("b", 1, 2, "def", nullptr)), "dravo: stream send buffer full") << "assembly refused";
  EXPECT_EQ(f.store->parts(), 2) << "the chunks stay";
  f.mgr.releaseChunkBacking(kChunkBackingBudget - 10);
  auto retried = f.store->add("b", 1, 2, "def", nullptr);
  ASSERT_TRUE(retried && retried->complete) << f.Text(retried);
  EXPECT_EQ(*retried->frame, "abcdef");
  f.store->removeOriginal(retried->set);
  EXPECT_TRUE(f.Empty());

  // The manager's chunk parts exhausted: the chunk is refused and nothing is kept.
  ASSERT_TRUE(f.mgr.reserveChunkResources(0, kChunkPartsLimit));
  EXPECT_EQ(f.Text(f.store->add("c", 0, 2, "abc", nullptr)), "dravo: stream send buffer full");
  EXPECT_EQ(f.store->sets(), 0u);
  EXPECT_EQ(f.mgr.chunkBacking(), 0);
}

TEST(StreamChunks, ACloseWaitsForTheRequestsThatHoldAFrame) {
  Fixture f;
  auto request = f.mgr.reserveResourceRequest(0);
  auto done = f.store->add("held", 0, 1, "frame", request);
  ASSERT_TRUE(done && done->complete);
  ASSERT_EQ(f.Text(f.store->add("loose", 0, 2, "x", nullptr)), "incomplete");
  f.store->close();
  EXPECT_EQ(f.store->sets(), 1u) << "the held frame stays";
  EXPECT_EQ(f.Text(f.store->add("loose", 1, 2, "y", nullptr)), "dravo: stream connection closed");
  request->complete(true, false);
  EXPECT_TRUE(f.Empty());
  // A release of a set nobody holds is an accounting fault.
  Fixture g;
  auto free_set = g.store->add("f", 0, 1, "z", nullptr);
  ASSERT_TRUE(free_set && free_set->complete);
  g.store->releaseOriginal(free_set->set);
  EXPECT_TRUE(g.mgr.resourceUnknown());
}

// Seeded sequences of chunks, deliveries, "receiver is behind" answers, request completions and
// ageing, as the send path drives the store: what the store says it holds is what the manager's
// budgets hold at every step, and a closed store whose requests completed holds nothing.
TEST(StreamChunks, SeededSequencesKeepTheBudgetsInStep) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<int64_t>(rng() % n); };
    Fixture f;
    std::vector<std::shared_ptr<resourceRequest>> pending;
    for (int step = 0; step < 300; ++step) {
      if (pick(10) == 0) f.clock.Advance(std::chrono::seconds(pick(25)));
      if (!pending.empty() && (pick(3) == 0 || pending.size() >= 16)) {
        size_t at = static_cast<size_t>(pick(static_cast<uint32_t>(pending.size())));
        pending[at]->complete(true, pick(4) == 0);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
      }
      auto request = f.mgr.reserveResourceRequest(0);
      ASSERT_NE(request, nullptr);
      const std::string id = "c" + std::to_string(pick(6));
      const int64_t total = 1 + pick(3);
      const int64_t index = pick(static_cast<uint32_t>(total));
      std::string chunk = Bytes(static_cast<size_t>(1 + pick(3)), static_cast<char>('a' + index));
      auto added = f.store->add(id, index, total, chunk, request);
      if (added && added->complete) {
        ASSERT_NE(added->frame, nullptr);
        if (pick(3) != 0) f.store->removeOriginal(added->set);  // delivered, else the receiver was behind
      }
      if (pick(2) == 0) {
        request->complete(true, false);
      } else {
        pending.push_back(request);
      }
      auto b = f.mgr.budgets();
      ASSERT_EQ(f.store->bytes(), b.chunkBytes) << "step " << step;
      ASSERT_EQ(f.store->parts(), b.chunkParts) << "step " << step;
      ASSERT_LE(f.store->sets(), kMaxChunkSets);
      ASSERT_FALSE(f.mgr.resourceUnknown()) << "step " << step;
    }
    f.store->close();
    for (auto& r : pending) r->complete(true, false);
    EXPECT_TRUE(f.Empty()) << "sets " << f.store->sets() << " bytes " << f.store->bytes() << " backing " << f.mgr.chunkBacking();
  }
}

}  // namespace
}  // namespace kiv::shell::application
