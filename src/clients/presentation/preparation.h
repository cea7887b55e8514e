// The preparation of a pinned frame on a still hidden native surface: steps of at most 64 rows,
// then a final step that releases the pin and settles the frame's presentation; the matching of
// each step's receipt, the native cancellation of a preparation stopped half way, and the run
// that ends in the prepared geometry or in a settled failure.
//
// Locks: a progress and its steps are guarded by the host's placement lock (`WithPlacementLock`);
// native calls run through the backend's `Dispatch` with that lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "base/error/error.h"
#include "clients/kivsession/canvas.h"
#include "clients/presentation/stage_execution.h"

namespace kiv::clients::presentation {

using kivsession::CanvasPreparationCancelReceipt;
using kivsession::CanvasPreparationShape;
using kivsession::CanvasPreparationStepReceipt;
using kivsession::CanvasPreparationStepRequest;

inline constexpr kivsession::CanvasPreparationStepKind kStepRows = 1;
inline constexpr kivsession::CanvasPreparationStepKind kStepFinal = 2;
inline constexpr std::uint32_t kPreparationRows = 64;

struct nativeCanvasPreparationStep {
  CanvasPreparationStepRequest request;
  std::atomic<bool> started{false};
  bool dispatched = false;
  bool exited = false;
  bool receiptHeld = false;
};

struct nativeCanvasPreparationProgress {
  CanvasPreparationShape shape;
  std::uint32_t nextRow = 0;
  std::uint32_t nextOrdinal = 1;
  std::shared_ptr<nativeCanvasPreparationStep> inFlight;
  std::optional<CanvasPreparationStepReceipt> lastReceipt;
  bool cancelled = false;
  bool cleanupRequired = false;
  bool terminal = false;
  bool preparationComplete = false;
  bool cleanupComplete = false;

  // The next step of the preparation `stage`, made the one in flight; none when no step is due.
  std::shared_ptr<nativeCanvasPreparationStep> nextStep(const CanvasNativeStageRequest& stage);
  // Takes the receipt of the step in flight; false (and the progress cancelled, needing cleanup)
  // when it does not fit.
  bool reconcileStep(const CanvasPreparationStepReceipt& receipt);
};

// Field by field; frames by identity of the reference.
bool SameStageRequest(const CanvasNativeStageRequest& a, const CanvasNativeStageRequest& b);
bool SamePreparationStep(const CanvasPreparationStepRequest& a, const CanvasPreparationStepRequest& b);

bool nativeCanvasPreparationStepReceiptMatches(std::uint32_t width, std::uint32_t height, std::uint64_t surface_epoch,
                                               bool started, const CanvasPreparationStepReceipt& receipt,
                                               const CanvasPreparationStepRequest& step);

// What a preparation needs of the host.
class NativePreparationHost {
 public:
  virtual ~NativePreparationHost() = default;
  virtual void WithPlacementLock(const std::function<void()>& fn) = 0;
  // Under the placement lock: the first join is still current for this preparation (the record's
  // admitted execution and active mutation, the execution open and its stage entry unsettled).
  virtual bool PreparationCurrentLocked(const nativeCanvasStageOperation& operation) = 0;
  // Carries out one step inside the processor's fence; its state, error and receipt.
  virtual std::tuple<CanvasCompletionState, std::optional<Error>, CanvasPreparationStepReceipt> ExecuteStep(
      const std::shared_ptr<nativeCanvasPreparationStep>& step) = 0;
  virtual Status Dispatch(const std::function<Status()>& fn) = 0;
  // Records that the native cancellation cleaned the prepared rows up; false when the record
  // refused it.
  virtual bool MarkCleanupComplete(nativeCanvasPreparationProgress& progress) = 0;
  // The prepared geometry once the preparation completed.
  virtual Result<CanvasFrameGeometry> PreparedGeometry() = 0;
  // Settles the preparation operation and the first join with this state and error.
  virtual void Finish(CanvasCompletionState state, std::optional<Error> err) = 0;
  // Settles the preparation with the prepared geometry and asks for the frame's mapping.
  virtual void FinishWithGeometry(const CanvasFrameGeometry& geometry) = 0;
};

// The native cancellation of a preparation; its state and error.
std::pair<CanvasCompletionState, std::optional<Error>> cancelNativeCanvasPreparation(
    NativePreparationHost& host, nativeCanvasRegistration& registration, const nativeCanvasStageOperation& operation,
    nativeCanvasPreparationProgress& progress);

// The whole preparation of one first-join turn; it ends in exactly one Finish or FinishWithGeometry.
void runNativeCanvasPreparation(NativePreparationHost& host, nativeCanvasRegistration& registration,
                                const nativeCanvasStageOperation& operation, nativeCanvasPreparationProgress& progress);

}  // namespace kiv::clients::presentation
