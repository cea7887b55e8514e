// The run of one native canvas stage turn on its own task, and the settling of its operations:
// the turn waits (5 s at most) to be ready and for its mutation to become active, then runs its
// stages in order (a first join's preparation hands over to the preparation run), settles each
// operation exactly once, and ends its mutation.
//
// Locks: the placement lock, the coordinator's lock and the entry's input authority lock are each
// the host's, never two at once; an operation's `settled` is swapped atomically, so the first
// settle wins and later ones do nothing.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/presentation/native_stage.h"
#include "clients/presentation/stage_execution.h"

namespace kiv::clients::presentation {

inline constexpr auto kStageTurnBudget = std::chrono::seconds(5);

// What a turn's run needs of the host, the placement record and the coordinator.
class NativeTurnHost {
 public:
  virtual ~NativeTurnHost() = default;
  // The turn has a mutation with a record.
  virtual bool HasMutation(const nativeCanvasStageTurn& turn) = 0;
  virtual Context DocumentContext() = 0;
  // Fired when the registration's session ended, and when the turn became ready.
  virtual std::shared_ptr<sync::Signal> SessionDone() = 0;
  virtual std::shared_ptr<sync::Signal> TurnReady(const nativeCanvasStageTurn& turn) = 0;
  // The wait for the turn's mutation to become the record's active one (within `ctx`).
  virtual bool AwaitTurn(const Context& ctx, const nativeCanvasStageTurn& turn) = 0;
  // Hands a first join holding a preparation over to the preparation run.
  virtual void RunPreparation(const std::shared_ptr<nativeCanvasStageTurn>& turn) = 0;
  // One stage carried out (the stage execution).
  virtual NativeStageResult Execute(nativeCanvasStageTurn& turn, nativeCanvasStageOperation& operation) = 0;
  // The turn's own reveal request of a first join (`requestFrame` of its registration).
  virtual CanvasRequestDisposition RequestReveal(nativeCanvasStageTurn& turn) = 0;
  // The reveal operation of the turn read under the coordinator's lock.
  virtual std::shared_ptr<nativeCanvasStageOperation> RevealOperation(nativeCanvasStageTurn& turn) = 0;
  // The turn's operation of `kind`, read under the coordinator's lock (a stage may join the turn
  // from another thread while it runs).
  virtual std::shared_ptr<nativeCanvasStageOperation> Stage(nativeCanvasStageTurn& turn, CanvasNativeStageKind kind) = 0;
  // Marks the turn finished under the coordinator's lock, so that no stage joins it any more, and
  // answers the operations it held then.
  virtual std::vector<std::shared_ptr<nativeCanvasStageOperation>> CloseTurn(nativeCanvasStageTurn& turn) = 0;
  // A first join's input qualification and focus gate (the focused resource's bounded grant, or
  // a fenced focus gate); false when a condition failed.
  virtual bool QualifyFirstJoin(nativeCanvasStageTurn& turn, const nativeCanvasStageOperation& reveal) = 0;
  // The coordinator's and placement record's side of a settle: the refusal line, the stored
  // receipt and outcome, the ledger, the resize, the first join's stage outcome and `done`.
  virtual void StoreSettlement(nativeCanvasStageTurn& turn, nativeCanvasStageOperation& operation,
                               const CanvasNativeStageReceipt& receipt, bool reported) = 0;
  virtual void FinishFirstJoinStages(nativeCanvasStageTurn& turn, CanvasCompletionState state,
                                     const std::optional<Error>& err) = 0;
  // Under the placement lock: drops the record's joined proof when it is the turn's.
  virtual void DropJoinedProof(nativeCanvasStageTurn& turn) = 0;
  // Marks the turn finished (under the coordinator's lock) and ends a joined layout's mutation.
  virtual void FinishTurn(nativeCanvasStageTurn& turn) = 0;
  // Closes `done` once; a first join lets the producer reconcile a stopped execution.
  virtual void FinishExit(nativeCanvasStageTurn& turn) = 0;
};

// Runs the turn; see the header's comment.
void runNativeCanvasStageTurn(NativeTurnHost& host, const std::shared_ptr<nativeCanvasStageTurn>& turn);

// The first settle of a started or finished operation; state 0 or 3 without an error takes
// "canvas owner outcome unknown". Answers whether this call settled it.
bool settleNativeCanvasStageOperation(NativeTurnHost& host, nativeCanvasStageTurn& turn,
                                      nativeCanvasStageOperation& operation, CanvasNativeStageReceipt receipt);
// An operation that never started, settled with the request's identity and the given outcome.
bool settleUnstartedNativeCanvasOperation(NativeTurnHost& host, nativeCanvasStageTurn& turn,
                                          const std::shared_ptr<nativeCanvasStageOperation>& operation,
                                          CanvasCompletionState state, const Error& err);

}  // namespace kiv::clients::presentation
