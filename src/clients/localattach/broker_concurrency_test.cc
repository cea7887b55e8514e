#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/localattach/broker.h"

namespace kiv::clients::localattach {
namespace {

TEST(BrokerConcurrencyTest, ConcurrentMintsRedemptionsRevokesAndReleasesKeepOneAttachmentPerTicket) {
  FakeClock clock;
  auto broker = New("127.0.0.1:49731", "http://127.0.0.1:5173", clock);
  ASSERT_TRUE(broker);
  auto [lifetime, cancel] = WithCancel(Context::Background());
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> redeemed = 0;
  std::atomic<int> double_redeemed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Owner o{"doc-" + std::to_string(t % 2), "s-" + std::to_string(t), static_cast<std::uint64_t>(1 + r % 2), 1,
                [] { return true; }, lifetime};
        auto d = (*broker)->Mint(o);
        if (!d) continue;
        auto a = (*broker)->Consume(d->Token, "127.0.0.1:49731", "http://127.0.0.1:5173");
        if (a) {
          ++redeemed;
          if ((*broker)->Consume(d->Token, "127.0.0.1:49731", "http://127.0.0.1:5173")) ++double_redeemed;
          a->release();
        }
        if (r % 7 == 0) (*broker)->Revoke("doc-0", 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(redeemed.load(), 0);
  EXPECT_EQ(double_redeemed.load(), 0);
  (*broker)->Close();
}

}  // namespace
}  // namespace kiv::clients::localattach
