// What the coordinator reports of a pane for the workspace: the focus gate of its owned snapshot
// (with its bindings refreshed from it), the fenced-gate check of a first join, and the outcome
// of a native stage recorded and settled in the allocation's ledger.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

struct Surface final : canvasSurface {
  Status Close() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
};

struct Runtime final : CanvasRuntime {
  focus::FocusArbiter* arbiter = nullptr;
  bool DocumentCurrent(const CanvasDocument&) override { return true; }
  bool rdpCanvasGenerationCurrent(const CanvasDocument&, const std::string&, uint64_t) override { return true; }
  Result<std::shared_ptr<CanvasSessionHandle>> ownedCanvasHandle(const CanvasDocument&, const std::string&, uint64_t, bool) override {
    return Fail(DocumentAuthorityRevoked());
  }
  uintptr_t Window(const CanvasDocument&) override { return 1; }
  bool WithGeneration(const CanvasDocument&, const std::string&, uint64_t, const std::function<void()>&) override { return false; }
  focus::FocusArbiter* Focus() override { return arbiter; }
  Result<sessions::InputRetirement> CaptureInputRetirement(const CanvasDocument&, const std::string&, uint64_t) override {
    return sessions::InputRetirement{};
  }
};

struct Panes {
  FakeClock clock;
  focus::FocusArbiter arbiter{clock};
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
  canvasCoordinator coordinator{currentstate::NewFrontier(), nullptr, runtime, &clock};
  CanvasDocument doc{"doc", 3};
  std::vector<std::shared_ptr<canvasEntry>> entries;
  std::vector<uint64_t> reveals;

  Panes() { runtime->arbiter = &arbiter; }

  // A pane enrolled with an input authority; `revealed` also prepares, maps and reveals it
  // cleanly with visible geometry and a live registration, so a lease can be granted to it.
  std::shared_ptr<canvasEntry> Pane(bool revealed = true) {
    auto e = std::make_shared<canvasEntry>();
    e->sessionID = "s" + std::to_string(entries.size());
    e->generation = 1;
    e->qualified = true;
    e->surface = std::make_shared<Surface>();
    e->input = std::make_shared<ArbiterInputAuthority>(doc.id, doc.epoch, nullptr);
    auto a = coordinator.enrollCanvas(doc, e, kRoleActive);
    EXPECT_TRUE(a);
    uint64_t reveal = 0;
    if (revealed) {
      for (CanvasOperationKind kind : {kKindPrepare, kKindMap, kKindReveal}) {
        Result<uint64_t> id = coordinator.beginOwned(e, kind);
        EXPECT_TRUE(id);
        coordinator.finishOwned(e, *id, kStateSucceeded, std::nullopt);
        reveal = *id;
      }
      std::lock_guard g(coordinator.lock());
      (*a)->registration = std::make_shared<NativeCanvasRegistration>();
      (*a)->registration->state = 2;
      (*a)->value.Outcome.HasGeometry = true;
      (*a)->value.Outcome.Geometry.Visible = true;
    }
    entries.push_back(e);
    reveals.push_back(reveal);
    return e;
  }
  ArbiterInputAuthority& Authority(int i) { return *std::static_pointer_cast<ArbiterInputAuthority>(entries[i]->input); }
  CanvasResourceIdentity Identity(int i) { return entries[i]->allocation.lock()->value.Identity; }
  CanvasOwnedAllocation Snapshot(int i) {
    Result<CanvasOwnedSnapshot> s = coordinator.OwnedSnapshot(doc);
    EXPECT_TRUE(s);
    for (const CanvasOwnedAllocation& a : s->Allocations) {
      if (a.Identity == Identity(i)) return a;
    }
    ADD_FAILURE() << "no allocation " << i;
    return {};
  }
};

TEST(CanvasStageReports, TheSnapshotObservesEachPanesGateAndRefreshesItsBindings) {
  Panes p;
  p.Pane();
  // Not installed yet, never granted: unqualified and fenced.
  CanvasFocusGateObservation g = p.Snapshot(0).FocusGate;
  EXPECT_FALSE(g.Qualified);
  EXPECT_EQ(g.State, kGateFenced);
  EXPECT_FALSE(g.Enabled || g.Visible || g.EverGranted || g.Installing);
  EXPECT_EQ(g.LeaseIdentity, sessions::ResourceIdentity{});

  p.Authority(0).MarkInstalled();
  std::optional<focus::InputLease> lease = p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[0], p.reveals[0], false);
  ASSERT_TRUE(lease);
  CanvasOwnedAllocation granted = p.Snapshot(0);
  g = granted.FocusGate;
  EXPECT_TRUE(g.Qualified);
  EXPECT_EQ(g.State, kGateCurrent);
  EXPECT_TRUE(g.Enabled && g.Visible && g.EverGranted);
  EXPECT_FALSE(g.Installing);
  EXPECT_EQ(g.LeaseIdentity, lease->Identity());
  EXPECT_GT(g.Revision, 0u);
  ASSERT_EQ(granted.FocusBindings.size(), 1u);
  const CanvasFocusBinding& b = granted.FocusBindings[0];
  EXPECT_EQ(b.Identity, lease->Identity());
  EXPECT_TRUE(b.Qualified);
  EXPECT_EQ(b.GateState, kGateCurrent);
  EXPECT_EQ(b.GateRevision, g.Revision);
  EXPECT_EQ(b.GateLeaseIdentity, lease->Identity());
  EXPECT_TRUE(b.GateEnabled && b.GateVisible);

  // Hidden with its lease still held: fenced, though the lease is the arbiter's.
  p.Authority(0).setVisible(false);
  g = p.Snapshot(0).FocusGate;
  EXPECT_EQ(g.State, kGateFenced);
  EXPECT_FALSE(g.Enabled || g.Visible);
  EXPECT_TRUE(g.EverGranted);
  // Visible again, but the arbiter's protected UI makes the lease no longer current.
  p.Authority(0).setVisible(true);
  EXPECT_EQ(p.Snapshot(0).FocusGate.State, kGateCurrent);
  p.arbiter.ProtectedUI();
  CanvasOwnedAllocation fenced = p.Snapshot(0);
  EXPECT_EQ(fenced.FocusGate.State, kGateFenced);
  EXPECT_TRUE(fenced.FocusGate.Visible);
  EXPECT_FALSE(fenced.FocusGate.Enabled);
  ASSERT_EQ(fenced.FocusBindings.size(), 1u);
  EXPECT_EQ(fenced.FocusBindings[0].GateState, kGateFenced);
  EXPECT_FALSE(fenced.FocusBindings[0].GateEnabled);
  // The ledger keeps no observation of its own: the stored value's gate stays zero.
  std::lock_guard lock(p.coordinator.lock());
  EXPECT_EQ(p.entries[0]->allocation.lock()->value.FocusGate, CanvasFocusGateObservation{});
}

TEST(CanvasStageReports, GateFencedCheck) {
  struct Case {
    const char* name;
    std::function<void(Panes&)> arrange;
    std::function<CanvasResourceIdentity(Panes&)> identity;
    bool fenced;
  };
  auto pane0 = [](Panes& p) { return p.Identity(0); };
  const Case cases[] = {
      {"installed, hidden and never granted", [](Panes& p) { p.Authority(0).MarkInstalled(); }, pane0, true},
      {"installed, granted, hidden and revoked",
       [](Panes& p) {
         p.Authority(0).MarkInstalled();
         ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[0], p.reveals[0], false));
         p.Authority(0).Revoke();
       },
       pane0, true},
      {"not installed",
       [](Panes& p) {
         ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[0], p.reveals[0], false));
         p.Authority(0).Revoke();
       },
       pane0, false},
      {"current", [](Panes& p) {
         p.Authority(0).MarkInstalled();
         ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[0], p.reveals[0], false));
       },
       pane0, false},
      {"hidden while its own lease stays the active one",
       [](Panes& p) {
         p.Authority(0).MarkInstalled();
         ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[0], p.reveals[0], false));
         p.Authority(0).setVisible(false);
       },
       pane0, false},
      {"hidden while another pane's lease is the active one",
       [](Panes& p) {
         p.Authority(0).MarkInstalled();
         ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[1], p.reveals[1], false));
       },
       pane0, true},
      {"another document's identity",
       [](Panes& p) {
         p.Authority(0).MarkInstalled();
         ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[0], p.reveals[0], false));
         p.Authority(0).Revoke();
       },
       [](Panes& p) {
         CanvasResourceIdentity id = p.Identity(0);
         id.DocumentEpoch += 1;
         return id;
       },
       false},
      {"no allocation with the identity",
       [](Panes& p) {
         p.Authority(0).MarkInstalled();
         ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[0], p.reveals[0], false));
         p.Authority(0).Revoke();
       },
       [](Panes& p) {
         CanvasResourceIdentity id = p.Identity(0);
         id.ResourceID += 100;
         return id;
       },
       false},
      {"no focus arbiter",
       [](Panes& p) {
         p.Authority(0).MarkInstalled();
         ASSERT_TRUE(p.coordinator.grantWorkspaceInputBound(p.doc, p.entries[0], p.reveals[0], false));
         p.Authority(0).Revoke();
         p.runtime->arbiter = nullptr;
       },
       pane0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panes p;
    p.Pane();
    p.Pane();
    c.arrange(p);
    EXPECT_EQ(canvasWorkspaceGateFenced(p.coordinator, p.doc, c.identity(p)), c.fenced);
  }
}

TEST(CanvasStageReports, AStageOutcomeSettlesItsOwnFactOnce) {
  Panes p;
  auto pane = p.Pane(false);
  const uint64_t rid = p.Identity(0).ResourceID;
  // The batch's frame, whose fact a mapping (recorded as a frame operation) must leave alone.
  Result<uint64_t> frame = p.coordinator.beginOwned(pane, kKindFrame);
  ASSERT_TRUE(frame);
  p.coordinator.finishOwned(pane, *frame, kStateSucceeded, std::nullopt);

  Result<uint64_t> mapping = p.coordinator.RecordNativeStageOperation(p.doc, rid, 1);
  ASSERT_TRUE(mapping) << mapping.error().Text();
  CanvasOwnedAllocation a = p.Snapshot(0);
  EXPECT_EQ(a.Outcome.Mapped.OperationID, *mapping);
  EXPECT_EQ(a.Outcome.Mapped.State, kStatePending);
  EXPECT_EQ(a.Outcome.Frame.OperationID, *frame);
  EXPECT_EQ(a.Outcome.Frame.State, kStateSucceeded);
  bool listed = false;
  for (const CanvasOwnedOperation& op : a.Operations) {
    if (op.ID == *mapping) listed = op.Kind == kKindFrame && op.State == kStatePending;
  }
  EXPECT_TRUE(listed) << "the mapping is a pending frame operation of the ledger";

  kivsession::CanvasFrameGeometry mapped;
  mapped.Width = 800, mapped.Height = 600, mapped.BackingScale = 2, mapped.BackingWidth = 1600, mapped.BackingHeight = 1200;
  mapped.RemoteWidth = 1600, mapped.RemoteHeight = 1200;
  // Another stage's kind does not settle it.
  EXPECT_FALSE(p.coordinator.SettleNativeStageOutcome(p.doc, rid, *mapping, 2, kStateSucceeded, std::nullopt, mapped));
  ASSERT_TRUE(p.coordinator.SettleNativeStageOutcome(p.doc, rid, *mapping, 1, kStateSucceeded, std::nullopt, mapped));
  a = p.Snapshot(0);
  EXPECT_EQ(a.Outcome.Mapped.OperationID, *mapping);
  EXPECT_EQ(a.Outcome.Mapped.State, kStateSucceeded);
  EXPECT_FALSE(a.Outcome.Mapped.Err);
  EXPECT_TRUE(a.Outcome.HasGeometry);
  EXPECT_EQ(a.Outcome.Geometry.RemoteWidth, 1600u);
  EXPECT_EQ(a.Outcome.Frame.OperationID, *frame) << "the frame's fact is the frame's";
  for (const CanvasOwnedOperation& op : a.Operations) {
    if (op.ID == *mapping) {
      EXPECT_EQ(op.State, kStateSucceeded);
    }
  }
  // Settled once: a second settle changes nothing.
  EXPECT_FALSE(p.coordinator.SettleNativeStageOutcome(p.doc, rid, *mapping, 1, kStateFailed, Error::New("late"), std::nullopt));
  EXPECT_EQ(p.Snapshot(0).Outcome.Mapped.State, kStateSucceeded);

  // A succeeded reveal with geometry resizes the pane to it.
  Result<uint64_t> reveal = p.coordinator.RecordNativeStageOperation(p.doc, rid, 2);
  ASSERT_TRUE(reveal);
  kivsession::CanvasFrameGeometry shown = mapped;
  shown.Visible = true;
  ASSERT_TRUE(p.coordinator.SettleNativeStageOutcome(p.doc, rid, *reveal, 2, kStateSucceeded, std::nullopt, shown));
  a = p.Snapshot(0);
  EXPECT_EQ(a.Outcome.Revealed.OperationID, *reveal);
  EXPECT_EQ(a.Outcome.Revealed.State, kStateSucceeded);
  EXPECT_TRUE(a.Outcome.Geometry.Visible);
  {
    std::lock_guard lock(p.coordinator.lock());
    EXPECT_EQ(pane->resize.target, canvasResizePixels(800, 600, 2));
  }

  // A preparation that failed without a word gets the unknown-outcome error.
  Result<uint64_t> prepare = p.coordinator.RecordNativeStageOperation(p.doc, rid, 4);
  ASSERT_TRUE(prepare);
  ASSERT_TRUE(p.coordinator.SettleNativeStageOutcome(p.doc, rid, *prepare, 4, kStateFailed, std::nullopt, std::nullopt));
  a = p.Snapshot(0);
  EXPECT_EQ(a.Outcome.Prepared.OperationID, *prepare);
  EXPECT_EQ(a.Outcome.Prepared.State, kStateFailed);
  ASSERT_TRUE(a.Outcome.Prepared.Err);
  EXPECT_TRUE(Is(*a.Outcome.Prepared.Err, OutcomeUnknown()));
}

TEST(CanvasStageReports, StageRefusals) {
  Panes p;
  p.Pane(false);
  const uint64_t rid = p.Identity(0).ResourceID;
  Result<uint64_t> unknown = p.coordinator.RecordNativeStageOperation(p.doc, rid, 5);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), OutcomeUnsupported()));
  Result<uint64_t> stranger = p.coordinator.RecordNativeStageOperation(CanvasDocument{"doc", 4}, rid, 1);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(Is(stranger.error(), DocumentAuthorityRevoked()));
  Result<uint64_t> none = p.coordinator.RecordNativeStageOperation(p.doc, rid + 50, 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), DocumentAuthorityRevoked()));

  Result<uint64_t> mapping = p.coordinator.RecordNativeStageOperation(p.doc, rid, 1);
  ASSERT_TRUE(mapping);
  // Only the document's own allocation settles; an ordinary operation is no stage.
  EXPECT_FALSE(p.coordinator.SettleNativeStageOutcome(CanvasDocument{"doc", 4}, rid, *mapping, 1, kStateSucceeded, std::nullopt, std::nullopt));
  Result<uint64_t> ordinary = p.coordinator.beginOwned(p.entries[0], kKindFrame);
  ASSERT_TRUE(ordinary);
  EXPECT_FALSE(p.coordinator.SettleNativeStageOutcome(p.doc, rid, *ordinary, 1, kStateSucceeded, std::nullopt, std::nullopt));
  // A failed mapping fails the allocation.
  ASSERT_TRUE(p.coordinator.SettleNativeStageOutcome(p.doc, rid, *mapping, 1, kStateFailed, Error::New("map failed"), std::nullopt));
  EXPECT_EQ(p.Snapshot(0).Disposition, kDispositionFailed);
}

}  // namespace
}  // namespace kiv::clients::canvas
