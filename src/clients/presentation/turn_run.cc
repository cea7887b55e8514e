// Native canvas stage turn runs and their settlement.
#include "clients/presentation/turn_run.h"

#include <vector>

#include "base/sync/select.h"
#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/document.h"
#include "clients/presentation/chrome_protection.h"

namespace kiv::clients::presentation {
namespace {

CanvasNativeStageReceipt ReceiptOf(const CanvasNativeStageRequest& request, CanvasCompletionState state,
                                   const std::optional<Error>& err) {
  CanvasNativeStageReceipt r;
  r.Identity = request.Identity;
  r.OperationID = request.OperationID;
  r.Kind = request.Kind;
  r.SourceRevision = request.SourceRevision;
  r.ObservationRevision = request.ObservationRevision;
  r.Frame = request.Frame;
  r.State = state;
  r.Err = err;
  return r;
}

// Settles every stage of a turn that never ran, with one outcome, then ends the turn. The turn is
// closed before its stages are taken, so a stage joining it meanwhile is refused rather than left
// pending.
void SettleUnstartedTurn(NativeTurnHost& host, nativeCanvasStageTurn& turn, CanvasCompletionState state,
                         const Error& err) {
  for (const auto& operation : host.CloseTurn(turn)) {
    if (!operation || operation->started.load() || operation->settled.exchange(true)) continue;
    host.StoreSettlement(turn, *operation, ReceiptOf(operation->request, state, err), false);
  }
  host.FinishTurn(turn);
  if (turn.basis.firstJoin) host.FinishFirstJoinStages(turn, state, err);
}

}  // namespace

bool settleNativeCanvasStageOperation(NativeTurnHost& host, nativeCanvasStageTurn& turn,
                                      nativeCanvasStageOperation& operation, CanvasNativeStageReceipt receipt) {
  if (operation.settled.exchange(true)) return false;
  if ((receipt.State == 0 || receipt.State == 3) && !receipt.Err) receipt.Err = canvas::OutcomeUnknown();
  host.StoreSettlement(turn, operation, receipt, true);
  return true;
}

bool settleUnstartedNativeCanvasOperation(NativeTurnHost& host, nativeCanvasStageTurn& turn,
                                          const std::shared_ptr<nativeCanvasStageOperation>& operation,
                                          CanvasCompletionState state, const Error& err) {
  if (!operation || operation->started.load()) return false;
  return settleNativeCanvasStageOperation(host, turn, *operation, ReceiptOf(operation->request, state, err));
}

void runNativeCanvasStageTurn(NativeTurnHost& host, const std::shared_ptr<nativeCanvasStageTurn>& turn) {
  if (!turn || !host.HasMutation(*turn)) return;
  auto bounded = WithTimeout(host.DocumentContext(), kStageTurnBudget);
  const Context ctx = bounded.first;
  struct ExitTurn {
    NativeTurnHost& host;
    nativeCanvasStageTurn& turn;
    Canceler& cancel;
    ~ExitTurn() {
      cancel();
      host.FinishExit(turn);
    }
  } on_exit{host, *turn, bounded.second};

  // Ready, or the session, the document or the 5 s ending first.
  {
    auto session = host.SessionDone();
    auto ready = host.TurnReady(*turn);
    const Context doc = host.DocumentContext();
    auto picked = sync::Select(ctx, {*session, sync::Case::Done(doc), *ready});
    if (!picked || *picked != 2) {
      const bool revoked = picked || doc.Done() || session->Fired();
      SettleUnstartedTurn(host, *turn, 6,
                          revoked ? desktopstate::ErrDocumentAuthorityRevoked() : *ctx.Err());
      return;
    }
  }
  if (!host.AwaitTurn(ctx, *turn)) {
    SettleUnstartedTurn(host, *turn, 6, ErrWorkspaceMutationNotAdmitted());
    return;
  }
  if (turn->basis.firstJoin && host.Stage(*turn, kStagePreparation)) {
    host.RunPreparation(turn);
    return;
  }

  const std::vector<CanvasNativeStageKind> kinds =
      turn->geometryOnly ? std::vector<CanvasNativeStageKind>{kStageGeometry}
                         : std::vector<CanvasNativeStageKind>{kStageMapping, kStageReveal};
  CanvasCompletionState state = 2;
  std::optional<Error> err;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (turn->basis.firstJoin && !turn->geometryOnly && kinds[i] == kStageReveal && !host.Stage(*turn, kStageReveal)) {
      const CanvasRequestDisposition d = host.RequestReveal(*turn);
      if (d.State != 1 && d.State != 2) {
        state = 6;
        err = ErrWorkspaceOwnerJoinIncomplete();
        break;
      }
      auto reveal = host.RevealOperation(*turn);
      if (!reveal || reveal->request.OperationID != d.OperationID || reveal->request.Kind != kStageReveal ||
          reveal->request.Frame.ref != turn->frame.ref || reveal->request.SourceRevision != turn->sourceFrame) {
        state = 0;
        err = canvas::OutcomeUnknown();
        break;
      }
    }
    auto operation = host.Stage(*turn, kinds[i]);
    if (!operation) continue;
    NativeStageResult result = host.Execute(*turn, *operation);
    CanvasNativeStageReceipt receipt = result.receipt;
    receipt.State = result.state;
    receipt.Err = result.err;
    // The turn's result carries the error the stage was settled with.
    if ((receipt.State == 0 || receipt.State == 3) && !receipt.Err) receipt.Err = canvas::OutcomeUnknown();
    settleNativeCanvasStageOperation(host, *turn, *operation, receipt);
    if (result.state != 2) {
      for (std::size_t j = i + 1; j < kinds.size(); ++j) {
        settleUnstartedNativeCanvasOperation(host, *turn, host.Stage(*turn, kinds[j]), 6,
                                             ErrWorkspaceMutationNotAdmitted());
      }
      state = receipt.State;
      err = receipt.Err;
      break;
    }
  }
  // Closed before the turn ends: a stage that joined it after the list passed its place (a reveal
  // asked for while the mapping failed) is settled here, never left pending.
  for (const auto& operation : host.CloseTurn(*turn)) {
    settleUnstartedNativeCanvasOperation(host, *turn, operation, 6, ErrWorkspaceMutationNotAdmitted());
  }

  if (turn->basis.firstJoin) {
    if (state == 2 && !turn->geometryOnly) {
      auto reveal = host.Stage(*turn, kStageReveal);
      if (!reveal || !host.QualifyFirstJoin(*turn, *reveal)) {
        state = 0;
        err = ErrWorkspaceOwnerJoinIncomplete();
      }
    }
    host.FinishFirstJoinStages(*turn, state, err);
  }
  if (turn->started.load()) host.DropJoinedProof(*turn);
  host.FinishTurn(*turn);
}

}  // namespace kiv::clients::presentation
