// The host behind a native canvas registration's stage requests over the desktop Runtime: the
// document's registrations are its registry (each entered with the coordinator pane it draws into
// and the session's end), the placement basis of a request is the document's placement record
// (the admitted arrangement's first join, or the joined layout's proof and reserved offer), the
// ledger is the pane's allocation in the Runtime's coordinator, and the turns run on tasks of the
// host's own:
// - a first join's turns on the pane's `WorkspaceTurnHost` of the arrangement's mutation, their
//   mappings and reveals carried out through the stage execution (`PlacementStageExecutionHost`,
//   whose admission claims each stage's start inside the processor's fence) and their
//   preparations through `TurnPreparationHost`, a prepared frame and a mapped frame asking for
//   their next stage through the registration itself;
// - a joined layout's turns each on a `native.canvas.stage` mutation of their own, waited for
//   (the outstanding offer withdrawn first), run through the stage execution, settled in the
//   pane's ledger, the record's proof dropped once a stage ran and the mutation finished.
// The native engine's command processor is the one seam (`NativeWorkspaceEngine`). Made only
// where the workspace runs (a native session engine eligible).
//
// Locks: the host's `mu_` (registry, turn hosts, tasks) is a leaf; the placement lock and the
// coordinator's lock are each taken alone, the coordinator's also inside a registration's stage
// maps' lock (which stands for it) while an operation is recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync/signal.h"
#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/runtime.h"
#include "clients/presentation/native_stage.h"
#include "clients/workspace/host.h"
#include "clients/workspace/joined_turn.h"
#include "clients/workspace/runtime_platform.h"
#include "clients/workspace/runtime_sources.h"
#include "clients/workspace/stage_host.h"
#include "clients/workspace/turn_host.h"

namespace kiv::clients::workspace {

class RuntimeNativeStageHost final : public presentation::NativeStageHost {
 public:
  // `engine` none: no registration is current, nothing is enqueued.
  RuntimeNativeStageHost(desktopstate::Runtime& runtime, std::shared_ptr<PlacementHost> placement, std::shared_ptr<ChromeLeaseOwners> owners,
                         std::shared_ptr<NativeWorkspaceEngine> engine, std::shared_ptr<canvas::canvasBackend> backend,
                         std::shared_ptr<desktopstate::Document> document);
  // Waits for every turn's task.
  ~RuntimeNativeStageHost() override;

  // Enters a registration of this document with the coordinator's pane `entry` it draws into (the
  // allocation's registration as it is now) and `session_done`, fired when its session ends;
  // refused for another document, a registration id already entered, a surface that is not the
  // entry's or an entry without an allocation of the Runtime's coordinator.
  Status Register(presentation::nativeCanvasRegistration& registration, std::shared_ptr<canvas::canvasEntry> entry,
                  std::shared_ptr<sync::Signal> session_done);
  // Leaves the registry; the registration's running turns end on their own.
  void Unregister(const presentation::nativeCanvasRegistration& registration);
  // Waits until no turn's task runs.
  void Join();

  bool RegistrationCurrent(const presentation::nativeCanvasRegistration& registration) override;
  std::optional<presentation::NativeStageBasis> PlacementBasis(const presentation::nativeCanvasRegistration& registration,
                                                               kivsession::CanvasNativeStageKind kind) override;
  uint64_t RecordCanvasOperation(const presentation::nativeCanvasRegistration& registration, kivsession::CanvasNativeStageKind kind) override;
  void SettleUnstarted(const presentation::nativeCanvasRegistration& registration, presentation::nativeCanvasStageTurn& turn,
                       presentation::nativeCanvasStageOperation& operation, kivsession::CanvasCompletionState state) override;
  bool StartTurn(presentation::nativeCanvasRegistration& registration, const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn,
                 const std::shared_ptr<presentation::nativeCanvasStageOperation>& operation) override;
  bool JoinTurn(presentation::nativeCanvasRegistration& registration, const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn,
                const std::shared_ptr<presentation::nativeCanvasStageOperation>& operation) override;

  struct Pane;
  class PaneEngine;
  class JoinedTurnHost;

 private:
  std::shared_ptr<Pane> PaneOf(const presentation::nativeCanvasRegistration& registration);
  // The pane's turn host of the arrangement's `mutation`, made on first use; none once the pane's
  // current arrangement is another.
  std::shared_ptr<WorkspaceTurnHost> FirstJoinTurns(const std::shared_ptr<Pane>& pane, const std::shared_ptr<placementMutation>& mutation);
  // Runs `run` on a task of its own; tasks that ended are joined first.
  void Spawn(std::function<void()> run);
  canvas::CanvasDocument CanvasDocument() const { return {document_->ID, document_->Epoch}; }

  desktopstate::Runtime& runtime_;
  const std::shared_ptr<PlacementHost> placement_;
  const std::shared_ptr<ChromeLeaseOwners> owners_;
  const std::shared_ptr<NativeWorkspaceEngine> engine_;
  const std::shared_ptr<canvas::canvasBackend> backend_;
  const std::shared_ptr<desktopstate::Document> document_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Pane>> registry_;  // guarded by mu_, by registration id
  std::list<Task> tasks_;                               // guarded by mu_
};

}  // namespace kiv::clients::workspace
