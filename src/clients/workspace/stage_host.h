// The document host a native stage of one pane's registration is carried out on, over the placement
// host, the Runtime's canvas coordinator and backend, and the native engine's command processor (its
// only seam): the turn's mutation (the arrangement's on a first join, the turn's own
// "native.canvas.stage" mutation on a joined layout) is bound to the turn by whoever made it; the
// admission reads the record, that mutation, its execution and the registration under the
// placement lock inside the processor's fence; a geometry refresh places the surface where the
// coordinator placed its pane. Made only where the workspace runs (a native session engine
// eligible).
//
// Locks: the host's `mu_` (the bound turns) is a leaf; the Runtime's session records and the
// presentation binding are read before the placement lock; the placement lock inside the
// processor's fence.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/runtime.h"
#include "clients/presentation/stage_execution.h"
#include "clients/workspace/host.h"
#include "clients/workspace/runtime_platform.h"

namespace kiv::clients::workspace {

class PlacementStageExecutionHost final : public presentation::NativeStageExecutionHost {
 public:
  // `engine` none: no turn has its parts, nothing runs.
  PlacementStageExecutionHost(desktopstate::Runtime& runtime, std::shared_ptr<PlacementHost> placement,
                              std::shared_ptr<NativeWorkspaceEngine> engine, std::shared_ptr<canvas::canvasBackend> backend,
                              std::shared_ptr<desktopstate::Document> document, presentation::nativeCanvasRegistration& registration);

  // The turn runs under `mutation`; a joined layout's turn also on the record's join proof `proof`
  // (the instance its basis saw: a record replaces its proof whole, so the same instance is the
  // same proof). Refused for a turn of another registration or a mutation of another document.
  Status BindTurn(const presentation::nativeCanvasStageTurn& turn, std::shared_ptr<placementMutation> mutation,
                  std::shared_ptr<workspaceJoinProof> proof = nullptr);
  void ForgetTurn(const presentation::nativeCanvasStageTurn& turn);

  bool TurnParts(const presentation::nativeCanvasStageTurn& turn) override;
  Result<kivsession::CanvasFrameGeometry> RefreshPlacement(const presentation::nativeCanvasStageTurn& turn,
                                                          const presentation::nativeCanvasStageOperation& operation) override;
  Status Dispatch(const std::function<Status()>& fn) override;
  bool WithStageFence(const presentation::nativeCanvasStageTurn& turn, const presentation::nativeCanvasStageOperation& operation,
                      const std::function<bool(const presentation::NativeStageAdmissionView&)>& admit) override;
  std::function<void()> TryDocumentReaders(const presentation::nativeCanvasStageTurn& turn) override;
  void MarkStartedLocked(const presentation::nativeCanvasStageTurn& turn, const presentation::nativeCanvasStageOperation& operation) override;

 private:
  struct Bound {
    std::shared_ptr<placementMutation> mutation;
    std::shared_ptr<workspaceJoinProof> proof;
  };
  std::optional<Bound> BoundOf(const presentation::nativeCanvasStageTurn& turn);
  std::shared_ptr<canvas::canvasCoordinator> Coordinator();

  desktopstate::Runtime& runtime_;
  const std::shared_ptr<PlacementHost> placement_;
  const std::shared_ptr<NativeWorkspaceEngine> engine_;
  const std::shared_ptr<canvas::canvasBackend> backend_;
  const std::shared_ptr<desktopstate::Document> document_;
  presentation::nativeCanvasRegistration& registration_;
  std::mutex mu_;
  std::map<const presentation::nativeCanvasStageTurn*, Bound> bound_;  // guarded by mu_
};

}  // namespace kiv::clients::workspace
