// Status, operator repair and start-up recovery on a real store against the service fixture.
#include <gtest/gtest.h>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostadapter/activation_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::hostadapter {
namespace {

namespace avt = ruzozaractivationv1::testing;
using testing::ActivationRig;
using testing::Knob;

std::string Text(const Status& s) { return s ? std::string("ok") : s.error().Text(); }

void Complete(ActivationRig& rig) {
  auto out = rig.Activate();
  ASSERT_TRUE(out.second) << Text(out.second);
  ASSERT_TRUE(completedActivation(rig.Snapshot()));
}

TEST(ActivationResultTest, TextFormShowsTheCauseInPlaceOfTheReasonAndTheOptionalLines) {
  ActivationResult r;
  r.State = "repair-pending";
  r.Reason = "required-policy-changed";
  r.RepairCause = "policy-changed";
  r.TransactionID = "tx";
  r.ServerRevision = 5;
  r.ServerState = "activated";
  r.LocalTuple = {3, 9, "d9"};
  r.CurrentRequiredTuple = RequiredTuple{3, 10, "d10"};
  r.RepairToken = std::string(43, 'T');
  EXPECT_EQ(r.String(),
            "repair-pending: policy-changed transaction=tx server=5/activated "
            "local={AssociationGeneration:3 PolicyRevision:9 PolicyStateDigestBase64:d9} "
            "archived={AssociationGeneration:0 PolicyRevision:0 PolicyStateDigestBase64:} "
            "required=&{AssociationGeneration:3 PolicyRevision:10 PolicyStateDigestBase64:d10}\n"
            "repair-token: " + std::string(43, 'T'));
  ActivationResult q;
  q.State = "repair-pending";
  q.Reason = "server-observation-regressed";
  q.Disposition = "quarantined: x";
  q.ServerHistory = ServerHistoryDetails{"src", 7, 6, 2, 5, "dg"};
  EXPECT_EQ(q.String(),
            "repair-pending: server-observation-regressed transaction= server=0/ "
            "local={AssociationGeneration:0 PolicyRevision:0 PolicyStateDigestBase64:} "
            "archived={AssociationGeneration:0 PolicyRevision:0 PolicyStateDigestBase64:} required=<nil> "
            "quarantined: x\nserver-history: source=src observed=7 accepted=6 retired=2 recordRevision=5 digest=dg");
}

TEST(ActivationResultTest, ReasonsAndCausesTranslate) {
  for (auto [reason, cause] : std::vector<std::pair<std::string, std::string>>{
           {"required-policy-changed", "policy-changed"},
           {"server-ack-unverifiable", "ack-unverifiable"},
           {"server-advanced-elsewhere", "lineage-mismatch"}}) {
    EXPECT_EQ(repairCause(reason), cause);
    EXPECT_EQ(repairReason(cause), reason);
  }
  EXPECT_EQ(repairCause("receipt-unavailable"), "");
  EXPECT_EQ(repairReason("server-contradiction"), "server-observation-regressed");
}

TEST(ActivationStatusTest, ShowsTheStoredStateAndWritesNothing) {
  ActivationRig rig;
  // A never host shows "never" whatever the current tuple.
  auto [never, never_err] = ActivationStatus(rig.config);
  EXPECT_TRUE(never_err) << Text(never_err);
  EXPECT_EQ(never.State, "never");
  Complete(rig);
  const int swaps = rig.backend->swaps;
  auto [done, done_err] = ActivationStatus(rig.config);
  EXPECT_TRUE(done_err);
  EXPECT_EQ(done.State, "activated");
  EXPECT_EQ(done.ServerState, "activated");
  EXPECT_EQ(done.LocalTuple, (RequiredTuple{3, 9, testing::PolicyDigest(9)}));

  rig.policy->inner.Set(ruri::PolicyAvailability{});
  auto [unavailable, unavailable_err] = ActivationStatus(rig.config);
  EXPECT_TRUE(Is(unavailable_err.error(), ruri::ErrPolicyUnavailable()));
  EXPECT_EQ(unavailable.State + "/" + unavailable.Reason, "retrying/required-policy-unavailable");
  EXPECT_NE(unavailable.String().find("required=<nil>"), std::string::npos);

  rig.policy->inner.Set(testing::Policy(10));
  auto [changed, changed_err] = ActivationStatus(rig.config);
  EXPECT_TRUE(Is(changed_err.error(), hostactivation::ErrActivationRepairPending()));
  EXPECT_EQ(changed.Reason, "required-policy-changed");
  EXPECT_EQ(changed.RepairCause, "policy-changed");
  ASSERT_EQ(changed.RepairToken.size(), 43u);
  const std::string text = changed.String();
  EXPECT_EQ(text.rfind("repair-pending: policy-changed ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "repair-token: " + changed.RepairToken);
  // The same stored state shows the same token.
  EXPECT_EQ(ActivationStatus(rig.config).first.RepairToken, changed.RepairToken);
  EXPECT_EQ(rig.backend->swaps, swaps);
  EXPECT_EQ(rig.Operations().size(), 7u);
}

TEST(RepairDecisionTest, AReasonWithoutACauseWritesNothingAndAFirstLatchStands) {
  ActivationRig rig;
  Complete(rig);
  const int swaps = rig.backend->swaps;
  auto [refused, refused_err] = repair("receipt-unavailable", rig.config, rig.Snapshot());
  EXPECT_EQ(refused_err.Text(), "hostactivation: activation state conflict");
  EXPECT_EQ(refused.State, "repair-pending");
  EXPECT_EQ(rig.backend->swaps, swaps);

  auto [first, first_err] = repair("server-ack-unverifiable", rig.config, rig.Snapshot());
  EXPECT_EQ(first_err.Text(), "activation-repair-pending: server-ack-unverifiable");
  EXPECT_TRUE(Is(first_err, hostactivation::ErrActivationRepairPending()));
  EXPECT_EQ(rig.reports.back().Reason, "server-ack-unverifiable");
  auto [second, second_err] = repair("server-advanced-elsewhere", rig.config, rig.Snapshot());
  EXPECT_EQ(second_err.Text(), "activation-repair-pending: server-advanced-elsewhere");
  EXPECT_EQ(second.RepairCause, "ack-unverifiable");  // the first latch's cause
  EXPECT_EQ(rig.Snapshot().Repair->Cause, "ack-unverifiable");
  EXPECT_EQ(repairPendingReason(rig.config, rig.Snapshot()), "server-ack-unverifiable");
}

TEST(RepairTest, TokensThatAreNotCanonicalAreRefusedBeforeAnythingIsRead) {
  ActivationRig rig;
  Complete(rig);
  const std::size_t sent = rig.Operations().size();
  const std::string good(43, 'A');
  for (const std::string& token : {good + "=", std::string(42, 'A'), std::string(44, 'A'),
                                   std::string(42, 'A') + "+", std::string(42, 'A') + "/", std::string(42, 'A') + "B"}) {
    SCOPED_TRACE(token);
    auto out = Repair(rig.Ctx(), rig.lease.get(), token, rig.config);
    EXPECT_TRUE(Is(out.second.error(), hostactivation::ErrRepairEvidenceChanged())) << Text(out.second);
  }
  EXPECT_EQ(rig.Operations().size(), sent);
  // A canonical token on an activated, consistent host: the activated status and the same error.
  auto out = Repair(rig.Ctx(), rig.lease.get(), good, rig.config);
  EXPECT_TRUE(Is(out.second.error(), hostactivation::ErrRepairEvidenceChanged()));
  EXPECT_EQ(out.first.State, "activated");
}

TEST(RepairTest, APolicyChangeIsRepairedBySupersedeOnceTheTokenMatches) {
  ActivationRig rig;
  Complete(rig);
  rig.policy->inner.Set(testing::Policy(10));
  const std::string stale = ActivationStatus(rig.config).first.RepairToken;
  rig.policy->inner.Set(testing::Policy(11));
  auto mismatch = Repair(rig.Ctx(), rig.lease.get(), stale, rig.config);
  EXPECT_TRUE(Is(mismatch.second.error(), hostactivation::ErrRepairEvidenceChanged())) << Text(mismatch.second);
  EXPECT_EQ(mismatch.first.State, "repair-pending");
  EXPECT_EQ(view(rig.Snapshot().LastRecord).PolicyRevision, 9u);

  auto [shown, shown_err] = ActivationStatus(rig.config);
  ASSERT_EQ(shown.RepairToken.size(), 43u);
  auto repaired = Repair(rig.Ctx(), rig.lease.get(), shown.RepairToken, rig.config);
  ASSERT_TRUE(repaired.second) << Text(repaired.second);
  EXPECT_EQ(repaired.first.State, "activated");
  const LocalSnapshot p = rig.Snapshot();
  EXPECT_TRUE(completedActivation(p));
  EXPECT_EQ(tuple(view(p.LastRecord)), (RequiredTuple{3, 11, testing::PolicyDigest(11)}));
  const auto ops = rig.Operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "supersede"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "begin"), 1);
}

TEST(RepairTest, ALatchOverANeverRecordIsRepairedByBegin) {
  ActivationRig rig;
  rig.service.Arm(Knob::kConflict, "begin");
  ASSERT_FALSE(rig.Activate().second);
  auto [shown, shown_err] = ActivationStatus(rig.config);
  EXPECT_EQ(shown.Reason, "server-advanced-elsewhere");
  ASSERT_EQ(shown.RepairToken.size(), 43u);
  auto repaired = Repair(rig.Ctx(), rig.lease.get(), shown.RepairToken, rig.config);
  ASSERT_TRUE(repaired.second) << Text(repaired.second);
  EXPECT_TRUE(completedActivation(rig.Snapshot()));
  const auto ops = rig.Operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "begin"), 2);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "supersede"), 0);
}

TEST(RepairTest, ALostRepairReceiptLeavesThePendingRepairStoredForTheDriver) {
  ActivationRig rig;
  Complete(rig);
  rig.policy->inner.Set(testing::Policy(10));
  const std::string token = ActivationStatus(rig.config).first.RepairToken;
  rig.service.Arm(Knob::kDropAfterApply, "supersede");
  auto out = Repair(rig.Ctx(), rig.lease.get(), token, rig.config);
  EXPECT_FALSE(out.second);
  EXPECT_EQ(out.first.State + "/" + out.first.Reason, "retrying/receipt-unavailable");
  auto stored = archived(rig.Snapshot().Exchange);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Operation, "supersede");
  EXPECT_FALSE(stored->Receipt);
  EXPECT_FALSE(rig.Snapshot().Repair);
  // The driver sends the same logical request again and completes.
  auto driven = rollForward(rig.Ctx(), nullptr, false, rig.config);
  EXPECT_TRUE(driven.second) << Text(driven.second);
  EXPECT_TRUE(completedActivation(rig.Snapshot()));
}

TEST(RepairTest, AConflictAnsweringTheRepairLatchesALineageRepair) {
  ActivationRig rig;
  Complete(rig);
  rig.policy->inner.Set(testing::Policy(10));
  const std::string token = ActivationStatus(rig.config).first.RepairToken;
  rig.service.Arm(Knob::kConflict, "supersede");
  auto out = Repair(rig.Ctx(), rig.lease.get(), token, rig.config);
  EXPECT_EQ(Text(out.second), "activation-repair-pending: server-advanced-elsewhere");
}

TEST(RepairTest, AQuarantinedHostGetsItsStatusAndNothingIsWritten) {
  ActivationRig rig;
  Complete(rig);
  rig.service.Arm(Knob::kRegressed, "read");
  ASSERT_FALSE(rollForward(rig.Ctx(), nullptr, false, rig.config).second);
  const int swaps = rig.backend->swaps;
  const std::size_t sent = rig.Operations().size();
  auto out = Repair(rig.Ctx(), rig.lease.get(), std::string(43, 'A'), rig.config);
  EXPECT_TRUE(Is(out.second.error(), hostactivation::ErrActivationRepairPending()));
  EXPECT_FALSE(out.first.Disposition.empty());
  EXPECT_EQ(rig.backend->swaps, swaps);
  EXPECT_EQ(rig.Operations().size(), sent);
}

// A foreign transaction quarantines for good; when the retained history no longer reaches back
// to the first transaction (its oldest record is past revision 2), the disposition says the
// lineage cannot be proved locally.
void ForeignAfterCompletion(bool repaired_first) {
  {
    ActivationRig rig;
    Complete(rig);
    if (repaired_first) {
      rig.policy->inner.Set(testing::Policy(10));
      ASSERT_TRUE(Repair(rig.Ctx(), rig.lease.get(), ActivationStatus(rig.config).first.RepairToken, rig.config).second);
    }
    const std::uint64_t oldest = view(rig.Snapshot().History.front()).Revision;
    EXPECT_EQ(oldest > 2, repaired_first) << oldest;
    rig.service.Arm(Knob::kForeignTransaction, "read");
    auto out = rollForward(rig.Ctx(), nullptr, false, rig.config);
    EXPECT_EQ(Text(out.second), "activation-repair-pending: server-advanced-elsewhere");
    EXPECT_EQ(rig.Snapshot().QuarantineCause, std::optional<std::string>("foreign-transaction"));
    const std::string bounded = "quarantined: foreign-transaction; lineage not provable locally (bounded history); terminal:";
    EXPECT_EQ(out.first.Disposition.rfind(bounded, 0) == 0, repaired_first) << out.first.Disposition;
    EXPECT_TRUE(out.first.RepairToken.empty());
  }
}

TEST(RepairTest, AForeignTransactionOverTheFirstTransactionsHistory) { ForeignAfterCompletion(false); }

TEST(RepairTest, AForeignTransactionOverABoundedHistorySaysSo) { ForeignAfterCompletion(true); }

// Recovery under a confirmed OFF policy: the completed activation (policy revision 9) serves
// under the OFF policy of revision 10.
struct OffRig : ActivationRig {
  OffRig() {
    Complete(*this);
    ruri::PolicyAvailability off = testing::Policy(10, ruri::PolicyStatus::kReadyOff);
    policy->inner.Set(off);
    policy->inner.SetConfirmedOff(off.StateDigest);
    policy->inner.SetResolvable(true);
    policy->calls = 0;
  }
};

TEST(RecoverTest, AConfirmedOffPolicyAndAnAgreeingReadAcceptServing) {
  OffRig rig;
  const LocalSnapshot before = rig.Snapshot();
  auto out = Recover(rig.Ctx(), rig.config);
  ASSERT_TRUE(out.second) << Text(out.second);
  EXPECT_EQ(out.first.State, "activated");
  const LocalSnapshot after = rig.Snapshot();
  EXPECT_EQ(after.HighWater, before.HighWater);
  EXPECT_EQ(after.LastRecord.Encode(), before.LastRecord.Encode());
  EXPECT_EQ(after.Exchange->Encode(), before.Exchange->Encode());
  EXPECT_EQ(rig.Operations().back(), "read");
}

TEST(RecoverTest, AChangeBetweenTheReadAndTheDecisionRefusesServing) {
  struct Row {
    std::string name;
    std::function<void(OffRig&)> between;  // run at the policy read inside the read's validation
  };
  const std::vector<Row> rows = {
      {"the receipt expires", [](OffRig& r) { r.clock.Advance(30s); }},
      {"the mirror's mark moves", [](OffRig& r) { ASSERT_TRUE(freshRead(r.Ctx(), r.config).status); }},
      {"the confirmed-off digest changes", [](OffRig& r) { r.policy->inner.SetConfirmedOff(testing::PolicyDigest(12)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OffRig rig;
    rig.policy->on_read = [&](int n) {
      if (n == 2) row.between(rig);
    };
    auto out = Recover(rig.Ctx(), rig.config);
    EXPECT_TRUE(Is(out.second.error(), ErrServerAgreementRequired())) << Text(out.second);
    EXPECT_EQ(out.first.State + "/" + out.first.Reason, "retrying/server-agreement-required");
  }
}

TEST(RecoverTest, WithoutAMatchingConfirmedOffRecordTheDriverTakesOver) {
  OffRig rig;
  rig.policy->inner.SetConfirmedOff(testing::PolicyDigest(12));
  auto [ctx, cancel] = WithCancel(rig.Ctx());
  rig.config.Wait = [&](const Context& c, Duration d) {
    cancel();
    return waitContext(c, d);
  };
  auto out = Recover(ctx, rig.config);
  EXPECT_TRUE(Is(out.second.error(), Canceled())) << Text(out.second);
  EXPECT_EQ(out.first.State + "/" + out.first.Reason, "retrying/required-policy-unavailable");
}

TEST(RecoverTest, UnderARequiredPolicyAPendingActivationIsFinished) {
  ActivationRig rig(avt::kIssuedAt + 5);
  rig.on_wait = [](const Context&, Duration) -> Status { return Fail(Canceled()); };
  ASSERT_EQ(rig.Activate().first.Reason, "horizon");
  rig.on_wait = nullptr;
  auto out = Recover(rig.Ctx(), rig.config);
  EXPECT_TRUE(out.second) << Text(out.second);
  EXPECT_TRUE(completedActivation(rig.Snapshot()));
}

TEST(RecoverTest, AReadThatQuarantinesIsReportedAsTheRepair) {
  OffRig rig;
  rig.service.Arm(Knob::kRegressed, "read");
  auto out = Recover(rig.Ctx(), rig.config);
  EXPECT_EQ(Text(out.second), "activation-repair-pending: server-observation-regressed");
  EXPECT_FALSE(out.first.Disposition.empty());
}

}  // namespace
}  // namespace kiv::p2p::hostadapter
