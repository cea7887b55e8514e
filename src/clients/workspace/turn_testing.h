// A pane's native engine for a first join's stage turns on the workspace's turn host: every
// stage succeeds unless told otherwise, each turn runs on a thread of its own, the preparation
// asks for its frame's mapping and the mapping's turn asks for its own reveal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/presentation/turn_run.h"
#include "clients/workspace/turn_host.h"

namespace kiv::clients::workspace::testing {

// The native engine of one pane: every stage succeeds unless told otherwise, the reveal with the
// pane's placed geometry shown.
struct TurnEngine final : WorkspaceTurnEngine {
  // The pane whose placed geometry the reveal shows.
  canvas::canvasCoordinator* coordinator = nullptr;
  canvas::CanvasDocument document;
  CanvasResourceIdentity identity;
  std::shared_ptr<sync::Signal> session = std::make_shared<sync::Signal>();
  bool physical = true;
  CanvasCompletionState mapping_state = 2;
  bool reveal_refused = false;
  std::mutex mu;
  std::vector<std::thread> threads;  // guarded by mu
  std::vector<uint8_t> executed;     // guarded by mu

  ~TurnEngine() override { Join(); }
  void Join() {
    for (;;) {
      std::vector<std::thread> taken;
      {
        std::lock_guard g(mu);
        taken.swap(threads);
      }
      if (taken.empty()) return;
      for (auto& t : taken) t.join();
    }
  }
  void Run(WorkspaceTurnHost& host, const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn) {
    std::lock_guard g(mu);
    threads.emplace_back([&host, turn] { presentation::runNativeCanvasStageTurn(host, turn); });
  }

  std::shared_ptr<sync::Signal> SessionDone() override { return session; }
  // Carries the stage out itself, so it claims the start itself; a stage already started is refused.
  presentation::NativeStageResult Execute(WorkspaceTurnHost& host, presentation::nativeCanvasStageTurn& turn,
                                          presentation::nativeCanvasStageOperation& operation) override {
    presentation::NativeStageResult r;
    if (!host.MarkStarted(turn, operation)) {
      r.state = 6;
      r.err = ErrWorkspaceMutationNotAdmitted();
      return r;
    }
    {
      std::lock_guard g(mu);
      executed.push_back(operation.request.Kind);
    }
    r.receipt.Identity = operation.request.Identity;
    r.receipt.OperationID = operation.request.OperationID;
    r.receipt.Kind = operation.request.Kind;
    r.receipt.SourceRevision = operation.request.SourceRevision;
    r.receipt.Frame = operation.request.Frame;
    r.state = operation.request.Kind == kStageMapping ? mapping_state : CanvasCompletionState{2};
    if (r.state != 2) r.err = Error::New("mapping failed");
    if (operation.request.Kind == kStageReveal) {
      r.receipt.Geometry = PlacedGeometry();
      r.receipt.Geometry.Visible = true;
      r.receipt.HasGeometry = true;
    }
    return r;
  }
  // Runs the preparation in place of the one below when set.
  std::function<void(WorkspaceTurnHost&, const std::shared_ptr<presentation::nativeCanvasStageTurn>&)> prepare;
  void RunPreparation(WorkspaceTurnHost& host, const std::shared_ptr<presentation::nativeCanvasStageTurn>& turn) override {
    if (prepare) return prepare(host, turn);
    std::shared_ptr<presentation::nativeCanvasStageOperation> op = turn->stages.at(kStagePrepare);
    host.MarkStarted(*turn, *op);
    kivsession::CanvasNativeStageReceipt receipt;
    receipt.OperationID = op->request.OperationID;
    receipt.Kind = kStagePrepare;
    receipt.State = 2;
    presentation::settleNativeCanvasStageOperation(host, *turn, *op, receipt);
    host.FinishTurn(*turn);
    // The prepared frame asks for its mapping, which makes a turn of its own.
    std::shared_ptr<presentation::nativeCanvasStageTurn> mapping = host.NewTurn(turn->sourceFrame, turn->frame);
    if (host.AddStage(mapping, kStageMapping)) Run(host, mapping);
  }
  kivsession::CanvasRequestDisposition RequestReveal(WorkspaceTurnHost& host, presentation::nativeCanvasStageTurn& turn) override {
    if (reveal_refused) return {0, 0};
    // The turn is the host's: find its owner through the stages' back reference.
    std::shared_ptr<presentation::nativeCanvasStageTurn> self = turn.stages.at(kStageMapping)->turn.lock();
    Result<uint64_t> id = host.AddStage(self, kStageReveal);
    if (!id) return {0, 0};
    return {1, *id};
  }
  bool RequiresPhysicalInput() override { return physical; }

  kivsession::CanvasFrameGeometry PlacedGeometry() {
    Result<canvas::CanvasOwnedSnapshot> s = coordinator->OwnedSnapshot(document);
    if (!s) return {};
    for (const canvas::CanvasOwnedAllocation& a : s->Allocations) {
      if (a.Identity == identity) return a.Outcome.Geometry;
    }
    return {};
  }
};

}  // namespace kiv::clients::workspace::testing
