#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

bool HasText(const std::optional<Error>& err, const Error& want) {
  if (!err) return false;
  if (err->Text() == want.Text()) return true;
  for (const Error& c : err->Causes()) {
    if (HasText(c, want)) return true;
  }
  return false;
}

struct Ledger {
  canvasCoordinator coordinator{currentstate::NewFrontier(), nullptr};
  CanvasDocument document{"doc-1", 1};
  std::shared_ptr<canvasEntry> entry = std::make_shared<canvasEntry>();
  std::shared_ptr<canvasAllocation> allocation;

  Ledger() {
    entry->sessionID = "s1";
    entry->generation = 3;
    allocation = *coordinator.enrollCanvas(document, entry, kRoleCandidate);
  }
  uint64_t Record(CanvasOperationKind kind) {
    std::lock_guard g(coordinator.lock());
    return coordinator.recordCanvasOperationLocked(allocation.get(), kind, kStatePending, std::nullopt, nullptr, nullptr, nullptr);
  }
  void Settle(uint64_t id, CanvasCompletionState state, std::optional<Error> err = std::nullopt) {
    std::lock_guard g(coordinator.lock());
    coordinator.settleCanvasOperationLocked(allocation.get(), id, state, std::move(err));
  }
  CanvasOwnedAllocation Value() {
    CanvasOwnedSnapshot snap = *coordinator.OwnedSnapshot(document);
    EXPECT_EQ(snap.Allocations.size(), 1u);
    return snap.Allocations.at(0);
  }
  std::optional<CanvasOwnedOperation> Operation(uint64_t id) {
    for (const CanvasOwnedOperation& op : Value().Operations) {
      if (op.ID == id) return op;
    }
    return std::nullopt;
  }
};

TEST(CanvasLedger, EnrolmentReservesFourCleanupIdsInOrder) {
  Ledger l;
  EXPECT_EQ(l.allocation->value.Revision, 2u);
  EXPECT_EQ(l.allocation->cleanupIDs.at(kKindRevokeLease), 1u);
  EXPECT_EQ(l.allocation->cleanupIDs.at(kKindReleaseInput), 2u);
  EXPECT_EQ(l.allocation->cleanupIDs.at(kKindDetachObserver), 3u);
  EXPECT_EQ(l.allocation->cleanupIDs.at(kKindClose), 4u);
  EXPECT_EQ(l.Record(kKindFrame), 5u);
  // A second enrolment of the same entry hands back the same allocation.
  EXPECT_EQ(*l.coordinator.enrollCanvas(l.document, l.entry, kRoleCandidate), l.allocation);
  EXPECT_EQ(l.coordinator.allocation_count(), 1u);
}

// One step of a ledger script and what must hold after it.
struct LedgerStep {
  const char* what;
  std::function<void(Ledger&)> run;
};

TEST(CanvasLedger, RecordSettleCapacityAndRearming) {
  Ledger l;
  uint64_t frame = 0;
  const std::vector<LedgerStep> steps = {
      {"record writes the pending fact",
       [&](Ledger& l) {
         frame = l.Record(kKindFrame);
         ASSERT_NE(frame, 0u);
         EXPECT_EQ(l.Value().Outcome.Frame.OperationID, frame);
         EXPECT_EQ(l.Value().Outcome.Frame.State, kStatePending);
       }},
      {"settle once",
       [&](Ledger& l) {
         l.Settle(frame, kStateSucceeded);
         EXPECT_EQ(l.Value().Outcome.Frame.State, kStateSucceeded);
         l.Settle(frame, kStateFailed, Error::New("late"));
         EXPECT_EQ(l.Value().Outcome.Frame.State, kStateSucceeded);
         EXPECT_FALSE(l.Value().Outcome.Frame.Err);
       }},
      {"an invalid state settles as unknown",
       [&](Ledger& l) {
         uint64_t id = l.Record(kKindResize);
         l.Settle(id, 7);
         EXPECT_EQ(l.Value().Outcome.Resized.State, kStateUnknown);
         EXPECT_TRUE(HasText(l.Value().Outcome.Resized.Err, OutcomeUnknown()));
         EXPECT_TRUE(l.Operation(id)->HadUnknown);
       }},
      {"success with an error settles as unknown",
       [&](Ledger& l) {
         uint64_t id = l.Record(kKindHide);
         l.Settle(id, kStateSucceeded, Error::New("odd"));
         EXPECT_EQ(l.Value().Outcome.Hidden.State, kStateUnknown);
         EXPECT_TRUE(HasText(l.Value().Outcome.Hidden.Err, OutcomeUnknown()));
       }},
      {"252 pending ordinary operations fill the ledger; the 253rd is refused",
       [&](Ledger& l) {
         for (size_t i = 0; i < kMaxOrdinaryOperations; ++i) ASSERT_NE(l.Record(kKindReveal), 0u) << i;
         EXPECT_FALSE(l.coordinator.ledger_unknown());
         EXPECT_EQ(l.Record(kKindReveal), 0u);
         EXPECT_TRUE(l.coordinator.ledger_unknown());
         // The settled entries made room for pending ones and live on in the summary.
         EXPECT_EQ(l.Value().settled.count, 3u);
         EXPECT_TRUE(l.Value().settled.any_unknown);
         EXPECT_FALSE(l.Operation(frame));
       }},
      {"cleanup kinds are still recorded",
       [&](Ledger& l) {
         uint64_t id = l.Record(kKindClose);
         EXPECT_EQ(id, l.allocation->cleanupIDs.at(kKindClose));
         EXPECT_EQ(l.Record(kKindClose), 0u) << "a pending reserved id is not armed again";
         l.Settle(id, kStateFailed, Error::New("close failed"));
       }},
      {"re-arming keeps the first error and counts attempts",
       [&](Ledger& l) {
         uint64_t id = l.Record(kKindClose);
         ASSERT_EQ(id, l.allocation->cleanupIDs.at(kKindClose));
         auto op = l.Operation(id);
         ASSERT_TRUE(op);
         EXPECT_EQ(op->Attempts, 2u);
         EXPECT_EQ(op->State, kStatePending);
         EXPECT_FALSE(op->Err);
         ASSERT_TRUE(op->FirstError);
         EXPECT_EQ(op->FirstError->Text(), "close failed");
         l.Settle(id, kStateSucceeded);
         op = l.Operation(id);
         EXPECT_EQ(op->FirstError->Text(), "close failed");
         EXPECT_EQ(op->State, kStateSucceeded);
       }},
      {"ordinary kinds stay refused while the ledger is unknown",
       [&](Ledger& l) { EXPECT_EQ(l.Record(kKindMap), 0u); }},
  };
  for (const LedgerStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.run(l);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(CanvasLedger, PendingReservedIdDoesNotMarkTheLedgerUnknown) {
  Ledger l;
  ASSERT_NE(l.Record(kKindReleaseInput), 0u);
  EXPECT_EQ(l.Record(kKindReleaseInput), 0u);
  EXPECT_FALSE(l.coordinator.ledger_unknown());
}

// A canvas that keeps being moved settles each frame; at the bound the settled ones are folded into
// a summary, so the ledger never fills.
TEST(CanvasLedger, SettledOrdinaryOperationsAreFoldedIntoTheSummary) {
  Ledger l;
  uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    last = l.Record(kKindFrame);
    ASSERT_NE(last, 0u) << i;
    l.Settle(last, i == 10 ? kStateFailed : kStateSucceeded, i == 10 ? std::optional<Error>(Error::New("f")) : std::nullopt);
  }
  EXPECT_FALSE(l.coordinator.ledger_unknown());
  CanvasOwnedAllocation v = l.Value();
  EXPECT_GT(v.settled.count, 0u);
  EXPECT_EQ(v.settled.count + v.Operations.size(), 1000u);
  EXPECT_LE(v.Operations.size(), kMaxOrdinaryOperations);
  EXPECT_LT(v.settled.highest_id, last);
  EXPECT_EQ(v.Operations.back().ID, last);
  EXPECT_TRUE(v.settled.any_failed);
  EXPECT_TRUE(v.settled.any_unclean) << "the failed frame was folded";
  EXPECT_FALSE(v.settled.any_unknown);
  EXPECT_EQ(v.Outcome.Frame.OperationID, last);

  // Refusals carry their error but are clean settlements.
  Ledger refused;
  for (int i = 0; i < 300; ++i) refused.Settle(refused.Record(kKindFrame), kStateRefused, Error::New("WORKSPACE_MUTATION_NOT_ADMITTED"));
  CanvasOwnedAllocation r = refused.Value();
  ASSERT_GT(r.settled.count, 0u);
  EXPECT_TRUE(r.settled.any_failed);
  EXPECT_FALSE(r.settled.any_unclean);
}

// An unknown ordinary settlement, folded away, still keeps the allocation from counting as released.
TEST(CanvasLedger, FoldedUnknownStillBlocksRelease) {
  Ledger l;
  uint64_t id = l.Record(kKindHide);
  l.Settle(id, kStateUnknown);
  l.coordinator.setOwnedRole(l.entry, kRoleRetiring);
  for (CanvasOperationKind kind : {kKindRevokeLease, kKindReleaseInput, kKindDetachObserver, kKindClose}) {
    uint64_t c = *l.coordinator.beginOwned(l.entry, kind);
    l.coordinator.finishOwned(l.entry, c, kStateSucceeded, std::nullopt);
  }
  EXPECT_EQ(l.Value().Disposition, kDispositionUnsettled);

  Ledger clean;
  clean.coordinator.setOwnedRole(clean.entry, kRoleRetiring);
  for (CanvasOperationKind kind : {kKindRevokeLease, kKindReleaseInput, kKindDetachObserver, kKindClose}) {
    uint64_t c = *clean.coordinator.beginOwned(clean.entry, kind);
    clean.coordinator.finishOwned(clean.entry, c, kind == kKindDetachObserver ? kStateSkipped : kStateSucceeded, std::nullopt);
  }
  EXPECT_EQ(clean.Value().Disposition, kDispositionReleased);
}

TEST(CanvasLedger, BeginAndFinish) {
  Ledger l;
  uint64_t id = *l.coordinator.beginOwned(l.entry, kKindMap);
  EXPECT_EQ(l.Value().Outcome.Mapped.OperationID, 0u) << "begin leaves the fact alone";
  l.coordinator.finishOwned(l.entry, id, kStateSucceeded, std::nullopt);
  EXPECT_EQ(l.Value().Outcome.Mapped.State, kStateSucceeded);
  EXPECT_FALSE(l.coordinator.ledger_unknown());
  l.coordinator.finishOwned(l.entry, id, kStateSucceeded, std::nullopt);
  EXPECT_TRUE(l.coordinator.ledger_unknown()) << "a second finish of one id";

  Ledger c;
  uint64_t close = *c.coordinator.beginOwned(c.entry, kKindClose);
  Result<uint64_t> again = c.coordinator.beginOwned(c.entry, kKindClose);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), OutcomeUnknown().Text());
  c.coordinator.finishOwned(c.entry, close, kStateFailed, Error::New("x"));
  EXPECT_EQ(c.Value().Disposition, kDispositionFailed);
  EXPECT_EQ(*c.coordinator.beginOwned(c.entry, kKindClose), close);
  EXPECT_EQ(c.Operation(close)->Attempts, 2u);
}

// Frames begun and finished through the owned bracket, past many folds of the summary: every
// listed operation keeps its own record (ids rising, a failed one its own error, the others
// none), the count adds up, and operations finished out of order are each finished.
TEST(CanvasLedger, OwnedFramesKeepTheirOwnRecordsAcrossFolds) {
  Ledger l;
  constexpr int kFrames = 700;
  for (int i = 0; i < kFrames; ++i) {
    uint64_t id = *l.coordinator.beginOwned(l.entry, kKindFrame);
    const bool failed = i % 7 == 0;
    l.coordinator.finishOwned(l.entry, id, failed ? kStateFailed : kStateUnsupported,
                              failed ? std::optional<Error>(Error::New("frame " + std::to_string(id))) : std::nullopt);
  }
  uint64_t first = *l.coordinator.beginOwned(l.entry, kKindFrame);
  uint64_t second = *l.coordinator.beginOwned(l.entry, kKindFrame);
  l.coordinator.finishOwned(l.entry, first, kStateUnsupported, std::nullopt);
  EXPECT_FALSE(l.coordinator.ledger_unknown());
  CanvasOwnedAllocation v = l.Value();
  EXPECT_EQ(v.settled.count + v.Operations.size(), kFrames + 2u);
  uint64_t previous = 0;
  for (const CanvasOwnedOperation& op : v.Operations) {
    EXPECT_GT(op.ID, previous);
    previous = op.ID;
    if (op.Kind != kKindFrame) continue;
    EXPECT_EQ(op.Attempts, 1u) << op.ID;
    if (op.ID == second) {
      EXPECT_EQ(op.State, kStatePending);
      EXPECT_FALSE(op.Err || op.FirstError || op.HadUnknown || op.HadUnsupported);
    } else if (op.State == kStateFailed) {
      ASSERT_TRUE(op.Err && op.FirstError) << op.ID;
      EXPECT_EQ(op.Err->Text(), "frame " + std::to_string(op.ID));
      EXPECT_EQ(op.FirstError->Text(), op.Err->Text());
    } else {
      EXPECT_EQ(op.State, kStateUnsupported) << op.ID;
      EXPECT_FALSE(op.Err || op.FirstError) << op.ID;
      EXPECT_TRUE(op.HadUnsupported);
    }
  }
  l.coordinator.finishOwned(l.entry, second, kStateUnsupported, std::nullopt);
  EXPECT_FALSE(l.coordinator.ledger_unknown());
  EXPECT_EQ(l.Operation(second)->State, kStateUnsupported);
}

TEST(CanvasLedger, LiveNeedsFrameMapAndObserverConfirmed) {
  Ledger l;
  l.coordinator.setOwnedRole(l.entry, kRoleActive);
  for (CanvasOperationKind kind : {kKindMap, kKindFrame, kKindAttachObserver}) {
    EXPECT_NE(l.Value().Disposition, kDispositionLive);
    uint64_t id = *l.coordinator.beginOwned(l.entry, kind);
    l.coordinator.finishOwned(l.entry, id, kStateSucceeded, std::nullopt);
  }
  EXPECT_EQ(l.Value().Disposition, kDispositionLive);
  l.coordinator.setOwnedRole(l.entry, kRoleRetiring);
  EXPECT_EQ(l.Value().Disposition, kDispositionUnsettled);
}

TEST(CanvasLedger, MergeAndSettlementState) {
  CanvasResourceOutcome current;
  current.Frame = {9, kStateSucceeded, std::nullopt};
  current.Mapped = {4, kStateSucceeded, std::nullopt};
  CanvasResourceOutcome update;
  update.Frame = {0, kStateUnknown, std::nullopt};   // leaves the current fact
  update.Mapped = {0, kStatePending, std::nullopt};  // replaces it
  CanvasResourceOutcome merged = mergeCanvasOutcome(current, update);
  EXPECT_EQ(merged.Frame.OperationID, 9u);
  EXPECT_EQ(merged.Mapped.OperationID, 0u);
  EXPECT_EQ(merged.Mapped.State, kStatePending);

  CanvasOperationSettlement s;
  s.OperationID = 12;
  s.Kind = kKindFrame;
  s.Complete = true;
  s.Outcome.Frame = {12, kStateFailed, Error::New("no")};
  auto [state, err] = canvasSettlementState(s);
  EXPECT_EQ(state, kStateFailed);
  EXPECT_EQ(err->Text(), "no");
  s.Outcome.Frame.OperationID = 11;
  EXPECT_EQ(canvasSettlementState(s).first, kStateUnknown);
  s.Outcome.Frame.OperationID = 12;
  s.Complete = false;
  EXPECT_EQ(canvasSettlementState(s).first, kStateUnknown);
}

TEST(CanvasLedger, NativeGeometryComparison) {
  CanvasNativeGeometry a;
  a.State = kStateSucceeded;
  a.WebWidth = 800;
  a.BackingScale = 1;
  CanvasNativeGeometry b = a;
  b.Focused = true;
  EXPECT_TRUE(sameCanvasNativeGeometry(a, b));
  b.WebX = -0.0;
  EXPECT_FALSE(sameCanvasNativeGeometry(a, b));
  a.WebX = b.WebX = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(sameCanvasNativeGeometry(a, b));
  b.Err = Error::New("e");
  EXPECT_FALSE(sameCanvasNativeGeometry(a, b));
}

// The geometry revision moves when the record changes and only then; never 0 once recorded.
TEST(CanvasLedger, GeometryRevisionFollowsTheRecord) {
  Ledger l;
  CanvasNativeGeometry g;
  g.State = kStateSucceeded;
  g.WebWidth = 640;
  EXPECT_EQ(l.coordinator.OwnedSnapshot(l.document)->GeometryRevision, 0u);
  l.coordinator.RecordGeometry(l.document, g);
  uint64_t first = l.coordinator.OwnedSnapshot(l.document)->GeometryRevision;
  EXPECT_NE(first, 0u);
  l.coordinator.RecordGeometry(l.document, g);
  EXPECT_EQ(l.coordinator.OwnedSnapshot(l.document)->GeometryRevision, first);
  g.WebWidth = 641;
  l.coordinator.RecordGeometry(l.document, g);
  EXPECT_GT(l.coordinator.OwnedSnapshot(l.document)->GeometryRevision, first);
}

// A dropped geometry reads as never measured, at revision 0, and the drop advances the
// coordinator's currentness even with nothing left to drop; another document keeps its record;
// the next reading, the same one again, is recorded under a revision not given before.
TEST(CanvasLedger, ADroppedGeometryIsUnmeasuredUntilMeasuredAgain) {
  Ledger l;
  const CanvasDocument other{"doc-2", 1};
  CanvasNativeGeometry g;
  g.State = kStateSucceeded;
  g.WebWidth = g.ContentWidth = 640;
  g.WebHeight = g.ContentHeight = 480;
  g.BackingScale = 1;
  l.coordinator.RecordGeometry(l.document, g);
  l.coordinator.RecordGeometry(other, g);
  const uint64_t first = l.coordinator.OwnedSnapshot(l.document)->GeometryRevision;
  const uint64_t kept = l.coordinator.OwnedSnapshot(other)->GeometryRevision;
  ASSERT_NE(first, 0u);

  std::optional<currentstate::Stamp> before = l.coordinator.CanvasCurrentnessStamp();
  ASSERT_TRUE(before);
  l.coordinator.DropNativeGeometry(l.document);
  std::optional<currentstate::Stamp> after = l.coordinator.CanvasCurrentnessStamp();
  ASSERT_TRUE(after);
  EXPECT_GT(after->revision, before->revision);
  Result<CanvasOwnedSnapshot> dropped = l.coordinator.OwnedSnapshot(l.document);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->GeometryRevision, 0u);
  EXPECT_EQ(dropped->NativeGeometry.State, 0);
  EXPECT_FALSE(validCanvasNativeGeometry(dropped->NativeGeometry));
  EXPECT_EQ(dropped->Allocations.size(), 1u) << "only the geometry is dropped";
  Result<CanvasOwnedSnapshot> untouched = l.coordinator.OwnedSnapshot(other);
  EXPECT_EQ(untouched->GeometryRevision, kept);
  EXPECT_TRUE(sameCanvasNativeGeometry(untouched->NativeGeometry, g));

  l.coordinator.DropNativeGeometry(l.document);
  std::optional<currentstate::Stamp> again = l.coordinator.CanvasCurrentnessStamp();
  ASSERT_TRUE(again);
  EXPECT_GT(again->revision, after->revision);

  l.coordinator.RecordGeometry(l.document, g);
  Result<CanvasOwnedSnapshot> remeasured = l.coordinator.OwnedSnapshot(l.document);
  EXPECT_TRUE(sameCanvasNativeGeometry(remeasured->NativeGeometry, g));
  EXPECT_NE(remeasured->GeometryRevision, 0u);
  EXPECT_NE(remeasured->GeometryRevision, first) << "a batch computed against the old revision stays refused";
  EXPECT_NE(remeasured->GeometryRevision, kept);
}

// The placed geometry is the snapshot's geometry and revision, and is refused where the snapshot is.
TEST(CanvasLedger, PlacedGeometryIsTheSnapshotsAndRefusedAsItIs) {
  Ledger l;
  EXPECT_EQ(l.coordinator.PlacedGeometry(l.document)->GeometryRevision, 0u);
  CanvasNativeGeometry g;
  g.State = kStateSucceeded;
  g.WebWidth = 640;
  g.BackingScale = 2;
  l.coordinator.RecordGeometry(l.document, g);
  Result<CanvasPlacedGeometry> placed = l.coordinator.PlacedGeometry(l.document);
  Result<CanvasOwnedSnapshot> snap = l.coordinator.OwnedSnapshot(l.document);
  ASSERT_TRUE(placed && snap);
  EXPECT_NE(placed->GeometryRevision, 0u);
  EXPECT_EQ(placed->GeometryRevision, snap->GeometryRevision);
  EXPECT_TRUE(sameCanvasNativeGeometry(placed->NativeGeometry, snap->NativeGeometry));
  EXPECT_EQ(placed->NativeGeometry.BackingScale, 2);
  // Another document of the same id has no geometry of its own.
  EXPECT_EQ(l.coordinator.PlacedGeometry({"doc-1", 2})->GeometryRevision, 0u);

  EXPECT_FALSE(l.coordinator.PlacedGeometry({"", 1}));
  {
    // An allocation of the document recorded under another epoch.
    std::lock_guard guard(l.coordinator.lock());
    l.allocation->value.Identity.DocumentEpoch = 2;
  }
  placed = l.coordinator.PlacedGeometry(l.document);
  snap = l.coordinator.OwnedSnapshot(l.document);
  ASSERT_FALSE(placed);
  ASSERT_FALSE(snap);
  EXPECT_EQ(placed.error().Text(), snap.error().Text());
}

}  // namespace
}  // namespace kiv::clients::canvas

namespace kiv::clients::canvas {
namespace {

// A surface that answers operation queries from a table.
struct ReportingSurface final : kivsession::CanvasCompletionSurface {
  std::map<uint64_t, CanvasOperationSettlement> answers;
  int waits = 0;
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override { return {{}, false}; }
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t id) override {
    auto it = answers.find(id);
    if (it == answers.end()) return {{}, false};
    return {it->second, true};
  }
  CanvasOperationSettlement CloseCompleted(uint64_t) override { return {}; }
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t) override { return {}; }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t, double, double, double, double, double, bool, bool) override {
    return {{}, std::nullopt};
  }
  Status WaitCanvasOperation(const Context&, uint64_t) override {
    ++waits;
    return Ok();
  }
};

CanvasOperationSettlement FrameSettlement(uint64_t id, CanvasCompletionState state, std::optional<Error> err, bool complete) {
  CanvasOperationSettlement s{id, kKindFrame, {}, complete};
  s.Outcome.Frame = {id, state, std::move(err)};
  s.Outcome.Resized = {id, kStateSkipped, std::nullopt};
  s.Outcome.Geometry.X = 42;
  s.Outcome.HasGeometry = true;
  return s;
}

TEST(CanvasSettlement, CompleteSettlementsMergeOnlyWhenClean) {
  Ledger l;
  auto surface = std::make_shared<ReportingSurface>();
  uint64_t ok = l.Record(kKindFrame);
  l.coordinator.applyCanvasSettlement(l.document, l.allocation, ok, surface, FrameSettlement(ok, kStateSucceeded, std::nullopt, true));
  CanvasOwnedAllocation v = l.Value();
  EXPECT_EQ(v.Outcome.Frame.State, kStateSucceeded);
  EXPECT_EQ(v.Outcome.Resized.State, kStateSkipped) << "a clean settlement merges its outcome";
  EXPECT_DOUBLE_EQ(v.Outcome.Geometry.X, 42);

  Ledger odd;
  uint64_t id = odd.Record(kKindFrame);
  odd.coordinator.applyCanvasSettlement(odd.document, odd.allocation, id, surface, FrameSettlement(id, kStateSucceeded, Error::New("odd"), true));
  v = odd.Value();
  EXPECT_EQ(v.Outcome.Frame.State, kStateUnknown);
  EXPECT_EQ(v.Outcome.Resized.OperationID, 0u) << "not merged";
  EXPECT_TRUE(v.Outcome.HasGeometry) << "the reported geometry is still copied";

  // A settlement for another kind is not this operation's: unknown.
  uint64_t other = odd.Record(kKindFrame);
  CanvasOperationSettlement wrong = FrameSettlement(other, kStateSucceeded, std::nullopt, true);
  wrong.Kind = kKindHide;
  odd.coordinator.applyCanvasSettlement(odd.document, odd.allocation, other, surface, wrong);
  EXPECT_EQ(odd.Operation(other)->State, kStateUnknown);
}

TEST(CanvasSettlement, IncompleteSettlementsAreSettledLaterBySettleOwned) {
  Ledger l;
  auto surface = std::make_shared<ReportingSurface>();
  Context ctx = Context::Background();
  EXPECT_EQ(l.coordinator.SettleOwned(&ctx, &l.document, 0).error().Text(), DocumentAuthorityRevoked().Text());
  EXPECT_TRUE(l.coordinator.SettleOwned(&ctx, &l.document, 100)) << "nothing pending";

  uint64_t id = l.Record(kKindFrame);
  l.coordinator.applyCanvasSettlement(l.document, l.allocation, id, surface, FrameSettlement(id, kStatePending, std::nullopt, false));
  EXPECT_EQ(l.Operation(id)->State, kStatePending);
  // The surface has no answer yet: still pending, reported unknown.
  Status early = l.coordinator.SettleOwned(&ctx, &l.document, id);
  ASSERT_FALSE(early);
  EXPECT_TRUE(HasText(early.error(), OutcomeUnknown())) << early.error().Text();
  EXPECT_EQ(l.Operation(id)->State, kStateUnknown) << "an unanswered query resolves as unknown";

  uint64_t next = l.Record(kKindFrame);
  l.coordinator.applyCanvasSettlement(l.document, l.allocation, next, surface, FrameSettlement(next, kStatePending, std::nullopt, false));
  surface->answers[next] = FrameSettlement(next, kStateSucceeded, std::nullopt, true);
  EXPECT_TRUE(l.coordinator.SettleOwned(&ctx, &l.document, next));
  EXPECT_EQ(l.Operation(next)->State, kStateSucceeded);
  EXPECT_EQ(surface->waits, 2);

  // A pending entry with a record but no way to wait for it.
  uint64_t bare = l.Record(kKindHide);
  EXPECT_EQ(l.coordinator.SettleOwned(&ctx, &l.document, bare).error().Text(), OutcomeUnsupported().Text());
}

TEST(CanvasSettlement, StaleAllocationMarksTheLedgerUnknown) {
  Ledger l;
  uint64_t id = l.Record(kKindFrame);
  l.coordinator.finishCanvasOperation({"another", 1}, l.allocation, id, kStateSucceeded, std::nullopt);
  EXPECT_TRUE(l.coordinator.ledger_unknown());
  EXPECT_EQ(l.Operation(id)->State, kStatePending);
}

}  // namespace
}  // namespace kiv::clients::canvas
