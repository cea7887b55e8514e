// One decoded value shared by many threads: encoding, signing bytes, digests and a copy of the
// value at once, while other threads decode the same bytes afresh. Values are immutable after
// decoding, so every thread sees the same bytes.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

TEST(ActivationConcurrency, SharedValueFromManyThreads) {
  const Value shared = testing::Must("message", testing::kReceiptJSON);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const Value v = t % 2 == 0 ? shared : testing::Must("message", testing::kReceiptJSON);
        if (v.Encode() != testing::kReceiptJSON) ++failures;
        auto bytes = ReceiptBytes(shared);
        if (!bytes || encoding::HexEncode(*bytes) != testing::kReceiptBytesHex) ++failures;
        if (mustNumFromValue(v, "observationGeneration") != testing::kReceiptGeneration) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kiv::p2p::ruzozaractivationv1
