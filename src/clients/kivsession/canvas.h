// What every native canvas needs besides the engine: the process-wide canvas dispatcher through
// which canvas work runs on the UI thread, the owner-window hooks, the contract records the
// canvas coordinator and the native engine exchange (with their checks), the qualified canvas
// diagnostic row and the workspace placement from CSS to device pixels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::kivsession {

// ---- dispatcher ----

using CanvasTask = std::function<Status()>;
using CanvasDispatcher = std::function<Status(CanvasTask)>;
using CanvasContextDispatcher = std::function<Status(const Context&, CanvasTask)>;

// Registers the dispatchers once per process ("automation unavailable" for a second try, also
// after an unregistration, or without a plain dispatcher). The context form may be absent.
Status RegisterCanvasDispatcherWithPresentation(CanvasDispatcher plain, CanvasContextDispatcher with_context);
Status registerCanvasDispatcher(CanvasDispatcher plain, CanvasContextDispatcher with_context);
// Removes both; tasks queued before and run after it do not run.
void UnregisterCanvasDispatcher();
Status RunCanvasOnMain(CanvasTask task);
// With a context (may be none): through the context dispatcher; a task whose context ended
// before it reached the UI thread does not run.
Status runCanvasOnMain(const Context* ctx, CanvasTask task);
// The native engine's process-wide start and stop, on the UI thread.
Status GlobalInit();
Status GlobalShutdown();
// Tests only: forget every registration, the once-only mark included.
void ResetCanvasDispatcherForTesting();

// ---- owner-window hooks ----

using NativeWindowHandle = uintptr_t;

// A function that calls, for every observer enrolled for `owner` now and still enrolled when it
// reaches it, its changed callback.
std::function<void()> WindowsCanvasOwnerObservation(NativeWindowHandle owner);
void WindowsCanvasOwnerWillChange(NativeWindowHandle owner, bool changing);
bool WindowsCanvasOwnerMoved(NativeWindowHandle owner);
void QueueWindowsCanvasOwnerUsable(NativeWindowHandle owner, const std::vector<uint32_t>& messages);
// Tests only: enrol and remove an owner observer (no product code enrols one).
void EnrollCanvasOwnerObserverForTesting(uint64_t id, NativeWindowHandle owner, std::function<void()> changed);
void RemoveCanvasOwnerObserverForTesting(uint64_t id);

// ---- contract records ----

using CanvasRequestState = uint8_t;
using CanvasCompletionState = uint8_t;
using CanvasNativeStageKind = uint8_t;
using CanvasPreparationStepKind = uint8_t;
using CanvasOperationKind = uint8_t;
using CanvasPresentationOutcome = uint32_t;

struct CanvasSurfaceIdentity {
  std::string DocumentID;
  uint64_t DocumentEpoch = 0;
  std::string SessionID;
  uint64_t SessionGeneration = 0;
  uint64_t ResourceID = 0;
  uint64_t RegistrationID = 0;
  bool valid() const;
  bool operator==(const CanvasSurfaceIdentity&) const = default;
};

struct CanvasRequestDisposition {
  CanvasRequestState State = 0;
  uint64_t OperationID = 0;
  bool valid() const;
};

struct CanvasPreparationShape {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint64_t SurfaceEpoch = 0;
  bool valid() const;
  bool operator==(const CanvasPreparationShape&) const = default;
};

struct CanvasFrameGeometry {
  double X = 0, Y = 0, Width = 0, Height = 0, BackingScale = 0;
  int32_t BackingWidth = 0, BackingHeight = 0;
  uint32_t RemoteWidth = 0, RemoteHeight = 0;
  bool Visible = false, Focused = false;
  bool operator==(const CanvasFrameGeometry&) const = default;
};

struct nativeFrame {
  uint64_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct canvasNativeFrameIdentity {
  uint64_t ownerID = 0, ownerGeneration = 0, sourceGeneration = 0, publicationID = 0;
};

class CanvasNativeStageSurface;
struct canvasFrameReference;

// A pinned frame as the engine hands it out; empty when ref is none.
struct PinnedCanvasFrameReference {
  std::shared_ptr<const canvasFrameReference> ref;

  bool validFor(const CanvasSurfaceIdentity& identity, uint64_t frame_id) const;
  bool validForSurface(const std::shared_ptr<CanvasNativeStageSurface>& surface, uint64_t frame_id, const CanvasSurfaceIdentity& identity) const;
  std::pair<CanvasPreparationShape, bool> PreparationShape(const std::shared_ptr<CanvasNativeStageSurface>& surface, uint64_t frame_id,
                                                           const CanvasSurfaceIdentity& identity) const;
  bool ValidForLiveSurface(const std::shared_ptr<CanvasNativeStageSurface>& surface, const CanvasSurfaceIdentity& identity) const;
  bool ReplaysAtNewerEpoch(const PinnedCanvasFrameReference& other) const;
  uint64_t SurfaceEpoch() const;
};

struct CanvasNativeStageRequest {
  CanvasSurfaceIdentity Identity;
  uint64_t OperationID = 0;
  CanvasNativeStageKind Kind = 0;
  uint64_t SourceRevision = 0, ObservationRevision = 0;
  PinnedCanvasFrameReference Frame;
  CanvasFrameGeometry Placement;
};

struct CanvasNativeStageReceipt {
  CanvasSurfaceIdentity Identity;
  uint64_t OperationID = 0;
  CanvasNativeStageKind Kind = 0;
  uint64_t SourceRevision = 0, ObservationRevision = 0;
  PinnedCanvasFrameReference Frame;
  CanvasCompletionState State = 0;
  std::optional<Error> Err;
  CanvasFrameGeometry Geometry;
  bool HasGeometry = false;
};

struct CanvasPreparationStepRequest {
  CanvasNativeStageRequest Stage;
  uint64_t SurfaceEpoch = 0;
  uint32_t Ordinal = 0;
  CanvasPreparationStepKind Kind = 0;
  uint32_t FirstRow = 0, RowCount = 0;
};

struct CanvasPresentationCompletion {
  uint64_t OwnerID = 0, OwnerGeneration = 0, SourceGeneration = 0, PublicationID = 0;
  CanvasPresentationOutcome Outcome = 0;
  bool Presented = false;
};

struct CanvasPreparationStepReceipt {
  CanvasPreparationStepRequest Request;
  CanvasCompletionState State = 0;
  std::optional<Error> Err;
  uint32_t NextRow = 0;
  bool StepComplete = false, PreparationComplete = false, PinReleased = false, PresentationSettled = false;
  CanvasPresentationCompletion Presentation;
  bool HasPresentation = false;
};

struct CanvasPreparationCancelReceipt {
  CanvasNativeStageRequest Stage;
  uint64_t SurfaceEpoch = 0;
  CanvasCompletionState State = 0;
  std::optional<Error> Err;
  bool PinReleased = false, PresentationSettled = false, Complete = false;
};

struct CanvasCompletionFact {
  uint64_t OperationID = 0;
  CanvasCompletionState State = 0;
  std::optional<Error> Err;
};

struct CanvasResourceOutcome {
  CanvasCompletionFact Frame, Prepared, Hidden, Revealed, Resized, Mapped, InputReleased, LeaseRevoked, ObserverAttached, ObserverDetached, Closed;
  CanvasFrameGeometry Geometry;
  bool HasGeometry = false;
};

struct CanvasOperationSettlement {
  uint64_t OperationID = 0;
  CanvasOperationKind Kind = 0;
  CanvasResourceOutcome Outcome;
  bool Complete = false;
};

struct CanvasNativeFrameRequestResult {
  CanvasRequestDisposition Preparation;
};

// What the native engine implements for the canvas coordinator.
class CanvasNativeStageSurface {
 public:
  virtual ~CanvasNativeStageSurface() = default;
  virtual CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const CanvasNativeStageRequest& request) = 0;
  virtual CanvasNativeStageReceipt ExecuteNativeStage(const CanvasNativeStageRequest& request) = 0;
  virtual CanvasPreparationStepReceipt PreparePinnedFrameStep(const CanvasPreparationStepRequest& request) = 0;
};

class CanvasCompletionSurface {
 public:
  virtual ~CanvasCompletionSurface() = default;
  virtual std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() = 0;
  virtual std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t operation_id) = 0;
  virtual CanvasOperationSettlement CloseCompleted(uint64_t operation_id) = 0;
  virtual CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t operation_id) = 0;
  virtual std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t operation_id, double x, double y, double width,
                                                                                      double height, double scale, bool visible, bool focused) = 0;
  virtual Status WaitCanvasOperation(const Context& ctx, uint64_t operation_id) = 0;
};

class CanvasWorkspaceFrameSurface {
 public:
  virtual ~CanvasWorkspaceFrameSurface() = default;
  virtual std::pair<CanvasOperationSettlement, std::optional<Error>> SetWorkspaceFrameCompleted(uint64_t operation_id, CanvasOperationKind kind,
                                                                                               double x, double y, double width, double height,
                                                                                               double scale) = 0;
};

class CanvasNativeLiveFrameSource {
 public:
  virtual ~CanvasNativeLiveFrameSource() = default;
  virtual void NotifyLiveFrameAdmission() = 0;
};

class CanvasNativeFrameRequestSource {
 public:
  virtual ~CanvasNativeFrameRequestSource() = default;
  virtual CanvasNativeFrameRequestResult RequestPendingFrameStages() = 0;
};

// A pinned frame, made complete by the engine before it is handed out and never changed after,
// except boundNative.
struct canvasFrameReference {
  std::shared_ptr<CanvasNativeStageSurface> owner;
  CanvasSurfaceIdentity identity;
  nativeFrame frame;
  uint64_t surfaceEpoch = 0;
  canvasNativeFrameIdentity native;

  std::shared_ptr<const canvasNativeFrameIdentity> BoundNative() const;
  void BindNative(std::shared_ptr<const canvasNativeFrameIdentity> bound) const;

 private:
  mutable std::mutex bound_mu_;
  mutable std::shared_ptr<const canvasNativeFrameIdentity> boundNative_;
};

bool nilCanvasNativeStageSurface(const std::shared_ptr<CanvasNativeStageSurface>& surface);
bool sameCanvasNativeStageSurface(const std::shared_ptr<CanvasNativeStageSurface>& a, const std::shared_ptr<CanvasNativeStageSurface>& b);

// ---- diagnostics and placement ----

struct CanvasQualifiedReceipt {
  std::string Stage, Reason, ChromeMode;
  uint64_t Publication = 0, Active = 0, Pending = 0, Operation = 0, State = 0, Epoch = 0, Floor = 0;
  bool PinReleased = false, Settled = false;
};

// Per registration: at most 8 rows per stage bucket, queued to Diagnostics() without waiting.
class CanvasQualifiedDiagnostics {
 public:
  void Emit(const CanvasQualifiedReceipt& row);

 private:
  std::mutex mu_;
  std::array<uint8_t, 11> counts_{};
};

// The row's line, or none for a row outside the vocabularies.
std::optional<std::string> CanvasQualifiedLine(const CanvasQualifiedReceipt& row);

struct CanvasPlacement {
  CanvasFrameGeometry Geometry;
  int32_t origin_x = 0;
  int32_t origin_y = 0;
};

// A workspace rectangle in CSS pixels at `ratio` device pixels per CSS pixel; "automation action
// invalid" for a non-finite or non-positive size or ratio, a non-finite origin, an origin outside
// 32 bits or a device size over 32,768.
Result<CanvasPlacement> CanvasWorkspacePlacement(double x, double y, double width, double height, double ratio);

}  // namespace kiv::clients::kivsession
