// Decode and Encode from many threads at once, the first of them building the exact schema.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::ruzozarwirev3 {
namespace {

TEST(CodecConcurrencyTest, FirstUseFromManyThreads) {
  const std::string frame =
      "{\"v\":3,\"type\":\"candidate-v3\",\"sid\":\"0123456789abcdef0123456789abcdef\",\"candidate\":\"c\"}";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto m = Decode(frame);
        if (!m || m->Kind() != "candidate-v3") {
          ++failures;
          continue;
        }
        auto bytes = Encode(*m);
        if (!bytes || *bytes != frame) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kiv::p2p::ruzozarwirev3
