#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "p2p/consent/consent.h"

namespace kiv::p2p::consent {
namespace {

TEST(PendingConcurrencyTest, OfManySimultaneousGoodAnswersExactlyOneIsAccepted) {
  constexpr int kAnswers = 8;
  const Time now = Time::FromUnixSeconds(1'800'000'000);
  std::vector<crypto::Ed25519KeyPair> devices;
  for (int i = 0; i < kAnswers; ++i) devices.push_back(crypto::Ed25519Generate());
  Request r;
  r.InitiatorDevicePub = Bytes(32, std::byte{1});
  r.Policy = "on";
  r.Nonce = Bytes(16, std::byte{2});
  r.Exp = now.UnixSeconds() + 30;
  auto pending = NewPending(now, r);
  ASSERT_TRUE(pending);
  const Bytes req_bytes = RequestBytes(r);

  std::atomic<int> accepted = 0;
  std::atomic<int> consumed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kAnswers; ++i) {
    threads.emplace_back([&, i] {
      const Bytes pub(devices[i].public_key.begin(), devices[i].public_key.end());
      const Bytes sig = SignResponse(devices[i].secret_key, req_bytes, kVerdictApprove, pub);
      auto d = (*pending)->EvaluateResponse(now, kVerdictApprove, pub, sig, true);
      if (d) ++accepted;
      else if (Is(d.error(), ErrConsumed())) ++consumed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(consumed.load(), kAnswers - 1);
}

}  // namespace
}  // namespace kiv::p2p::consent
