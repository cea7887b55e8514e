// Session manager faults found in review; each test fails on the code as it stands.
#include <cstdint>
#include <atomic>
#include <string>
#include <thread>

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

// A session that is retried again and again (a link that keeps dropping, reconnected each time
// under a new op id) leaves one idempotency key per retry. Keys go only with their record, and a
// record goes only when it is finished and a connect needs room; so after 1023 retries the
// session can never be retried again, and while it is live (its open still running) no other
// session can connect either: every call answers "session control queue full".
TEST(SessionsReview, RetryingOneSessionForeverKeepsItRetryable) {
  struct Case {
    const char* name;
    bool live;  // the open waits for its context, so the session stays "connecting"
  };
  for (const Case c : {Case{"finished between retries", false}, Case{"live throughout", true}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Context ctx = Context::Background(clock);
    TestOwner owner{"doc-a"};
    auto m = Manager::NewManager(0, 0, 0, clock);
    auto factory = [&] { return c.live ? BlockingFactory() : FailingFactory(Error::New("x")); };
    auto r = m->Connect(ctx, ConnectRequest{owner.Get(), "op", factory()});
    ASSERT_TRUE(r);
    uint64_t generation = r->Generation;
    constexpr int kRetries = 1100;
    int refused_at = 0;
    for (int i = 1; i <= kRetries; ++i) {
      if (!c.live) {
        ASSERT_TRUE(Eventually([&] { return m->Snapshot(r->ID)->State == "failed"; })) << i;
      }
      auto retried = m->Retry(ctx, r->ID, generation, "retry-" + std::to_string(i));
      if (!retried) {
        refused_at = i;
        EXPECT_EQ(retried.error().Text(), "session control queue full");
        break;
      }
      generation = retried->Generation;
    }
    EXPECT_EQ(refused_at, 0) << "the session could not be retried after " << refused_at - 1 << " retries";
    auto other = m->Connect(ctx, ConnectRequest{owner.Get(), "other", FailingFactory(Error::New("x"))});
    EXPECT_TRUE(other) << "a new session could not connect either";
    // The close polls on the manager's clock: keep it moving until the close returns.
    std::atomic<bool> closed{false};
    std::thread ticker([&] {
      while (!closed.load()) {
        clock.Advance(1ms);
        std::this_thread::yield();
      }
    });
    m->Close();
    closed.store(true);
    ticker.join();
  }
}

}  // namespace
}  // namespace kiv::clients::sessions
