#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "shell/application/stream_manager.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

// Waits (on real time, bounded for a loaded machine) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(StreamBudgets, EachBudgetHoldsItsLimitAndNoMore) {
  struct Case {
    std::string what;
    int64_t limit;                                  // reservations of `each` that fit
    int64_t each;
    std::function<bool(streamManager&, int64_t)> reserve;
    std::function<void(streamManager&, int64_t)> release;
  } cases[] = {
      {"outbound bytes", 4, kOutBytesLimit / 4, [](streamManager& m, int64_t n) { return !!m.reserveOutbound(kFrameData, n, false, nullptr); },
       [](streamManager& m, int64_t n) { m.releaseOutbound(kFrameData, n); }},
      {"outbound frames", kOutFramesLimit, 0, [](streamManager& m, int64_t n) { return !!m.reserveOutbound(kFrameData, n, false, nullptr); },
       [](streamManager& m, int64_t n) { m.releaseOutbound(kFrameData, n); }},
      {"open and error frames", kOutControlsLimit, 0,
       [](streamManager& m, int64_t) { return !!m.reserveOutbound(kFrameOpen, 0, false, nullptr); },
       [](streamManager& m, int64_t) { m.releaseOutbound(kFrameError, 0); }},
      {"close frames", kOutClosesLimit, 0, [](streamManager& m, int64_t) { return !!m.reserveOutbound(kFrameClose, 0, false, nullptr); },
       [](streamManager& m, int64_t) { m.releaseOutbound(kFrameClose, 0); }},
      {"connection opens", kLifecyclesLimit, 0, [](streamManager& m, int64_t) { return m.reserveOpen(); },
       [](streamManager& m, int64_t) { m.releaseOpenReservation(); }},
      {"inbound bytes", 2, kInBytesLimit / 2, [](streamManager& m, int64_t n) { return !!m.reserveInbound(n, false, nullptr); },
       [](streamManager& m, int64_t n) { m.releaseInbound(n, 1); }},
      {"inbound frames", kInFramesLimit, 0, [](streamManager& m, int64_t n) { return !!m.reserveInbound(n, false, nullptr); },
       [](streamManager& m, int64_t n) { m.releaseInbound(n, 1); }},
      {"chunk bytes", 2, kChunkBytesLimit / 2, [](streamManager& m, int64_t n) { return m.reserveChunkResources(n, 0); },
       [](streamManager& m, int64_t n) { m.releaseChunkResources(n, 0); }},
      {"chunk parts", kChunkPartsLimit, 0, [](streamManager& m, int64_t) { return m.reserveChunkResources(0, 1); },
       [](streamManager& m, int64_t) { m.releaseChunkResources(0, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    streamManager m(nullptr);
    for (int64_t i = 0; i < c.limit; ++i) ASSERT_TRUE(c.reserve(m, c.each)) << i;
    EXPECT_FALSE(c.reserve(m, c.each == 0 ? 0 : 1)) << "one past the limit";
    c.release(m, c.each);
    EXPECT_TRUE(c.reserve(m, c.each)) << "room again after a release";
    for (int64_t i = 0; i < c.limit; ++i) c.release(m, c.each);
    EXPECT_FALSE(m.resourceUnknown());
    auto b = m.budgets();
    EXPECT_EQ(b.outBytes + b.outFrames + b.outControls + b.outCloses + b.lifecycles + b.inBytes + b.inFrames + b.chunkBytes + b.chunkParts, 0);
  }
  streamManager m(nullptr);
  EXPECT_TRUE(kiv::Is(m.reserveOutbound(kFrameData, kOutBytesLimit + 1, false, nullptr).error(), ErrStreamSendBufferFull()));
  EXPECT_FALSE(m.reserveOutbound(kFrameData, -1, false, nullptr));
  EXPECT_FALSE(m.reserveChunkResources(-1, 0));
}

TEST(StreamBudgets, AReleaseOfMoreThanIsHeldPoisonsTheAccounting) {
  struct Case {
    std::string what;
    std::function<void(streamManager&)> release;
  } cases[] = {
      {"a second frame, never reserved",
       [](streamManager& m) {
         m.releaseOutbound(kFrameData, 0);
         m.releaseOutbound(kFrameData, 0);
       }},
      {"outbound bytes beyond the held", [](streamManager& m) { m.releaseOutbound(kFrameData, 11); }},
      {"negative inbound bytes", [](streamManager& m) { m.releaseInbound(-1, 0); }},
      {"a lifecycle never opened", [](streamManager& m) { m.releaseLifecycle(); }},
      {"chunk parts never held", [](streamManager& m) { m.releaseChunkResources(0, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    streamManager m(nullptr);
    ASSERT_TRUE(m.reserveOutbound(kFrameData, 10, false, nullptr));
    ASSERT_TRUE(m.reserveOutbound(kFrameData, 0, false, nullptr));
    m.releaseOutbound(kFrameData, 0);  // back to one frame of 10 bytes
    EXPECT_FALSE(m.resourceUnknown());
    c.release(m);
    EXPECT_TRUE(m.resourceUnknown());
    EXPECT_EQ(m.reserveResourceRequest(0), nullptr) << "no request slot once poisoned";
    EXPECT_FALSE(m.reserveChunkBacking(0));
  }
}

TEST(StreamBudgets, AWaitEndsWithARelease) {
  streamManager m(nullptr);
  for (int64_t i = 0; i < kOutClosesLimit; ++i) ASSERT_TRUE(m.reserveOutbound(kFrameClose, 0, false, nullptr));
  std::atomic<bool> done{false};
  Status got = Ok();
  std::thread waiter([&] {
    got = m.reserveOutbound(kFrameClose, 0, true, nullptr);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return m.BudgetWaiters() == 1; }));
  EXPECT_FALSE(done.load());
  m.releaseOutbound(kFrameClose, 0);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(m.budgets().outCloses, kOutClosesLimit);
}

TEST(StreamBudgets, CloseAndAnEndedContextEndEveryWait) {
  streamManager m(nullptr);
  for (int64_t i = 0; i < kInFramesLimit; ++i) ASSERT_TRUE(m.reserveInbound(0, false, nullptr));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status by_context = Ok(), by_close = Ok();
  std::thread cancelled([&] { by_context = m.reserveInbound(0, true, &ctx); });
  std::thread closed([&] { by_close = m.reserveInbound(0, true, nullptr); });
  ASSERT_TRUE(Eventually([&] { return m.BudgetWaiters() == 2; }));
  cancel();
  cancelled.join();
  EXPECT_TRUE(kiv::Is(by_context.error(), ErrStreamConnectionClosed()));
  m.close();
  closed.join();
  EXPECT_TRUE(kiv::Is(by_close.error(), ErrStreamConnectionClosed()));
  // After the close nothing is granted, waiting or not.
  m.releaseInbound(0, 1);
  EXPECT_TRUE(kiv::Is(m.reserveInbound(0, false, nullptr).error(), ErrStreamConnectionClosed()));
  EXPECT_FALSE(m.reserveOpen());
  EXPECT_FALSE(m.reserveChunkResources(0, 0));
}

TEST(StreamBudgets, ProducersThatWaitNeverOvershootOrLoseBudget) {
  streamManager m(nullptr);
  constexpr int kProducers = 4;
  constexpr int64_t kEach = 5000;  // 20,000 frames through a budget of 8,192 at once
  std::atomic<int64_t> pending{0}, peak{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int64_t i = 0; i < kEach; ++i) {
        if (!m.reserveOutbound(kFrameData, 16, true, nullptr)) ++failures;
        int64_t now = ++pending;
        int64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  // One consumer gives each frame back as it leaves, more slowly than the producers queue them.
  int64_t released = 0;
  while (released < kProducers * kEach) {
    int64_t have = pending.load();
    if (have == 0 || !pending.compare_exchange_weak(have, have - 1)) {
      std::this_thread::yield();
      continue;
    }
    m.releaseOutbound(kFrameData, 16);
    ++released;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), kOutFramesLimit);
  EXPECT_GT(peak.load(), kOutFramesLimit / 2) << "the producers ran ahead of the consumer";
  auto b = m.budgets();
  EXPECT_EQ(b.outFrames, 0);
  EXPECT_EQ(b.outBytes, 0);
  EXPECT_FALSE(m.resourceUnknown());
}

}  // namespace
}  // namespace kiv::shell::application
