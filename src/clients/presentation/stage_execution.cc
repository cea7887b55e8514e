#include "clients/presentation/stage_execution.h"

#include <cmath>
#include <utility>

#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/document.h"

namespace kiv::clients::presentation {
namespace {

bool Finite(double v) { return std::isfinite(v); }
bool Positive(double v) { return std::isfinite(v) && v > 0; }

CanvasNativeStageReceipt ReceiptOf(const CanvasNativeStageRequest& r) {
  CanvasNativeStageReceipt out;
  out.Identity = r.Identity;
  out.OperationID = r.OperationID;
  out.Kind = r.Kind;
  out.SourceRevision = r.SourceRevision;
  out.ObservationRevision = r.ObservationRevision;
  out.Frame = r.Frame;
  return out;
}

bool StateAllowed(CanvasCompletionState state, bool has_error) {
  switch (state) {
    case 0:
    case 4:
    case 6:
      return true;
    case 2:
      return !has_error;
    case 3:
      return has_error;
    default:
      return false;
  }
}

// The stage's own rule on a succeeded receipt.
bool SucceededStageHolds(const CanvasNativeStageReceipt& r) {
  const CanvasFrameGeometry& g = r.Geometry;
  switch (r.Kind) {
    case kStagePreparation:
      return r.HasGeometry && validHiddenPreparedCanvasGeometry(g);
    case kStageMapping:
      return r.HasGeometry && !g.Visible && !g.Focused && g.RemoteWidth != 0 && g.RemoteHeight != 0;
    case kStageReveal:
      return r.HasGeometry && g.Visible;
    default:
      return true;
  }
}

}  // namespace

Error StageRefusal(const std::string& word) { return Error::New(word).WithPayload(workspaceStageRefusal{word}); }

std::string StageRefusalWord(const Error& err) {
  if (const auto* refusal = std::any_cast<workspaceStageRefusal>(&err.Payload())) return refusal->word;
  for (const Error& cause : err.Causes()) {
    if (auto word = StageRefusalWord(cause); !word.empty()) return word;
  }
  return "";
}

const Error& ErrWorkspaceOwnerJoinIncomplete() {
  static const Error err = Error::New("workspace owner join incomplete");
  return err;
}

bool validNativeCanvasPlacement(const CanvasFrameGeometry& g) {
  return Finite(g.X) && Finite(g.Y) && Positive(g.Width) && Positive(g.Height) && Positive(g.BackingScale) &&
         g.BackingWidth >= 1 && g.BackingHeight >= 1 && (g.Visible || !g.Focused) &&
         ((g.RemoteWidth == 0) == (g.RemoteHeight == 0));
}

bool validHiddenPreparedCanvasGeometry(const CanvasFrameGeometry& g) {
  return Positive(g.Width) && Positive(g.Height) && Positive(g.BackingScale) && g.BackingWidth >= 1 &&
         g.BackingHeight >= 1 && !g.Visible && !g.Focused && g.RemoteWidth == 0 && g.RemoteHeight == 0;
}

bool nativeCanvasRequestMatchesSurface(const kivsession::CanvasSurfaceIdentity& registration,
                                       const CanvasNativeStageRequest& r) {
  if (!(r.Identity == registration) || r.OperationID == 0) return false;
  switch (r.Kind) {
    case kStageGeometry:
      return r.SourceRevision == 0 && r.ObservationRevision != 0 && !r.Frame.ref && validNativeCanvasPlacement(r.Placement);
    case kStageMapping:
    case kStageReveal:
    case kStagePreparation:
      return r.SourceRevision != 0 && r.ObservationRevision == 0 && r.Frame.ref &&
             r.Placement == CanvasFrameGeometry{};
    default:
      return false;
  }
}

bool nativeCanvasReceiptMatches(const CanvasNativeStageReceipt& receipt, const CanvasNativeStageRequest& request) {
  if (!(receipt.Identity == request.Identity) || receipt.OperationID != request.OperationID ||
      receipt.Kind != request.Kind || receipt.SourceRevision != request.SourceRevision ||
      receipt.ObservationRevision != request.ObservationRevision) {
    return false;
  }
  if (!StateAllowed(receipt.State, receipt.Err.has_value())) return false;
  if (receipt.State != 2) return true;
  if (receipt.Kind == kStageGeometry) {
    CanvasFrameGeometry want = request.Placement;
    want.Visible = false;
    want.Focused = false;
    return receipt.HasGeometry && receipt.Geometry == want;
  }
  if (receipt.Kind == kStagePreparation) return receipt.HasGeometry && validHiddenPreparedCanvasGeometry(receipt.Geometry);
  return true;
}

bool AdmitNativeStageLocked(const NativeStageAdmissionView& v, const nativeCanvasStageTurn& turn,
                            const CanvasNativeStageRequest& request, std::string& word) {
  word = "execution-fence";
  const NativeStageBasis& basis = turn.basis;
  if (!v.mutation_active || v.mutation_finished || basis.gateVersion != v.record_gate_version ||
      basis.gateVersion != v.mutation_gate_version || v.reservation || v.withdrawal || !(v.head == basis.head) ||
      v.renderer_intent_floor != basis.intentFloor || v.renderer_intent_floor <= v.retired_through_intent || !v.blocked ||
      !v.registration_active || !(v.registration_identity == request.Identity)) {
    return false;
  }
  if (!v.registration_of_turn || !v.document_current || !v.native_document_current || !v.presentation_current) return false;
  if (basis.firstJoin) {
    if (v.turn_has_proof || !basis.offer_id.empty() || basis.execution == nullptr || !v.execution_of_mutation ||
        !v.mutation_native_of_turn || !(v.execution_head == basis.head) || v.execution_intent != basis.intentFloor ||
        v.execution_gate_version != basis.gateVersion || !v.execution_fence_current) {
      return false;
    }
    word = "stage-prerequisite";
    const auto& s = v.stage;
    if (!s || !s->registered || s->started || s->settled || !(s->identity == request.Identity) ||
        s->kind != request.Kind || s->sourceRevision != request.SourceRevision || s->frame != request.Frame.ref.get()) {
      return false;
    }
  } else if (!v.joined_proof_matches) {
    return false;
  }
  return !v.session_ended;
}

NativeStageResult executeNativeCanvasStage(NativeStageExecutionHost& host, nativeCanvasRegistration& registration,
                                           nativeCanvasStageTurn& turn, nativeCanvasStageOperation& operation) {
  if (!registration.surface || !host.TurnParts(turn)) {
    return {0, desktopstate::ErrDocumentAuthorityRevoked(), {}};
  }
  CanvasNativeStageRequest request = operation.request;
  if (request.Kind == kStageGeometry) {
    auto placement = host.RefreshPlacement(turn, operation);
    if (!placement) return {0, placement.error(), {}};
    request.Placement = *placement;
  }
  if (!nativeCanvasRequestMatchesSurface(registration.identity, request)) {
    return {0, canvas::OutcomeUnsupported(), {}};
  }

  std::string word = "processor-fence";
  bool entered = false;
  bool admitted = false;
  std::optional<CanvasNativeStageReceipt> slot;
  Status dispatched = host.Dispatch([&]() -> Status {
    entered = true;
    std::function<void()> readers;
    host.WithStageFence(turn, operation, [&](const NativeStageAdmissionView& view) {
      if (!AdmitNativeStageLocked(view, turn, request, word)) return false;
      word = "document-reader";
      readers = host.TryDocumentReaders(turn);
      bool expected = false;
      if (!readers || !operation.started.compare_exchange_strong(expected, true)) return false;
      host.MarkStartedLocked(turn, operation);
      turn.started.store(true);
      admitted = true;
      return true;
    });
    if (admitted) {
      if (request.Kind == kStagePreparation) {
        // Preparations run through their own steps, never through this call.
        CanvasNativeStageReceipt receipt = ReceiptOf(request);
        receipt.State = 4;
        receipt.Err = canvas::OutcomeUnsupported();
        slot = std::move(receipt);
      } else {
        slot = registration.surface->ExecuteNativeStage(request);
      }
    }
    if (readers) readers();
    return Ok();
  });

  if (!entered) {
    return {6, Error::Join({canvas::OutcomeUnknown(), dispatched ? Error::New("dispatch did not run") : dispatched.error()}),
            {}};
  }
  if (!admitted) return {6, Error::Join({canvas::MutationNotAdmitted(), StageRefusal(word)}), {}};
  CanvasNativeStageReceipt receipt = slot ? *slot : CanvasNativeStageReceipt{};
  if (!dispatched) return {0, Error::Join({canvas::OutcomeUnknown(), dispatched.error()}), receipt};
  if (!nativeCanvasReceiptMatches(receipt, request)) return {0, canvas::OutcomeUnknown(), receipt};
  if (receipt.State == 2 && !SucceededStageHolds(receipt)) return {0, canvas::OutcomeUnknown(), receipt};
  return {receipt.State, receipt.Err, receipt};
}

}  // namespace kiv::clients::presentation
