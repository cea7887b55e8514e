// Two Invokes racing on one nonce: exactly one reserves it and runs the mutation.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "host/maintenance/boundary.h"
#include "host/maintenance/boundary_testing.h"
#include "host/maintenance/errors.h"

namespace kiv::host::maintenance {
namespace {

class CountingExecutor : public Executor {
 public:
  Status Execute(const Context&, const Mutation&) override {
    ++runs;
    return Ok();
  }
  std::atomic<int> runs{0};
};

TEST(BoundaryRace, TwoInvokesOnOneNonceReserveItOnce) {
  testing::Harness h(std::chrono::seconds(120), 1024);
  auto boundary = h.Make();
  ASSERT_TRUE(boundary);
  auto session = std::make_shared<testing::FakeSession>();
  CountingExecutor executor;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    auto challenge = boundary->Challenge(h.ctx, session, "repair", "current-installation");
    ASSERT_TRUE(challenge);
    const Bytes proof = testing::ProofFor(*challenge);
    std::barrier start(2);
    Status results[2];
    auto racer = [&](int i) {
      start.arrive_and_wait();
      results[i] = boundary->Invoke(h.ctx, session, "repair", "current-installation", *challenge, proof, &executor);
    };
    std::thread a(racer, 0);
    std::thread b(racer, 1);
    a.join();
    b.join();
    const int won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    ASSERT_EQ(won, 1) << "round " << round;
    const Status& lost = results[0] ? results[1] : results[0];
    EXPECT_TRUE(Is(lost.error(), ChallengeConsumed())) << lost.error().Text();
    EXPECT_EQ(boundary->RecordState(challenge->Nonce), "consumed");
  }
  EXPECT_EQ(executor.runs, kRounds);
  EXPECT_EQ(session->AuthorizeCalls(), kRounds);
  const auto reasons = h.Reasons();
  EXPECT_EQ(reasons, std::vector<std::string>(kRounds, "replay"));
}

}  // namespace
}  // namespace kiv::host::maintenance
