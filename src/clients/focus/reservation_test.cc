#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/focus/arbiter.h"
#include "clients/focus/arbiter_testing.h"

namespace kiv::clients::focus {

using sessions::Eventually;
using sessions::ResourceIdentity;

namespace {

FocusGrantReason AutomationReason(FocusArbiter& arbiter, const InputOwner& owner) {
  FocusGrantDiagnostic got;
  got.Reason = kGrantNoArbiter;
  arbiter.GrantAutomationDiagnostic(owner, [&](const FocusGrantDiagnostic& d) { got = d; });
  return got.Reason;
}

struct RefusalCase {
  const char* name;
  std::function<void(FocusArbiter&)> setup;
};

TEST(FocusReservation, RefusalsRevokeNothing) {
  const RefusalCase cases[] = {
      {"another reservation in force", [](FocusArbiter& a) { ASSERT_NE(a.ReserveAutomationOwned(), nullptr); }},
      {"automation mode without owner", [](FocusArbiter& a) { ASSERT_TRUE(a.ReserveAutomation()); }},
      {"background", [](FocusArbiter& a) { a.Background(); }},
      {"protected UI", [](FocusArbiter& a) { a.ProtectedUI(); }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    FocusArbiter arbiter;
    c.setup(arbiter);
    // A holder of the mode now in force (manual unless automation was set).
    std::optional<InputLease> holder = arbiter.Grant(VisibleOwner("doc", 1, "s", 1));
    if (!holder) holder = arbiter.GrantAutomation(VisibleOwner("doc", 1, "s", 1));
    const uint64_t epoch = arbiter.CountersForTesting().epoch;
    EXPECT_EQ(arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "s", 1)), nullptr);
    EXPECT_EQ(arbiter.ReserveAutomationOwned(), nullptr);
    EXPECT_EQ(arbiter.CountersForTesting().epoch, epoch) << "nothing revoked";
  }
}

TEST(FocusReservation, ScopeAndPredecessor) {
  {
    FocusArbiter arbiter;
    EXPECT_EQ(arbiter.ReserveAutomationOwned(VisibleOwner("doc", 0, "s", 1)), nullptr) << "a scope needs its epoch";
    EXPECT_EQ(arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "s", 0)), nullptr);
    auto r = arbiter.ReserveAutomationOwned();
    ASSERT_NE(r, nullptr) << "no scope and no holder";
    EXPECT_TRUE(r->scope().Document.empty());
    EXPECT_EQ(r->predecessor(), ResourceIdentity{});
  }
  {
    FocusArbiter arbiter;
    std::optional<InputLease> user = arbiter.Grant(ScriptedOwner("doc", 1, "s", 1, std::make_shared<ScriptedRelease>()));
    ASSERT_TRUE(user);
    auto r = arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "s", 1));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->predecessor(), user->Identity());
    EXPECT_FALSE(user->Current()) << "a reservation revokes the manual holder";
  }
  {
    // A holder whose input can neither be released nor proved ended blocks the reservation.
    FocusArbiter arbiter;
    std::optional<InputLease> user = arbiter.Grant(VisibleOwner("doc", 1, "s", 1));
    ASSERT_TRUE(user);
    EXPECT_EQ(arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "s", 1)), nullptr);
    EXPECT_TRUE(user->Current());
    ASSERT_NE(arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "other", 1)), nullptr) << "not covered";
  }
}

TEST(FocusReservation, AdmissionRunsTheStepAtMostOnce) {
  FocusArbiter arbiter;
  EXPECT_EQ(arbiter.ReserveAutomationOwnedAdmitted(nullptr), nullptr);
  EXPECT_EQ(arbiter.ReserveAutomationOwnedAdmitted([](const std::function<bool()>&) { return false; }), nullptr);
  EXPECT_TRUE(arbiter.Grant(ScriptedOwner("doc", 1, "s", 1, std::make_shared<ScriptedRelease>())))
      << "a step not run changes nothing";
  int second = -1;
  auto r = arbiter.ReserveAutomationOwnedAdmitted([&](const std::function<bool()>& step) {
    const bool first = step();
    second = step();
    return first;
  });
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(second, 0);
}

// An admission function that ran the step but answers false: the step has already revoked the
// holder and entered automation mode, so the reservation is handed out and its change ended,
// rather than left in force with nobody to end it and the arbiter's currentness stuck.
TEST(FocusReservation, AStepThatRanDecidesOverTheAdmissionsAnswer) {
  FocusArbiter arbiter;
  std::optional<InputLease> user = arbiter.Grant(ScriptedOwner("doc", 1, "s", 1, std::make_shared<ScriptedRelease>()));
  ASSERT_TRUE(user);
  auto r = arbiter.ReserveAutomationOwnedAdmitted([](const std::function<bool()>& step) {
    (void)step();
    return false;
  });
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(user->Current());
  EXPECT_TRUE(Eventually(
      [&] { return arbiter.ReleasesInFlightForTesting() == 0 && arbiter.CurrentnessStamp().has_value(); }));
  ASSERT_TRUE(r->JoinManual(Context::Background()));
  ASSERT_TRUE(r->ReleaseJoined(Context::Background()));
  EXPECT_TRUE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1)));
}

// The admission function runs under the arbiter lock; its own locks rank after it (and before
// the frontier's), as the ranked locks check in debug builds.
TEST(FocusReservation, AdmissionTakesItsOwnLockAfterTheArbiters) {
  FocusArbiter arbiter;
  sync::RankedMutex document_lock(kArbiterLockRank + 1, "test.document");
  bool selected = true;
  auto admit = [&](const std::function<bool()>& step) {
    std::lock_guard lock(document_lock);
    return selected && step();
  };
  selected = false;
  EXPECT_EQ(arbiter.ReserveAutomationOwnedAdmitted(admit, VisibleOwner("doc", 1, "s", 1)), nullptr);
  selected = true;
  auto r = arbiter.ReserveAutomationOwnedAdmitted(admit, VisibleOwner("doc", 1, "s", 1));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->scope().Session, "s");
}

// The user holds the session's lease while a reservation is made: automation waits until that
// lease's release has been proved.
TEST(FocusReservation, JoinWaitsForThePredecessorsRelease) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  script->gate = std::make_shared<sync::Signal>();
  std::optional<InputLease> user = arbiter.Grant(ScriptedOwner("doc", 1, "s", 1, script));
  ASSERT_TRUE(user);
  auto r = arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "s", 1));
  ASSERT_NE(r, nullptr) << "returns without waiting for the release";
  EXPECT_EQ(AutomationReason(arbiter, VisibleOwner("doc", 1, "s", 1)), kGrantModeMismatch);
  EXPECT_EQ(AutomationReason(arbiter, VisibleOwner("doc", 1, "s", 1)), kGrantModeMismatch);
  Status joined = Fail(Error::New("not run"));
  std::thread joiner([&] { joined = r->JoinManual(Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return script->calls.load() == 1; }));
  script->gate->Fire();
  joiner.join();
  ASSERT_TRUE(joined) << joined.error().Text();
  auto ai_script = std::make_shared<ScriptedRelease>();
  std::optional<InputLease> ai = arbiter.GrantAutomation(ScriptedOwner("doc", 1, "s", 1, ai_script));
  ASSERT_TRUE(ai);
  EXPECT_FALSE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1))) << "manual grants wait for the reservation's end";

  ASSERT_TRUE(r->ReleaseJoined(Context::Background()));
  EXPECT_EQ(ai_script->calls, 1) << "the automation lease's own input was released";
  EXPECT_FALSE(ai->Current());
  EXPECT_TRUE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1))) << "back in manual mode";
  EXPECT_EQ(r->JoinManual(Context::Background()).error().Text(), "automation reservation retired");
}

// The user's lease over script, whose release fails, granted and revoked: it ends in state 3 with
// its owner kept after one release call, and the automation reserves against that owner.
void ReserveOverAFailedRelease(FocusArbiter& arbiter, const std::shared_ptr<ScriptedRelease>& script,
                               std::shared_ptr<AutomationReservation>& r) {
  script->fail = true;
  std::optional<InputLease> user = arbiter.Grant(ScriptedOwner("doc", 1, "s", 1, script));
  ASSERT_TRUE(user);
  user->Revoke();
  ASSERT_EQ(script->calls, 1);
  r = arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "s", 1));
  ASSERT_NE(r, nullptr);
}

TEST(FocusReservation, JoinRetriesAFailedReleaseOnce) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  std::shared_ptr<AutomationReservation> r;
  ASSERT_NO_FATAL_FAILURE(ReserveOverAFailedRelease(arbiter, script, r));
  Status s = r->JoinManual(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrReleaseIncomplete()));
  EXPECT_EQ(script->calls, 2) << "retried once";
  EXPECT_EQ(AutomationReason(arbiter, VisibleOwner("doc", 1, "s", 1)), kGrantModeMismatch);

  script->fail = false;
  ASSERT_TRUE(r->JoinManual(Context::Background()));  // a new call retries again, and it succeeds
  EXPECT_EQ(script->calls, 3);
  EXPECT_EQ(AutomationReason(arbiter, VisibleOwner("doc", 1, "s", 1)), kGrantGranted);
}

TEST(FocusReservation, JoinWithAnEndedContextLooksAtNothing) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  std::shared_ptr<AutomationReservation> r;
  ASSERT_NO_FATAL_FAILURE(ReserveOverAFailedRelease(arbiter, script, r));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Status s = r->JoinManual(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), Canceled()));
  EXPECT_EQ(script->calls, 1);
}

// An automation lease whose release can prove nothing (no ReleaseHeldInput, no input terminal)
// keeps the reservation in force until its input path is proved ended.
TEST(FocusReservation, AnUnprovableAutomationReleaseBlocksTheRelease) {
  FocusArbiter arbiter;
  auto r = arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "s", 1));
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->JoinManual(Context::Background()));
  ASSERT_TRUE(arbiter.GrantAutomation(VisibleOwner("doc", 1, "s", 1)));
  Status s = r->ReleaseJoined(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrReleaseIncomplete()));
  EXPECT_EQ(AutomationReason(arbiter, VisibleOwner("doc", 1, "s", 1)), kGrantModeMismatch) << "unjoined again";
  EXPECT_FALSE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1))) << "still automation mode";
}

TEST(FocusReservation, ReleaseJoinedOfAReplacedReservationRevokesNothing) {
  FocusArbiter arbiter;
  auto first = arbiter.ReserveAutomationOwned();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->JoinManual(Context::Background()));
  ASSERT_TRUE(first->ReleaseJoined(Context::Background()));
  auto second = arbiter.ReserveAutomationOwned();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->JoinManual(Context::Background()));
  std::optional<InputLease> ai = arbiter.GrantAutomation(VisibleOwner("doc", 1, "s", 1));
  ASSERT_TRUE(ai);
  Status s = first->ReleaseJoined(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrReservationRetired()));
  EXPECT_TRUE(ai->Current());
  arbiter.ReleaseAutomation();
  EXPECT_TRUE(ai->Current()) << "ReleaseAutomation leaves an owned reservation alone";
}

// Release under its 2 s deadline on the arbiter's clock: the automation lease's release hangs.
TEST(FocusReservation, ReleaseGivesUpAtItsDeadline) {
  FakeClock clock;
  FocusArbiter arbiter(clock);
  auto r = arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "s", 1));
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->JoinManual(Context::Background(clock)));
  auto script = std::make_shared<ScriptedRelease>();
  script->gate = std::make_shared<sync::Signal>();
  ASSERT_TRUE(arbiter.GrantAutomation(ScriptedOwner("doc", 1, "s", 1, script)));
  std::atomic<int> released{-1};
  std::thread releaser([&] { released = r->Release() ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(Duration(1'999'999'999));
  EXPECT_EQ(released.load(), -1);
  clock.Advance(Duration(1));
  releaser.join();
  EXPECT_EQ(released.load(), 0);
  EXPECT_FALSE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1))) << "the reservation stays in force";
  script->gate->Fire();
  // The release ended with the context's error; once proved by a retry the reservation ends.
  ASSERT_TRUE(r->ReleaseJoined(Context::Background(clock)));
  EXPECT_TRUE(arbiter.Grant(VisibleOwner("doc", 1, "s", 1)));
}

TEST(FocusReservation, RetireUnsettledTerminatesEachOwnerOnce) {
  FocusArbiter arbiter;
  auto terminal = std::make_shared<sync::Signal>();
  std::atomic<int> terminations{0};
  auto failing = std::make_shared<ScriptedRelease>();
  failing->fail = true;
  auto owner = [&] {
    InputOwner o = ScriptedOwner("doc", 1, "s", 1, failing);
    o.InputTerminal = terminal;
    o.TerminateInput = [&] {
      terminations.fetch_add(1);
      return Ok();
    };
    return o;
  };
  ASSERT_TRUE(arbiter.Grant(owner()));
  ASSERT_TRUE(arbiter.Grant(owner()));  // the first fails its release
  auto r = arbiter.ReserveAutomationOwned(VisibleOwner("doc", 1, "s", 1));  // the second fails too
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(Eventually([&] { return failing->calls.load() == 2 && arbiter.ReleasesInFlightForTesting() == 0; }));
  ASSERT_EQ(arbiter.CustodySnapshot().Unsettled.size(), 2u);
  Result<std::vector<std::shared_ptr<sync::Signal>>> signals = r->RetireUnsettled();
  ASSERT_TRUE(signals);
  ASSERT_EQ(signals->size(), 1u) << "a shared input terminal is returned once";
  EXPECT_EQ((*signals)[0], terminal);
  ASSERT_TRUE(Eventually([&] { return terminations.load() == 2; })) << "one termination per owner";

  terminal->Fire();  // the input path ended: the settle tasks prove both releases
  ASSERT_TRUE(Eventually([&] { return arbiter.CustodySnapshot().Unsettled.empty(); }));
  ASSERT_TRUE(r->ReleaseJoined(Context::Background()));
  EXPECT_EQ(terminations.load(), 2);
}

TEST(FocusReservation, RetireUnsettledNeedsAnInputTerminal) {
  FocusArbiter arbiter;
  auto failing = std::make_shared<ScriptedRelease>();
  std::shared_ptr<AutomationReservation> r;
  ASSERT_NO_FATAL_FAILURE(ReserveOverAFailedRelease(arbiter, failing, r));
  Result<std::vector<std::shared_ptr<sync::Signal>>> signals = r->RetireUnsettled();
  ASSERT_FALSE(signals);
  EXPECT_TRUE(Is(signals.error(), ErrReleaseIncomplete()));
}

TEST(FocusBackground, ReceiptWithoutAttemptsIsDoneAtOnce) {
  FocusArbiter arbiter;
  FocusBackgroundReceipt receipt = arbiter.BeginBackground();
  ASSERT_NE(receipt.Done(), nullptr);
  ASSERT_TRUE(receipt.Done()->Wait(Context::Background()));
  EXPECT_FALSE(receipt.Result());
  EXPECT_FALSE(arbiter.CustodySnapshot().Foreground);
  FocusBackgroundReceipt missing;
  EXPECT_EQ(missing.Done(), nullptr);
  ASSERT_TRUE(missing.Result());
  EXPECT_TRUE(Is(*missing.Result(), ErrReleaseIncomplete()));
}

TEST(FocusBackground, ReceiptIsPendingUntilItsReleasesFinish) {
  FocusArbiter arbiter;
  auto script = std::make_shared<ScriptedRelease>();
  script->gate = std::make_shared<sync::Signal>();
  script->fail = true;
  std::optional<InputLease> lease = arbiter.Grant(ScriptedOwner("doc", 1, "s", 1, script));
  ASSERT_TRUE(lease);
  FocusBackgroundReceipt receipt = arbiter.BeginBackground();
  EXPECT_FALSE(lease->Current());
  ASSERT_TRUE(receipt.Result());
  EXPECT_TRUE(Is(*receipt.Result(), ErrReleasePending())) << "without blocking";
  script->gate->Fire();
  ASSERT_TRUE(receipt.Done()->Wait(Context::Background()));
  std::optional<Error> result = receipt.Result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(Is(*result, ErrScriptedRelease()));
  EXPECT_TRUE(Is(*result, ErrReleaseIncomplete()));
  EXPECT_EQ(result->Text(), "scripted release failed\noriginal focus release incomplete");
}

}  // namespace
}  // namespace kiv::clients::focus
