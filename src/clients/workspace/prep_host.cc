// The first join's preparation host over the placement host and the coordinator.
#include "clients/workspace/prep_host.h"

#include <utility>

namespace kiv::clients::workspace {

namespace {

// The preparation's receipt for its stage request, its outcome still to be filled in.
kivsession::CanvasNativeStageReceipt PreparationReceipt(const kivsession::CanvasNativeStageRequest& request) {
  kivsession::CanvasNativeStageReceipt receipt;
  receipt.Identity = request.Identity;
  receipt.OperationID = request.OperationID;
  receipt.Kind = kStagePrepare;
  receipt.SourceRevision = request.SourceRevision;
  receipt.Frame = request.Frame;
  return receipt;
}

}  // namespace

TurnPreparationHost::TurnPreparationHost(WorkspaceTurnHost& turns, std::shared_ptr<PlacementHost> placement, canvas::canvasCoordinator& coordinator,
                                         std::shared_ptr<canvas::canvasBackend> backend, std::shared_ptr<NativeWorkspaceEngine> engine,
                                         std::shared_ptr<placementMutation> mutation, CanvasResourceIdentity identity,
                                         std::shared_ptr<presentation::nativeCanvasStageTurn> turn,
                                         std::shared_ptr<presentation::nativeCanvasStageOperation> operation,
                                         std::shared_ptr<kivsession::CanvasNativeStageSurface> surface, MappingRunner run_mapping)
    : turns_(turns),
      placement_(std::move(placement)),
      coordinator_(coordinator),
      backend_(std::move(backend)),
      engine_(std::move(engine)),
      mutation_(std::move(mutation)),
      identity_(std::move(identity)),
      turn_(std::move(turn)),
      operation_(std::move(operation)),
      surface_(std::move(surface)),
      run_mapping_(std::move(run_mapping)) {}

void TurnPreparationHost::WithPlacementLock(const std::function<void()>& fn) {
  std::lock_guard lock(placement_->placementMu);
  fn();
}

workspaceExecutionStage* TurnPreparationHost::StageLocked() {
  if (!mutation_ || !operation_) return nullptr;
  std::shared_ptr<placementRecord> record = mutation_->record.lock();
  workspaceLayoutExecution* e = mutation_->execution.get();
  if (!record || !e || record->activeMutation != mutation_ || mutation_->finished || record->admittedExecution.get() != e || e->cancelled ||
      e->completed || e->stagesSettled) {
    return nullptr;
  }
  auto it = e->stages.find(operation_->request.OperationID);
  if (it == e->stages.end()) return nullptr;
  workspaceExecutionStage& s = it->second;
  if (!s.registered || s.settled || s.kind != kStagePrepare || !(s.identity == identity_)) return nullptr;
  return &s;
}

bool TurnPreparationHost::PreparationCurrentLocked(const presentation::nativeCanvasStageOperation& operation) {
  return &operation == operation_.get() && StageLocked() != nullptr;
}

std::tuple<CanvasCompletionState, std::optional<Error>, kivsession::CanvasPreparationStepReceipt> TurnPreparationHost::ExecuteStep(
    const std::shared_ptr<presentation::nativeCanvasPreparationStep>& step) {
  if (!step) return {6, canvas::MutationNotAdmitted(), {}};
  // A step refused before it started answers as not admitted, which the progress takes as a
  // preparation stopped where it stood.
  const auto refused = [&](std::optional<Error> cause) {
    kivsession::CanvasPreparationStepReceipt r;
    r.Request = step->request;
    r.State = 6;
    r.Err = cause ? Error::Join({canvas::MutationNotAdmitted(), *cause}) : canvas::MutationNotAdmitted();
    return std::tuple<CanvasCompletionState, std::optional<Error>, kivsession::CanvasPreparationStepReceipt>{6, r.Err, r};
  };
  if (!engine_ || !surface_) return refused(std::nullopt);
  Result<uiprocessor::NativeWorkspaceFence> fence = engine_->CaptureFence(mutation_);
  if (!fence) return refused(fence.error());
  // The step is claimed inside the fence while the first join is still the preparation's; the
  // surface carries it out on the backend's side with the placement lock released.
  const bool claimed = engine_->WithNativeWorkspaceFence(
      [&] {
        std::lock_guard lock(placement_->placementMu);
        if (!StageLocked()) return false;
        bool expected = false;
        return step->started.compare_exchange_strong(expected, true);
      },
      *fence);
  if (!claimed) return refused(std::nullopt);
  // The preparation itself starts with its first step.
  if (!operation_->started.load()) turns_.MarkStarted(*turn_, *operation_);
  std::optional<kivsession::CanvasPreparationStepReceipt> receipt;
  Status dispatched = Dispatch([&]() -> Status {
    receipt = surface_->PreparePinnedFrameStep(step->request);
    return Ok();
  });
  if (!receipt) {
    return {0, Error::Join({canvas::OutcomeUnknown(), dispatched ? Error::New("dispatch did not run") : dispatched.error()}), {}};
  }
  if (!dispatched) return {0, Error::Join({canvas::OutcomeUnknown(), dispatched.error()}), *receipt};
  return {receipt->State, receipt->Err, *receipt};
}

Status TurnPreparationHost::Dispatch(const std::function<Status()>& fn) {
  if (!backend_) return Fail(canvas::CanvasUnavailable());
  return backend_->Dispatch(fn);
}

bool TurnPreparationHost::MarkCleanupComplete(presentation::nativeCanvasPreparationProgress& progress) {
  std::lock_guard lock(placement_->placementMu);
  // A cleanup follows a stopped preparation, often one whose first join was cancelled meanwhile:
  // it is the stage's as long as the execution is still the record's admitted one.
  std::shared_ptr<placementRecord> record = mutation_ ? mutation_->record.lock() : nullptr;
  workspaceLayoutExecution* e = mutation_ ? mutation_->execution.get() : nullptr;
  if (!record || !e || record->admittedExecution.get() != e || !operation_) return false;
  auto it = e->stages.find(operation_->request.OperationID);
  if (it == e->stages.end() || !it->second.registered || it->second.kind != kStagePrepare || !(it->second.identity == identity_)) return false;
  workspaceExecutionStage* s = &it->second;
  s->cleanupComplete = true;
  progress.cleanupComplete = true;
  return true;
}

Result<kivsession::CanvasFrameGeometry> TurnPreparationHost::PreparedGeometry() {
  Result<canvas::CanvasOwnedSnapshot> snapshot = coordinator_.OwnedSnapshot({identity_.DocumentID, identity_.DocumentEpoch});
  if (!snapshot) return Fail(Error::Join({errWorkspaceOwnerJoinIncomplete(), snapshot.error()}));
  for (const canvas::CanvasOwnedAllocation& a : snapshot->Allocations) {
    if (!(a.Identity == identity_)) continue;
    if (!a.Outcome.HasGeometry) break;
    // Prepared on the still hidden surface: where the pane was placed, neither shown nor focused,
    // no remote size yet.
    kivsession::CanvasFrameGeometry g = a.Outcome.Geometry;
    g.Visible = g.Focused = false;
    g.RemoteWidth = g.RemoteHeight = 0;
    if (!presentation::validHiddenPreparedCanvasGeometry(g)) break;
    return g;
  }
  return Fail(errWorkspaceOwnerJoinIncomplete());
}

void TurnPreparationHost::Finish(CanvasCompletionState state, std::optional<Error> err) {
  if (!operation_->started.load()) {
    // Refused before its first step: the preparation never started.
    const CanvasCompletionState settled = state == 0 ? 6 : state;
    const Error cause = err ? *err : canvas::MutationNotAdmitted();
    presentation::settleUnstartedNativeCanvasOperation(turns_, *turn_, operation_, settled, cause);
    turns_.FinishTurn(*turn_);
    turns_.FinishFirstJoinStages(*turn_, settled, cause);
    return;
  }
  kivsession::CanvasNativeStageReceipt receipt = PreparationReceipt(operation_->request);
  receipt.State = state;
  receipt.Err = std::move(err);
  if ((state == 0 || state == 3) && !receipt.Err) receipt.Err = canvas::OutcomeUnknown();
  presentation::settleNativeCanvasStageOperation(turns_, *turn_, *operation_, receipt);
  turns_.FinishTurn(*turn_);
  // A preparation that did not succeed ends the first join's stages with its outcome.
  turns_.FinishFirstJoinStages(*turn_, receipt.State, receipt.Err);
}

void TurnPreparationHost::FinishWithGeometry(const kivsession::CanvasFrameGeometry& geometry) {
  kivsession::CanvasNativeStageReceipt receipt = PreparationReceipt(operation_->request);
  receipt.State = 2;
  receipt.HasGeometry = true;
  receipt.Geometry = geometry;
  const bool settled = presentation::settleNativeCanvasStageOperation(turns_, *turn_, *operation_, receipt);
  turns_.FinishTurn(*turn_);
  if (settled && request_mapping_) return request_mapping_();
  if (!settled || !run_mapping_) return;
  // The prepared frame asks for its mapping, a turn of its own.
  std::shared_ptr<presentation::nativeCanvasStageTurn> mapping = turns_.NewTurn(turn_->sourceFrame, turn_->frame);
  if (turns_.AddStage(mapping, kStageMapping)) run_mapping_(mapping);
}

}  // namespace kiv::clients::workspace
