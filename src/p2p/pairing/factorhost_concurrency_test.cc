// Races on the host side of the connect factor: a verified result reserved, consumed and aborted
// from several threads while the unattended secret rotates, and one attempt budget driven from
// several threads. A result serves at most one session, and the budget's count stays whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p/pairing/factorhost_testing.h"

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT

TEST(ConnectFactorManagerConcurrency, AResultServesAtMostOneSessionWhateverRaces) {
  FactorHost h;
  const UnattendedFactorBinding binding = h.SetPassword();
  for (int round = 0; round < 4; ++round) {
    auto challenge = h.manager->BeginUnattended(h.Now(), h.Unattended(round + 1));
    ASSERT_TRUE(challenge) << challenge.error().Text();
    auto client = h.PasswordClient(*challenge, h.Unattended(round + 1));
    auto result = h.Run(*client, *h.manager);
    ASSERT_TRUE(result) << result.error().Text();
    const Time now = h.Now();
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto reservation = Reserve(*result, challenge->Context, now);
        if (!reservation) return;
        if (i == 3) {
          reservation->Abort();
          return;
        }
        if (reservation->Consume(now)) consumed.fetch_add(1);
      });
    }
    // The secret's custodian is observed by the reservations while this thread reads it too.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) (void)h.secrets->ObserveUnattendedSecret();
    });
    for (auto& t : threads) t.join();
    EXPECT_LE(consumed.load(), 1) << "round " << round;
    EXPECT_EQ((*result)->Stage(), FactorAttemptStage::kSpent) << "round " << round;
    h.Seconds(1);  // the next debit in a second of its own
  }
  (void)binding;
}

TEST(ConnectFactorManagerConcurrency, OneBudgetDrivenFromSeveralThreadsKeepsItsCount) {
  FactorHost h;
  const std::uint64_t generation = 3;
  std::atomic<int> debited{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (h.budget->debit(generation)) {
          debited.fetch_add(1);
          EXPECT_TRUE(h.budget->fail(generation));
        }
        (void)h.budget->check(generation);
      }
    });
  }
  for (auto& t : threads) t.join();
  // One second on the clock: one debit at most, settled as failed.
  EXPECT_EQ(debited.load(), 1);
  const unattendedBudgetRecord r = h.Budget();
  EXPECT_EQ(r.consecutive_failures, 1u);
  EXPECT_EQ(r.pending_debits, 0u);
}

TEST(ConnectFactorManagerConcurrency, CancelRacingTheLegsLeavesNoKeys) {
  FactorHost h;
  const ConnectFactorBinding binding = h.Binding();
  auto begun = h.manager->Begin(h.Now(), binding);
  ASSERT_TRUE(begun);
  auto client = h.CodeClient(*begun, binding);
  auto a = client->MessageAAt(h.Now());
  ASSERT_TRUE(a);
  std::thread legs([&] { (void)h.manager->HandlePakeA(h.Now(), *a); });
  std::thread cancel([&] { h.manager->Cancel(binding.SID, binding.AttemptIDBase64); });
  legs.join();
  cancel.join();
  h.manager->Cancel(binding.SID, binding.AttemptIDBase64);
  EXPECT_FALSE(h.manager->HoldsSecretsForTest());
  EXPECT_FALSE(h.manager->TakeVerified(binding.SID, binding.AttemptIDBase64, h.Now()));
}

}  // namespace
}  // namespace kiv::p2p::pairing
