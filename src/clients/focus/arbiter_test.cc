#include "clients/focus/arbiter.h"

#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "clients/focus/arbiter_testing.h"

namespace kiv::clients::focus {

using sessions::CompletionState;
using sessions::Eventually;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool Holds(const std::optional<currentstate::Stamp>& stamp) {
  if (!stamp) return false;
  return currentstate::TryHold(std::span<const currentstate::Stamp>(&*stamp, 1)).has_value();
}

// A release owner that stays kept: its release fails, so it may be retried.
InputOwner FailingOwner(const std::string& session, uint64_t generation) {
  auto script = std::make_shared<ScriptedRelease>();
  script->fail = true;
  return ScriptedOwner("doc", 1, session, generation, script);
}

struct ReasonCase {
  const char* name;
  std::function<void(FocusArbiter&)> setup;
  bool automation_mode;  // ReserveAutomation() before the setup
  std::function<InputOwner()> owner;
  FocusGrantReason reason;
  bool stamp_survives;  // refused before the grant began its change
  std::function<void(const FocusGrantDiagnostic&)> check;
};

TEST(FocusArbiterGrant, DiagnosticReasonsTable) {
  auto plain = [] { return VisibleOwner("doc", 1, "s1", 1); };
  const ReasonCase cases[] = {
      {"granted", [](FocusArbiter&) {}, true, plain, kGrantGranted, false,
       [](const FocusGrantDiagnostic& d) {
         EXPECT_TRUE(d.ArbiterPresent && d.OwnerCurrent && d.VisibilityChecked && d.LockSnapshot && d.Active);
         EXPECT_TRUE(d.AutomationReserved);
         EXPECT_FALSE(d.Protected);
         EXPECT_EQ(d.Reserved, 0u);
       }},
      {"owner not visible", [](FocusArbiter&) {}, true,
       [] {
         InputOwner o = VisibleOwner("doc", 1, "s1", 1);
         o.Visible = [] { return false; };
         return o;
       },
       kGrantOwnerNotCurrent, true,
       [](const FocusGrantDiagnostic& d) {
         EXPECT_TRUE(d.VisibilityChecked);
         EXPECT_FALSE(d.OwnerCurrent);
         EXPECT_FALSE(d.LockSnapshot);  // refused without the lock
       }},
      {"owner incomplete: no generation", [](FocusArbiter&) {}, true,
       [] {
         InputOwner o = VisibleOwner("doc", 1, "s1", 0);
         o.Visible = [] {
           ADD_FAILURE() << "Visible consulted for an incomplete owner";
           return true;
         };
         return o;
       },
       kGrantOwnerNotCurrent, true, [](const FocusGrantDiagnostic& d) { EXPECT_FALSE(d.VisibilityChecked); }},
      {"background", [](FocusArbiter& a) { a.Background(); }, true, plain, kGrantBackground, true,
       [](const FocusGrantDiagnostic& d) {
         EXPECT_TRUE(d.LockSnapshot);
         EXPECT_FALSE(d.Active);
       }},
      {"protected UI", [](FocusArbiter& a) { a.ProtectedUI(); }, true, plain, kGrantProtected, true,
       [](const FocusGrantDiagnostic& d) { EXPECT_TRUE(d.Protected); }},
      {"automation grant in manual mode", [](FocusArbiter&) {}, false, plain, kGrantModeMismatch, true,
       [](const FocusGrantDiagnostic& d) { EXPECT_FALSE(d.AutomationReserved); }},
      {"automation grant under an unjoined owned reservation",
       [](FocusArbiter& a) { ASSERT_NE(a.ReserveAutomationOwned(), nullptr); }, false, plain, kGrantModeMismatch, true,
       [](const FocusGrantDiagnostic& d) { EXPECT_TRUE(d.AutomationReserved); }},
      {"drained demanded while a lease is held",
       [](FocusArbiter& a) { ASSERT_TRUE(a.GrantAutomation(VisibleOwner("doc", 1, "s1", 1))); }, true,
       [] {
         InputOwner o = VisibleOwner("doc", 1, "s1", 1);
         o.RequireDrained = true;
         return o;
       },
       kGrantNotDrained, true,
       [](const FocusGrantDiagnostic& d) {
         EXPECT_TRUE(d.OwnerMatch && d.SessionMatch && d.GenerationMatch);
         EXPECT_EQ(d.Reserved, 1u);
       }},
      {"drained demanded while a release owner is kept",
       [](FocusArbiter& a) {
         ASSERT_TRUE(a.GrantAutomation(FailingOwner("s2", 4)));
         a.Background();  // its release fails: the owner is kept for a retry
         a.Foreground();
       },
       true,
       [] {
         InputOwner o = VisibleOwner("doc", 1, "s1", 1);
         o.RequireDrained = true;
         return o;
       },
       kGrantNotDrained, true,
       [](const FocusGrantDiagnostic& d) {
         EXPECT_EQ(d.ReleaseOwners, 1u);
         EXPECT_EQ(d.Reserved, 1u);
         EXPECT_FALSE(d.SessionMatch);
       }},
      {"no grant number", [](FocusArbiter& a) { a.SetCountersForTesting({.resourceID = kMax}); }, true, plain,
       kGrantNoNumber, false, [](const FocusGrantDiagnostic& d) { EXPECT_TRUE(d.ResourceExhausted); }},
      {"no room in the epoch", [](FocusArbiter& a) { a.SetCountersForTesting({.epoch = kMax - 1}); }, true, plain,
       kGrantNoRoom, false,
       [](const FocusGrantDiagnostic& d) {
         EXPECT_TRUE(d.EpochExhausted);
         EXPECT_FALSE(d.RevisionExhausted);
       }},
      {"no room in the revision", [](FocusArbiter& a) { a.SetCountersForTesting({.revision = kMaxRevision - 1}); }, true,
       plain, kGrantNoRoom, false,
       [](const FocusGrantDiagnostic& d) {
         EXPECT_TRUE(d.RevisionExhausted);
         EXPECT_FALSE(d.EpochExhausted);
       }},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    FocusArbiter arbiter;
    if (c.automation_mode) {
      ASSERT_TRUE(arbiter.ReserveAutomation());
    }
    c.setup(arbiter);
    const FocusArbiter::Counters before = arbiter.CountersForTesting();
    const std::optional<currentstate::Stamp> stamp = arbiter.CurrentnessStamp();
    int reports = 0;
    FocusGrantDiagnostic got;
    bool stamp_in_observer = false;
    std::optional<InputLease> lease = arbiter.GrantAutomationDiagnostic(c.owner(), [&](const FocusGrantDiagnostic& d) {
      ++reports;
      got = d;
      // Told last: the arbiter lock is free and the grant's change has ended.
      stamp_in_observer = arbiter.CurrentnessStamp().has_value();
    });
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(stamp_in_observer, c.reason < kGrantNoNumber) << "only running out of numbers poisons";
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_EQ(lease.has_value(), c.reason == kGrantGranted);
    EXPECT_TRUE(got.ArbiterPresent);
    c.check(got);
    if (c.stamp_survives) {
      EXPECT_TRUE(Holds(stamp)) << "an early refusal is no custody change";
      EXPECT_EQ(arbiter.CountersForTesting().epoch, before.epoch);
      EXPECT_EQ(arbiter.CountersForTesting().revision, before.revision);
    } else if (stamp) {
      EXPECT_FALSE(Holds(stamp)) << "the grant's change makes earlier stamps stale";
    }
  }
}

TEST(FocusArbiterGrant, WithoutArbiterTheReasonIsOne) {
  int reports = 0;
  FocusGrantDiagnostic got;
  got.Reason = kGrantGranted;
  auto lease = GrantAutomationDiagnostic(nullptr, VisibleOwner("doc", 1, "s", 1), [&](const FocusGrantDiagnostic& d) {
    ++reports;
    got = d;
  });
  EXPECT_FALSE(lease);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(got.Reason, kGrantNoArbiter);
  EXPECT_FALSE(got.ArbiterPresent);
}

TEST(FocusArbiterGrant, ManualGrantInAutomationModeChangesNothing) {
  FocusArbiter arbiter;
  ASSERT_TRUE(arbiter.ReserveAutomation());
  const uint64_t epoch = arbiter.CountersForTesting().epoch;
  EXPECT_FALSE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1)));
  EXPECT_EQ(arbiter.CountersForTesting().epoch, epoch);
  arbiter.ReleaseAutomation();
  EXPECT_TRUE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1)));
}

TEST(FocusArbiterGrant, SuccessiveGrantsRevokeAndReleaseThePreviousHolder) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  InputOwner owner = ScriptedOwner("doc", 1, "s", 1, script);
  std::optional<InputLease> first = arbiter.Grant(owner);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Identity().ResourceID, 1u);
  EXPECT_TRUE(first->Current());
  EXPECT_EQ(script->calls, 0);
  std::optional<InputLease> second = arbiter.Grant(owner);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Identity().ResourceID, 2u);
  EXPECT_EQ(script->calls, 1) << "the previous holder's release ran before the grant returned";
  EXPECT_FALSE(first->Current());
  EXPECT_TRUE(second->Current());
  EXPECT_GT(second->epoch(), first->epoch());
  CustodySnapshot s = arbiter.CustodySnapshot();
  ASSERT_TRUE(s.Active);
  EXPECT_EQ(*s.Active, second->Identity());
  ASSERT_EQ(s.ReleaseHistory.size(), 1u);
  EXPECT_EQ(s.ReleaseHistory[0].Identity, first->Identity());
  EXPECT_EQ(s.ReleaseHistory[0].InputReleased.State, CompletionState::kSucceeded);
}

// A host that read custody and another source holds both stamps before acting: any custody
// change since (here a grant) makes the hold fail, while the other source alone still holds.
TEST(FocusArbiterGrant, CustodyChangeStalesAJointHold) {
  FocusArbiter arbiter;
  auto other = currentstate::NewFrontier();
  std::vector<currentstate::Stamp> stamps = {*arbiter.CurrentnessStamp(), *other->Capture()};
  {
    auto hold = currentstate::TryHold(stamps);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->Size(), 2u);
  }
  ASSERT_TRUE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1)));
  EXPECT_FALSE(currentstate::TryHold(stamps));
  EXPECT_TRUE(currentstate::TryHold(std::span<const currentstate::Stamp>(&stamps[1], 1)));
  stamps[0] = *arbiter.CurrentnessStamp();
  EXPECT_TRUE(currentstate::TryHold(stamps));
}

TEST(FocusArbiterGrant, ZeroLeaseIsNeverCurrentNorExecutes) {
  InputLease zero;
  EXPECT_FALSE(zero.Current());
  bool ran = false;
  EXPECT_FALSE(zero.Execute([&] { return ran = true; }));
  EXPECT_FALSE(ran);
  ReleaseReport r = zero.RevokeCompleted(Context::Background());
  EXPECT_EQ(r.Outcome.InputReleased.State, CompletionState::kUnsupported);
  EXPECT_FALSE(r.Err);
}

TEST(FocusArbiterGrant, ExecuteRunsOnlyWhileCurrentAndVisible) {
  FocusArbiter arbiter;
  auto visible = std::make_shared<std::atomic<bool>>(true);
  InputOwner owner = VisibleOwner("doc", 1, "s", 1);
  owner.Visible = [visible] { return visible->load(); };
  std::optional<InputLease> lease = arbiter.Grant(owner);
  ASSERT_TRUE(lease);
  int runs = 0;
  EXPECT_TRUE(lease->Execute([&] { return ++runs, true; }));
  EXPECT_FALSE(lease->Execute([&] { return ++runs, false; })) << "the action's own result";
  EXPECT_EQ(runs, 2);
  visible->store(false);
  EXPECT_FALSE(lease->Current());
  EXPECT_FALSE(lease->Execute([&] { return ++runs, true; }));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(lease->Execute(nullptr));
}

// The grant near the revision ceiling: the revocation and the grant each take a revision step,
// and revoking a holder opens its release, a third. The grant waits for the holder's release,
// which takes a fourth: with a holder a grant needs room for four steps or is refused.
struct CeilingCase {
  const char* name;
  bool holder;
  uint64_t revision;
  bool granted;
  bool exhausted_after;
  uint64_t revision_after;  // 0: not checked
};

TEST(FocusArbiterGrant, RevisionCeilingTable) {
  const CeilingCase cases[] = {
      {"no holder, room for two steps", false, kMaxRevision - 2, true, false, kMaxRevision},
      {"no holder, room for one step", false, kMaxRevision - 1, false, true, 0},
      {"holder, room for two steps only", true, kMaxRevision - 2, false, true, 0},
      {"holder, room for three steps only", true, kMaxRevision - 3, false, true, 0},
      {"holder, room for four steps", true, kMaxRevision - 4, true, false, kMaxRevision},
  };
  for (const CeilingCase& c : cases) {
    SCOPED_TRACE(c.name);
    FocusArbiter arbiter;
    ASSERT_TRUE(arbiter.ReserveAutomation());
    std::optional<InputLease> holder;
    if (c.holder) {
      holder = arbiter.GrantAutomation(VisibleOwner("doc", 1, "holder", 1));
      ASSERT_TRUE(holder);
    }
    FocusArbiter::Counters counters = arbiter.CountersForTesting();
    counters.revision = c.revision;
    arbiter.SetCountersForTesting(counters);
    FocusGrantDiagnostic got;
    std::optional<InputLease> lease =
        arbiter.GrantAutomationDiagnostic(VisibleOwner("doc", 1, "s", 1), [&](const FocusGrantDiagnostic& d) { got = d; });
    EXPECT_EQ(lease.has_value(), c.granted);
    EXPECT_EQ(got.Reason, c.granted ? kGrantGranted : kGrantNoRoom);
    EXPECT_EQ(got.RevisionExhausted, !c.granted) << "a granted lease took every step it counted on";
    const CustodySnapshot s = arbiter.CustodySnapshot();
    EXPECT_EQ(s.RevisionExhausted, c.exhausted_after);
    EXPECT_EQ(arbiter.CurrentnessStamp().has_value(), !c.exhausted_after);
    if (c.revision_after != 0) {
      EXPECT_EQ(s.Revision, c.revision_after);
    }
    if (c.granted) {
      EXPECT_TRUE(lease->Current());
      ASSERT_TRUE(s.Active);
      EXPECT_EQ(*s.Active, lease->Identity());
    }
    if (c.holder && !c.granted) {
      EXPECT_TRUE(holder->Current()) << "a refused grant revokes nobody";
    }
  }
}

// A grant that revokes a holder returns only after the holder's release has run, and that run
// takes a revision step of its own. A grant is never answered with a lease while the same call
// has spent the last revision and poisoned the arbiter.
TEST(FocusArbiterGrant, AGrantThatRevokesAHolderNeverReturnsWithTheArbiterPoisoned) {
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

TEST(FocusArbiterGrant, AnExhaustedRevisionRefusesEveryLaterGrant) {
  FocusArbiter arbiter;
  ASSERT_TRUE(arbiter.Grant(VisibleOwner("doc", 1, "holder", 1)));
  arbiter.SetCountersForTesting({.epoch = 10, .resourceID = 1, .operationID = 0, .revision = kMaxRevision - 2});
  EXPECT_FALSE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1)));  // exhausts the revision
  arbiter.RevokeDocument("doc", 1);
  arbiter.SetCountersForTesting({.epoch = 20, .resourceID = 1, .operationID = 1, .revision = kMaxRevision - 5});
  FocusGrantDiagnostic got;
  ASSERT_TRUE(arbiter.ReserveAutomation());
  EXPECT_FALSE(
      arbiter.GrantAutomationDiagnostic(VisibleOwner("doc", 1, "s", 1), [&](const FocusGrantDiagnostic& d) { got = d; }));
  EXPECT_EQ(got.Reason, kGrantNoRoom) << "the numbers leave room, but the revision can no longer advance";
  EXPECT_TRUE(got.RevisionExhausted);
}

TEST(FocusArbiterGrant, ReleaseOwnersBoundTheGrants) {
  FocusArbiter arbiter;
  for (uint64_t g = 1; g <= 127; ++g) {
    ASSERT_TRUE(arbiter.Grant(FailingOwner("kept", g)));
  }
  arbiter.Background();  // the 127th release fails too: 127 release owners, no holder
  arbiter.Foreground();
  std::optional<InputLease> admitted = arbiter.Grant(VisibleOwner("doc", 1, "s", 1));
  ASSERT_TRUE(admitted) << "127 release owners and no holder";
  ASSERT_TRUE(arbiter.ReserveAutomation());  // revokes it: its release succeeds
  ASSERT_TRUE(arbiter.GrantAutomation(VisibleOwner("doc", 1, "s", 1)));
  FocusGrantDiagnostic got;
  EXPECT_FALSE(
      arbiter.GrantAutomationDiagnostic(VisibleOwner("doc", 1, "s", 1), [&](const FocusGrantDiagnostic& d) { got = d; }));
  EXPECT_EQ(got.Reason, kGrantNotDrained);
  EXPECT_EQ(got.ReleaseOwners, 127u);
  EXPECT_EQ(got.Reserved, 128u);
}

TEST(FocusArbiterProtectedUI, DepthRevokesAndDismissRestoresNothing) {
  FocusArbiter arbiter;
  int told = 0;
  bool quiet = true;  // each time told: the lock is free and no change is open
  EXPECT_TRUE(arbiter.ObserveProtectedUI([&] {
    ++told;
    (void)arbiter.ProtectedUIActive();
    quiet = quiet && arbiter.CurrentnessStamp().has_value();
  }));
  EXPECT_FALSE(arbiter.ObserveProtectedUI([] {}));
  EXPECT_FALSE(arbiter.ObserveProtectedUI(nullptr));

  const FocusArbiter::Counters fresh = arbiter.CountersForTesting();
  arbiter.DismissProtectedUI();  // at depth 0: nothing advances, the observer is told
  EXPECT_EQ(told, 1);
  EXPECT_EQ(arbiter.CountersForTesting().revision, fresh.revision);
  EXPECT_EQ(arbiter.CountersForTesting().protectionCycle, fresh.protectionCycle);
  EXPECT_FALSE(arbiter.ProtectedUIActive());

  std::optional<InputLease> lease = arbiter.Grant(VisibleOwner("doc", 1, "s", 1));
  ASSERT_TRUE(lease);
  arbiter.ProtectedUI();
  arbiter.ProtectedUI();
  EXPECT_EQ(told, 3);
  EXPECT_TRUE(arbiter.ProtectedUIActive());
  EXPECT_EQ(arbiter.CustodySnapshot().ProtectionDepth, 2u);
  EXPECT_FALSE(arbiter.ReserveAutomation());
  EXPECT_EQ(arbiter.ReserveAutomationOwned(), nullptr);
  arbiter.DismissProtectedUI();
  EXPECT_TRUE(arbiter.ProtectedUIActive()) << "each raise needs its own dismissal";
  arbiter.DismissProtectedUI();
  EXPECT_FALSE(arbiter.ProtectedUIActive());
  EXPECT_EQ(arbiter.CountersForTesting().protectionCycle, fresh.protectionCycle + 4);
  bool ran = false;
  EXPECT_FALSE(lease->Current());
  EXPECT_FALSE(lease->Execute([&] { return ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(quiet);
}

TEST(FocusArbiterWindow, BackgroundReleasesBeforeReturningAndForegroundGrantsNothing) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  std::optional<InputLease> lease = arbiter.Grant(ScriptedOwner("doc", 1, "s", 1, script));
  ASSERT_TRUE(lease);
  arbiter.Background();
  EXPECT_EQ(script->calls, 1);
  EXPECT_FALSE(lease->Current());
  EXPECT_FALSE(arbiter.CustodySnapshot().Foreground);
  EXPECT_FALSE(arbiter.ReserveAutomation());
  arbiter.Foreground();
  EXPECT_TRUE(arbiter.CustodySnapshot().Foreground);
  EXPECT_FALSE(lease->Current()) << "foreground restores no lease";
  EXPECT_FALSE(arbiter.CustodySnapshot().Active);
  EXPECT_TRUE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1)));
}

struct RevokeDocumentCase {
  const char* name;
  uint64_t holder_epoch;
  std::string document;
  uint64_t epoch;
  bool revoked;
};

TEST(FocusArbiterWindow, RevokeDocumentTable) {
  const RevokeDocumentCase cases[] = {
      {"document and epoch", 3, "doc", 3, true},
      {"another epoch", 3, "doc", 4, false},
      {"another document", 3, "other", 3, false},
      {"epoch 0: the generation stands for it", 0, "doc", 9, true},
      {"epoch 0 and the generation differs", 0, "doc", 3, false},
  };
  for (const RevokeDocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    FocusArbiter arbiter;
    std::optional<InputLease> lease = arbiter.Grant(VisibleOwner("doc", c.holder_epoch, "s", 9));
    ASSERT_TRUE(lease);
    arbiter.RevokeDocument(c.document, c.epoch);
    EXPECT_EQ(lease->Current(), !c.revoked);
  }
}

// Every counter at its end: the flag is set for good and the frontier poisoned, so currentness
// can no longer be proved.
struct ExhaustCase {
  const char* name;
  FocusArbiter::Counters counters;
  std::function<void(FocusArbiter&)> act;
  std::function<bool(const CustodySnapshot&)> flag;
};

TEST(FocusArbiterCounters, ExhaustionPoisonsForGood) {
  const ExhaustCase cases[] = {
      {"grant numbers: the last one is issued",
       {.resourceID = kMax - 1},
       [](FocusArbiter& a) {
         auto lease = a.Grant(VisibleOwner("doc", 1, "s", 1));
         ASSERT_TRUE(lease);
         EXPECT_EQ(lease->Identity().ResourceID, kMax);
         FocusGrantDiagnostic got;
         ASSERT_TRUE(a.ReserveAutomation());
         a.GrantAutomationDiagnostic(VisibleOwner("doc", 1, "s", 1), [&](const FocusGrantDiagnostic& d) { got = d; });
         EXPECT_EQ(got.Reason, kGrantNoNumber);
       },
       [](const CustodySnapshot& s) { return s.ResourceIDExhausted; }},
      {"epoch",
       {.epoch = kMax},
       [](FocusArbiter& a) { a.Background(); },  // the revocation's step finds no room
       [](const CustodySnapshot& s) { return s.EpochExhausted; }},
      {"revision",
       {.revision = kMaxRevision},
       [](FocusArbiter& a) { a.Background(); },
       [](const CustodySnapshot& s) { return s.RevisionExhausted; }},
      {"release operation numbers",
       {.operationID = kMax - 1},
       [](FocusArbiter& a) {
         auto lease = a.Grant(VisibleOwner("doc", 1, "s", 1));
         ASSERT_TRUE(lease);
         a.Background();  // issues the last number
         EXPECT_EQ(a.CustodySnapshot().ReleaseHistory.back().InputReleased.OperationID, kMax);
       },
       [](const CustodySnapshot& s) { return s.OperationIDExhausted; }},
      {"protection cycle",
       {.protectionCycle = kMaxRevision},
       [](FocusArbiter& a) { a.Background(); },
       [](const CustodySnapshot& s) { return s.ProtectionCycleExhausted; }},
      {"protected depth",
       {.protectedDepth = kMax},
       [](FocusArbiter& a) {
         a.ProtectedUI();
         EXPECT_EQ(a.CustodySnapshot().ProtectionDepth, kMax) << "the depth stays at its end";
       },
       [](const CustodySnapshot& s) { return s.ProtectionCycleExhausted; }},
  };
  for (const ExhaustCase& c : cases) {
    SCOPED_TRACE(c.name);
    FocusArbiter arbiter;
    arbiter.SetCountersForTesting(c.counters);
    EXPECT_TRUE(Holds(arbiter.CurrentnessStamp()));
    EXPECT_FALSE(c.flag(arbiter.CustodySnapshot()));
    c.act(arbiter);
    EXPECT_TRUE(c.flag(arbiter.CustodySnapshot()));
    EXPECT_FALSE(arbiter.CurrentnessStamp()) << "poisoned";
    arbiter.Foreground();
    arbiter.Background();
    arbiter.Foreground();
    EXPECT_TRUE(c.flag(arbiter.CustodySnapshot())) << "exhaustion never clears";
    EXPECT_FALSE(arbiter.CurrentnessStamp());
  }
}

// Seeded random sequences of every arbiter operation, with the invariants checked after each:
// at most one lease is current, and only while the window is in front, no protected UI is shown
// and the mode fits; a lease that stopped being current never becomes current again; the epoch
// and the revision never go back; histories stay within their bounds.
TEST(FocusArbiterInvariants, SeededRandomSequences) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    FocusArbiter arbiter;
    std::vector<InputLease> leases;
    std::vector<bool> ended;
    std::vector<bool> automation_kind;
    std::vector<std::shared_ptr<ScriptedRelease>> scripts;
    for (int i = 0; i < 3; ++i) {
      scripts.push_back(std::make_shared<ScriptedRelease>());
      scripts.back()->fail = (i == 2);
    }
    std::shared_ptr<AutomationReservation> reservation;
    FocusArbiter::Counters last = arbiter.CountersForTesting();
    for (int step = 0; step < 300; ++step) {
      const int op = static_cast<int>(rng() % 12);
      const int who = static_cast<int>(rng() % 3);
      InputOwner owner = ScriptedOwner("doc", 1 + who % 2, "s" + std::to_string(who), 1, scripts[who]);
      std::optional<InputLease> got;
      switch (op) {
        case 0: case 1: got = arbiter.Grant(owner); break;
        case 2: got = arbiter.GrantAutomation(owner); break;
        case 3: arbiter.Background(); break;
        case 4: arbiter.Foreground(); break;
        case 5: arbiter.ProtectedUI(); break;
        case 6: arbiter.DismissProtectedUI(); break;
        case 7: arbiter.RevokeDocument("doc", 1 + who % 2); break;
        case 8: arbiter.ReserveAutomation(); break;
        case 9: arbiter.ReleaseAutomation(); break;
        case 10:
          if (!leases.empty()) leases[rng() % leases.size()].RevokeCompleted(Context::Background());
          break;
        case 11:
          if (reservation == nullptr) {
            reservation = arbiter.ReserveAutomationOwned();
          } else {
            (void)reservation->JoinManual(Context::Background());
            if (rng() % 2 == 0 && reservation->ReleaseJoined(Context::Background())) reservation.reset();
          }
          break;
      }
      if (got) {
        leases.push_back(*got);
        ended.push_back(false);
        automation_kind.push_back(op == 2);
      }
      // Releases started on tasks (reservations) finish and end their changes soon; none stays
      // in flight and no change stays open.
      EXPECT_TRUE(Eventually([&] {
        return arbiter.ReleasesInFlightForTesting() == 0 && arbiter.CurrentnessStamp().has_value();
      })) << "no change is left open";
      const CustodySnapshot s = arbiter.CustodySnapshot();
      int current = 0;
      for (size_t i = 0; i < leases.size(); ++i) {
        const bool is_current = leases[i].Current();
        if (is_current) {
          ++current;
          EXPECT_FALSE(ended[i]) << "a lease became current again";
          EXPECT_TRUE(s.Foreground);
          EXPECT_FALSE(s.Protected);
          ASSERT_TRUE(s.Active);
          EXPECT_EQ(*s.Active, leases[i].Identity());
        } else {
          ended[i] = true;
        }
      }
      EXPECT_LE(current, 1);
      const FocusArbiter::Counters now = arbiter.CountersForTesting();
      EXPECT_GE(now.epoch, last.epoch);
      EXPECT_GE(now.revision, last.revision);
      EXPECT_EQ(now.revision, s.Revision);
      last = now;
      // Receipts: none pending once nothing is in flight, operation numbers rising within a
      // lease, and Unsettled is exactly the newest receipts not proved.
      std::map<uint64_t, std::vector<CleanupOutcome>> per_lease;
      for (const CleanupOutcome& r : s.ReleaseHistory) {
        EXPECT_NE(r.InputReleased.State, CompletionState::kPending);
        per_lease[r.Identity.ResourceID].push_back(r);
      }
      size_t unsettled = 0;
      for (const auto& [id, history] : per_lease) {
        EXPECT_LE(history.size(), kMaxReleaseHistory);
        for (size_t i = 1; i < history.size(); ++i) {
          EXPECT_LT(history[i - 1].InputReleased.OperationID, history[i].InputReleased.OperationID);
        }
        unsettled += history.back().InputReleased.State != CompletionState::kSucceeded;
      }
      EXPECT_EQ(s.Unsettled.size(), unsettled);
      EXPECT_LE(per_lease.size(), kMaxTerminalHistories + kMaxReleaseOwners);
    }
  }
}

}  // namespace
}  // namespace kiv::clients::focus
