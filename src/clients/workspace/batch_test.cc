// Multi-pane batches through the real canvas coordinator on a fake backend, with the workspace
// host as the coordinator's mutation gate.
#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace {
namespace {

using canvas::CanvasOperationSettlement;
using canvas::CanvasResourceOutcome;
using testing::NativeCanvas;

// A pane surface that reports each workspace frame complete with the geometry it was given, or a
// skewed one when told to.
struct PaneSurface final : canvas::canvasSurface,
                           canvas::HeldInputSurface,
                           kivsession::CanvasNativeStageSurface,
                           kivsession::CanvasNativeFrameRequestSource,
                           kivsession::CanvasCompletionSurface,
                           kivsession::CanvasWorkspaceFrameSurface {
  std::map<uint64_t, CanvasOperationSettlement> done;
  std::vector<CanvasOperationKind> frames;
  bool skew = false;

  Status Close() override { return Ok(); }
  Status ReleaseHeldInput() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  kivsession::CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const kivsession::CanvasNativeStageRequest&) override { return {}; }
  kivsession::CanvasNativeStageReceipt ExecuteNativeStage(const kivsession::CanvasNativeStageRequest&) override { return {}; }
  kivsession::CanvasPreparationStepReceipt PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest&) override { return {}; }
  kivsession::CanvasNativeFrameRequestResult RequestPendingFrameStages() override { return {}; }
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override { return {{}, false}; }
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t id) override {
    auto it = done.find(id);
    if (it == done.end()) return {{}, false};
    return {it->second, true};
  }
  CanvasOperationSettlement CloseCompleted(uint64_t) override { return {}; }
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t) override { return {}; }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t, double, double, double, double, double, bool, bool) override {
    return {{}, std::nullopt};
  }
  Status WaitCanvasOperation(const Context&, uint64_t) override { return Ok(); }
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetWorkspaceFrameCompleted(uint64_t id, CanvasOperationKind kind, double x, double y,
                                                                                       double w, double h, double scale) override {
    frames.push_back(kind);
    CanvasOperationSettlement s{id, kind, {}, true};
    CanvasResourceOutcome& o = s.Outcome;
    o.Frame = {id, kind == canvas::kKindFrame ? canvas::kStateSucceeded : canvas::kStateSkipped, std::nullopt};
    o.Hidden = {id, canvas::kStateSucceeded, std::nullopt};
    o.Resized = {id, canvas::kStateSkipped, std::nullopt};
    o.Revealed = {id, canvas::kStateSkipped, std::nullopt};
    o.Mapped = {id, canvas::kStateSkipped, std::nullopt};
    o.Geometry = kivsession::CanvasWorkspacePlacement(skew ? x + 0.5 : x, y, w, h, scale)->Geometry;
    o.HasGeometry = true;
    done[id] = s;
    return {s, std::nullopt};
  }
};

struct Backend final : canvas::canvasBackend {
  canvas::canvasGeometry geometry;
  Result<std::shared_ptr<canvas::canvasSurface>> Attach(uintptr_t, const std::shared_ptr<canvas::CanvasSessionHandle>&, int32_t, int32_t) override {
    return Fail(Error::New("not here"));
  }
  Status Dispatch(std::function<Status()> fn) override { return fn(); }
  Result<canvas::canvasGeometry> Geometry(uintptr_t) override { return geometry; }
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()>) override { return std::function<void()>([] {}); }
};

struct Sessions final : canvas::CanvasRuntime {
  bool DocumentCurrent(const canvas::CanvasDocument&) override { return true; }
  bool rdpCanvasGenerationCurrent(const canvas::CanvasDocument&, const std::string&, uint64_t) override { return true; }
  Result<std::shared_ptr<canvas::CanvasSessionHandle>> ownedCanvasHandle(const canvas::CanvasDocument&, const std::string&, uint64_t, bool) override {
    return Fail(Error::New("no handle"));
  }
  uintptr_t Window(const canvas::CanvasDocument&) override { return 1; }
  bool WithGeneration(const canvas::CanvasDocument&, const std::string&, uint64_t, const std::function<void()>&) override { return false; }
};

struct BatchRig : testing::Rig {
  FakeClock clock;
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  canvas::canvasCoordinator coordinator{currentstate::NewFrontier(), backend, std::make_shared<Sessions>(), &clock};
  canvas::CanvasDocument canvas_document{"doc", 4};
  std::vector<std::shared_ptr<PaneSurface>> surfaces;
  std::vector<std::shared_ptr<canvas::canvasEntry>> entries;
  uint64_t geometry_revision = 0;
  std::shared_ptr<placementMutation> mutation;
  std::shared_ptr<workspaceLayoutExecution> execution;

  // `canvases` enrolled panes "s0".."sN"; the arrangement's proposal names the first `proposed`.
  BatchRig(int canvases, int proposed) {
    canvas::canvasGeometry g;
    g.contentWidth = g.webWidth = 1600;
    g.contentHeight = g.webHeight = 900;
    g.backingScale = 1;
    g.visible = g.topLeft = true;
    backend->geometry = g;
    EXPECT_TRUE(coordinator.ownedGeometry(canvas_document));
    geometry_revision = coordinator.OwnedSnapshot(canvas_document)->GeometryRevision;
    std::vector<v3::Canvas> proposal;
    for (int i = 0; i < canvases; ++i) {
      auto e = std::make_shared<canvas::canvasEntry>();
      e->sessionID = "s" + std::to_string(i);
      e->generation = 1;
      e->qualified = true;
      surfaces.push_back(std::make_shared<PaneSurface>());
      e->surface = surfaces.back();
      EXPECT_TRUE(coordinator.enrollCanvas(canvas_document, e, canvas::kRoleActive));
      entries.push_back(e);
      if (i < proposed) proposal.push_back(NativeCanvas(e->sessionID, 800.0 * i));
    }
    mutation = Command("sessions.arrange");
    execution = Admit(mutation, proposal);
  }
  CanvasResourceIdentity Identity(int i) { return entries[i]->allocation.lock()->value.Identity; }
  canvas::canvasWorkspacePanePlacement Pane(int i) { return {Identity(i), {800.0 * i, 0, 800, 900}, 1}; }
  std::pair<canvas::workspaceCanvasBatchResult, Status> Apply(const std::vector<canvas::canvasWorkspacePanePlacement>& panes,
                                                              std::shared_ptr<canvas::placementMutation> gate = nullptr) {
    if (!gate) gate = host->BatchGate(mutation, document, &coordinator);
    Context ctx = WithPlacementTicket(Context::Background(clock), mutation);
    return coordinator.applyWorkspaceBatch(&ctx, canvas_document, gate, geometry_revision, 5, panes);
  }
  std::vector<CanvasCompletionState> EffectStates() {
    std::lock_guard lock(host->placementMu);
    std::vector<CanvasCompletionState> out;
    for (const auto& [id, e] : execution->batchEffects) out.push_back(e.settled ? e.state : CanvasCompletionState{1});
    return out;
  }
};

TEST(WorkspaceBatch, TwoPanesPassTheGate) {
  BatchRig rig(2, 2);
  auto [result, err] = rig.Apply({rig.Pane(0), rig.Pane(1)});
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(result.Applied);
  EXPECT_EQ(rig.EffectStates(), (std::vector<CanvasCompletionState>{2, 2}));
  std::lock_guard lock(rig.host->placementMu);
  EXPECT_EQ(rig.execution->resources.size(), 2u);
  EXPECT_EQ(rig.execution->resources[rig.Identity(1).ResourceID], rig.Identity(1));
  EXPECT_EQ(rig.mutation->effectStarts.size(), 2u);
  EXPECT_TRUE(rig.execution->resourceErrors.empty());
  EXPECT_FALSE(rig.execution->cancelled);
}

TEST(WorkspaceBatch, RefusedPanes) {
  struct Case {
    const char* name;
    int canvases, proposed;
    std::function<void(BatchRig&)> setup;
    bool applied;
  } cases[] = {
      {"a pane to hide that the execution does not own", 3, 2, [](BatchRig&) {}, false},
      {"a pane to hide that the execution owns", 3, 2,
       [](BatchRig& rig) {
         std::lock_guard lock(rig.host->placementMu);
         rig.execution->ownerResources[rig.Identity(2).ResourceID] = rig.Identity(2);
       },
       true},
      {"a pane of a session the proposal does not select", 2, 2,
       [](BatchRig& rig) {
         std::lock_guard lock(rig.host->placementMu);
         rig.execution->proposal.sessions[1].Selected = false;
       },
       false},
      {"a pane outside the proposal", 2, 1, [](BatchRig&) {}, false},
      {"after the batch completed", 2, 2,
       [](BatchRig& rig) {
         std::lock_guard lock(rig.host->placementMu);
         rig.execution->batchComplete = true;
       },
       false},
      {"a retired intent", 2, 2,
       [](BatchRig& rig) {
         std::shared_ptr<placementRecord> record = rig.Record();
         std::lock_guard lock(rig.host->placementMu);
         record->retiredThroughIntent = rig.execution->intent;
       },
       false},
      {"a command context that is not the arrangement's ticket", 2, 2,
       [](BatchRig& rig) { rig.mutation = rig.Command("sessions.arrange"); }, false},
  };
  for (const Case& c : cases) {
    BatchRig rig(c.canvases, c.proposed);
    std::shared_ptr<placementMutation> admitted = rig.mutation;
    c.setup(rig);
    auto gate = rig.host->BatchGate(admitted, rig.document, &rig.coordinator);
    auto [result, err] = rig.Apply({rig.Pane(0), rig.Pane(1)}, gate);
    EXPECT_EQ(result.Applied, c.applied) << c.name;
    if (!c.applied) {
      ASSERT_FALSE(err) << c.name;
      EXPECT_NE(err.error().Text().find("WORKSPACE_MUTATION_NOT_ADMITTED"), std::string::npos) << c.name << ": " << err.error().Text();
      for (const auto& s : rig.surfaces) EXPECT_TRUE(s->frames.empty()) << c.name << ": nothing started";
    }
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_TRUE(rig.execution->resourceErrors.empty()) << c.name << ": a refusal is no failure";
  }
}

// Forwards to the workspace's gate, and tries on the way what the gate must refuse.
struct Probe final : canvas::placementMutation {
  std::shared_ptr<canvas::placementMutation> gate;
  std::shared_ptr<PlacementHost> host;
  std::shared_ptr<workspace::placementMutation> mutation;
  std::vector<std::pair<std::string, bool>> seen;

  bool BelongsTo(const canvas::CanvasDocument& d) override { return gate->BelongsTo(d); }
  bool registerWorkspaceBatchOperation(const Context& ctx, uint64_t op, CanvasOperationKind kind) override {
    bool ok = gate->registerWorkspaceBatchOperation(ctx, op, kind);
    if (ok) seen.emplace_back("register again", gate->registerWorkspaceBatchOperation(ctx, op, kind));
    return ok;
  }
  bool beginWorkspaceBatchEffect(const Context& ctx, uint64_t op) override {
    bool ok = gate->beginWorkspaceBatchEffect(ctx, op);
    seen.emplace_back("begin again", gate->beginWorkspaceBatchEffect(ctx, op));
    return ok;
  }
  bool settleWorkspaceBatchOperation(const Context& ctx, uint64_t op, CanvasCompletionState state, const std::optional<Error>& err) override {
    seen.emplace_back("settle pending", host->settleWorkspaceBatchOperation(mutation, op, 1, Error::New("x")));
    seen.emplace_back("settle unknown without an error", host->settleWorkspaceBatchOperation(mutation, op, 0, std::nullopt));
    return gate->settleWorkspaceBatchOperation(ctx, op, state, err);
  }
};

TEST(WorkspaceBatch, EachEffectStartsOnceAndSettlesOnce) {
  BatchRig rig(1, 1);
  auto probe = std::make_shared<Probe>();
  probe->gate = rig.host->BatchGate(rig.mutation, rig.document, &rig.coordinator);
  probe->host = rig.host;
  probe->mutation = rig.mutation;
  auto [result, err] = rig.Apply({rig.Pane(0)}, probe);
  ASSERT_TRUE(err) << err.error().Text();
  using Seen = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(probe->seen, (Seen{{"register again", false}, {"begin again", false}, {"settle pending", false},
                               {"settle unknown without an error", false}}));

}

// One pane settles failed. The execution is stopped and keeps its resource error; once its
// command has exited and every effect has ended it completes, its mutation finishes and the next
// one proceeds.
TEST(WorkspaceBatch, AStoppedExecutionCompletesOnceItsEffectsEnded) {
  BatchRig rig(2, 2);
  std::shared_ptr<placementMutation> next = rig.Command("sessions.focus");
  rig.surfaces[0]->skew = true;
  auto [result, err] = rig.Apply({rig.Pane(0), rig.Pane(1)});
  EXPECT_FALSE(result.Applied);
  ASSERT_FALSE(err);
  {
    std::lock_guard lock(rig.host->placementMu);
    EXPECT_TRUE(rig.execution->cancelled);
    ASSERT_EQ(rig.execution->resourceErrors.size(), 1u);
  }
  EXPECT_EQ(rig.EffectStates(), (std::vector<CanvasCompletionState>{0, 6}));
  EXPECT_FALSE(next->ready->Fired());

  rig.host->finishPlacementMutation(rig.mutation);
  EXPECT_TRUE(rig.mutation->finished);
  EXPECT_TRUE(rig.execution->completed);
  EXPECT_EQ(rig.execution->resultState, 3) << "completed with its failed result";
  EXPECT_EQ(rig.execution->resourceErrors.size(), 1u) << "the resource error is kept";
  EXPECT_TRUE(rig.execution->done->Fired());
  EXPECT_TRUE(next->ready->Fired()) << "the next mutation proceeds";
  EXPECT_EQ(rig.Record()->activeMutation, next);
}

// The command exits while an effect is still running; the effect's settlement then completes the
// stopped execution and finishes the mutation.
TEST(WorkspaceBatch, TheLastEffectOfAStoppedExecutionFinishesItsMutation) {
  BatchRig rig(1, 1);
  std::shared_ptr<placementMutation> next = rig.Command("sessions.focus");
  {
    std::lock_guard lock(rig.host->placementMu);
    rig.execution->batchEffects[40] = {40, canvas::kKindFrame, rig.Identity(0), &rig.coordinator, true, true, false, 0, std::nullopt};
    rig.execution->batchEffects[41] = {41, canvas::kKindFrame, rig.Identity(0), &rig.coordinator, true, true, false, 0, std::nullopt};
  }
  ASSERT_TRUE(rig.host->settleWorkspaceBatchOperation(rig.mutation, 40, 3, Error::New("frame failed")));
  rig.host->finishPlacementMutation(rig.mutation);
  EXPECT_TRUE(rig.mutation->rpcExited);
  EXPECT_FALSE(rig.mutation->finished) << "effect 41 is still running";
  ASSERT_TRUE(rig.host->settleWorkspaceBatchOperation(rig.mutation, 41, 2, std::nullopt));
  EXPECT_TRUE(rig.mutation->finished);
  EXPECT_TRUE(next->ready->Fired());
}

TEST(WorkspaceBatch, SettlingAnEffectThatNeverStarted) {
  struct Case {
    CanvasCompletionState state;
    bool accepted;
    bool cancels;
  } cases[] = {{2, false, false}, {6, true, false}, {4, true, true}};
  for (const Case& c : cases) {
    BatchRig rig(1, 1);
    {
      std::lock_guard lock(rig.host->placementMu);
      rig.execution->batchEffects[40] = {40, canvas::kKindFrame, rig.Identity(0), &rig.coordinator, true, false, false, 0, std::nullopt};
    }
    std::optional<Error> err;
    if (c.state != 6 && c.state != 2) err = Error::New("unsupported");
    EXPECT_EQ(rig.host->settleWorkspaceBatchOperation(rig.mutation, 40, c.state, err), c.accepted) << int(c.state);
    EXPECT_EQ(rig.execution->cancelled, c.cancels) << int(c.state);
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
