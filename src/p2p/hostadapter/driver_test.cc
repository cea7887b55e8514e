// The activation driver on a real store against the activation service fixture, with a fake
// clock: every wait is recorded and moves the clock instead of sleeping.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostadapter/activation_testing.h"
#include "p2p/signal/fixture_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::hostadapter {
namespace {

namespace avt = ruzozaractivationv1::testing;
using testing::ActivationRig;
using testing::Knob;

std::string Text(const Status& s) { return s ? std::string("ok") : s.error().Text(); }

// The completed, consistent activation the store must hold at the end of a run.
void ExpectCompleted(ActivationRig& rig, const std::pair<ActivationResult, Status>& out) {
  EXPECT_TRUE(out.second) << Text(out.second);
  EXPECT_EQ(out.first.State, "activated");
  const LocalSnapshot p = rig.Snapshot();
  EXPECT_TRUE(completedActivation(p));
  EXPECT_FALSE(p.Repair);
  EXPECT_FALSE(p.QuarantineCause);
  EXPECT_FALSE(view(avt::Must("server-record", rig.service.Record(std::string(avt::kHostID)))).HostAckDigestBase64 ==
               std::nullopt);
}

TEST(RetryWaitTest, DoublesToFiveMinutesReportsEachAndKeepsTheDelayOnFailure) {
  std::vector<Duration> waits;
  std::vector<std::string> reports;
  SupervisorConfig c;
  c.OnStatus = [&](const ActivationResult& r) { reports.push_back(r.State + "/" + r.Reason); };
  bool fail = false;
  c.Wait = [&](const Context&, Duration d) -> Status {
    waits.push_back(d);
    return fail ? Fail(Canceled()) : Ok();
  };
  FakeClock clock;
  Duration delay = 1s;
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(retryWait(Context::Background(clock), "receipt-unavailable", delay, c, {}));
  const std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  EXPECT_EQ(waits, want);
  EXPECT_EQ(delay, 300s);
  EXPECT_EQ(reports, std::vector<std::string>(11, "retrying/receipt-unavailable"));

  delay = 8s;
  fail = true;
  EXPECT_FALSE(retryWait(Context::Background(clock), "horizon", delay, c, {}));
  EXPECT_EQ(delay, 8s);
  EXPECT_EQ(reports.back(), "retrying/horizon");
}

TEST(DriverTest, AFirstActivationBeginsCommitsAcknowledgesAndEnds) {
  ActivationRig rig;
  auto out = rig.Activate();
  ExpectCompleted(rig, out);
  EXPECT_EQ(rig.Steps(), (std::vector<std::string>{"pending", "activated", "activated"}));
  EXPECT_EQ(rig.Operations(), (std::vector<std::string>{"read", "begin", "read", "commit", "read", "ack", "read"}));
  EXPECT_TRUE(rig.waits.empty());
  EXPECT_EQ(rig.Snapshot().Exchange.has_value(), true);  // the answered ack stays stored
  // A second run finds the activation complete and sends nothing but a read.
  auto again = rig.Activate();
  EXPECT_TRUE(again.second) << Text(again.second);
  EXPECT_EQ(rig.Operations().size(), 8u);
}

TEST(DriverTest, AHostThatWasNeverActivatedIsNotBegunWithoutTheOperator) {
  ActivationRig rig;
  auto out = rollForward(rig.Ctx(), nullptr, false, rig.config);
  EXPECT_TRUE(Is(out.second.error(), ErrServerAgreementRequired()));
  EXPECT_EQ(out.first.State, "never");
  EXPECT_EQ(out.first.Reason, "operator-activation-required");
  EXPECT_EQ(rig.Operations(), std::vector<std::string>{"read"});
  EXPECT_FALSE(rig.Snapshot().Exchange);
}

// A receipt lost before the service applied the request ("a") or after ("b"): the next pass
// resends the stored request and the run completes.
void LoseEachReceiptOnce(Knob knob) {
  for (const std::string operation : {"begin", "commit", "ack"}) {
    SCOPED_TRACE(operation);
    ActivationRig rig;
    rig.service.Arm(knob, operation);
    auto out = rig.Activate();
    ExpectCompleted(rig, out);
    const auto ops = rig.Operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), operation), 2);
    EXPECT_EQ(rig.waits, std::vector<Duration>{1s});  // one back-off for the lost receipt
  }
}

TEST(DriverTest, AReceiptLostBeforeTheServiceAppliedIsResent) { LoseEachReceiptOnce(Knob::kDropBeforeApply); }

TEST(DriverTest, AReceiptLostAfterTheServiceAppliedIsResent) { LoseEachReceiptOnce(Knob::kDropAfterApply); }

// An ack whose first send was lost unapplied and whose resend was applied with its receipt lost:
// the service holds the resend's digest, not the first request's, and the run still completes.
TEST(DriverTest, AnAckAppliedFromAResendIsRecognisedAsApplied) {
  ActivationRig rig;
  rig.service.Arm(Knob::kDropBeforeApply, "ack");
  rig.service.Arm(Knob::kDropAfterApply, "ack");
  auto out = rig.Activate();
  ExpectCompleted(rig, out);
  const auto ops = rig.Operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "ack"), 3);
}

TEST(DriverTest, UnavailableReceiptsBackOffAndAStoredStepResetsTheDelay) {
  ActivationRig rig;
  rig.service.Arm(Knob::kUnavailable, "begin");
  rig.service.Arm(Knob::kUnavailable, "begin");
  rig.service.Arm(Knob::kUnavailable, "commit");
  auto out = rig.Activate();
  ExpectCompleted(rig, out);
  EXPECT_EQ(rig.waits, (std::vector<Duration>{1s, 2s, 1s}));
  int retrying = 0;
  for (const ActivationResult& r : rig.reports) {
    if (r.State == "retrying") {
      ++retrying;
      EXPECT_EQ(r.Reason, "receipt-unavailable");
    }
  }
  EXPECT_EQ(retrying, 3);
}

TEST(DriverTest, AConflictLatchesALineageRepair) {
  ActivationRig rig;
  rig.service.Arm(Knob::kConflict, "begin");
  auto out = rig.Activate();
  ASSERT_FALSE(out.second);
  EXPECT_EQ(out.second.error().Text(), "activation-repair-pending: server-advanced-elsewhere");
  EXPECT_TRUE(Is(out.second.error(), hostactivation::ErrActivationRepairPending()));
  EXPECT_EQ(out.first.State, "repair-pending");
  EXPECT_EQ(out.first.RepairCause, "lineage-mismatch");
  EXPECT_EQ(out.first.RepairToken.size(), 43u);
  const LocalSnapshot p = rig.Snapshot();
  ASSERT_TRUE(p.Repair);
  EXPECT_EQ(p.Repair->Cause, "lineage-mismatch");
  // Every later pass refuses before reading.
  const std::size_t sent = rig.Operations().size();
  EXPECT_FALSE(rig.Activate().second);
  EXPECT_EQ(rig.Operations().size(), sent);
}

TEST(DriverTest, AForeignTransactionQuarantinesTheMirrorForGood) {
  ActivationRig rig;
  // A first read mirrors the service's never record; the next shows another transaction.
  ASSERT_EQ(rollForward(rig.Ctx(), nullptr, false, rig.config).first.Reason, "operator-activation-required");
  rig.service.Arm(Knob::kForeignTransaction, "read");
  auto out = rig.Activate();
  ASSERT_FALSE(out.second);
  EXPECT_TRUE(Is(out.second.error(), hostactivation::ErrActivationRepairPending()));
  EXPECT_EQ(out.first.Reason, "server-advanced-elsewhere");
  EXPECT_EQ(out.first.Disposition.rfind("quarantined: foreign-transaction; terminal:", 0), 0u) << out.first.Disposition;
  EXPECT_TRUE(out.first.RepairToken.empty());
  ASSERT_TRUE(out.first.ServerHistory);
  EXPECT_NE(out.first.String().find("\nserver-history: source="), std::string::npos);
  EXPECT_EQ(rig.Snapshot().QuarantineCause, std::optional<std::string>("foreign-transaction"));
  EXPECT_EQ(rig.Operations(), (std::vector<std::string>{"read", "read"}));
}

TEST(DriverTest, ARegressedRecordQuarantinesACompletedActivation) {
  ActivationRig rig;
  ExpectCompleted(rig, rig.Activate());
  rig.service.Arm(Knob::kRegressed, "read");
  auto out = rollForward(rig.Ctx(), nullptr, false, rig.config);
  ASSERT_FALSE(out.second);
  EXPECT_EQ(out.second.error().Text(), "activation-repair-pending: server-observation-regressed");
  EXPECT_EQ(rig.Snapshot().QuarantineCause, std::optional<std::string>("server-contradiction"));
  EXPECT_EQ(out.first.Disposition.rfind("quarantined: server-contradiction;", 0), 0u);
  // Status shows the same and writes nothing; so does a later pass.
  const int swaps = rig.backend->swaps;
  auto [shown, err] = ActivationStatus(rig.config);
  EXPECT_TRUE(Is(err.error(), hostactivation::ErrActivationRepairPending()));
  EXPECT_EQ(shown.State, "repair-pending");
  EXPECT_TRUE(shown.RepairToken.empty());
  EXPECT_FALSE(rollForward(rig.Ctx(), nullptr, false, rig.config).second);
  EXPECT_EQ(rig.backend->swaps, swaps);
}

// Reaching the pending head: the horizon wait is cancelled once the begin is stored.
void StopAtTheHorizon(ActivationRig& rig) {
  rig.on_wait = [](const Context&, Duration) -> Status { return Fail(Canceled()); };
  auto out = rig.Activate();
  ASSERT_EQ(out.first.Reason, "horizon") << Text(out.second);
  rig.on_wait = nullptr;
  rig.waits.clear();
}

TEST(DriverTest, APolicyChangeBeforeTheSendLatchesAndSendsNothing) {
  ActivationRig rig(avt::kIssuedAt + 10);
  StopAtTheHorizon(rig);
  rig.clock.Advance(20s);
  // The pass reads the policy once to decide, then again with the commit built: it changes there.
  rig.policy->calls = 0;
  rig.policy->on_read = [&](int n) {
    if (n == 2) rig.policy->inner.Set(testing::Policy(10));
  };
  auto out = rig.Activate();
  ASSERT_FALSE(out.second);
  EXPECT_EQ(out.second.error().Text(), "activation-repair-pending: required-policy-changed");
  const auto ops = rig.Operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "commit"), 0);
  const LocalSnapshot p = rig.Snapshot();
  ASSERT_TRUE(p.Repair);
  EXPECT_EQ(p.Repair->Cause, "policy-changed");
  EXPECT_EQ(view(p.LastRecord).State, "pending");
}

TEST(DriverTest, ALeaseLostAfterTheBeginIsStoredSendsNothingAndTheNextRunResends) {
  ActivationRig rig;
  // The first swap stores the read's mirror, the second the begin.
  rig.backend->swaps = 0;
  rig.backend->after_swap = [&](int n) {
    if (n == 2) rig.lease->Release();
  };
  auto out = rig.Activate();
  EXPECT_TRUE(Is(out.second.error(), hostactivation::ErrRuntimeLockHeld()));
  EXPECT_EQ(out.first.State, "");
  EXPECT_EQ(rig.Operations(), std::vector<std::string>{"read"});
  auto stored = archived(rig.Snapshot().Exchange);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Operation, "begin");
  EXPECT_FALSE(stored->Receipt);
  rig.backend->after_swap = nullptr;
  rig.TakeLease();
  ExpectCompleted(rig, rig.Activate());
  const auto ops = rig.Operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "begin"), 1);
}

// The stored unanswered begin classified against service records: not applied, applied, or
// a record that cannot follow from it.
TEST(RetryClassTest, AnUnansweredBeginAgainstEachKindOfServiceRecord) {
  ActivationRig rig;
  rig.backend->swaps = 0;
  rig.backend->after_swap = [&](int n) {
    if (n == 2) rig.lease->Release();
  };
  ASSERT_FALSE(rig.Activate().second);
  const LocalSnapshot p = rig.Snapshot();
  auto a = archived(p.Exchange);
  ASSERT_TRUE(a && a->Request && !a->Receipt);
  const std::string never(avt::kNeverRecordJSON);
  const std::string applied = avt::Set(never, {{"revision", avt::Num(2)},
                                               {"state", json::Value("pending")},
                                               {"transactionId", json::Value(a->TransactionID)},
                                               {"associationGeneration", avt::Num(3)},
                                               {"policyRevision", avt::Num(9)},
                                               {"policyStateDigestBase64", json::Value(testing::PolicyDigest(9))},
                                               {"fenceGeneration", avt::Num(1)},
                                               {"legacyRetireAfter", avt::Num(avt::kIssuedAt)}});
  struct Row {
    std::string name;
    std::string record;
    std::string want;
  };
  for (const Row& row : {Row{"not applied", never, "a"}, Row{"applied", applied, "b"},
                         Row{"another tuple", avt::Set(applied, {{"policyRevision", avt::Num(10)}}), "repair"},
                         Row{"another transaction", avt::Set(applied, {{"transactionId", avt::Id16(9)}}), "repair"},
                         Row{"two revisions on", avt::Set(applied, {{"revision", avt::Num(3)}}), "repair"},
                         Row{"the never record changed", avt::Set(never, {{"clockUncertaintySeconds", avt::Num(3)}}),
                             "repair"}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(retryClass(avt::Must("server-record", row.record), p, *a), row.want);
  }
  // A request that does not lead to the stored head is never resent.
  LocalSnapshot moved = p;
  moved.LastRecord = p.History.front();
  EXPECT_EQ(retryClass(avt::Must("server-record", never), moved, *a), "repair");
}

TEST(DriverTest, HorizonWaitsAreAtMostAMinuteAndEndOneSecondPastIt) {
  struct Row {
    std::uint64_t ahead;  // the horizon, seconds after the begin
    std::vector<Duration> waits;
  };
  std::vector<Duration> long_wait(16, 60s);
  long_wait.push_back(41s);
  for (const Row& row : {Row{1000, long_wait}, Row{0, {1s}}}) {
    SCOPED_TRACE(row.ahead);
    ActivationRig rig(avt::kIssuedAt + row.ahead);
    ExpectCompleted(rig, rig.Activate());
    EXPECT_EQ(rig.waits, row.waits);
    for (const ActivationResult& r : rig.reports) EXPECT_NE(r.State, "retrying");  // horizon waits are not reported
    const auto ops = rig.Operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "read"), static_cast<long>(row.waits.size()) + 4);
  }
}

// A pending record without a horizon is never committed: the driver backs off, reported as
// "horizon", and reads again.
TEST(DriverTest, APendingRecordWithoutAHorizonIsNotCommitted) {
  ActivationRig rig(0);
  rig.on_wait = [&](const Context&, Duration) -> Status { return rig.waits.size() > 3 ? Fail(Canceled()) : Ok(); };
  auto out = rig.Activate();
  EXPECT_TRUE(Is(out.second.error(), Canceled()));
  EXPECT_EQ(out.first.State, "retrying");
  EXPECT_EQ(out.first.Reason, "horizon");
  EXPECT_EQ(rig.waits, (std::vector<Duration>{1s, 2s, 4s, 8s}));
  const auto ops = rig.Operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "commit"), 0);
  EXPECT_FALSE(rig.Snapshot().Repair);
  for (const ActivationResult& r : rig.reports) {
    if (r.State == "retrying") {
      EXPECT_EQ(r.Reason, "horizon");
    }
  }
}

// Cancelling the context inside each kind of wait ends the run with the wait's reason and the
// context's error, through the default timer wait.
TEST(DriverTest, CancellationInEachWaitEndsWithItsReason) {
  struct Row {
    std::string reason;
    std::uint64_t horizon;
    std::function<void(ActivationRig&)> arrange;
  };
  const std::vector<Row> rows = {
      {"receipt-unavailable", avt::kIssuedAt - 1, [](ActivationRig& r) { r.service.Arm(Knob::kUnavailable, "read"); }},
      {"receipt-unavailable", avt::kIssuedAt - 1, [](ActivationRig& r) { r.service.Arm(Knob::kExpired, "read"); }},
      {"receipt-unavailable", avt::kIssuedAt - 1, [](ActivationRig& r) { r.service.Arm(Knob::kLongWindow, "read"); }},
      {"required-policy-unavailable", avt::kIssuedAt - 1,
       [](ActivationRig& r) { r.policy->inner.Set(ruri::PolicyAvailability{}); }},
      {"horizon", avt::kIssuedAt + 100, [](ActivationRig&) {}},
      {"horizon", 0, [](ActivationRig&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason + " " + std::to_string(row.horizon));
    ActivationRig rig(row.horizon);
    row.arrange(rig);
    auto [ctx, cancel] = WithCancel(rig.Ctx());
    rig.config.Wait = [&](const Context& c, Duration d) {
      cancel();
      return waitContext(c, d);
    };
    auto out = Activate(ctx, rig.lease.get(), rig.config);
    EXPECT_TRUE(Is(out.second.error(), Canceled())) << Text(out.second);
    EXPECT_EQ(out.first.State, "retrying");
    EXPECT_EQ(out.first.Reason, row.reason);
  }
}

TEST(DriverTest, ASilentServiceEndsAtTheCallersDeadline) {
  ActivationRig rig;
  rig.service.Arm(Knob::kSilentReceipt, "read");
  rig.config.Wait = waitContext;
  auto [ctx, cancel] = WithDeadline(rig.Ctx(), rig.clock.Monotonic() + 10s);
  std::pair<ActivationResult, Status> out;
  std::thread run([&] { out = Activate(ctx, rig.lease.get(), rig.config); });
  // Once the read request has reached the service, the host waits for a receipt that never
  // comes, until the deadline.
  for (int i = 0; i < 1000 && rig.service.Requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.Operations(), std::vector<std::string>{"read"});
  rig.clock.Advance(11s);
  EXPECT_TRUE(signal::fixture::Within(signal::fixture::kWait, [&] { run.join(); }));
  EXPECT_TRUE(Is(out.second.error(), DeadlineExceeded())) << Text(out.second);
  EXPECT_EQ(out.first.State, "retrying");
  EXPECT_EQ(out.first.Reason, "receipt-unavailable");
  EXPECT_FALSE(rig.Snapshot().Exchange);
}

TEST(DriverTest, ASecondOperatorOperationOnTheLeaseIsRefusedAtOnce) {
  ActivationRig rig;
  auto entered = rig.lease->Enter();
  ASSERT_TRUE(entered);
  auto out = rig.Activate();
  EXPECT_TRUE(Is(out.second.error(), hostactivation::ErrRuntimeLockHeld()));
  EXPECT_TRUE(rig.Operations().empty());
  (*entered)();
  ExpectCompleted(rig, rig.Activate());
}

}  // namespace
}  // namespace kiv::p2p::hostadapter
