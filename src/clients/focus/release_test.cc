#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/focus/arbiter.h"
#include "clients/focus/arbiter_testing.h"
#include "clients/focus/thread_count_testing.h"

namespace kiv::clients::focus {

using sessions::CompletionState;
using sessions::Eventually;
using sessions::ResourceIdentity;

namespace {

CleanupOutcome Newest(FocusArbiter& arbiter, const ResourceIdentity& identity) {
  CleanupOutcome found;
  for (const CleanupOutcome& r : arbiter.CustodySnapshot().ReleaseHistory) {
    if (r.Identity == identity) found = r;
  }
  return found;
}

size_t HistoryOf(FocusArbiter& arbiter, const ResourceIdentity& identity) {
  size_t n = 0;
  for (const CleanupOutcome& r : arbiter.CustodySnapshot().ReleaseHistory) n += r.Identity == identity;
  return n;
}

// Release owners kept (a diagnostic field).
uint64_t ReleaseOwners(FocusArbiter& arbiter) {
  FocusGrantDiagnostic got;
  arbiter.GrantAutomationDiagnostic(VisibleOwner("probe", 1, "probe", 1), [&](const FocusGrantDiagnostic& d) { got = d; });
  return got.ReleaseOwners;
}

// How one release of a revoked holder ends, by what the holder offers.
struct ReleaseCase {
  const char* name;
  std::function<InputOwner(std::shared_ptr<ScriptedRelease>)> owner;
  CompletionState state;
  const Error* err;
  bool called;      // ReleaseHeldInput was called
  bool owner_kept;  // kept for a retry
};

TEST(FocusRelease, OutcomeByOwnerTable) {
  auto fired = [] {
    auto s = std::make_shared<sync::Signal>();
    s->Fire();
    return s;
  };
  const ReleaseCase cases[] = {
      {"owner reports success", [](auto script) { return ScriptedOwner("doc", 1, "s", 1, script); },
       CompletionState::kSucceeded, nullptr, true, false},
      {"input terminal already closed: proved without a call",
       [&](auto script) {
         InputOwner o = ScriptedOwner("doc", 1, "s", 1, script);
         o.InputTerminal = fired();
         return o;
       },
       CompletionState::kSucceeded, nullptr, false, false},
      {"neither callback nor terminal", [](auto) { return VisibleOwner("doc", 1, "s", 1); },
       CompletionState::kUnsupported, nullptr, false, false},
      {"only ReleaseHeld",
       [](auto script) {
         InputOwner o = VisibleOwner("doc", 1, "s", 1);
         o.ReleaseHeld = [script] { script->calls.fetch_add(1); };
         return o;
       },
       CompletionState::kUnsupported, nullptr, true, false},
      {"callback error",
       [](auto script) {
         script->fail = true;
         return ScriptedOwner("doc", 1, "s", 1, script);
       },
       CompletionState::kFailed, &ErrScriptedRelease(), true, true},
      {"report for another identity",
       [](auto script) {
         script->wrong_identity = true;
         return ScriptedOwner("doc", 1, "s", 1, script);
       },
       CompletionState::kFailed, &ErrReleaseIdentityMismatch(), true, true},
      {"document epoch 0", [](auto script) { return ScriptedOwner("doc", 0, "s", 1, script); },
       CompletionState::kFailed, &ErrIncompleteLeaseIdentity(), true, true},
      {"document epoch 0 with a closed terminal",
       [&](auto script) {
         InputOwner o = ScriptedOwner("doc", 0, "s", 1, script);
         o.InputTerminal = fired();
         return o;
       },
       CompletionState::kSucceeded, nullptr, false, false},
      {"owner reports pending",
       [](auto script) {
         script->state = CompletionState::kPending;
         return ScriptedOwner("doc", 1, "s", 1, script);
       },
       CompletionState::kNone, nullptr, true, true},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FocusArbiter arbiter;
    auto script = std::make_shared<ScriptedRelease>();
    std::optional<InputLease> lease = arbiter.Grant(c.owner(script));
    ASSERT_TRUE(lease);
    ReleaseReport r = lease->RevokeCompleted(Context::Background());
    EXPECT_EQ(r.Outcome.Identity, lease->Identity());
    EXPECT_EQ(r.Outcome.InputReleased.State, c.state);
    EXPECT_EQ(r.Outcome.InputReleased.OperationID, 1u);
    EXPECT_EQ(r.Err.has_value(), c.err != nullptr);
    if (c.err != nullptr && r.Err) {
      EXPECT_TRUE(Is(*r.Err, *c.err)) << r.Err->Text();
    }
    EXPECT_EQ(script->calls > 0, c.called);
    EXPECT_EQ(ReleaseOwners(arbiter), c.owner_kept ? 1u : 0u);
    const CleanupOutcome stored = Newest(arbiter, lease->Identity());
    EXPECT_EQ(stored.InputReleased.State, c.state);
    // (A closed terminal's settle task may write the receipt again, at a later revision.)
    if (c.owner(script).InputTerminal == nullptr) {
      EXPECT_EQ(stored.Revision, r.Outcome.Revision);
    }
    // The owner's own fact is kept when it answered for this identity with a number.
    EXPECT_EQ(r.Outcome.OwnerInputReleased.has_value(), c.called && script->calls > 0 && !script->wrong_identity &&
                                                            c.owner(script).ReleaseHeldInput != nullptr);
  }
}

TEST(FocusRelease, RevokeCompletedRetriesAFailedReleaseAndKeepsSixteen) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  script->fail = true;
  std::optional<InputLease> lease = arbiter.Grant(ScriptedOwner("doc", 1, "s", 1, script));
  ASSERT_TRUE(lease);
  ReleaseReport first = lease->RevokeCompleted(Context::Background());
  EXPECT_EQ(first.Outcome.InputReleased.State, CompletionState::kFailed);
  ReleaseReport second = lease->RevokeCompleted(Context::Background());  // no longer live: a retry
  EXPECT_EQ(script->calls, 2);
  EXPECT_GT(second.Outcome.InputReleased.OperationID, first.Outcome.InputReleased.OperationID);
  EXPECT_EQ(HistoryOf(arbiter, lease->Identity()), 2u);
  for (int i = 0; i < 15; ++i) lease->RevokeCompleted(Context::Background());
  EXPECT_EQ(script->calls, 17);
  const CustodySnapshot s = arbiter.CustodySnapshot();
  ASSERT_EQ(s.ReleaseHistory.size(), kMaxReleaseHistory) << "17 releases keep the newest 16";
  EXPECT_EQ(s.ReleaseHistory.front().InputReleased.OperationID, 2u);
  EXPECT_EQ(s.ReleaseHistory.back().InputReleased.OperationID, 17u);
  ASSERT_EQ(s.Unsettled.size(), 1u);
  EXPECT_EQ(s.Unsettled[0].InputReleased.OperationID, 17u);

  script->fail = false;
  ReleaseReport ok = lease->RevokeCompleted(Context::Background());
  EXPECT_EQ(ok.Outcome.InputReleased.State, CompletionState::kSucceeded);
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(script->calls, 18);
  ReleaseReport again = lease->RevokeCompleted(Context::Background());  // settled: reported, not run
  EXPECT_EQ(script->calls, 18);
  EXPECT_EQ(again.Outcome.InputReleased.OperationID, ok.Outcome.InputReleased.OperationID);
  EXPECT_TRUE(arbiter.CustodySnapshot().Unsettled.empty());
}

TEST(FocusRelease, RevokeCompletedReportsAnAttemptInFlightWithoutWaiting) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  script->gate = std::make_shared<sync::Signal>();
  std::optional<InputLease> lease = arbiter.Grant(ScriptedOwner("doc", 1, "s", 1, script));
  ASSERT_TRUE(lease);
  std::thread revoker([&] { lease->RevokeCompleted(Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return script->calls.load() == 1; }));
  ReleaseReport meanwhile = lease->RevokeCompleted(Context::Background());
  EXPECT_EQ(meanwhile.Outcome.InputReleased.State, CompletionState::kPending);
  EXPECT_EQ(script->calls, 1);
  script->gate->Fire();
  revoker.join();
  EXPECT_EQ(Newest(arbiter, lease->Identity()).InputReleased.State, CompletionState::kSucceeded);
}

TEST(FocusRelease, ClosingTheTerminalSettlesAFailedRelease) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  script->fail = true;
  InputOwner owner = ScriptedOwner("doc", 1, "s", 1, script);
  owner.InputTerminal = std::make_shared<sync::Signal>();
  std::optional<InputLease> lease = arbiter.Grant(owner);
  ASSERT_TRUE(lease);
  lease->Revoke();
  ASSERT_EQ(arbiter.CustodySnapshot().Unsettled.size(), 1u);
  const uint64_t revision = arbiter.CustodySnapshot().Revision;
  owner.InputTerminal->Fire();
  ASSERT_TRUE(Eventually([&] { return arbiter.CustodySnapshot().Unsettled.empty(); }));
  const CleanupOutcome settled = Newest(arbiter, lease->Identity());
  EXPECT_EQ(settled.InputReleased.State, CompletionState::kSucceeded);
  EXPECT_FALSE(settled.InputReleased.Err);
  EXPECT_GT(settled.Revision, revision);
  EXPECT_EQ(ReleaseOwners(arbiter), 0u) << "a settled lease needs no release owner";
}

// 129 terminal histories: the one with the smallest grant number goes; when it was never proved
// settled the arbiter says so for good and can no longer prove its currentness.
TEST(FocusRelease, PrunesToTheNewestTerminalHistories) {
  for (bool first_proved : {true, false}) {
    SCOPED_TRACE(first_proved ? "first proved" : "first unproven");
    FocusArbiter arbiter;
    auto script = std::make_shared<ScriptedRelease>();
    std::vector<ResourceIdentity> ids;
    for (uint64_t g = 1; g <= kMaxTerminalHistories + 1; ++g) {
      InputOwner owner = g == 1 && !first_proved ? VisibleOwner("doc", 1, "s", g) : ScriptedOwner("doc", 1, "s", g, script);
      std::optional<InputLease> lease = arbiter.Grant(owner);
      ASSERT_TRUE(lease);
      ids.push_back(lease->Identity());
      if (g == kMaxTerminalHistories) {
        EXPECT_EQ(arbiter.CustodySnapshot().ReleaseHistory.size(), kMaxTerminalHistories - 1);
      }
    }
    arbiter.Background();
    const CustodySnapshot s = arbiter.CustodySnapshot();
    ASSERT_EQ(s.ReleaseHistory.size(), kMaxTerminalHistories);
    EXPECT_EQ(s.ReleaseHistory.front().Identity, ids[1]) << "the smallest grant number was dropped";
    EXPECT_EQ(s.ReleaseHistory.back().Identity, ids.back());
    EXPECT_EQ(s.ArchivedUnproven, !first_proved);
    EXPECT_EQ(arbiter.CurrentnessStamp().has_value(), first_proved);
  }
}

TEST(FocusRelease, SnapshotForDocumentFilters) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  script->fail = true;
  ASSERT_TRUE(arbiter.Grant(ScriptedOwner("a", 1, "s", 1, script)));
  ASSERT_TRUE(arbiter.Grant(ScriptedOwner("b", 2, "s", 1, script)));
  InputOwner tracked = VisibleOwner("a", 1, "t", 1);
  tracked.ActiveTracked = true;
  std::optional<InputLease> held = arbiter.Grant(tracked);
  ASSERT_TRUE(held);

  const CustodySnapshot a = arbiter.CustodySnapshotForDocument("a", 1);
  ASSERT_TRUE(a.Active);
  EXPECT_EQ(*a.Active, held->Identity());
  EXPECT_TRUE(a.ActiveTracked);
  ASSERT_EQ(a.ReleaseHistory.size(), 1u);
  EXPECT_EQ(a.ReleaseHistory[0].Identity.Document, "a");
  ASSERT_EQ(a.Unsettled.size(), 1u);
  EXPECT_TRUE(a.Foreground);

  const CustodySnapshot b = arbiter.CustodySnapshotForDocument("b", 2);
  EXPECT_FALSE(b.Active);
  EXPECT_FALSE(b.ActiveTracked);
  EXPECT_EQ(b.ReleaseHistory.size(), 1u);
  EXPECT_EQ(arbiter.CustodySnapshotForDocument("a", 2).ReleaseHistory.size(), 0u);
  EXPECT_EQ(arbiter.CustodySnapshot().ReleaseHistory.size(), 2u);

  for (const CustodySnapshot& zero : {arbiter.CustodySnapshotForDocument("", 1), arbiter.CustodySnapshotForDocument("a", 0)}) {
    EXPECT_FALSE(zero.Active);
    EXPECT_FALSE(zero.Foreground) << "all zero, though the arbiter is in front";
    EXPECT_EQ(zero.Revision, 0u);
    EXPECT_TRUE(zero.ReleaseHistory.empty());
  }
}


// Panes of live sessions take the input in turn. No session ends, so no input terminal fires, and
// every revoked lease's receipt waits for its terminal. That wait costs at most one task per
// terminal and ends once the receipts it serves are pruned: focus switching never costs a thread
// per switch for as long as the sessions live.
TEST(FocusReleaseSettle, SwitchingFocusBetweenLiveSessionsKeepsThreadsBounded) {
  struct Case {
    const char* name;
    int sessions;  // each with a terminal of its own
  };
  constexpr int kSwitches = 600;
  for (const Case c : {Case{"two sessions", 2}, Case{"a new session every switch", kSwitches + 1}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FocusArbiter arbiter(clock);
    auto script = std::make_shared<ScriptedRelease>();  // every release reports success itself
    std::vector<std::shared_ptr<sync::Signal>> terminals;
    std::vector<InputOwner> owners;
    for (int i = 0; i < c.sessions; ++i) {
      terminals.push_back(std::make_shared<sync::Signal>());
      owners.push_back(ScriptedOwner("doc", 1, "s" + std::to_string(i), 1, script));
      owners.back().InputTerminal = terminals.back();
    }
    ASSERT_TRUE(arbiter.Grant(owners[0]));  // the first grant revokes nobody
    const size_t before = ThreadCount();
    ASSERT_GT(before, 0u);
    for (int i = 1; i <= kSwitches; ++i) {
      ASSERT_TRUE(arbiter.Grant(owners[static_cast<size_t>(i % c.sessions)])) << i;
    }
    EXPECT_EQ(script->calls.load(), kSwitches);
    const CustodySnapshot s = arbiter.CustodySnapshot();
    EXPECT_TRUE(s.Unsettled.empty()) << "every release was reported done by its owner";
    EXPECT_FALSE(s.ArchivedUnproven);
    // At most a waiter per kept receipt (128 terminal ones), not one per switch; the waiters of
    // pruned receipts end.
    size_t after = 0;
    EXPECT_TRUE(Eventually([&] { return (after = ThreadCount()) - before < 160u; }))
        << "threads before " << before << ", after " << kSwitches << " switches " << after;
    // The sessions end: every waiter left returns before the arbiter is torn down.
    for (const auto& terminal : terminals) terminal->Fire();
  }
}

}  // namespace
}  // namespace kiv::clients::focus
