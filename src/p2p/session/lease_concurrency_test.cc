#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/session/lease.h"
#include "p2p/session/lease_testing.h"

namespace kiv::p2p::session {
namespace {

const std::string kSid = "0123456789abcdef0123456789abcdef";

// Threads verifying one lease at once: exactly one passes, every other gets the replay text.
TEST(LeaseConcurrency, OneOfManyVerificationsOfOneLeaseWins) {
  auto key = crypto::Ed25519Generate();
  const std::string lease = testing::SignCompact(
      key, testing::Header("k"),
      R"({"aud":"kiv-p2p-lease","sid":")" + kSid + R"(","epoch":3,"iat":1000,"nbf":1000,"exp":1300})");
  for (int round = 0; round < 20; ++round) {
    EpochGuard guard;
    LeaseVerifier v;
    v.Current = {"k", testing::PublicKey(key)};
    v.Epochs = &guard;
    std::atomic<int> passed{0}, replayed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        auto r = v.VerifyLease(lease, Time::FromUnixSeconds(1100));
        if (r) {
          ++passed;
        } else if (r.error().Text() == "p2p/session: lease epoch replay: epoch 3 <= highest accepted 3 for sid " + kSid) {
          ++replayed;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(replayed.load(), 7);
  }
}

// Generations offered at once from many threads: each passes at most once, the highest exactly
// once, and the guard ends there.
TEST(LeaseConcurrency, ReplayGuardAcceptsEachGenerationOnce) {
  constexpr int kGens = 200;
  ReplayGuard guard;
  std::vector<std::atomic<int>> passed(kGens + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int gen = 1; gen <= kGens; ++gen) {
        if (guard.CheckAndAccept(kSid, gen)) ++passed[gen];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int gen = 1; gen <= kGens; ++gen) EXPECT_LE(passed[gen].load(), 1) << gen;
  EXPECT_EQ(passed[kGens].load(), 1);
  EXPECT_FALSE(guard.CheckAndAccept(kSid, kGens));
  EXPECT_TRUE(guard.CheckAndAccept(kSid, 201));
}

}  // namespace
}  // namespace kiv::p2p::session
