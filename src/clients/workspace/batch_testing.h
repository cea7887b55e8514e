// The canvas side of the workspace tests: the real canvas coordinator on a fake backend, pane
// surfaces that complete every workspace frame, and an admitted arrangement over enrolled panes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/workspace/workspace_testing.h"

namespace kiv::clients::workspace::testing {

using canvas::CanvasOperationSettlement;
using canvas::CanvasResourceOutcome;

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
  kivsession::CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const kivsession::CanvasNativeStageRequest& stage) override {
    std::lock_guard g(steps_mu);
    ++cancels;
    if (!answer_steps) return {};
    kivsession::CanvasPreparationCancelReceipt r;
    r.Stage = stage;
    r.SurfaceEpoch = 1;
    r.State = 2;
    r.PinReleased = r.PresentationSettled = r.Complete = true;
    return r;
  }
  // Once `answer_stages`, each mapping, reveal or geometry refresh succeeds as the native surface
  // reports it: a mapping hidden at the remote size, a reveal shown where the pane was placed, a
  // refresh at the placement asked for (but a stage of kind `fail_stage` fails); every request
  // carried out is kept.
  bool answer_stages = false;
  uint8_t fail_stage = 0;
  std::vector<kivsession::CanvasNativeStageRequest> stages;  // guarded by steps_mu
  kivsession::CanvasFrameGeometry placed;                    // guarded by steps_mu
  // Runs before each stage is carried out.
  std::function<void(const kivsession::CanvasNativeStageRequest&)> on_stage;
  kivsession::CanvasNativeStageReceipt ExecuteNativeStage(const kivsession::CanvasNativeStageRequest& r) override {
    if (on_stage) on_stage(r);
    std::lock_guard g(steps_mu);
    stages.push_back(r);
    if (!answer_stages) return {};
    kivsession::CanvasNativeStageReceipt receipt;
    receipt.Identity = r.Identity;
    receipt.OperationID = r.OperationID;
    receipt.Kind = r.Kind;
    receipt.SourceRevision = r.SourceRevision;
    receipt.ObservationRevision = r.ObservationRevision;
    receipt.Frame = r.Frame;
    if (r.Kind == fail_stage) {
      receipt.State = 3;
      receipt.Err = Error::New("stage failed");
      return receipt;
    }
    receipt.State = 2;
    receipt.HasGeometry = true;
    receipt.Geometry = r.Kind == 3 ? r.Placement : placed;
    receipt.Geometry.Visible = r.Kind == 2;
    receipt.Geometry.Focused = false;
    if (r.Kind == 1 || r.Kind == 2) {
      receipt.Geometry.RemoteWidth = 1280;
      receipt.Geometry.RemoteHeight = 720;
    }
    return receipt;
  }
  // Once `answer_steps`, each preparation step succeeds as asked (the final one settling the
  // frame's first presentation), but the step with ordinal `fail_ordinal`, which fails.
  bool answer_steps = false;
  uint32_t fail_ordinal = 0;
  std::mutex steps_mu;
  std::vector<kivsession::CanvasPreparationStepRequest> steps;  // guarded by steps_mu
  int cancels = 0;                                              // guarded by steps_mu
  // Runs before each step is answered.
  std::function<void(const kivsession::CanvasPreparationStepRequest&)> on_step;
  kivsession::CanvasPreparationStepReceipt PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest& step) override {
    if (on_step) on_step(step);
    std::lock_guard g(steps_mu);
    steps.push_back(step);
    if (!answer_steps) return {};
    kivsession::CanvasPreparationStepReceipt r;
    r.Request = step;
    if (step.Ordinal == fail_ordinal) {
      r.State = 3;
      r.Err = Error::New("step failed");
      return r;
    }
    r.State = 2;
    r.StepComplete = true;
    r.NextRow = step.FirstRow + step.RowCount;
    if (step.Kind == 2) {
      r.PreparationComplete = r.PinReleased = r.PresentationSettled = true;
      r.HasPresentation = true;
      r.Presentation = {1, 1, 1, step.Stage.SourceRevision, 1, true};
    }
    return r;
  }
  // Runs before the surface answers its pending stages (none).
  std::function<void()> on_pending;
  kivsession::CanvasNativeFrameRequestResult RequestPendingFrameStages() override {
    if (on_pending) on_pending();
    return {};
  }
  // Two stamps of the surface's own frontiers once `stamped`, else none reported.
  bool stamped = false;
  std::shared_ptr<currentstate::Frontier> geometry_frontier = currentstate::NewFrontier();
  std::shared_ptr<currentstate::Frontier> frame_frontier = currentstate::NewFrontier();
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override {
    if (!stamped) return {{}, false};
    return {{*geometry_frontier->Capture(), *frame_frontier->Capture()}, true};
  }
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t id) override {
    auto it = done.find(id);
    if (it == done.end()) return {{}, false};
    return {it->second, true};
  }
  CanvasOperationSettlement CloseCompleted(uint64_t) override { return {}; }
  // Releases as the native surface does: the operation's own release fact, succeeded unless
  // `release_fails`.
  bool release_fails = false;
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t id) override {
    CanvasOperationSettlement s{id, canvas::kKindReleaseInput, {}, true};
    s.Outcome.InputReleased = {id, canvas::kStateSucceeded, std::nullopt};
    if (release_fails) s.Outcome.InputReleased = {id, canvas::kStateFailed, Error::New("input release failed")};
    return s;
  }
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
    {
      std::lock_guard g(steps_mu);
      placed = o.Geometry;
    }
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
  focus::FocusArbiter* arbiter = nullptr;  // none unless a test gives one
  focus::FocusArbiter* Focus() override { return arbiter; }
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
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  canvas::canvasCoordinator coordinator{currentstate::NewFrontier(), backend, sessions, &clock};
  canvas::CanvasDocument canvas_document{"doc", 4};
  std::vector<std::shared_ptr<PaneSurface>> surfaces;
  std::vector<std::shared_ptr<canvas::canvasEntry>> entries;
  uint64_t geometry_revision = 0;
  std::shared_ptr<placementMutation> mutation;
  std::shared_ptr<workspaceLayoutExecution> execution;
  // Run once, when the first pane of a batch is asked for its pending stages (set by the producing
  // platform for each batch).
  std::function<void()> pending_stages;

  // `canvases` enrolled panes "s0".."sN"; the arrangement's proposal names the first `proposed`.
  // A `url` makes the document one of the product's own page, whose window can be bound.
  BatchRig(int canvases, int proposed, const char* url = nullptr) : Rig(url) {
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
      Result<std::shared_ptr<canvas::canvasAllocation>> a = coordinator.enrollCanvas(canvas_document, e, canvas::kRoleActive);
      EXPECT_TRUE(a);
      if (a) {
        // A live native registration and an installed input authority, as a placed pane has.
        auto authority = std::make_shared<canvas::ArbiterInputAuthority>(canvas_document.id, canvas_document.epoch, nullptr);
        authority->MarkInstalled();
        std::lock_guard g(coordinator.lock());
        (*a)->registration = std::make_shared<canvas::NativeCanvasRegistration>();
        (*a)->registration->state = 2;
        e->input = authority;
      }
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
    Context ctx = canvas::WithCanvasPlacementTicket(WithPlacementTicket(Context::Background(clock), mutation), gate);
    return coordinator.applyWorkspaceBatch(&ctx, canvas_document, gate, geometry_revision, 5, panes);
  }
  std::vector<CanvasCompletionState> EffectStates() {
    std::lock_guard lock(host->placementMu);
    std::vector<CanvasCompletionState> out;
    for (const auto& [id, e] : execution->batchEffects) out.push_back(e.settled ? e.state : CanvasCompletionState{1});
    return out;
  }
};

}  // namespace kiv::clients::workspace::testing
