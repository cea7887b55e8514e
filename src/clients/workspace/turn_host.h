// The placement side of a first join's native stage turns: the host a turn of one pane runs on
// (`runNativeCanvasStageTurn`), over the document's placement record, the arrangement's mutation
// and execution, and the canvas coordinator. A stage is recorded as a pending operation in the
// pane's ledger and registered on the execution; each settle writes the stage's outcome on the
// pane (`SettleNativeStageOutcome`) and on the execution's stage; the first join's input is
// qualified through the coordinator (the focused pane's bounded grant, or a fenced gate), and the
// execution's stages settle once every pane has its three succeeded stages, or at once when one
// fails.
//
// The native session engine is a seam (`WorkspaceTurnEngine`): carrying a stage out, a
// preparation, the turn's own reveal request and the session's end are its. A stage's start is
// claimed once, by whoever carries it out: the stage execution's admission inside the processor's
// fence (`executeNativeCanvasStage`), or `MarkStarted` for an engine that carries it out otherwise;
// the host never claims it for the engine, so a stage run through the stage execution is not
// refused as already started, and no stage runs twice.
//
// Locks: `placementMu`, the coordinator's lock, the stage maps' lock (the turns' stages and
// flags, standing for the coordinator's) and the host's own `mu_` (the turns' signals) are each
// taken alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/canvas/coordinator.h"
#include "clients/presentation/turn_run.h"
#include "clients/workspace/host.h"
#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {

namespace presentation = clients::presentation;

class WorkspaceTurnHost;

// What a first join's turns need of the native session engine.
class WorkspaceTurnEngine {
 public:
  virtual ~WorkspaceTurnEngine() = default;
  // Fired when the pane's session ended.
  virtual std::shared_ptr<sync::Signal> SessionDone() = 0;
  // Carries one mapping or reveal out, claiming its start first (see the header's comment); its
  // state, error and receipt.
  virtual presentation::NativeStageResult Execute(WorkspaceTurnHost& host, presentation::nativeCanvasStageTurn& turn,
                                                  presentation::nativeCanvasStageOperation& operation) = 0;
  // Runs a started preparation to its end; it settles the preparation through the host and, when
  // it succeeded, asks for the frame's mapping.
  virtual void RunPreparation(WorkspaceTurnHost& host, const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn) = 0;
  // The turn's own reveal request (it joins the turn through `AddStage`).
  virtual kivsession::CanvasRequestDisposition RequestReveal(WorkspaceTurnHost& host, presentation::nativeCanvasStageTurn& turn) = 0;
  // The document's chrome owner wants a physical click before the focused pane takes input.
  virtual bool RequiresPhysicalInput() = 0;
};

// Whether every pane of the execution has exactly one succeeded preparation, mapping and reveal,
// started and settled without an error, of one frame and registration (placementMu held).
bool workspaceExecutionStagesSucceeded(const workspaceLayoutExecution& execution);

// Whether `identity` is the proposal's focused pane: a resource of the execution, the layout's
// focused session with one native canvas, and one connected, selected, eligible RDP or Stream
// session of that generation (placementMu held).
bool workspaceExecutionFocusedResource(const workspaceLayoutExecution& execution, const CanvasResourceIdentity& identity);

class WorkspaceTurnHost final : public presentation::NativeTurnHost {
 public:
  // The turns of the pane `identity` (its coordinator `entry`) on the arrangement's `mutation`;
  // `maps` the registration's stage maps when its turns are made there (their lock guards the
  // turns' stages and flags), else the host's own.
  WorkspaceTurnHost(std::shared_ptr<PlacementHost> placement, canvas::canvasCoordinator& coordinator,
                    std::shared_ptr<desktopstate::Document> document, std::shared_ptr<placementMutation> mutation,
                    CanvasResourceIdentity identity, uint64_t registration, std::shared_ptr<canvas::canvasEntry> entry,
                    WorkspaceTurnEngine& engine, std::shared_ptr<presentation::NativeStageMaps> maps = nullptr);

  // A new first-join turn of the frame `frame` at `source`.
  std::shared_ptr<presentation::nativeCanvasStageTurn> NewTurn(uint64_t source, const kivsession::PinnedCanvasFrameReference& frame);
  // Records a stage of the turn in the pane's ledger and registers it on the execution; the
  // operation id, or a refusal (a stage the execution refused is settled unstarted with state 6
  // and "WORKSPACE_MUTATION_NOT_ADMITTED" first). A preparation or mapping makes the turn ready,
  // as does a reveal.
  Result<uint64_t> AddStage(const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn, kivsession::CanvasNativeStageKind kind);
  // A stage already recorded in the pane's ledger and held by the turn (the registration's enqueue
  // made both), registered on the execution while the arrangement's mutation still owns it, and
  // (with `fence`) while its fence and the pane are current for it; the turn is told when it
  // became ready. Refused with "WORKSPACE_MUTATION_NOT_ADMITTED", nothing settled.
  Status RegisterStage(const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn,
                       const presentation::nativeCanvasStageOperation& operation,
                       const std::optional<uiprocessor::NativeWorkspaceFence>& fence = std::nullopt);
  // Claims the operation's start (false when it had started), marking the turn and the
  // execution's stage started.
  bool MarkStarted(presentation::nativeCanvasStageTurn& turn, presentation::nativeCanvasStageOperation& operation);
  // The arrangement's mutation the turns run under.
  const std::shared_ptr<placementMutation>& mutation() const { return mutation_; }
  // The turn's `done`, fired once by `FinishExit`.
  std::shared_ptr<sync::Signal> TurnDone(const presentation::nativeCanvasStageTurn& turn);

  bool HasMutation(const presentation::nativeCanvasStageTurn& turn) override;
  Context DocumentContext() override;
  std::shared_ptr<sync::Signal> SessionDone() override;
  std::shared_ptr<sync::Signal> TurnReady(const presentation::nativeCanvasStageTurn& turn) override;
  bool AwaitTurn(const Context& ctx, const presentation::nativeCanvasStageTurn& turn) override;
  void RunPreparation(const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn) override;
  presentation::NativeStageResult Execute(presentation::nativeCanvasStageTurn& turn, presentation::nativeCanvasStageOperation& operation) override;
  kivsession::CanvasRequestDisposition RequestReveal(presentation::nativeCanvasStageTurn& turn) override;
  std::shared_ptr<presentation::nativeCanvasStageOperation> RevealOperation(presentation::nativeCanvasStageTurn& turn) override;
  std::shared_ptr<presentation::nativeCanvasStageOperation> Stage(presentation::nativeCanvasStageTurn& turn,
                                                                  kivsession::CanvasNativeStageKind kind) override;
  std::vector<std::shared_ptr<presentation::nativeCanvasStageOperation>> CloseTurn(presentation::nativeCanvasStageTurn& turn) override;
  bool QualifyFirstJoin(presentation::nativeCanvasStageTurn& turn, const presentation::nativeCanvasStageOperation& reveal) override;
  void StoreSettlement(presentation::nativeCanvasStageTurn& turn, presentation::nativeCanvasStageOperation& operation,
                       const kivsession::CanvasNativeStageReceipt& receipt, bool reported) override;
  void FinishFirstJoinStages(presentation::nativeCanvasStageTurn& turn, CanvasCompletionState state, const std::optional<Error>& err) override;
  void DropJoinedProof(presentation::nativeCanvasStageTurn& turn) override;
  void FinishTurn(presentation::nativeCanvasStageTurn& turn) override;
  void FinishExit(presentation::nativeCanvasStageTurn& turn) override;

 private:
  struct Signals {
    std::shared_ptr<sync::Signal> ready = std::make_shared<sync::Signal>();
    std::shared_ptr<sync::Signal> done = std::make_shared<sync::Signal>();
    std::shared_ptr<NativeStageTurnBinding> binding = std::make_shared<NativeStageTurnBinding>();
    std::shared_ptr<presentation::nativeCanvasStageTurn> turn;  // keeps the key's address the turn's
    bool exited = false;
  };
  Signals& SignalsOf(const presentation::nativeCanvasStageTurn& turn);  // mu_ held
  // The turn's signals, its binding naming the document (mu_ held).
  Signals& AdoptLocked(const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn);

  const std::shared_ptr<PlacementHost> placement_;
  canvas::canvasCoordinator& coordinator_;
  const std::shared_ptr<desktopstate::Document> document_;
  const std::shared_ptr<placementMutation> mutation_;
  const std::shared_ptr<workspaceLayoutExecution> execution_;
  const CanvasResourceIdentity identity_;
  const uint64_t registration_;
  const std::shared_ptr<canvas::canvasEntry> entry_;
  WorkspaceTurnEngine& engine_;
  const std::shared_ptr<presentation::NativeStageMaps> maps_;
  std::mutex mu_;
  std::map<const presentation::nativeCanvasStageTurn*, Signals> signals_;  // guarded by mu_
};

}  // namespace kiv::clients::workspace
