// Scenarios of the sharing authority outside Stream mode: start, badge, proofs, leases, stops,
// drain, screen-lock states and boot.
#include "host/authority/authority.h"

#include <gtest/gtest.h>

#include "host/authority/fixture_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::ConsoleFacts;
using machineservice::Endpoint;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::NoticeSummary;
using streamtypes::DesktopClass;
using streamtypes::kDesktopSecure;
using streamtypes::kDesktopSecureSaver;
using streamtypes::kDesktopUnknown;

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCCheckOf;
using testing::AuthorityFixture;
using testing::NativePolicy;

class AuthorityTest : public AuthorityFixture {};

TEST_F(AuthorityTest, LeaseExpiryStopsSharingWithLeaseExpired) {
  Make(NativePolicy());
  StartNative();
  Snapshot started = a->GetSnapshot();
  EXPECT_TRUE(started.Serving);
  EXPECT_EQ(started.Phase, "notification-blocked");
  EXPECT_EQ(started.Generation, 1u);
  EXPECT_EQ(started.Revision, 8u);
  EXPECT_TRUE(store.Last().RunDirty);

  ASSERT_TRUE(a->BindIndicatorAwaitDesktop(badge, owner, Gen()).has_value());
  ASSERT_TRUE(a->DesktopReady(badge, Gen(), Now()).has_value());
  ASSERT_TRUE(a->Visible(badge, Gen(), 1, 0x55, true, Now()).has_value());
  EXPECT_EQ(a->LockState(), "ON_VISIBLE");
  auto lease = a->IssueCurrent(runtime, Now(), true, true, Req());
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->sequence, 1u);
  EXPECT_EQ(lease->snapshot.Phase, "registering");
  ASSERT_TRUE(a->Acknowledge(runtime, Gen(), 1, Now()).has_value());

  // Proofs keep coming, but no further lease is acknowledged: the lease runs out 5 s after the ack.
  for (uint64_t seq = 2; seq <= 5; ++seq) {
    Advance(1s);
    ASSERT_TRUE(a->Visible(badge, Gen(), seq, 0x55, true, Now()).has_value());
    a->Tick(Now());
  }
  Advance(999ms);
  a->Tick(Now());
  EXPECT_TRUE(a->GetSnapshot().Serving) << "4.999 s after the ack the lease still holds";
  Advance(1ms);
  ASSERT_TRUE(a->Visible(badge, Gen(), 6, 0x55, true, Now()).has_value());
  a->Tick(Now());
  Snapshot stopped = a->GetSnapshot();
  EXPECT_FALSE(stopped.Serving);
  EXPECT_EQ(stopped.Phase, "stopping");
  EXPECT_EQ(stopped.Generation, 2u);
  EXPECT_EQ(effects.fences, std::vector<uint64_t>{2});

  DrainAndSettle();
  EXPECT_EQ(Phase(), "off");
  auto causes = effects.OffsWith("lease-expired");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].ResumeDecision, "retain-failure-dirty");
  ASSERT_TRUE(causes[0].Proof.has_value());
  EXPECT_EQ(causes[0].Proof->Sequence, 6u);
  // A failure stop keeps the run dirty and durably off.
  Policy last = store.Last();
  EXPECT_TRUE(last.RunDirty);
  EXPECT_EQ(last.OffRevision, last.Revision);
  EXPECT_EQ(effects.reaps, 1);
  EXPECT_EQ(effects.cancels.size(), 1u);
}

TEST_F(AuthorityTest, AcknowledgementBetweenTickAndStopMakesTheStopStale) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  uint64_t seq = LeaseAndAck();
  Time expiry = Now() + 5s;
  // The tick found the lease expired at 5 s, but a renewal was acknowledged just before the stop
  // ran.
  Advance(4999ms);
  ASSERT_TRUE(a->Visible(badge, Gen(), 2, 0x55, true, Now()).has_value());
  auto lease = a->IssueCurrent(runtime, Now(), true, true, Req());
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(a->Acknowledge(runtime, Gen(), lease->sequence, Now()).has_value());
  OFFCause cause;
  cause.Path = "lease-expired";
  EXPECT_TRUE(a->stopTransitionWithCauseAt(false, badge, Gen(), false, expiry, cause, std::nullopt));
  EXPECT_TRUE(a->GetSnapshot().Serving);
  EXPECT_EQ(seq, 1u);
}

TEST_F(AuthorityTest, ProofChecksRefuseInOrder) {
  Make(NativePolicy());
  StartNative();
  ASSERT_TRUE(a->BindIndicatorAwaitDesktop(badge, owner, Gen()).has_value());
  auto predicate = [](const Status& st) {
    const BadgeFailure* f = st ? nullptr : As<BadgeFailure>(st.error());
    return f == nullptr ? std::string("none") : f->predicate + "/" + f->expected + "/" + f->actual;
  };
  // Not yet ready: the desktop-ready report is awaited.
  EXPECT_EQ(predicate(a->Visible(badge, Gen(), 1, 9, true, Now())), "desktop-readiness/ready/pending");
  EXPECT_EQ(predicate(a->Visible(Instance{999, 1}, Gen(), 1, 9, true, Now())), "indicator-instance/self/other");
  EXPECT_EQ(predicate(a->Visible(badge, Gen() + 1, 1, 9, true, Now())), "generation-current/yes/no");
  ASSERT_TRUE(a->DesktopReady(badge, Gen(), Now()).has_value());
  EXPECT_EQ(predicate(a->Visible(badge, Gen(), 1, 0, true, Now())), "indicator-window/yes/no");
  ASSERT_TRUE(a->Visible(badge, Gen(), 1, 9, true, Now()).has_value());
  EXPECT_EQ(predicate(a->Visible(badge, Gen(), 1, 9, true, Now())), "visibility-sequence/fresh/replayed");
  EXPECT_EQ(predicate(a->Visible(badge, Gen(), 2, 10, true, Now())), "indicator-window/exact/different");
  Status ok = a->Visible(badge, Gen(), 2, 9, true, Now());
  EXPECT_TRUE(ok.has_value());
  Status refused = a->Visible(badge, Gen(), 1, 9, true, Now());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(IPCCheckOf(refused.error()), "session-visible-authority");
  EXPECT_TRUE(Is(refused.error(), ErrAuthorityRefused()));
  EXPECT_EQ(refused.error().Text(), " badge_predicate=visibility-sequence badge_expected=fresh badge_actual=replayed");
  EXPECT_TRUE(a->GetSnapshot().Serving) << "a replayed proof does not stop sharing";
}

TEST_F(AuthorityTest, NotVisibleReportEndsNativeSharing) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  Status st = a->Visible(badge, Gen(), 2, 0x55, false, Now());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), " badge_predicate=visible-report badge_expected=yes badge_actual=no");
  EXPECT_FALSE(a->GetSnapshot().Serving);
  Settle();
  auto causes = effects.OffsWith("indicator-report-failed");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(badgeFailureFields(causes[0].Err), " badge_predicate=visible-report badge_expected=yes badge_actual=no");
  EXPECT_EQ(causes[0].ResumeDecision, "clear-visibility-failure");
}

TEST_F(AuthorityTest, TimeBudgetsOnBothSidesOfTheirBoundaries) {
  Make(NativePolicy());
  StartNative();
  // Desktop readiness: 90 s from the binding, the last possible report at 89.999 s.
  ASSERT_TRUE(a->BindIndicatorAwaitDesktop(badge, owner, Gen()).has_value());
  Time bound = Now();
  EXPECT_FALSE(a->DesktopReady(badge, Gen(), bound + 90s).has_value());
  EXPECT_EQ(a->DesktopReadinessRemaining(badge, Gen(), bound + 89s), 1s);
  ASSERT_TRUE(a->DesktopReady(badge, Gen(), bound + 89s).has_value());
  Advance(89s);
  EXPECT_EQ(a->FirstProofRemaining(badge, Gen(), Now()), 2s);
  // First proof: due before 2 s after readiness.
  Advance(1999ms);
  ASSERT_TRUE(a->Visible(badge, Gen(), 1, 0x55, true, Now()).has_value());
  // Proof freshness at a lease poll: 1.999 s is fresh, 2 s is not.
  Advance(1999ms);
  auto lease = a->IssueCurrent(runtime, Now(), true, true, Req());
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(a->Acknowledge(runtime, Gen(), lease->sequence, Now()).has_value());
  Advance(1ms);
  auto late = a->IssueCurrent(runtime, Now(), true, true, Req());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(IPCCheckOf(late.error()), "lease-indicator");
  // The tick stops on the expired proof at exactly 2 s.
  a->Tick(Now() - 1ms);
  EXPECT_TRUE(a->GetSnapshot().Serving);
  a->Tick(Now());
  EXPECT_FALSE(a->GetSnapshot().Serving);
  Settle();
  EXPECT_EQ(effects.OffsWith("indicator-visibility-expired").size(), 1u);
}

TEST_F(AuthorityTest, FirstReportTimeoutWhenTheBadgeNeverProves) {
  Make(NativePolicy());
  StartNative();
  ASSERT_TRUE(a->bindIndicator(badge, owner, Gen(), false).has_value());
  ExpectServingEndsAfter(2s);
  Settle();
  EXPECT_EQ(effects.OffsWith("indicator-first-report-timeout").size(), 1u);
}

TEST_F(AuthorityTest, LeaseRulesOfIssueAndAcknowledgement) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  Frame stale = Req();
  stale.Generation += 1;
  auto bad = a->IssueCurrent(runtime, Now(), true, true, stale);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(IPCCheckOf(bad.error()), "lease-request-binding");
  auto other = a->IssueCurrent(Instance{5, 5}, Now(), true, true, Req());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(IPCCheckOf(other.error()), "lease-runtime");

  auto first = a->IssueCurrent(runtime, Now(), true, true, Req());
  ASSERT_TRUE(first.has_value());
  auto second = a->IssueCurrent(runtime, Now(), true, true, Req());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(IPCCheckOf(second.error()), "lease-ack");
  EXPECT_TRUE(a->FirstPublicationPending() == false);
  EXPECT_TRUE(a->LeaseAcknowledgmentPending(runtime, Gen(), Now()));
  // The first issue's lease lasts 5 s; an acknowledgement at 5 s is too late.
  EXPECT_FALSE(a->Acknowledge(runtime, Gen(), 1, Now() + 5s).has_value());
  EXPECT_TRUE(a->Acknowledge(runtime, Gen(), 1, Now() + 4999ms).has_value());
  EXPECT_FALSE(a->Acknowledge(runtime, Gen(), 1, Now() + 4999ms).has_value()) << "already acknowledged";

  struct Case {
    uint64_t connections;
    bool serving;
    bool ok;
    const char* phase;
  };
  const Case cases[] = {{1025, true, false, "registering"},
                        {1024, true, true, "connected"},
                        {0, true, true, "ready"},
                        {0, false, true, "registering"}};
  for (const Case& c : cases) {
    EXPECT_EQ(a->RuntimeStatus(runtime, Gen(), c.serving, c.connections).has_value(), c.ok) << c.connections;
    EXPECT_EQ(Phase(), c.phase) << c.connections;
  }
}

// A lease waits for the runtime's notices of this generation to be committed and for the console
// to show them all; each refusal names the step the phase then waits for.
TEST_F(AuthorityTest, NoLeaseBeforeTheNoticesAreCommittedAndShown) {
  struct Case {
    bool committed;
    bool displayed;
    const char* check;
    const char* awaited;
  };
  const Case cases[] = {{false, true, "lease-notice", "notice-commit"},
                        {false, false, "lease-notice", "notice-commit"},
                        {true, false, "lease-summary", "summary-display"},
                        {true, true, "", "signal-registration"}};
  for (const Case& c : cases) {
    Settle();
    a.reset();
    Make(NativePolicy());
    StartNative();
    BindAndProve();
    auto lease = a->IssueCurrent(runtime, Now(), c.committed, c.displayed, Req());
    EXPECT_EQ(lease ? std::string() : IPCCheckOf(lease.error()), c.check);
    EXPECT_EQ(a->LeaseAcknowledgmentPending(runtime, Gen(), Now()), lease.has_value()) << c.check;
    // The phase watch's first report of the started phase names the step it waits for.
    a->Tick(Now());
    Settle();
    auto progress = effects.OffsWith("phase-progress");
    ASSERT_FALSE(progress.empty()) << c.check;
    EXPECT_EQ(progress.back().Phase, lease ? "registering" : "notification-blocked") << c.check;
    EXPECT_EQ(progress.back().Awaited, c.awaited) << c.check;
  }
}

TEST_F(AuthorityTest, StopRacingTheStartCommitWins) {
  Make(NativePolicy());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  bool once = false;
  store.on_commit = [&](const Policy&) {
    if (once) return;
    once = true;
    EXPECT_TRUE(a->Stop().has_value());
  };
  Status st = a->Start(ctx, kModeNativeRDP, false, owner);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrAuthorityRefused()));
  Snapshot s = a->GetSnapshot();
  EXPECT_FALSE(s.Serving);
  EXPECT_EQ(s.Phase, "stopping");
  EXPECT_EQ(s.Generation, 1u) << "only the stop advanced the generation; the start's is never used";
  EXPECT_EQ(s.Revision, 8u) << "the start's commit stays";
  store.on_commit = nullptr;
  DrainAndSettle();
  EXPECT_EQ(Phase(), "off");
}

// A request's deadline bounds the policy write of every operation that commits while the request
// waits, and only until the policy is in place: one that passes before fails the operation with the
// deadline's error and leaves the previous policy in force; one that passes after changes nothing,
// so the policy in memory is always the one on disk. A request that has already ended changes
// nothing at all.
TEST_F(AuthorityTest, RequestDeadlineBoundsACommitOnlyUntilThePolicyIsInPlace) {
  machineservice::Peer owner_peer;
  owner_peer.Identity = owner;
  owner_peer.roles = {machineservice::Role::Operator};
  testing::FakeTransaction tx;
  Policy resume = testing::UnattendedPolicy();
  resume.ResumeNativeRDP = true;
  struct Op {
    const char* name;
    Policy policy;
    std::function<void()> prepare;  // brings the authority to where the operation commits
    std::function<Status(const Context&)> run;
  };
  auto console_and_runtime = [&] {
    a->ReconcileObserved(std::nullopt, Facts(owner, true));
    ASSERT_TRUE(a->Attach(runtime).has_value());
  };
  const Op ops[] = {
      {"native start", testing::UnattendedPolicy(), console_and_runtime,
       [&](const Context& c) { return a->Start(c, kModeNativeRDP, false, owner); }},
      {"attended stream start", testing::UnattendedPolicy(), console_and_runtime,
       [&](const Context& c) { return a->StartAttendedStream(c, owner); }},
      {"boot resume", resume, console_and_runtime, [&](const Context& c) { return a->Boot(c); }},
      {"unattended consent", testing::UnattendedPolicy(), [] {},
       [&](const Context& c) { return a->CommitUnattendedStream(c, owner_peer); }},
      {"unattended start", testing::UnattendedPolicy(),
       [&] {
         ASSERT_TRUE(a->CommitUnattendedStream(ctx, owner_peer).has_value());
         ASSERT_TRUE(a->Attach(runtime).has_value());
       },
       [&](const Context& c) { return a->StartUnattendedStream(c, owner_peer); }},
      {"migration", testing::UnattendedPolicy(), [] {}, [&](const Context& c) { return a->SetMigration(c, true); }},
      {"update suspend", testing::UnattendedPolicy(), [&] { tx.revision = a->GetSnapshot().Revision; },
       [&](const Context& c) { return a->SuspendUpdate(c, tx); }},
      {"update completion", testing::UnattendedPolicy(), [&] { a->EnterUpdateValidation(); },
       [&](const Context& c) { return a->CompleteUpdate(c, tx); }},
  };
  enum class Passes { kBeforeTheRequest, kBeforeThePolicyIsInPlace, kAfterThePolicyIsInPlace };
  for (const Op& op : ops) {
    for (Passes when : {Passes::kBeforeTheRequest, Passes::kBeforeThePolicyIsInPlace,
                        Passes::kAfterThePolicyIsInPlace}) {
      SCOPED_TRACE(std::string(op.name) + " / " + std::to_string(static_cast<int>(when)));
      Make(op.policy);
      op.prepare();
      Settle();
      Snapshot before = a->GetSnapshot();
      Policy policy = a->CurrentPolicy();
      size_t attempts = store.attempts.size();
      size_t committed = store.Committed();
      auto [request, cancel] = WithTimeout(ctx, 1s);
      if (when == Passes::kBeforeTheRequest) Advance(2s);
      if (when == Passes::kBeforeThePolicyIsInPlace) store.on_commit = [&](const Policy&) { Advance(2s); };
      if (when == Passes::kAfterThePolicyIsInPlace) store.on_committed = [&](const Policy&) { Advance(2s); };
      Status st = op.run(request);
      store.on_commit = nullptr;
      store.on_committed = nullptr;
      EXPECT_TRUE(request.Done()) << "the deadline did pass";
      if (when == Passes::kAfterThePolicyIsInPlace) {
        EXPECT_TRUE(st.has_value()) << st.error().Text();
        EXPECT_EQ(store.Committed(), committed + 1);
        EXPECT_EQ(a->CurrentPolicy(), store.Last()) << "memory holds what the disk holds";
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(Is(st.error(), DeadlineExceeded())) << st.error().Text();
        EXPECT_EQ(store.Committed(), committed);
        EXPECT_EQ(a->CurrentPolicy(), policy) << "the previous policy stays in force";
        EXPECT_FALSE(a->GetSnapshot().Serving);
      }
      if (when == Passes::kBeforeTheRequest) {
        EXPECT_EQ(store.attempts.size(), attempts) << "no write was begun";
        EXPECT_EQ(a->GetSnapshot(), before);
      }
      Settle();
    }
  }
}

// A commit that fails after its policy replaced the old one on disk (PolicyInPlace) leaves that
// policy in memory too, since a restart loads it; the failure is handled as any failed commit, so
// the phase it leaves is the same. A commit that fails before leaves the previous policy in force.
TEST_F(AuthorityTest, CommitThatFailedAfterThePolicyIsInPlaceKeepsItInMemory) {
  machineservice::Peer owner_peer;
  owner_peer.Identity = owner;
  owner_peer.roles = {machineservice::Role::Operator};
  testing::FakeTransaction tx;
  auto console_and_runtime = [&] {
    a->ReconcileObserved(std::nullopt, Facts(owner, true));
    ASSERT_TRUE(a->Attach(runtime).has_value());
  };
  struct Op {
    const char* name;
    Policy policy;
    std::function<void()> prepare;  // brings the authority to where the operation commits
    std::function<Status()> run;    // fails when the commit runs within the request
    bool request_fails;
  };
  const Op ops[] = {
      {"native start", testing::UnattendedPolicy(), console_and_runtime,
       [&] { return a->Start(ctx, kModeNativeRDP, false, owner); }, true},
      {"attended stream start", testing::UnattendedPolicy(), console_and_runtime,
       [&] { return a->StartAttendedStream(ctx, owner); }, true},
      {"unattended consent", testing::UnattendedPolicy(), [] {},
       [&] { return a->CommitUnattendedStream(ctx, owner_peer); }, true},
      {"unattended start", testing::UnattendedPolicy(),
       [&] {
         ASSERT_TRUE(a->CommitUnattendedStream(ctx, owner_peer).has_value());
         ASSERT_TRUE(a->Attach(runtime).has_value());
       },
       [&] { return a->StartUnattendedStream(ctx, owner_peer); }, true},
      {"migration", testing::UnattendedPolicy(), [] {}, [&] { return a->SetMigration(ctx, true); }, true},
      {"update suspend", testing::UnattendedPolicy(), [&] { tx.revision = a->GetSnapshot().Revision; },
       [&] { return a->SuspendUpdate(ctx, tx); }, true},
      {"update completion", testing::UnattendedPolicy(), [&] { a->EnterUpdateValidation(); },
       [&] { return a->CompleteUpdate(ctx, tx); }, true},
      {"off commit", NativePolicy(), [&] { StartNative(); },
       [&] {
         Status st = a->Stop();
         Settle();
         return st;
       },
       false},
      {"clean commit", NativePolicy(),
       [&] {
         StartNative();
         ASSERT_TRUE(a->Stop().has_value());
         Settle();
       },
       [&] {
         Status st = a->DrainAcknowledged(runtime, Gen(), true, a->GetSnapshot().Epoch);
         Settle();
         return st;
       },
       false},
  };
  for (const Op& op : ops) {
    std::string plain_phase;
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (in_place ? " / in place" : " / before"));
      Make(op.policy);
      op.prepare();
      Settle();
      Policy policy = a->CurrentPolicy();
      size_t attempts = store.attempts.size();
      store.fail_commits = 1;
      store.fail_in_place = in_place;
      Status st = op.run();
      store.fail_commits = 0;
      store.fail_in_place = false;
      ASSERT_EQ(store.attempts.size(), attempts + 1) << "the operation committed once";
      EXPECT_EQ(st.has_value(), !op.request_fails);
      if (in_place) {
        EXPECT_EQ(a->CurrentPolicy(), store.attempts.back()) << "memory holds what the disk holds";
        EXPECT_EQ(Phase(), plain_phase) << "handled as a failed commit";
      } else {
        EXPECT_EQ(a->CurrentPolicy(), policy) << "the previous policy stays in force";
        plain_phase = Phase();
      }
      EXPECT_NE(store.attempts.back(), policy) << "the commit changes the policy";
    }
  }
}

TEST_F(AuthorityTest, UserStopWhileStoppingRepeatsOnlyTheOffCommit) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  store.fail_commits = 1;
  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  EXPECT_EQ(Phase(), "cleanup-uncertain");
  uint64_t generation = Gen();
  size_t commits = store.attempts.size();
  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  EXPECT_EQ(Gen(), generation);
  EXPECT_EQ(effects.fences.size(), 1u);
  EXPECT_EQ(effects.cancels.size(), 1u);
  EXPECT_EQ(effects.reaps, 1);
  EXPECT_EQ(store.attempts.size(), commits + 1) << "the OFF commit only";
  ASSERT_TRUE(a->DrainAcknowledged(runtime, Gen(), true, a->GetSnapshot().Epoch).has_value());
  Settle();
  EXPECT_EQ(Phase(), "off");
  EXPECT_FALSE(store.Last().RunDirty) << "a clean user stop clears the dirty run";
  EXPECT_EQ(effects.OffsWith("off-policy-commit").size(), 1u);
}

// A reap that failed parks the stop; a repeated user stop retries it, a bounded number of times a
// second apart, and the stop completes once a reap succeeds.
TEST_F(AuthorityTest, RepeatedStopRetriesAFailedHelperReap) {
  Make(NativePolicy());
  StartNative();
  effects.fail_reaps = 4;  // the stop's own reap and the three attempts of the first repetition
  ASSERT_TRUE(a->Stop().has_value());
  DrainAndSettle();
  EXPECT_EQ(Phase(), "cleanup-uncertain");
  EXPECT_EQ(effects.reaps, 1);
  uint64_t generation = Gen();

  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  EXPECT_EQ(effects.reaps, 2) << "the repetition reaps again at once";
  for (int i = 0; i < 2; ++i) {
    Advance(999ms);
    Settle();
    EXPECT_EQ(effects.reaps, 2 + i);
    Advance(1ms);
    Settle();
    EXPECT_EQ(effects.reaps, 3 + i);
  }
  Advance(10s);
  Settle();
  EXPECT_EQ(effects.reaps, 4) << "bounded: the retries end";
  EXPECT_EQ(Phase(), "cleanup-uncertain");
  ASSERT_TRUE(a->Stop().has_value());
  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  EXPECT_EQ(effects.reaps, 5) << "one retry in flight at a time";
  EXPECT_EQ(Phase(), "off");
  EXPECT_EQ(Gen(), generation) << "repetitions keep the generation";
  EXPECT_EQ(effects.fences.size(), 1u);
  EXPECT_FALSE(store.Last().RunDirty);
  EXPECT_EQ(effects.OffsWith("off-helper-reap").size(), 4u);
  ASSERT_TRUE(a->Start(ctx, kModeNativeRDP, false, owner).has_value());
}

TEST_F(AuthorityTest, StaleDrainIsRefusedWithReplyFlag) {
  Make(NativePolicy());
  StartNative();
  ASSERT_TRUE(a->Stop().has_value());
  Frame drain = Req();
  drain.Operation = machineservice::kOpDrainAck;
  Status st = a->DrainAcknowledged(runtime, Gen() - 1, true, a->GetSnapshot().Epoch);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(DrainRefusalFlags(Endpoint::Ruri, st.error(), drain), 64u);
  EXPECT_EQ(DrainRefusalFlags(Endpoint::Session, st.error(), drain), 0u);
  EXPECT_EQ(DrainRefusalFlags(Endpoint::Ruri, ErrAuthorityRefused(), drain), 0u);
}

TEST_F(AuthorityTest, BackstopKillsARuntimeThatDoesNotDrain) {
  Make(NativePolicy());
  StartNative();
  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  Advance(2999ms);
  Settle();
  EXPECT_TRUE(effects.kills.empty());
  Advance(1ms);
  Settle();
  ASSERT_EQ(effects.kills.size(), 1u);
  EXPECT_EQ(effects.kills[0], runtime);
  EXPECT_EQ(Phase(), "off");
  EXPECT_TRUE(store.Last().RunDirty) << "a hard runtime keeps the run dirty";
  EXPECT_FALSE(a->Start(ctx, kModeNativeRDP, false, owner).has_value()) << "the runtime was detached";
  ASSERT_TRUE(a->Attach(runtime).has_value());
  EXPECT_EQ(effects.OffsWith("off-hard-kill").size(), 1u);
}

// The backstop of a stop that finished on the runtime's drain acknowledgement ends with it: a
// generation started within the stop's 3 s keeps its runtime.
TEST_F(AuthorityTest, BackstopOfAFinishedStopLeavesTheNextGenerationAlone) {
  Make(NativePolicy());
  StartNative();
  ASSERT_TRUE(a->Stop().has_value());
  DrainAndSettle();
  ASSERT_EQ(Phase(), "off");
  Advance(1s);
  ASSERT_TRUE(a->Start(ctx, kModeNativeRDP, false, owner).has_value());
  BindAndProve();
  LeaseAndAck();
  Advance(2s);
  Settle();
  EXPECT_TRUE(effects.kills.empty());
  EXPECT_TRUE(a->GetSnapshot().Serving);
  EXPECT_NE(Phase(), "cleanup-uncertain");
  ASSERT_TRUE(a->Stop().has_value());
  DrainAndSettle();
  EXPECT_FALSE(store.Last().RunDirty) << "the runtime drained: the run ends clean";
  EXPECT_TRUE(a->Start(ctx, kModeNativeRDP, false, owner).has_value()) << "the runtime stays attached";
}

TEST_F(AuthorityTest, CleanExitWhileClosingLeavesTheRunClean) {
  Make(NativePolicy());
  StartNative();
  effects.clean_exited = true;
  effects.exited = true;
  OFFCause cause;
  cause.Path = "broker-scm-stop";
  ASSERT_TRUE(a->StopWithCause(true, cause).has_value());
  Settle();
  Advance(3s);
  Settle();
  EXPECT_TRUE(effects.kills.empty());
  EXPECT_EQ(Phase(), "off");
  EXPECT_FALSE(store.Last().RunDirty);
  EXPECT_FALSE(a->Attach(Instance{7, 7}).has_value()) << "a hard stop closes the authority";
}

TEST_F(AuthorityTest, SessionEndingHoldsTheStopUntilConfirmedOrTimedOut) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  ASSERT_TRUE(a->SessionEnding(badge, Gen()).has_value());
  DrainAndSettle();
  EXPECT_EQ(Phase(), "stopping") << "the finish waits for the session end";
  Advance(29999ms);
  a->Tick(Now());
  Settle();
  EXPECT_EQ(Phase(), "stopping");
  Advance(1ms);
  a->Tick(Now());
  Settle();
  EXPECT_EQ(Phase(), "off");
  auto pending = effects.OffsWith("session-ending-pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ResumeDecision, "retain-shutdown");
  EXPECT_EQ(effects.OffsWith("session-ending-unconfirmed").size(), 1u);
}

TEST_F(AuthorityTest, HardStopWithinTheSessionEndingWaitKeepsRetainShutdown) {
  Make(NativePolicy());
  StartNative(true);
  BindAndProve();
  ASSERT_TRUE(a->SessionEnding(badge, Gen()).has_value());
  Settle();
  Advance(10s);
  OFFCause cause;
  cause.Path = "broker-scm-stop";
  ASSERT_TRUE(a->StopWithCause(true, cause).has_value());
  Settle();
  auto scm = effects.OffsWith("broker-scm-stop");
  ASSERT_EQ(scm.size(), 1u);
  EXPECT_EQ(scm[0].ResumeDecision, "retain-shutdown");
  EXPECT_TRUE(store.Last().ResumeNativeRDP) << "a shutdown keeps the native-RDP resume";
  // The hard stop ends the session-ending wait and closes the authority for good: once the
  // runtime (killed by the backstop meanwhile) is seen gone, the stop finishes, and no new
  // runtime may attach.
  effects.exited = true;
  Advance(100ms);
  Settle();
  EXPECT_EQ(Phase(), "off");
  EXPECT_FALSE(a->Attach(Instance{7, 7}).has_value()) << "closed";
}

TEST_F(AuthorityTest, StopOfAnIdleAuthorityOnlyCountsUnlessResumeIsArmed) {
  Make(NativePolicy());
  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  EXPECT_EQ(Phase(), "off");
  EXPECT_EQ(store.attempts.size(), 0u);
  EXPECT_TRUE(effects.fences.empty());

  Policy armed = NativePolicy();
  armed.ResumeNativeRDP = true;
  Make(armed);
  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  ASSERT_EQ(store.committed.size(), 1u);
  EXPECT_FALSE(store.committed[0].ResumeNativeRDP);
  EXPECT_EQ(store.retained.size(), 1u) << "the boot resume is recorded before the resume is cleared";
}

TEST_F(AuthorityTest, FailedBootResumeRecordStillCommitsTheStop) {
  Policy armed = NativePolicy();
  armed.ResumeNativeRDP = true;
  Make(armed);
  StartNative(true);
  store.fail_retain = true;
  ASSERT_TRUE(a->Stop().has_value());
  DrainAndSettle();
  EXPECT_EQ(Phase(), "off");
  EXPECT_FALSE(store.Last().ResumeNativeRDP) << "the stop is durable although the pause record failed";
  EXPECT_EQ(effects.OffsWith("off-policy-commit").size(), 1u) << "the failed record is reported";
}

TEST_F(AuthorityTest, FailedCleanCommitIsRetriedByTheNextUserStop) {
  Make(NativePolicy());
  StartNative();
  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  store.fail_commits = 1;  // the clean commit
  ASSERT_TRUE(a->DrainAcknowledged(runtime, Gen(), true, a->GetSnapshot().Epoch).has_value());
  Settle();
  EXPECT_EQ(Phase(), "cleanup-uncertain");
  EXPECT_EQ(effects.OffsWith("off-clean-commit").size(), 1u);
  ASSERT_TRUE(a->Stop().has_value());
  Settle();
  EXPECT_EQ(Phase(), "off");
  EXPECT_FALSE(store.Last().RunDirty);
}

TEST_F(AuthorityTest, RepeatedStartChangesNothingAndOtherModeIsRefused) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  LeaseAndAck();
  ASSERT_EQ(Phase(), "registering");
  Snapshot before = a->GetSnapshot();
  EXPECT_TRUE(a->Start(ctx, kModeNativeRDP, false, owner).has_value());
  EXPECT_EQ(a->GetSnapshot(), before);
  EXPECT_FALSE(a->Start(ctx, kModeLocalVNC, false, owner).has_value());
  EXPECT_FALSE(a->Start(ctx, kModeStream, false, owner).has_value()) << "only the attended start starts Stream";
}

TEST_F(AuthorityTest, OnlyTheAttendedStartStartsStreamFromOff) {
  Make(testing::AttendedStreamPolicy());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  Snapshot before = a->GetSnapshot();
  EXPECT_FALSE(a->Start(ctx, kModeStream, false, owner).has_value());
  EXPECT_EQ(a->GetSnapshot(), before);
  EXPECT_TRUE(store.attempts.empty());
  ASSERT_TRUE(a->StartAttendedStream(ctx, owner).has_value());
  EXPECT_EQ(a->GetSnapshot().Mode, kModeStream);
  EXPECT_EQ(a->GetSnapshot().Generation, before.Generation + 1);
}

TEST_F(AuthorityTest, StartNeedsTheConsoleUserAndAnAttachedRuntime) {
  Make(NativePolicy());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  EXPECT_FALSE(a->Start(ctx, kModeNativeRDP, false, owner).has_value()) << "no runtime";
  EXPECT_FALSE(a->Attach(Instance{0, 5}).has_value());
  ASSERT_TRUE(a->Attach(runtime).has_value());
  EXPECT_FALSE(a->Attach(Instance{9, 9}).has_value()) << "one runtime at a time";
  EXPECT_FALSE(a->Start(ctx, kModeNativeRDP, false, other).has_value());
  EXPECT_FALSE(a->Start(ctx, kModeLocalVNC, true, owner).has_value()) << "resume only with native RDP";
  EXPECT_TRUE(a->Start(ctx, kModeLocalVNC, false, owner).has_value());
}

TEST_F(AuthorityTest, ScreenLockPauseDrainsAndResumesOnUnlock) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  LeaseAndAck();
  a->ReconcileObserved(std::nullopt, Facts(owner, false, true, kDesktopSecure));
  Settle();
  EXPECT_EQ(Phase(), "stopping");
  EXPECT_TRUE(a->HasLockIntent());
  DrainAndSettle();
  EXPECT_EQ(Phase(), "paused-locked");
  EXPECT_EQ(a->LockState(), "PAUSED_LOCKED");
  auto pause = effects.OffsWith("screen-lock-pause");
  ASSERT_EQ(pause.size(), 1u);
  EXPECT_EQ(pause[0].ResumeDecision, "retain-lock");
  EXPECT_TRUE(store.Last().RunDirty) << "a paused run stays dirty";

  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  Settle();
  Snapshot resumed = a->GetSnapshot();
  EXPECT_TRUE(resumed.Serving);
  EXPECT_EQ(resumed.Phase, "notification-blocked");
  EXPECT_TRUE(a->SharingResumed());
  EXPECT_EQ(a->LockState(), "WAIT_BADGE");
  std::vector<std::string> trail = effects.LockTrail();
  ASSERT_GE(trail.size(), 4u);
  EXPECT_EQ(trail[trail.size() - 4], "desktop-change:ON_VISIBLE>RECONCILING:pending");
  EXPECT_EQ(trail[trail.size() - 3], "secure-desktop:RECONCILING>PAUSED_LOCKED:pending");
  EXPECT_EQ(trail[trail.size() - 2], "drain:PAUSED_LOCKED>PAUSED_LOCKED:complete");
  EXPECT_EQ(trail[trail.size() - 1], "unlock:PAUSED_LOCKED>WAIT_BADGE:complete");

  // The unlock leaves 2 s for a proof.
  ASSERT_TRUE(a->bindIndicator(badge, owner, Gen(), false).has_value());
  Advance(2s);
  Status late = a->Visible(badge, Gen(), 1, 0x55, true, Now());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(badgeFailureFields(late.error()),
            " badge_predicate=first-proof-budget badge_expected=fresh badge_actual=expired");
}

TEST_F(AuthorityTest, AnotherUserAfterALockPauseDropsTheIntent) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  a->ReconcileObserved(std::nullopt, Facts(owner, false));
  DrainAndSettle();
  ASSERT_EQ(Phase(), "paused-locked");
  a->ReconcileObserved(std::nullopt, Facts(other, true));
  Settle();
  EXPECT_FALSE(a->GetSnapshot().Serving);
  EXPECT_FALSE(a->SharingResumed());
}

TEST_F(AuthorityTest, ResumeNativeRDPKeepsItsLeaseThroughALock) {
  Make(NativePolicy());
  StartNative(true);
  BindAndProve();
  LeaseAndAck();
  a->ReconcileObserved(std::nullopt, Facts(owner, false, true, kDesktopSecureSaver));
  Settle();
  EXPECT_TRUE(a->GetSnapshot().Serving);
  EXPECT_EQ(a->LockState(), "ON_LOCKED_RDP");
  std::vector<std::string> trail = effects.LockTrail();
  ASSERT_GE(trail.size(), 2u);
  EXPECT_EQ(trail[trail.size() - 2], "desktop-change:ON_VISIBLE>RECONCILING:none");
  EXPECT_EQ(trail[trail.size() - 1], "secure-saver:RECONCILING>ON_LOCKED_RDP:retained");
  EXPECT_TRUE(a->BackendAllowed(runtime, Gen(), Now()));
  // A lease is issued without a proof while locked.
  Advance(3s);
  auto lease = a->IssueCurrent(runtime, Now(), true, true, Req());
  EXPECT_TRUE(lease.has_value());
  // The same user unlocking begins an unlock that awaits a proof.
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  EXPECT_EQ(a->LockState(), "WAIT_BADGE");
  EXPECT_FALSE(a->SharingResumed());
}

TEST_F(AuthorityTest, LockRecordsNameTheDesktopAndTheResumeChoice) {
  struct Case {
    bool resume;
    DesktopClass desktop;
    const char* second;
  };
  const Case cases[] = {
      {true, kDesktopDefault, "lock-takeover:RECONCILING>ON_LOCKED_RDP:retained"},
      {true, kDesktopSecure, "secure-desktop:RECONCILING>ON_LOCKED_RDP:retained"},
      {true, kDesktopSecureSaver, "secure-saver:RECONCILING>ON_LOCKED_RDP:retained"},
      {true, kDesktopUnknown, "lock-takeover:RECONCILING>ON_LOCKED_RDP:retained"},
      {false, kDesktopDefault, "lock-takeover:RECONCILING>PAUSED_LOCKED:pending"},
      {false, kDesktopSecureSaver, "secure-saver:RECONCILING>PAUSED_LOCKED:pending"},
  };
  for (const Case& c : cases) {
    effects.locks.clear();
    Make(NativePolicy());
    StartNative(c.resume);
    BindAndProve();
    LeaseAndAck();
    a->ReconcileObserved(std::nullopt, Facts(owner, false, true, c.desktop));
    Settle();
    std::vector<std::string> trail = effects.LockTrail();
    ASSERT_GE(trail.size(), 2u) << c.second;
    EXPECT_EQ(trail[trail.size() - 2],
              std::string("desktop-change:ON_VISIBLE>RECONCILING:") + (c.resume ? "none" : "pending"))
        << c.second;
    EXPECT_EQ(trail[trail.size() - 1], c.second);
    EXPECT_EQ(a->GetSnapshot().Serving, c.resume) << c.second;
    Settle();
    a.reset();
  }
}

TEST_F(AuthorityTest, NoticeAuditsKeepTheStateAndCarryTheCounters) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  Settle();
  effects.locks.clear();
  Frame report = Req();
  report.Value = 3;
  report.Window = 2;
  NoticeSummary summary;
  summary.Starts = 4;
  summary.Connections = 5;
  summary.Ends = 1;
  a->AuditNotices(Instance{5, 5}, report, 1, summary);
  Frame stale = report;
  stale.Generation += 1;
  a->AuditNotices(runtime, stale, 1, summary);
  Settle();
  EXPECT_TRUE(effects.locks.empty()) << "another instance or generation records nothing";
  a->AuditNotices(runtime, report, 1, summary);
  Settle();
  ASSERT_EQ(effects.locks.size(), 1u);
  const LockObservation& o = *effects.locks[0].Lock;
  EXPECT_EQ(o.Reason, "session-start-end");
  EXPECT_EQ(o.Prior, "ON_VISIBLE");
  EXPECT_EQ(o.Next, "ON_VISIBLE");
  EXPECT_EQ(a->LockState(), "ON_VISIBLE");
  EXPECT_EQ(o.Drain, "none");
  EXPECT_EQ(o.Decision, "preserved");
  EXPECT_EQ(o.NoticeTotal, 3u);
  EXPECT_EQ(o.NoticeSeen, 1u);
  EXPECT_TRUE(o.Unread);
  EXPECT_EQ(o.Connections, 2u);
  EXPECT_EQ(o.Starts, 4u);
  EXPECT_EQ(o.Attempts, 5u);
  EXPECT_EQ(o.Ends, 1u);
  EXPECT_FALSE(o.AdmissionFence);
}

TEST_F(AuthorityTest, NegativeProofReconcilesWithinOneSecond) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  Frame hello = Req();
  hello.Challenge[0] = 9;
  Frame request = hello;
  request.Operation = machineservice::kOpVisibilityProof;
  request.Sequence = 2;
  request.Window = 0x55;
  request.RequestID[0] = 1;
  a->BeginDesktopReconcileRequest(badge, request, hello);
  EXPECT_EQ(a->LockState(), "RECONCILING");
  EXPECT_TRUE(a->ForwardingBlocked());
  auto reconciling = a->IssueCurrent(runtime, Now(), true, true, Req());
  ASSERT_FALSE(reconciling.has_value());
  EXPECT_EQ(IPCCheckOf(reconciling.error()), "lease-authority") << "no lease while the desktop is reconciled";
  Advance(500ms);
  a->BeginDesktopReconcileRequest(badge, request, hello);  // does not move the deadline
  ExpectServingEndsAfter(500ms);  // 1 s after the first request
  Settle();
  auto causes = effects.OffsWith("desktop-reconcile-timeout");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].ResumeDecision, "retain-failure-dirty");
  std::vector<OFFCause> locks = effects.locks;
  int negative = 0;
  for (const OFFCause& c : locks) negative += c.Lock->Reason == "negative-proof";
  EXPECT_EQ(negative, 1);
  bool off_record = false;
  for (const OFFCause& c : locks) {
    if (c.Lock->Reason == "classification-timeout") {
      off_record = true;
      EXPECT_EQ(c.Lock->Next, "OFF");
      EXPECT_EQ(c.Lock->Decision, "retain-failure-dirty");
    }
  }
  EXPECT_TRUE(off_record);
}

TEST_F(AuthorityTest, LockAuditQueueDropsTheOldestAndCountsIt) {
  Make(NativePolicy());
  for (int i = 0; i < 17; ++i) a->AuditDesktopDisagreement();
  Settle();
  ASSERT_EQ(effects.locks.size(), 16u);
  EXPECT_EQ(effects.locks[0].Lock->Dropped, 1u);
  EXPECT_EQ(effects.locks[1].Lock->Dropped, 0u);
  EXPECT_NE(lockDiagnostic(effects.locks[0].Lock).find(" audit_dropped=1"), std::string::npos);
}

TEST_F(AuthorityTest, BootDecisions) {
  struct Case {
    bool fence;
    bool resume;
    bool migration;
    const char* reason;
  };
  const Case cases[] = {{true, true, true, "update-validation"},
                        {false, false, true, "disabled"},
                        {false, true, true, "migration-incomplete"},
                        {false, false, false, "disabled"}};
  for (const Case& c : cases) {
    Policy p = NativePolicy();
    p.ResumeNativeRDP = c.resume;
    p.MigrationIncomplete = c.migration;
    effects.offs.clear();
    Make(p);
    if (c.fence) a->EnterUpdateValidation();
    EXPECT_TRUE(a->Boot(ctx).has_value());
    Settle();
    auto boot = effects.OffsWith("boot-decision");
    ASSERT_EQ(boot.size(), 1u);
    EXPECT_EQ(boot[0].BootReason, c.reason);
  }
  // Resume at boot needs no console user; a refused resume is reported and returned.
  Policy p = NativePolicy();
  p.ResumeNativeRDP = true;
  effects.offs.clear();
  Make(p);
  EXPECT_FALSE(a->Boot(ctx).has_value()) << "no runtime attached yet";
  Settle();
  EXPECT_EQ(effects.OffsWith("boot-decision")[0].BootReason, "start-refused");
  ASSERT_TRUE(a->Attach(runtime).has_value());
  effects.offs.clear();
  EXPECT_TRUE(a->Boot(ctx).has_value());
  Settle();
  EXPECT_EQ(effects.OffsWith("boot-decision")[0].BootReason, "resume");
  EXPECT_TRUE(a->GetSnapshot().Serving);
  // The boot proof budget: 90 s for a badge to appear.
  ExpectServingEndsAfter(90s);
}

TEST_F(AuthorityTest, ConsoleObservationsDropTheBadgeOnAUserChange) {
  Make(NativePolicy());
  StartNative();
  BindAndProve();
  // Only the desktop class changes: nothing is dropped for native RDP.
  a->ReconcileObserved(std::nullopt, Facts(owner, true, true, kDesktopUnknown));
  EXPECT_TRUE(a->IndicatorCurrent(badge, Gen()));
  // The operation-7 request on the Ruri pipe observes nothing.
  int observed = 0;
  ConsoleFacts f = ReconcileRequestConsole(Endpoint::Ruri, machineservice::kOpDrainAck, *a, [&] {
    ++observed;
    return Result<ConsoleFacts>(Facts(other, true));
  });
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(f, ConsoleFacts{});
  EXPECT_EQ(a->ConsoleNow().Identity, owner);
  // An uncertain observation while serving stops sharing with its lock reason.
  ReconcileRequestConsole(Endpoint::Session, machineservice::kOpVisibilityProof, *a, [&] {
    return Result<ConsoleFacts>(Fail(ConsoleObservationRefused("unknown-desktop", ErrAuthorityRefused())));
  });
  EXPECT_FALSE(a->GetSnapshot().Serving);
  Settle();
  EXPECT_EQ(effects.OffsWith("console-uncertain").size(), 1u);
  bool unknown_desktop = false;
  for (const OFFCause& c : effects.locks) unknown_desktop |= c.Lock->Reason == "unknown-desktop";
  EXPECT_TRUE(unknown_desktop);
}

TEST_F(AuthorityTest, PhaseWatchReportsProgressAndBoundedWaits) {
  Make(NativePolicy());
  a->Tick(Now());
  Settle();
  EXPECT_EQ(effects.OffsWith("phase-progress").size(), 1u);
  Advance(10s);
  a->Tick(Now());
  Settle();
  EXPECT_EQ(effects.OffsWith("phase-wait").size(), 0u) << "no waits while awaiting nothing";
  StartNative();
  for (int i = 0; i < 30; ++i) {
    a->Tick(Now());
    Settle();
    Advance(1s);
  }
  EXPECT_EQ(effects.OffsWith("phase-progress").size(), 2u);
  auto waits = effects.OffsWith("phase-wait");
  ASSERT_EQ(waits.size(), 8u);
  EXPECT_EQ(waits[0].Phase, "notification-blocked");
  EXPECT_EQ(waits[0].Awaited, "runtime-poll");
}

TEST_F(AuthorityTest, ManagementDecisions) {
  Make(NativePolicy());
  EXPECT_TRUE(a->ManagementAllowed());
  EXPECT_TRUE(a->Management(true).has_value());
  EXPECT_FALSE(a->Management(true).has_value());
  EXPECT_TRUE(a->ManagementTicketAllowed());
  EXPECT_TRUE(a->Management(false).has_value());
  EXPECT_TRUE(a->Management(false).has_value());
  StartNative();
  EXPECT_FALSE(a->Management(true).has_value());
  EXPECT_FALSE(a->Management(false).has_value());
  BindAndProve();
  LeaseAndAck();
  ASSERT_TRUE(a->RuntimeStatus(runtime, Gen(), true, 0).has_value());
  Advance(1500ms);
  EXPECT_TRUE(a->PairingMayStart(owner, Now()));
  EXPECT_FALSE(a->PairingMayStart(other, Now()));
  EXPECT_FALSE(a->PairingMayStart(owner, Now() + 500ms)) << "the proof is 2 s old";
  EXPECT_TRUE(a->PairingManagement(owner, true, Now()).has_value());
  EXPECT_FALSE(a->PairingManagement(owner, true, Now()).has_value());
  EXPECT_TRUE(a->PairingManagement(owner, false, Now()).has_value());
}

TEST_F(AuthorityTest, SetMigrationAndRecoveryCheck) {
  Policy top = NativePolicy();
  top.Revision = kMaxU64;
  Make(top);
  EXPECT_FALSE(a->SetMigration(ctx, true).has_value());
  EXPECT_TRUE(store.attempts.empty());

  Make(NativePolicy());
  store.fail_commits = 1;
  EXPECT_FALSE(a->SetMigration(ctx, true).has_value());
  EXPECT_FALSE(a->CurrentPolicy().MigrationIncomplete);
  ASSERT_TRUE(a->SetMigration(ctx, true).has_value());
  EXPECT_TRUE(a->CurrentPolicy().MigrationIncomplete);
  EXPECT_TRUE(a->CurrentPolicy().RunDirty);
  EXPECT_FALSE(a->ManagementAllowed());
  ASSERT_TRUE(a->SetMigration(ctx, false).has_value());

  auto decision = a->RuntimeRecoveryDecision();
  EXPECT_TRUE(decision.check());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  ASSERT_TRUE(a->Start(ctx, kModeNativeRDP, false, owner).has_value());
  EXPECT_FALSE(decision.check());
}

TEST_F(AuthorityTest, MigrationTicketsAndPairAuthorizations) {
  MigrationTicket t;
  t.Version = 2;
  t.Deadline = Time::FromUnixSeconds(1'800'000'000);
  MigrationTicket u = t;
  EXPECT_TRUE(SameTicket(t, u));
  u.Digests[1][31] = 1;
  EXPECT_FALSE(SameTicket(t, u));

  PairAuthorization p;
  p.StreamID[3] = 1;
  p.ApprovalID = std::string(32, 'a');
  p.RequestDigest = std::string(64, '0');
  EXPECT_TRUE(p.Valid());
  PairAuthorization upper = p;
  upper.ApprovalID = std::string(32, 'A');
  EXPECT_FALSE(upper.Valid());
  PairAuthorization short_id = p;
  short_id.ApprovalID = std::string(31, 'a');
  EXPECT_FALSE(short_id.Valid());
  PairAuthorization zero = p;
  zero.StreamID = {};
  EXPECT_FALSE(zero.Valid());
}


class BudgetTest : public testing::AuthorityFixture {};

TEST_F(BudgetTest, UnlockProofDueWithinTwoSeconds) {
  for (Duration wait : {Duration(1999ms), Duration(2s)}) {
    Make(testing::NativePolicy());
    StartNative(true);
    BindAndProve();
    LeaseAndAck();
    a->ReconcileObserved(std::nullopt, Facts(owner, false));
    a->ReconcileObserved(std::nullopt, Facts(owner, true));
    ASSERT_EQ(a->LockState(), "WAIT_BADGE");
    ASSERT_TRUE(a->bindIndicator(badge, owner, Gen(), false).has_value());
    Advance(wait);
    Status proof = a->Visible(badge, Gen(), 1, 0x55, true, Now());
    a->Tick(Now());
    if (wait < 2s) {
      EXPECT_TRUE(proof.has_value());
      EXPECT_TRUE(a->GetSnapshot().Serving);
    } else {
      EXPECT_FALSE(proof.has_value());
      EXPECT_FALSE(a->GetSnapshot().Serving);
      Settle();
      EXPECT_EQ(effects.OffsWith("unlock-badge-timeout").size(), 1u);
    }
    Settle();
  }
}

TEST_F(BudgetTest, DesktopReadinessTimeoutAtNinetySeconds) {
  Make(testing::NativePolicy());
  StartNative();
  ASSERT_TRUE(a->BindIndicatorAwaitDesktop(badge, owner, Gen()).has_value());
  ExpectServingEndsAfter(90s);
  Settle();
  auto causes = effects.OffsWith("indicator-desktop-readiness-timeout");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].ResumeDecision, "clear-visibility-failure");
}


class LifetimeTest : public testing::AuthorityFixture {};

TEST_F(LifetimeTest, TimersAndTasksAfterTheAuthorityIsGoneDoNothing) {
  Make(testing::NativePolicy());
  StartNative();
  ASSERT_TRUE(a->Stop().has_value());
  ASSERT_GT(runner.Pending(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 1u) << "the drain backstop";
  a.reset();
  runner.RunAll();
  clock.Advance(5s);
  runner.RunAll();
  EXPECT_TRUE(effects.kills.empty());
  EXPECT_EQ(effects.reaps, 0);
}

}  // namespace
}  // namespace kiv::host::authority
