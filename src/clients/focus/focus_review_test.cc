// Focus arbiter faults found in review; each test fails on the code as it stands.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/focus/arbiter.h"
#include "clients/focus/arbiter_testing.h"
#include "clients/focus/thread_count_testing.h"

namespace kiv::clients::focus {
namespace {


// Two panes of two live sessions take the input in turn. Neither session ends, so neither input
// terminal fires. Every revoked lease waits for its session's terminal on a thread of its own,
// and that thread stays after the lease's receipt is settled by its owner and pruned: focus
// switching between two sessions costs one thread per switch for as long as the sessions live.
TEST(FocusArbiterReview, SwitchingFocusBetweenTwoLiveSessionsKeepsThreadsBounded) {
  FakeClock clock;
  FocusArbiter arbiter(clock);
  auto terminal_a = std::make_shared<sync::Signal>();
  auto terminal_b = std::make_shared<sync::Signal>();
  auto script = std::make_shared<ScriptedRelease>();  // every release reports success itself
  InputOwner a = ScriptedOwner("doc", 1, "a", 1, script);
  a.InputTerminal = terminal_a;
  InputOwner b = ScriptedOwner("doc", 1, "b", 1, script);
  b.InputTerminal = terminal_b;

  ASSERT_TRUE(arbiter.Grant(a));  // the first grant revokes nobody
  const size_t before = ThreadCount();
  ASSERT_GT(before, 0u);
  constexpr int kSwitches = 600;
  for (int i = 0; i < kSwitches; ++i) ASSERT_TRUE(arbiter.Grant(i % 2 == 0 ? b : a)) << i;
  EXPECT_EQ(script->calls.load(), kSwitches);
  EXPECT_TRUE(arbiter.CustodySnapshot().Unsettled.empty()) << "every release was reported done by its owner";
  const size_t after = ThreadCount();
  // Two sessions, two terminals: at most a waiter per kept receipt (128 terminal ones), not one
  // per switch.
  EXPECT_LT(after - before, 160u) << "threads before " << before << ", after " << kSwitches << " switches " << after;

  // The sessions end: every waiter returns.
  terminal_a->Fire();
  terminal_b->Fire();
}

// A grant that revokes a holder returns only after the holder's release has run, and that run
// takes a revision step of its own. With a holder and room for only three steps the grant is
// answered with a lease while the same call has spent the last revision and poisoned the
// arbiter: a success reported together with the arbiter's permanent refusal of every proof.
TEST(FocusArbiterReview, AGrantThatRevokesAHolderNeverReturnsWithTheArbiterPoisoned) {
  for (uint64_t room : {3u, 4u}) {
    SCOPED_TRACE(room);
    FocusArbiter arbiter;
    ASSERT_TRUE(arbiter.ReserveAutomation());
    std::optional<InputLease> holder = arbiter.GrantAutomation(VisibleOwner("doc", 1, "holder", 1));
    ASSERT_TRUE(holder);
    FocusArbiter::Counters counters = arbiter.CountersForTesting();
    counters.revision = kMaxRevision - room;
    arbiter.SetCountersForTesting(counters);

    std::optional<InputLease> lease = arbiter.GrantAutomation(VisibleOwner("doc", 1, "s", 1));
    const CustodySnapshot s = arbiter.CustodySnapshot();
    if (lease) {
      EXPECT_FALSE(s.RevisionExhausted) << "granted, and the arbiter is poisoned by the same call";
      EXPECT_TRUE(arbiter.CurrentnessStamp().has_value());
    } else {
      EXPECT_TRUE(holder->Current()) << "a refused grant revokes nobody";
    }
  }
}

}  // namespace
}  // namespace kiv::clients::focus
