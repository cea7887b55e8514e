// Session manager faults found in review; each test fails on the code as it stands.
#include <cstdint>

#include <gtest/gtest.h>

#include "clients/sessions/manager.h"
#include "clients/sessions/sessions_testing.h"

namespace kiv::clients::sessions {
namespace {

constexpr uint64_t kMaxGeneration = 9'007'199'254'740'991;  // 2^53-1

// Generations stop at 2^53-1: a retry never makes one above it and a retry or disconnect naming
// it is refused. A retry may legitimately reach 2^53-1; the manager's close and an owner
// revocation then add one more.
TEST(SessionsReview, NoEndingTakesAGenerationAbove2To53Minus1) {
  enum class By { kClose, kRevoke };
  for (By by : {By::kClose, By::kRevoke}) {
    SCOPED_TRACE(by == By::kClose ? "close" : "revocation");
    FakeClock clock;
    Context ctx = Context::Background(clock);
    TestOwner owner{"doc-a"};
    auto m = Manager::NewManager(0, 0, 0, clock);
    auto r = m->Connect(ctx, ConnectRequest{owner.Get(), "op", FailingFactory(Error::New("x"))});
    ASSERT_TRUE(r);
    ASSERT_TRUE(Eventually([&] { return m->Snapshot(r->ID)->State == "failed"; }));
    ASSERT_TRUE(m->SetGenerationForTesting(r->ID, kMaxGeneration - 1));
    auto retried = m->Retry(ctx, r->ID, kMaxGeneration - 1, "retry");
    ASSERT_TRUE(retried);
    ASSERT_EQ(retried->Generation, kMaxGeneration);
    ASSERT_TRUE(Eventually([&] { return m->Snapshot(r->ID)->State == "failed"; }));
    if (by == By::kClose) {
      m->Close();
    } else {
      auto finish = m->RevokeOwner(owner.document, owner.epoch, nullptr);
      EXPECT_TRUE(finish());
    }
    EXPECT_LE(m->Snapshot(r->ID)->Generation, kMaxGeneration);
  }
}

}  // namespace
}  // namespace kiv::clients::sessions
