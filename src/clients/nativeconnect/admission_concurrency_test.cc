// Admission from many threads at once: acquiring and releasing calls of a few documents while
// another thread takes and drops the update fence. No document ever has more than eight calls or
// more than one read in flight, and everything is released at the end.
#include "clients/nativeconnect/admission.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace kiv::clients::nativeconnect {
namespace {

TEST(AdmissionConcurrency, LimitsHoldUnderContention) {
  auto a = NewAdmission();
  constexpr int kDocuments = 3;
  std::array<std::atomic<int>, kDocuments> calls{};
  std::array<std::atomic<int>, kDocuments> reads{};
  std::atomic<bool> over{false};
  std::atomic<int> admitted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int doc = (t + i) % kDocuments;
        const bool read = (i % 4) == 0;
        auto r = a->Acquire(static_cast<std::uint64_t>(doc), read ? 0xC3000008 : 0xC3000001);
        if (!r) continue;
        admitted.fetch_add(1);
        if (calls[doc].fetch_add(1) + 1 > kDocumentCallLimit) over = true;
        if (read && reads[doc].fetch_add(1) + 1 > kDocumentReadLimit) over = true;
        if (read) reads[doc].fetch_sub(1);
        calls[doc].fetch_sub(1);
        (*r)();
        (*r)();
      }
    });
  }
  std::thread fencer([&] {
    while (!stop.load()) {
      if (auto fence = a->FenceForUpdate()) {
        EXPECT_FALSE(a->UpdateIdle());
        (*fence)();
      }
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  fencer.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(a->Documents(), 0u);
  EXPECT_TRUE(a->UpdateIdle());
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
