#include "clients/presentation/preparation.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "clients/canvas/coordinator.h"

namespace kiv::clients::presentation {
namespace {

bool ZeroPresentation(const kivsession::CanvasPresentationCompletion& p) {
  return p.OwnerID == 0 && p.OwnerGeneration == 0 && p.SourceGeneration == 0 && p.PublicationID == 0 && p.Outcome == 0 &&
         !p.Presented;
}

// The presentation a final step settles: of an owner, first source generation, the stage's
// publication.
bool SettledPresentation(const CanvasPreparationStepReceipt& r, std::uint64_t source_revision) {
  const auto& p = r.Presentation;
  return r.HasPresentation && p.OwnerID != 0 && p.OwnerGeneration != 0 && p.SourceGeneration == 1 &&
         p.PublicationID == source_revision;
}

// The rows of a step from `first` of a frame `height` rows high; 0 when no rows step starts there.
std::uint32_t RowsAt(std::uint32_t first, std::uint32_t height) {
  if (first >= height || first % kPreparationRows != 0) return 0;
  return std::min(height - first, kPreparationRows);
}

Error Joined(std::vector<std::optional<Error>> parts) {
  std::vector<Error> errs;
  for (auto& e : parts) {
    if (e) errs.push_back(std::move(*e));
  }
  return Error::Join(std::move(errs));
}

}  // namespace

bool SameStageRequest(const CanvasNativeStageRequest& a, const CanvasNativeStageRequest& b) {
  return a.Identity == b.Identity && a.OperationID == b.OperationID && a.Kind == b.Kind &&
         a.SourceRevision == b.SourceRevision && a.ObservationRevision == b.ObservationRevision &&
         a.Frame.ref == b.Frame.ref && a.Placement == b.Placement;
}

bool SamePreparationStep(const CanvasPreparationStepRequest& a, const CanvasPreparationStepRequest& b) {
  return SameStageRequest(a.Stage, b.Stage) && a.SurfaceEpoch == b.SurfaceEpoch && a.Ordinal == b.Ordinal &&
         a.Kind == b.Kind && a.FirstRow == b.FirstRow && a.RowCount == b.RowCount;
}

std::shared_ptr<nativeCanvasPreparationStep> nativeCanvasPreparationProgress::nextStep(
    const CanvasNativeStageRequest& stage) {
  if (terminal || cancelled || inFlight || stage.Kind != kStagePreparation || stage.OperationID == 0 ||
      stage.SourceRevision == 0 || nextOrdinal == 0) {
    return nullptr;
  }
  auto step = std::make_shared<nativeCanvasPreparationStep>();
  CanvasPreparationStepRequest& r = step->request;
  r.Stage = stage;
  r.SurfaceEpoch = shape.SurfaceEpoch;
  r.Ordinal = nextOrdinal;
  const std::uint32_t height = shape.Height;
  if (nextRow < height) {
    if (nextRow % kPreparationRows != 0) {
      cleanupRequired = terminal = true;
      return nullptr;
    }
    r.Kind = kStepRows;
    r.FirstRow = nextRow;
    r.RowCount = std::min(height - nextRow, kPreparationRows);
  } else if (nextRow == height) {
    r.Kind = kStepFinal;
    r.FirstRow = height;
    r.RowCount = 0;
  } else {
    cleanupRequired = terminal = true;
    return nullptr;
  }
  inFlight = step;
  return step;
}

bool nativeCanvasPreparationStepReceiptMatches(std::uint32_t width, std::uint32_t height, std::uint64_t surface_epoch,
                                               bool started, const CanvasPreparationStepReceipt& receipt,
                                               const CanvasPreparationStepRequest& step) {
  if (!SamePreparationStep(receipt.Request, step) || width < 1 || width > 16384 || height < 1 || height > 16384 ||
      surface_epoch == 0 || surface_epoch != step.SurfaceEpoch || step.Stage.Kind != kStagePreparation ||
      step.Stage.OperationID == 0 || step.Stage.SourceRevision == 0 || step.Ordinal == 0) {
    return false;
  }
  const bool has_error = receipt.Err.has_value();
  switch (receipt.State) {
    case 0:
    case 4:
    case 6:
      break;
    case 2:
      if (has_error) return false;
      break;
    case 3:
      if (!has_error) return false;
      break;
    default:
      return false;
  }
  if (!started && (receipt.State == 2 || receipt.PreparationComplete || receipt.PinReleased ||
                   receipt.PresentationSettled || receipt.HasPresentation)) {
    return false;
  }
  if (step.Kind == kStepRows) {
    const std::uint32_t rows = RowsAt(step.FirstRow, height);
    if (rows == 0 || rows != step.RowCount || step.Ordinal != step.FirstRow / kPreparationRows + 1 ||
        receipt.HasPresentation || !ZeroPresentation(receipt.Presentation)) {
      return false;
    }
    if (receipt.State != 2) return !receipt.PreparationComplete;
    return receipt.StepComplete && !receipt.PreparationComplete && !receipt.PinReleased && !receipt.PresentationSettled &&
           receipt.NextRow == step.FirstRow + rows;
  }
  if (step.Kind == kStepFinal) {
    const std::uint64_t ordinal = (static_cast<std::uint64_t>(height) + kPreparationRows - 1) / kPreparationRows + 1;
    if (step.Ordinal != ordinal || step.FirstRow != height || step.RowCount != 0) return false;
    const auto& p = receipt.Presentation;
    const std::uint64_t source = step.Stage.SourceRevision;
    if (receipt.State != 2) {
      if (receipt.PreparationComplete) return false;
      if (!receipt.HasPresentation) return ZeroPresentation(p);
      return SettledPresentation(receipt, source) && !p.Presented && p.Outcome >= 2 && p.Outcome <= 4 &&
             receipt.PresentationSettled;
    }
    return receipt.StepComplete && receipt.PreparationComplete && receipt.NextRow == height && receipt.PinReleased &&
           receipt.PresentationSettled && SettledPresentation(receipt, source) && p.Presented && p.Outcome == 1;
  }
  return false;
}

bool nativeCanvasPreparationProgress::reconcileStep(const CanvasPreparationStepReceipt& receipt) {
  if (!inFlight) return false;
  nativeCanvasPreparationStep& step = *inFlight;
  step.exited = true;
  step.receiptHeld = true;
  const bool started = step.started.load();
  const CanvasPreparationStepRequest& r = step.request;
  bool reconciled = false;
  if (nativeCanvasPreparationStepReceiptMatches(shape.Width, shape.Height, shape.SurfaceEpoch, started, receipt, r)) {
    if (receipt.State == 2 && started && r.Kind == kStepRows) {
      const std::uint32_t rows = RowsAt(r.FirstRow, shape.Height);
      if (rows == r.RowCount && receipt.NextRow == r.FirstRow + rows && receipt.StepComplete &&
          !receipt.PreparationComplete && !receipt.PinReleased && !receipt.PresentationSettled &&
          nextOrdinal < std::numeric_limits<std::uint32_t>::max()) {
        nextRow = receipt.NextRow;
        ++nextOrdinal;
        reconciled = true;
      }
    } else if (receipt.State == 2 && started && r.Kind == kStepFinal) {
      if (r.FirstRow == shape.Height && r.RowCount == 0 && receipt.NextRow == shape.Height && receipt.StepComplete &&
          receipt.PreparationComplete && receipt.PinReleased && receipt.PresentationSettled) {
        terminal = preparationComplete = true;
        reconciled = true;
      }
    } else if ((receipt.State == 4 || receipt.State == 6) && !started) {
      cancelled = terminal = true;
      cleanupRequired = nextRow != 0;
      reconciled = true;
    }
  }
  if (!reconciled) {
    cancelled = cleanupRequired = terminal = true;
    return false;
  }
  lastReceipt = receipt;
  inFlight.reset();
  return true;
}

std::pair<CanvasCompletionState, std::optional<Error>> cancelNativeCanvasPreparation(
    NativePreparationHost& host, nativeCanvasRegistration& registration, const nativeCanvasStageOperation& operation,
    nativeCanvasPreparationProgress& progress) {
  if (!registration.surface) return {0, canvas::OutcomeUnknown()};
  bool ran = false;
  CanvasPreparationCancelReceipt receipt;
  Status dispatched = host.Dispatch([&]() -> Status {
    ran = true;
    receipt = registration.surface->CancelPinnedFramePreparation(operation.request);
    return Ok();
  });
  if (!ran || !dispatched) {
    return {0, Joined({canvas::OutcomeUnknown(), dispatched ? std::optional<Error>(Error::New("cancellation did not run"))
                                                            : std::optional<Error>(dispatched.error())})};
  }
  std::uint64_t epoch = 0;
  bool cleanup = false;
  host.WithPlacementLock([&] {
    epoch = progress.shape.SurfaceEpoch;
    cleanup = progress.cleanupRequired;
  });
  if (SameStageRequest(receipt.Stage, operation.request) && receipt.SurfaceEpoch == epoch) {
    switch (receipt.State) {
      case 0:
      case 4:
      case 6:
        return {receipt.State, receipt.Err};
      case 2:
        if (!receipt.Err && receipt.PinReleased && receipt.PresentationSettled && receipt.Complete &&
            (!cleanup || host.MarkCleanupComplete(progress))) {
          return {2, std::nullopt};
        }
        break;
      case 3:
        if (receipt.Err) return {3, receipt.Err};
        break;
      default:
        break;
    }
  }
  return {0, canvas::OutcomeUnknown()};
}

void runNativeCanvasPreparation(NativePreparationHost& host, nativeCanvasRegistration& registration,
                                const nativeCanvasStageOperation& operation, nativeCanvasPreparationProgress& progress) {
  if (!registration.surface || operation.request.Kind != kStagePreparation) {
    host.Finish(4, canvas::OutcomeUnsupported());
    return;
  }
  for (;;) {
    std::shared_ptr<nativeCanvasPreparationStep> step;
    bool dispatched = false;
    bool cleanup = false;
    host.WithPlacementLock([&] {
      if (host.PreparationCurrentLocked(operation)) {
        step = progress.nextStep(operation.request);
        if (step && progress.inFlight == step && !step->dispatched && !step->started.load()) {
          step->dispatched = true;
          dispatched = true;
        }
      } else {
        progress.cancelled = progress.terminal = true;
        progress.cleanupRequired = progress.nextRow != 0 && !progress.preparationComplete;
      }
      cleanup = progress.cleanupRequired;
    });
    if (!dispatched) {
      if (!cleanup) {
        host.Finish(6, canvas::MutationNotAdmitted());
        return;
      }
      auto [cancel_state, cancel_err] = cancelNativeCanvasPreparation(host, registration, operation, progress);
      if (cancel_state == 2) {
        host.Finish(6, canvas::MutationNotAdmitted());
      } else {
        host.Finish(0, Joined({canvas::OutcomeUnknown(), canvas::MutationNotAdmitted(), cancel_err}));
      }
      return;
    }

    auto [state, err, receipt] = host.ExecuteStep(step);
    bool reconciled = false;
    bool complete = false;
    host.WithPlacementLock([&, &receipt = receipt] {
      reconciled = progress.reconcileStep(receipt);
      if (reconciled) complete = progress.preparationComplete;
      cleanup = progress.cleanupRequired;
    });
    if (state != 2 || !reconciled) {
      // A step that reported success but did not fit is an unknown outcome, never a success.
      std::optional<Error> step_err = err;
      if (state == 2 && !step_err) step_err = canvas::OutcomeUnknown();
      if (!cleanup) {
        host.Finish(state == 2 ? 0 : state, step_err);
        return;
      }
      auto [cancel_state, cancel_err] = cancelNativeCanvasPreparation(host, registration, operation, progress);
      if (cancel_state == 2) {
        host.Finish(state == 0 ? 6 : state == 2 ? 0 : state, step_err);
      } else {
        host.Finish(0, Joined({canvas::OutcomeUnknown(), step_err, cancel_err}));
      }
      return;
    }
    if (complete) break;
  }
  auto geometry = host.PreparedGeometry();
  if (geometry) {
    host.FinishWithGeometry(*geometry);
    return;
  }
  auto [cancel_state, cancel_err] = cancelNativeCanvasPreparation(host, registration, operation, progress);
  host.Finish(0, Joined({canvas::OutcomeUnknown(), geometry.error(),
                         cancel_state == 2 ? std::nullopt : cancel_err}));
}

}  // namespace kiv::clients::presentation
