// The host a first join's pinned-frame preparation runs on (`runNativeCanvasPreparation`): the
// placement lock, the first join's currency for the preparation (the arrangement's mutation still
// the record's active one, its execution the admitted one and open, the preparation's stage
// registered and unsettled), each step claimed inside the native engine's processor fence and
// carried out by the pane's surface through the coordinator backend's dispatch, the cleanup
// recorded on the execution's stage, the prepared geometry read from where the coordinator placed
// the pane, and the one settle through the pane's turn host, after which a prepared frame asks for
// its mapping. Made only where the workspace runs (a native session engine eligible).
#pragma once

#include <functional>
#include <memory>

#include "clients/canvas/coordinator.h"
#include "clients/presentation/preparation.h"
#include "clients/workspace/runtime_platform.h"
#include "clients/workspace/turn_host.h"

namespace kiv::clients::workspace {

class TurnPreparationHost final : public presentation::NativePreparationHost {
 public:
  // What runs a new turn of the prepared frame's mapping (the engine's turn task).
  using MappingRunner = std::function<void(const std::shared_ptr<presentation::nativeCanvasStageTurn>&)>;

  // The preparation `operation` of `turn` on the pane `identity` of the arrangement's `mutation`,
  // carried out by `surface`.
  TurnPreparationHost(WorkspaceTurnHost& turns, std::shared_ptr<PlacementHost> placement, canvas::canvasCoordinator& coordinator,
                      std::shared_ptr<canvas::canvasBackend> backend, std::shared_ptr<NativeWorkspaceEngine> engine,
                      std::shared_ptr<placementMutation> mutation, CanvasResourceIdentity identity,
                      std::shared_ptr<presentation::nativeCanvasStageTurn> turn, std::shared_ptr<presentation::nativeCanvasStageOperation> operation,
                      std::shared_ptr<kivsession::CanvasNativeStageSurface> surface, MappingRunner run_mapping);

  // The prepared frame asks for its mapping through `request` (the registration's own request)
  // instead of a turn made here.
  void SetMappingRequest(std::function<void()> request) { request_mapping_ = std::move(request); }

  void WithPlacementLock(const std::function<void()>& fn) override;
  bool PreparationCurrentLocked(const presentation::nativeCanvasStageOperation& operation) override;
  std::tuple<CanvasCompletionState, std::optional<Error>, kivsession::CanvasPreparationStepReceipt> ExecuteStep(
      const std::shared_ptr<presentation::nativeCanvasPreparationStep>& step) override;
  Status Dispatch(const std::function<Status()>& fn) override;
  bool MarkCleanupComplete(presentation::nativeCanvasPreparationProgress& progress) override;
  Result<kivsession::CanvasFrameGeometry> PreparedGeometry() override;
  void Finish(CanvasCompletionState state, std::optional<Error> err) override;
  void FinishWithGeometry(const kivsession::CanvasFrameGeometry& geometry) override;

 private:
  workspaceExecutionStage* StageLocked();

  WorkspaceTurnHost& turns_;
  const std::shared_ptr<PlacementHost> placement_;
  canvas::canvasCoordinator& coordinator_;
  const std::shared_ptr<canvas::canvasBackend> backend_;
  const std::shared_ptr<NativeWorkspaceEngine> engine_;
  const std::shared_ptr<placementMutation> mutation_;
  const CanvasResourceIdentity identity_;
  const std::shared_ptr<presentation::nativeCanvasStageTurn> turn_;
  const std::shared_ptr<presentation::nativeCanvasStageOperation> operation_;
  const std::shared_ptr<kivsession::CanvasNativeStageSurface> surface_;
  const MappingRunner run_mapping_;
  std::function<void()> request_mapping_;
};

}  // namespace kiv::clients::workspace
