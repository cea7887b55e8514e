// Session manager faults found in review; each test fails on the code as it stands.
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "clients/sessions/manager.h"
#include "clients/sessions/sessions_testing.h"

namespace kiv::clients::sessions {
namespace {

using engine::Outcome;

constexpr uint64_t kMaxGeneration = 9'007'199'254'740'991;  // 2^53-1

// What a generation-retired callback does when it runs.
enum class Reentry { kSnapshot, kUpdateIdle, kCancelOtherRetirer, kCancelSubscription };
// What ends the generation.
enum class Ending { kDisconnect, kRetry, kFail, kOutcome, kClose };

// Runs in a child process: connects one session, registers a callback for its generation that
// calls back into the manager, ends the generation and exits 0 once the callback has run and the
// ending returned. A callback run while the manager holds its own locks aborts on the lock-order
// check (debug builds) or never returns (the alarm ends the child).
[[noreturn]] void RetirerCallsBack(Reentry reentry, Ending ending) {
  ::alarm(10);
  FakeClock clock;
  Context ctx = Context::Background(clock);
  HandleFactory handles;
  TestOwner owner{"doc-a"};
  auto m = Manager::NewManager(0, 0, 0, clock);
  auto r = m->Connect(ctx, ConnectRequest{owner.Get(), "op", handles.Get()});
  if (!r) std::_Exit(3);
  if (!Eventually([&] {
        auto s = m->Snapshot(r->ID);
        return s && s->State == "connected";
      })) {
    std::_Exit(4);
  }
  std::function<void()> other = m->OnGenerationRetired(owner.Get(), r->ID, 1, [] {});
  Subscription sub = m->Subscribe();
  std::atomic<bool> ran{false};
  (void)m->OnGenerationRetired(owner.Get(), r->ID, 1, [&] {
    switch (reentry) {
      case Reentry::kSnapshot:
        (void)m->Snapshot(r->ID);
        break;
      case Reentry::kUpdateIdle:
        (void)m->UpdateIdle();
        break;
      case Reentry::kCancelOtherRetirer:
        other();
        break;
      case Reentry::kCancelSubscription:
        sub.Cancel();
        break;
    }
    ran.store(true);
  });
  switch (ending) {
    case Ending::kDisconnect:
      (void)m->Disconnect(ctx, owner.Get(), r->ID, 1);
      break;
    case Ending::kRetry:
      (void)m->Retry(ctx, r->ID, 1, "retry");
      break;
    case Ending::kFail:
      (void)m->Fail(ctx, owner.Get(), r->ID, 1, Outcome{"failed", {}});
      break;
    case Ending::kOutcome:
      handles.At(0)->Finish(Outcome{"closed", {}});
      break;
    case Ending::kClose:
      handles.At(0)->Finish(Outcome{"closed", {}});
      m->Close();
      break;
  }
  if (!Eventually([&] { return ran.load(); })) std::_Exit(5);
  std::_Exit(0);
}

// A callback tied to a session generation runs when the generation ends. It runs from the
// manager's publish step and close while both manager locks are held, so a callback that reads
// the manager, or cancels another callback or a subscription (each takes the state lock), never
// gets that lock: a crash in debug builds, a deadlock of the manager otherwise.
TEST(SessionsReview, AGenerationRetiredCallbackMayCallTheManager) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Reentry reentry;
    Ending ending;
  };
  const Case cases[] = {
      {"snapshot, disconnect", Reentry::kSnapshot, Ending::kDisconnect},
      {"snapshot, retry", Reentry::kSnapshot, Ending::kRetry},
      {"snapshot, fail", Reentry::kSnapshot, Ending::kFail},
      {"snapshot, the engine's outcome", Reentry::kSnapshot, Ending::kOutcome},
      {"snapshot, close", Reentry::kSnapshot, Ending::kClose},
      {"idle check, disconnect", Reentry::kUpdateIdle, Ending::kDisconnect},
      {"another retirer's cancel, disconnect", Reentry::kCancelOtherRetirer, Ending::kDisconnect},
      {"a subscription's cancel, retry", Reentry::kCancelSubscription, Ending::kRetry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RetirerCallsBack(c.reentry, c.ending), ::testing::ExitedWithCode(0), "");
  }
}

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
