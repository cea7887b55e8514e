// The native session canvas coordinator: the Runtime's canvas host. It keeps one entry per UI
// document (that document's native canvas), an owned allocation per enrolled canvas with a
// bounded operation ledger, and closes or revokes canvases on request.
//
// The ledger. Every native operation is an entry numbered across the coordinator. Four cleanup
// kinds (revoke lease, release input, detach observer, close) have an id reserved at enrolment and
// are armed again on each use. When an allocation reaches its 252 ordinary entries, the settled
// ones are folded into its `settled` summary and leave `operations`, so the bound is reached
// only by 252 operations still pending: a long-lived canvas that keeps being moved never runs its
// ledger dry. A revoked document's released allocations and its geometry record are dropped, so the
// 256-allocation and 256-document bounds count what is still held rather than every canvas the
// process ever showed.
//
// Lock order: `mu` (a currentness-tracked mutex whose writing form is a change on the
// coordinator's frontier), then an entry's input authority. `mu` is never held across a call
// into a surface, the backend or an input authority.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/contract/workspacev3/owned.h"
#include "clients/contract/workspacev3/protected.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/tracked_lock.h"
#include "clients/engine/diagnostic.h"
#include "clients/focus/arbiter.h"
#include "clients/kivsession/canvas.h"
#include "clients/kivsession/keyboard_recovery.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::canvas {

using kivsession::CanvasCompletionFact;
using kivsession::CanvasCompletionState;
using kivsession::CanvasOperationKind;
using kivsession::CanvasOperationSettlement;
using kivsession::CanvasResourceOutcome;

// Completion states.
inline constexpr CanvasCompletionState kStateUnknown = 0;
inline constexpr CanvasCompletionState kStatePending = 1;
inline constexpr CanvasCompletionState kStateSucceeded = 2;
inline constexpr CanvasCompletionState kStateFailed = 3;
inline constexpr CanvasCompletionState kStateUnsupported = 4;
inline constexpr CanvasCompletionState kStateSkipped = 5;
inline constexpr CanvasCompletionState kStateRefused = 6;

// Operation kinds.
inline constexpr CanvasOperationKind kKindMap = 1;
inline constexpr CanvasOperationKind kKindFrame = 2;
inline constexpr CanvasOperationKind kKindHide = 3;
inline constexpr CanvasOperationKind kKindReveal = 4;
inline constexpr CanvasOperationKind kKindResize = 5;
inline constexpr CanvasOperationKind kKindReleaseInput = 6;
inline constexpr CanvasOperationKind kKindRevokeLease = 7;
inline constexpr CanvasOperationKind kKindAttachObserver = 8;
inline constexpr CanvasOperationKind kKindDetachObserver = 9;
inline constexpr CanvasOperationKind kKindClose = 10;
inline constexpr CanvasOperationKind kKindPrepare = 11;

using CanvasRole = uint8_t;
inline constexpr CanvasRole kRoleNone = 0;
inline constexpr CanvasRole kRoleActive = 1;
inline constexpr CanvasRole kRoleCandidate = 2;
inline constexpr CanvasRole kRoleRetiring = 3;

using CanvasDisposition = uint8_t;
inline constexpr CanvasDisposition kDispositionUnsettled = 0;
inline constexpr CanvasDisposition kDispositionLive = 1;
inline constexpr CanvasDisposition kDispositionReleased = 3;
inline constexpr CanvasDisposition kDispositionFailed = 4;

inline constexpr size_t kMaxOrdinaryOperations = 252;
inline constexpr size_t kMaxAllocations = 256;
inline constexpr size_t kMaxGeometryDocuments = 256;

// The fixed texts of the coordinator.
const Error& DocumentAuthorityRevoked();   // "DOCUMENT_AUTHORITY_REVOKED"
const Error& OutcomeUnknown();             // "canvas owner outcome unknown"
const Error& OutcomeUnsupported();         // "canvas owner outcome unsupported"
const Error& LedgerCapacityExhausted();    // "canvas owner ledger capacity exhausted"
const Error& CanvasUnavailable();          // "native RDP canvas unavailable"

// A UI document as the coordinator keys it.
struct CanvasDocument {
  std::string id;
  uint64_t epoch = 0;
  auto operator<=>(const CanvasDocument&) const = default;
  bool operator==(const CanvasDocument&) const = default;
};

struct CanvasResourceIdentity {
  std::string DocumentID;
  uint64_t DocumentEpoch = 0;
  std::string SessionID;
  uint64_t SessionGeneration = 0;
  uint64_t ResourceID = 0;
  bool operator==(const CanvasResourceIdentity&) const = default;
};

struct CanvasOwnedOperation {
  uint64_t ID = 0;
  CanvasOperationKind Kind = 0;
  CanvasCompletionState State = 0;
  std::optional<Error> Err;
  uint64_t Attempts = 0;
  std::optional<Error> FirstError;
  bool HadUnknown = false;
  bool HadUnsupported = false;
};

// What remains of an allocation's settled ordinary operations once they leave the ledger.
struct SettledOperations {
  uint64_t count = 0;
  uint64_t highest_id = 0;
  bool any_failed = false;
  bool any_unknown = false;
  bool any_unsupported = false;
  // A state other than succeeded, skipped or refused.
  bool any_unclean = false;
};

// A settled input release of a focus binding.
struct CanvasFocusReleaseRuri {
  uint64_t OperationID = 0;
  CanvasCompletionState State = 0;
  std::optional<Error> Err;
};

// The state of a canvas's input gate: 0 unknown (not observed), 1 fenced (not visible, or its
// lease is not the arbiter's current one), 2 current (visible and current).
using CanvasFocusGateState = uint8_t;
inline constexpr CanvasFocusGateState kGateUnknown = 0;
inline constexpr CanvasFocusGateState kGateFenced = 1;
inline constexpr CanvasFocusGateState kGateCurrent = 2;

// The input gate of an allocation's entry as its input authority stands.
struct CanvasFocusGateObservation {
  bool Qualified = false;  // the authority is installed
  uint64_t Revision = 0;
  CanvasFocusGateState State = kGateUnknown;
  sessions::ResourceIdentity LeaseIdentity;
  bool Visible = false;
  bool Enabled = false;     // the state is current
  bool Installing = false;  // false in every observation made here
  bool EverGranted = false;
  bool operator==(const CanvasFocusGateObservation&) const = default;
};

// One input lease ever linked to an allocation. The gate members and `Qualified` are filled by
// each owned snapshot from the allocation's gate.
struct CanvasFocusBinding {
  sessions::ResourceIdentity Identity;
  CanvasResourceIdentity Parent;
  uint64_t AllocationRevision = 0;
  bool Tracked = false;
  std::vector<CanvasFocusReleaseRuri> Releases;
  uint64_t GateRevision = 0;
  CanvasFocusGateState GateState = kGateUnknown;
  sessions::ResourceIdentity GateLeaseIdentity;
  bool GateEnabled = false;
  bool GateVisible = false;
  bool Qualified = false;  // the gate is qualified, the binding tracked and made for this allocation
};

inline constexpr size_t kMaxFocusBindings = 128;

struct CanvasOwnedAllocation {
  CanvasResourceIdentity Identity;
  uint64_t Revision = 0;
  CanvasRole Role = kRoleNone;
  CanvasDisposition Disposition = kDispositionUnsettled;
  CanvasResourceOutcome Outcome;
  std::vector<CanvasOwnedOperation> Operations;  // empty in the stored value; filled by snapshots
  uint64_t ParentID = 0;
  SettledOperations settled;
  std::vector<CanvasFocusBinding> FocusBindings;
  CanvasFocusGateObservation FocusGate;  // zero in the stored value; filled by snapshots
};

struct CanvasNativeGeometry {
  CanvasCompletionState State = 0;
  std::optional<Error> Err;
  double ContentX = 0, ContentY = 0, ContentWidth = 0, ContentHeight = 0;
  double WebX = 0, WebY = 0, WebWidth = 0, WebHeight = 0, BackingScale = 0;
  bool Visible = false, Focused = false, TopLeft = false;
};

struct CanvasPlacedGeometry {
  uint64_t GeometryRevision = 0;
  CanvasNativeGeometry NativeGeometry;
};

struct CanvasOwnedSnapshot {
  std::string DocumentID;
  uint64_t DocumentEpoch = 0;
  uint64_t Revision = 0;
  uint64_t CoverageRevision = 0;
  bool CoverageComplete = false;
  uint64_t GeometryRevision = 0;
  CanvasNativeGeometry NativeGeometry;
  std::vector<CanvasOwnedAllocation> Allocations;
};

using CanvasWait = std::function<Status(const Context&)>;
using CanvasResolve = std::function<std::pair<CanvasCompletionState, std::optional<Error>>()>;

struct canvasOperationRecord {
  CanvasOwnedOperation value;
  CanvasWait wait;
  CanvasResolve resolve;
  std::function<CanvasResourceOutcome()> refresh;
  // For a native stage operation, the stage kind it carries out (0 for any other operation); its
  // outcome fact is the stage's, not its operation kind's.
  uint8_t native = 0;
};

// The native stages of a canvas (a stage turn's kinds): 1 mapping, 2 reveal, 3 geometry refresh,
// 4 preparation. Each is recorded as an operation of its own kind (2 frame, 4 reveal, 5 resize,
// 11 prepare) and sets its own outcome fact (`Mapped`, `Revealed`, `Resized`, `Prepared`).
using CanvasNativeStageKind = uint8_t;
// The operation kind a stage is recorded as, and the operation kind whose outcome fact it sets;
// both 0 for any other kind.
CanvasOperationKind NativeStageOperationKind(CanvasNativeStageKind stage);
CanvasOperationKind NativeStageFactKind(CanvasNativeStageKind stage);

// One attached native surface.
class canvasSurface {
 public:
  virtual ~canvasSurface() = default;
  virtual Status Close() = 0;
  virtual Status SetFrame(double x, double y, double width, double height, double scale, bool visible, bool focused) = 0;
};

// Optional surface capability: held input can be released.
class canvasInputSurface {
 public:
  virtual ~canvasInputSurface() = default;
  virtual void ReleaseInput() = 0;
};

// Optional surface capability: held input is released with a confirmed result.
class HeldInputSurface {
 public:
  virtual ~HeldInputSurface() = default;
  virtual Status ReleaseHeldInput() = 0;
};

// The input authority of a surface, as far as cleanup needs it.
class canvasInputAuthority {
 public:
  virtual ~canvasInputAuthority() = default;
  // Ends the authority's lease, if it holds one.
  virtual void Revoke() = 0;
};

// An authorizer runs an action when it may and answers whether it ran and what it returned.
using CanvasAuthorizer = std::function<bool(const std::function<bool()>& action)>;

// Optional surface capability: every input action is first handed to the authorizer.
class InputAuthorizationSurface {
 public:
  virtual ~InputAuthorizationSurface() = default;
  virtual void SetInputAuthorization(CanvasAuthorizer authorizer) = 0;
};

// Optional surface capability: the input authorizer is installed with a confirmed result.
class CheckedInputAuthorizationSurface {
 public:
  virtual ~CheckedInputAuthorizationSurface() = default;
  virtual Status SetInputAuthorizationChecked(CanvasAuthorizer authorizer) = 0;
};

// Optional surface capability: every presented frame is first handed to the authorizer.
class DisplayAuthorizationSurface {
 public:
  virtual ~DisplayAuthorizationSurface() = default;
  virtual void SetDisplayAuthorization(CanvasAuthorizer authorizer) = 0;
};

// Optional surface capability: the surface gives up the keyboard and pointer focus it holds.
class InputFocusSurface {
 public:
  virtual ~InputFocusSurface() = default;
  virtual Status EndInputFocus() = 0;
};

// Optional surface capability: input resumes once the surface has repainted.
class RepaintInputSurface {
 public:
  virtual ~RepaintInputSurface() = default;
  virtual void RestoreInputAfterRepaint() = 0;
};

// Optional surface capability: the session's keyboard recovery record, bound to a generation;
// the probe answers whether the page reports no editable element focused, at each call.
class KeyboardRecoveryBindingSurface {
 public:
  virtual ~KeyboardRecoveryBindingSurface() = default;
  virtual void SetKeyboardRecovery(std::shared_ptr<kivsession::KeyboardRecovery> recovery, uint64_t generation, std::function<bool()> probe) = 0;
};

// Optional surface capability: the surface readies a keyboard recovery before its stream retires.
class KeyboardRecoveryPreparingSurface {
 public:
  virtual ~KeyboardRecoveryPreparingSurface() = default;
  virtual void PrepareKeyboardRecovery() = 0;
};

// Optional surface capability: the surface hides its own prompt while protected chrome shows.
class PromptHidingSurface {
 public:
  virtual ~PromptHidingSurface() = default;
  virtual Status SetPromptHidden(bool hidden) = 0;
};

// Optional backend capability: the window's renderer is restored after a resume.
class RendererRestorationBackend {
 public:
  virtual ~RendererRestorationBackend() = default;
  virtual Status RequestRendererRestoration(uintptr_t window) = 0;
};

// Optional backend capability: whether the window's route has departed.
class RouteDepartureBackend {
 public:
  virtual ~RouteDepartureBackend() = default;
  virtual Result<bool> RouteDeparted(uintptr_t window) = 0;
};

// The input authority of one canvas entry: holds the entry's lease and a visibility flag, and
// runs an input action only while the canvas is visible and the lease is the arbiter's live
// grant. Its lock is on a frontier of its own; the coordinator's lock and the arbiter's are never
// held together with it by the authority's own operations.
class ArbiterInputAuthority final : public canvasInputAuthority {
 public:
  // `presentation` runs an action through the document's presentation input lifetime.
  ArbiterInputAuthority(std::string document, uint64_t epoch, std::function<bool(const std::function<bool()>&)> presentation);

  // The canvas holds the live grant.
  bool current();
  // The action's result, or false when refused.
  bool execute(const std::function<bool()>& action);
  bool visibleNow();
  void setVisible(bool visible);
  void setLease(focus::InputLease lease);
  // Clears visibility and revokes the lease last set; the lease value stays.
  void Revoke() override;
  // The surface accepted `execute` as its authorization.
  void MarkInstalled();
  // The gate as it stands: fenced, or current when visible and its lease is the arbiter's current
  // grant. Reads the authority under its own lock, then asks the lease's arbiter without it.
  CanvasFocusGateObservation observe();

  struct State {
    focus::InputLease lease;
    bool visible = false, installed = false, everGranted = false;
    uint64_t revision = 0;
  };
  State state();
  // The frontier every change of the authority is a change on.
  const std::shared_ptr<currentstate::Frontier>& frontier() const { return mu_.Frontier(); }
  const std::string& document() const { return document_; }
  uint64_t epoch() const { return epoch_; }

 private:
  desktopstate::workspaceSourceMutex mu_;
  std::string document_;
  uint64_t epoch_ = 0;
  std::function<bool(const std::function<bool()>&)> presentation_;
  focus::InputLease lease_;
  bool visible_ = false;
  bool installed_ = false;
  bool everGranted_ = false;
  uint64_t revision_ = 0;
};

struct canvasAllocation;

struct CanvasRect {
  double Left = 0, Top = 0, Width = 0, Height = 0;
  bool operator==(const CanvasRect&) const = default;
};

// The page's canvas rectangle of one session, its numbers read from the command.
struct CanvasRectRequest {
  int64_t ContextGeneration = 0;
  std::string SessionID;
  int64_t Generation = 0;
  int64_t LayoutGeneration = 0;
  bool Visible = false;
  std::optional<CanvasRect> Rect;
  std::optional<double> DevicePixelRatio;
};

struct DesktopCanvasRectResult {
  std::string SessionID;
  int64_t Generation = 0;
  int64_t LayoutGeneration = 0;
  bool Applied = false;
  bool Visible = false;
};

struct canvasPointRect {
  double left = 0, top = 0, width = 0, height = 0;
};

struct canvasRegionConstraints {
  bool known = false;
  uint64_t revision = 0;
  canvasPointRect safe;
  std::vector<canvasPointRect> avoid;
};

// The window's native geometry in window units.
struct canvasGeometry {
  std::optional<canvasRegionConstraints> regions;
  double contentX = 0, contentY = 0, contentWidth = 0, contentHeight = 0;
  double webX = 0, webY = 0, webWidth = 0, webHeight = 0;
  double backingScale = 0;
  bool visible = false, focused = false, topLeft = false;
};

struct canvasPixelSize {
  uint32_t width = 0, height = 0;
  bool operator==(const canvasPixelSize&) const = default;
};

struct canvasResize {
  canvasPixelSize target;
  canvasPixelSize attempted;
  std::shared_ptr<Timer> timer;
  uint64_t revision = 0;
  bool visible = false;
  // The pending timer's number (a fired or stopped one finds another) and when the resize is due.
  uint64_t armed = 0;
  MonoTime due;
};

// A session's engine handle as the canvas uses it.
class CanvasSessionHandle {
 public:
  virtual ~CanvasSessionHandle() = default;
  // Whether the engine reports the Resize capability.
  virtual bool CanResize() = 0;
  virtual Status Resize(uint32_t width, uint32_t height) = 0;
};

// What the coordinator asks of the Runtime about documents and sessions.
class CanvasRuntime {
 public:
  virtual ~CanvasRuntime() = default;
  // The document is current and has this epoch.
  virtual bool DocumentCurrent(const CanvasDocument& document) = 0;
  // The session is the document's current, connected canvas session with canvas and input.
  virtual bool rdpCanvasGenerationCurrent(const CanvasDocument& document, const std::string& session, uint64_t generation) = 0;
  virtual Result<std::shared_ptr<CanvasSessionHandle>> ownedCanvasHandle(const CanvasDocument& document, const std::string& session, uint64_t generation,
                                                                         bool stream_allowed) = 0;
  // The document's native window.
  virtual uintptr_t Window(const CanvasDocument& document) = 0;
  // Runs fn while the session's generation is current and connecting or connected; false when refused.
  virtual bool WithGeneration(const CanvasDocument& document, const std::string& session, uint64_t generation, const std::function<void()>& fn) = 0;

  // Admits the document to the runtime's work; refused while the runtime is closed or suspended,
  // the document is not current or too many documents are admitted.
  virtual Status Admit(const CanvasDocument& document) {
    if (DocumentCurrent(document)) return Ok();
    return Fail(DocumentAuthorityRevoked());
  }
  // Runs a canvas effect (a frame, a geometry read) only while the document is current and inside
  // its presentation input lifetime; "DOCUMENT_AUTHORITY_REVOKED" without running it otherwise.
  virtual Status ExecuteCanvasEffect(const CanvasDocument& document, const std::function<Status()>& effect) {
    if (!DocumentCurrent(document)) return Fail(DocumentAuthorityRevoked());
    return effect();
  }
  // Hands a session event to the AI task runtime, when there is one.
  virtual void TaskSessionEvent(const sessions::Event& event) { (void)event; }
  // The focus arbiter, or none.
  virtual focus::FocusArbiter* Focus() { return nullptr; }
  // The session's diagnostic identity when the session is the document's, else the zero one.
  virtual engine::SessionDiagnostic SessionDiagnosticFor(const CanvasDocument& document, const std::string& session) {
    (void)document, (void)session;
    return {};
  }
  // The session's input retirement, captured for the document's session owner.
  virtual Result<sessions::InputRetirement> CaptureInputRetirement(const CanvasDocument& document, const std::string& session, uint64_t generation) {
    (void)document, (void)session, (void)generation;
    return Fail(DocumentAuthorityRevoked());
  }
  // Runs the action through the document's presentation input lifetime; false when refused.
  virtual bool ExecutePresentationInput(const CanvasDocument& document, const std::function<bool()>& action) {
    (void)document;
    return action && action();
  }
  // The keyboard recovery record of a session that belongs to the document, or none.
  virtual std::shared_ptr<kivsession::KeyboardRecovery> KeyboardRecoveryFor(const CanvasDocument& document, const std::string& session) {
    (void)document, (void)session;
    return nullptr;
  }
  // Whether the page last reported that no editable element has the keyboard focus.
  virtual bool KeyboardNoEditable(const CanvasDocument& document) {
    (void)document;
    return false;
  }
};

struct canvasEntry {
  canvasResize resize;
  bool regionRestoreRequired = false;
  uint64_t invalidatedRegionRevision = 0;
  uint64_t appliedRegionRevision = 0;
  bool workspaceOwned = false;
  uint64_t resourceID = 0;
  bool rendererHidden = false;
  CanvasRect rect;
  double dpr = 0;
  double backingScale = 0;
  CanvasDocument document;
  std::weak_ptr<canvasAllocation> allocation;
  std::string sessionID;
  uint64_t generation = 0;
  uint64_t layout = 0;
  bool visible = false;
  bool qualified = false;
  std::shared_ptr<canvasSurface> surface;
  std::function<Status()> stopObserveChecked;
  std::shared_ptr<canvasInputAuthority> input;
};

// The native canvas registration of a surface, as far as the coordinator reads it: its state (2:
// registered and usable) and how many frames it has presented.
struct NativeCanvasRegistration {
  std::atomic<uint32_t> state{0};
  std::atomic<uint64_t> presentedFrame{0};
};

struct canvasAllocation {
  std::shared_ptr<NativeCanvasRegistration> registration;
  CanvasDocument document;
  std::shared_ptr<canvasEntry> entry;
  CanvasOwnedAllocation value;
  std::map<uint64_t, CanvasOwnedOperation> operations;
  std::optional<std::map<uint64_t, canvasOperationRecord>> stageRecords;
  std::map<CanvasOperationKind, uint64_t> cleanupIDs;
  // How many of `operations` are ordinary: every entry but those whose id is in `cleanupIDs` (a
  // cleanup id given up for a fresh one leaves its entry ordinary).
  size_t ordinary = 0;
  // The map nodes of ordinary entries folded into the summary, emptied, for the next ordinary
  // entries to take (never more than the ordinary entries the allocation holds at once).
  std::vector<std::map<uint64_t, CanvasOwnedOperation>::node_type> spare_nodes;
  bool busy = false;
  bool closeReturned = false;
  bool detachReturned = false;
};

// The native canvas layer of the window.
class canvasBackend {
 public:
  virtual ~canvasBackend() = default;
  // Creates the native surface of an engine handle inside the window at this pixel size.
  virtual Result<std::shared_ptr<canvasSurface>> Attach(uintptr_t window, const std::shared_ptr<CanvasSessionHandle>& handle, int32_t width, int32_t height) = 0;
  // Runs fn on the UI thread and returns its result.
  virtual Status Dispatch(std::function<Status()> fn) = 0;
  virtual Result<canvasGeometry> Geometry(uintptr_t window) = 0;
  // Calls changed whenever the window's geometry changes, until the returned stop runs.
  virtual Result<std::function<void()>> Observe(uintptr_t window, std::function<void()> changed) = 0;
};

// Optional backend capability: the window has protected regions.
class RegionConstraintBackend {
 public:
  virtual ~RegionConstraintBackend() = default;
  virtual bool HasRegionConstraints() = 0;
};

// Optional backend capability: an observer whose stop reports its own outcome.
class CheckedObserverBackend {
 public:
  virtual ~CheckedObserverBackend() = default;
  virtual Result<std::function<Status()>> ObserveChecked(uintptr_t window, std::function<void()> changed) = 0;
};

// ---- workspace batches ----

struct canvasWorkspacePaneSpec {
  std::string SessionID;
  uint64_t Generation = 0;
  std::string Kind;
};

struct canvasWorkspacePanePlacement {
  CanvasResourceIdentity Identity;
  CanvasRect Rect;
  double DPR = 0;
};

struct workspaceCanvasEffect {
  std::shared_ptr<canvasAllocation> allocation;
  uint64_t operation = 0;
  CanvasOperationKind kind = 0;
  double x = 0, y = 0, w = 0, h = 0, scale = 0;
  canvasWorkspacePanePlacement placement;
};

struct workspaceCanvasPaneReceipt {
  CanvasResourceIdentity Identity;
  uint64_t OperationID = 0;
  CanvasOperationKind Kind = 0;
  CanvasCompletionState State = 0;
  std::optional<Error> Err;
  bool Complete = false;
  bool HasGeometry = false;
  kivsession::CanvasFrameGeometry Geometry;
  kivsession::CanvasFrameGeometry Expected;
  CanvasResourceOutcome Outcome;
  bool complete() const;
};

// One pane's pending native frame stage: state 0 (none, operation 0), 1 or 2 (a preparation under
// that operation id).
struct canvasPendingPreparationRequest {
  CanvasResourceIdentity Identity;
  kivsession::CanvasRequestDisposition Disposition;
};

struct workspaceCanvasBatchResult {
  std::string DocumentID;
  uint64_t DocumentEpoch = 0;
  uint64_t OwnedRevision = 0, CoverageRevision = 0;
  bool CoverageComplete = false;
  uint64_t GeometryRevision = 0;
  uint64_t Layout = 0;
  uint64_t OperationID = 0;
  bool Applied = false;
  std::vector<workspaceCanvasPaneReceipt> Receipts;
};

// The workspace's mutation as a batch sees it: it admits each native change of the batch.
class placementMutation {
 public:
  virtual ~placementMutation() = default;
  // The mutation's placement record exists and belongs to the document.
  virtual bool BelongsTo(const CanvasDocument& document) = 0;
  virtual bool registerWorkspaceBatchOperation(const Context& ctx, uint64_t operation, CanvasOperationKind kind) = 0;
  virtual bool beginWorkspaceBatchEffect(const Context& ctx, uint64_t operation) = 0;
  virtual bool settleWorkspaceBatchOperation(const Context& ctx, uint64_t operation, CanvasCompletionState state, const std::optional<Error>& err) = 0;
};

// A workspace command's placement ticket as the coordinator sees it: the batch gate of the
// mutation the command's context carries. Whoever hands such a context to the coordinator puts
// the gate on it; operations made under it are admitted by that gate.
Context WithCanvasPlacementTicket(const Context& parent, std::shared_ptr<placementMutation> gate);
std::shared_ptr<placementMutation> CanvasPlacementTicket(const Context& ctx);

Status validateWorkspaceBatchSpecsForPlatform(const std::vector<canvasWorkspacePaneSpec>& specs, const std::string& platform);
bool validCanvasRect(double left, double top, double width, double height);
bool validCanvasNativeGeometry(const CanvasNativeGeometry& geometry);
bool canvasGeometryMatchesPlacement(const kivsession::CanvasFrameGeometry& geometry, const kivsession::CanvasFrameGeometry& expected);
std::pair<CanvasCompletionState, std::optional<Error>> workspaceCanvasEffectSettlementState(uint64_t operation, CanvasOperationKind kind,
                                                                                           const kivsession::CanvasFrameGeometry& expected,
                                                                                           const CanvasOperationSettlement& settlement,
                                                                                           const std::optional<Error>& frame_err);

const Error& CurrentnessChanged();     // "canvas currentness changed during capture"
const Error& MutationNotAdmitted();    // "WORKSPACE_MUTATION_NOT_ADMITTED"

const Error& CurrentnessSourceUnavailable();  // "canvas currentness source unavailable"

// One canvas of a document as a workspace capture sees it.
struct workspaceCanvasChild {
  std::shared_ptr<canvasAllocation> allocation;
  std::shared_ptr<canvasEntry> entry;
  std::shared_ptr<canvasInputAuthority> gate;
  std::shared_ptr<canvasSurface> surface;
};

// A consistent picture of a document's canvases: the stamps that prove it (the coordinator's,
// then per child its input authority's and its surface's two), the children and the snapshot.
struct WorkspaceCanvasCapture {
  std::vector<currentstate::Stamp> stamps;
  std::vector<workspaceCanvasChild> children;
  CanvasOwnedSnapshot snapshot;
};

inline constexpr size_t kMaxWorkspaceChildren = 256;
inline constexpr int kCaptureAttempts = 8;

// Both absent, or both the same object.
bool sameWorkspaceSurface(const std::shared_ptr<canvasSurface>& a, const std::shared_ptr<canvasSurface>& b);

class canvasCoordinator final : public desktopstate::CanvasHost {
 public:
  // `frontier` is the frontier the coordinator's lock changes; `backend` may be none (work then
  // runs on the calling thread).
  canvasCoordinator(std::shared_ptr<currentstate::Frontier> frontier, std::shared_ptr<canvasBackend> backend);
  canvasCoordinator(std::shared_ptr<currentstate::Frontier> frontier, std::shared_ptr<canvasBackend> backend, std::shared_ptr<CanvasRuntime> runtime,
                    Clock* clock);
  canvasCoordinator(const canvasCoordinator&) = delete;
  canvasCoordinator& operator=(const canvasCoordinator&) = delete;
  ~canvasCoordinator() override;

  // ---- CanvasHost ----
  void Close() override;
  Status CloseError() override;
  void Revoke(const std::string& document, std::uint64_t epoch) override;

  // Places, moves or hides the document's canvas; blocks until the UI thread has run it.
  Result<DesktopCanvasRectResult> Apply(const Context& ctx, const CanvasDocument& document, const CanvasRectRequest& request);
  Result<DesktopCanvasRectResult> apply(const Context& ctx, const CanvasDocument& document, const CanvasRectRequest& request);

  // ---- resize debounce ----
  void queueResize(const std::shared_ptr<canvasEntry>& entry, bool visible, double width, double height, double scale);
  void armResizeLocked(const std::shared_ptr<canvasEntry>& entry);
  // Runs when timer `armed` fires: sends the target size once its deadline has come.
  void resizeCanvas(const std::shared_ptr<canvasEntry>& entry, uint64_t armed);

  // ---- owned effects ----
  Status ownedFrame(const std::shared_ptr<canvasEntry>& entry, bool visible, bool focused, double x, double y, double w, double h, double scale);
  Status ownedObserve(const std::shared_ptr<canvasEntry>& entry);
  Result<canvasGeometry> ownedGeometry(const CanvasDocument& document);

  Status close();
  Status revoke(const CanvasDocument& document);
  // Ends the canvases of one stream session generation of the document (its high-water mark stays).
  Status RetireStream(const CanvasDocument& document, const std::string& session, uint64_t generation);
  // Whether a canvas of that generation is live, revealed, visible and has presented a frame.
  bool StreamSurfaceReady(const CanvasDocument& document, const std::string& session, uint64_t generation);
  // Admits a native window whose content size and backing scale are usable.
  Status AdmitNativeWindow(uintptr_t window);
  // A session event: drops and cleans up every canvas of that session that is no longer eligible.
  Status applyEvent(const sessions::Event& event);
  void recordCloseError(const std::optional<Error>& err);

  // ---- owned allocations ----
  Result<std::shared_ptr<canvasAllocation>> enrollCanvas(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& entry, CanvasRole role);
  Result<uint64_t> beginOwned(const std::shared_ptr<canvasEntry>& entry, CanvasOperationKind kind);
  void finishOwned(const std::shared_ptr<canvasEntry>& entry, uint64_t id, CanvasCompletionState state, std::optional<Error> err);
  void setOwnedRole(const std::shared_ptr<canvasEntry>& entry, CanvasRole role);
  // Each allocation's gate is observed after the coordinator's lock is released (the authority's
  // own frontier covers it in a capture), and its bindings refreshed from it.
  Result<CanvasOwnedSnapshot> OwnedSnapshot(const CanvasDocument& document);
  // The snapshot's native geometry and geometry revision alone, refused as the snapshot is
  // (an empty document id, an allocation of the document recorded under another identity), for a
  // reader that needs nothing of the allocations.
  Result<CanvasPlacedGeometry> PlacedGeometry(const CanvasDocument& document);

  // ---- native stage outcomes ----
  // Records a native stage of the document's allocation `resource` as a pending ledger operation
  // (its fact pending too): the operation id, "canvas owner ledger capacity exhausted" when the
  // ledger cannot take it, "DOCUMENT_AUTHORITY_REVOKED" for an allocation that is not the
  // document's, "canvas owner outcome unsupported" for a kind outside 1 to 4.
  Result<uint64_t> RecordNativeStageOperation(const CanvasDocument& document, uint64_t resource, CanvasNativeStageKind stage);
  // Settles a pending native stage operation once: its stage's fact (operation id, state, error;
  // a state 0 or 3 without an error takes "canvas owner outcome unknown") and the receipt's
  // geometry when it has one are merged into the allocation's outcome and the ledger operation
  // settles, all in one change. A succeeded reveal or geometry refresh with geometry then queues
  // the entry's resize to it. False, and nothing changed, when the allocation is no longer the
  // document's or the operation is not that stage's pending one.
  bool SettleNativeStageOutcome(const CanvasDocument& document, uint64_t resource, uint64_t operation, CanvasNativeStageKind stage,
                                CanvasCompletionState state, std::optional<Error> err, const std::optional<kivsession::CanvasFrameGeometry>& geometry);

  // Installs entry as the document's current canvas (its allocation turns active).
  void InstallEntry(const std::shared_ptr<canvasEntry>& entry);
  // The document's current entry, or none.
  std::shared_ptr<canvasEntry> EntryFor(const CanvasDocument& document);
  // Revokes the entry's input authority, if it has one (never under the coordinator lock).
  void RevokeInput(const std::shared_ptr<canvasEntry>& entry);
  // Cleans the entry's canvas up in order: revoke lease, release input, detach observer, close.
  // A second cleanup of the same allocation does again only what did not return cleanly.
  Status cleanupOwned(const std::shared_ptr<canvasEntry>& entry);
  // Retires a canvas at once: no longer its document's current canvas, retiring, cleaned up.
  Status containOwned(const std::shared_ptr<canvasEntry>& entry);
  // Runs the cleanup again, on the UI thread, for every retiring allocation of the document that
  // still has its entry; only what did not return cleanly is done again. Stops between entries
  // once the context ends.
  Status RetryOwnedCleanup(const Context* ctx, const CanvasDocument& document);
  // Records the document's measured native geometry.
  void RecordGeometry(const CanvasDocument& document, const CanvasNativeGeometry& geometry);
  // Forgets the document's measured native geometry and its geometry revision under the writing
  // lock, which advances the coordinator's currentness: a snapshot then shows the geometry
  // unmeasured at revision 0 until the next measurement is recorded under a new revision.
  void DropNativeGeometry(const CanvasDocument& document);

  // ---- the operation ledger (the caller holds the writing lock) ----
  uint64_t recordCanvasOperationLocked(canvasAllocation* allocation, CanvasOperationKind kind, CanvasCompletionState state, std::optional<Error> err,
                                       CanvasWait wait, CanvasResolve resolve, std::function<CanvasResourceOutcome()> refresh);
  void settleCanvasOperationLocked(canvasAllocation* allocation, uint64_t id, CanvasCompletionState state, std::optional<Error> err);
  void recomputeOwnedLocked(canvasAllocation* allocation);
  void finishCanvasOperation(const CanvasDocument& document, const std::shared_ptr<canvasAllocation>& allocation, uint64_t id, CanvasCompletionState state,
                             std::optional<Error> err);
  void applyCanvasSettlement(const CanvasDocument& document, const std::shared_ptr<canvasAllocation>& allocation, uint64_t id,
                             const std::shared_ptr<kivsession::CanvasCompletionSurface>& surface, const CanvasOperationSettlement& settlement);
  Status SettleOwned(const Context* ctx, const CanvasDocument* document, uint64_t upTo);

  // ---- workspace batches ----
  Status validateWorkspaceBatchPlacements(const CanvasDocument& document, uint64_t geometry_revision, uint64_t layout,
                                          const std::vector<canvasWorkspacePanePlacement>& placements);
  workspaceCanvasPaneReceipt workspacePaneReceipt(const CanvasDocument& document, const workspaceCanvasEffect& effect);
  std::pair<workspaceCanvasBatchResult, Status> applyWorkspaceBatch(const Context* ctx, const CanvasDocument& document,
                                                                    const std::shared_ptr<placementMutation>& mutation, uint64_t geometry_revision,
                                                                    uint64_t layout, const std::vector<canvasWorkspacePanePlacement>& placements);
  // Asks each pane's surface, in the order given, for its pending native frame stages, once every
  // pane has been checked as the document's live, qualified canvas. The requests gathered (up to a
  // failure) and the error.
  std::pair<std::vector<canvasPendingPreparationRequest>, Status> requestWorkspacePendingFrameStages(
      const CanvasDocument& document, const std::vector<CanvasResourceIdentity>& panes);

  // ---- suspension ----
  // Hides every entry and ends its input; entries stay installed.
  Status Suspend();
  // Restores the renderer of every document with an entry, or refreshes it.
  void Resume();

  // ---- input ----
  // Grants the entry's authority a lease when it does not hold the live grant.
  void grantInput(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& entry);
  // When the document's window route departed: hides and ends the focus of its canvases.
  Status endDepartedRouteFocus(const CanvasDocument& document);
  // A new input surface gets an input authority whose `execute` authorizes its input.
  Status InstallInputAuthority(const std::shared_ptr<canvasEntry>& entry);
  // A new surface that asks before presenting gets an authorizer bound to its session generation.
  void InstallDisplayAuthorization(const std::shared_ptr<canvasEntry>& entry);
  // Links a granted lease to the entry's allocation.
  Status ruriOwnedFocus(const std::shared_ptr<canvasEntry>& entry, const focus::InputLease& lease);

  // ---- workspace input leases ----
  // A lease for one revealed pane (physical: asked by a click, which may take a focused pane);
  // granted only while the arbiter's custody is quiet. The lease, or none when refused.
  std::optional<focus::InputLease> grantWorkspaceInputBound(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& entry,
                                                            uint64_t reveal_operation, bool physical);
  // Before a physical grant after the first: a fresh reserved release id, only when the previous
  // release settled cleanly.
  bool preparePhysicalLeaseReleaseSlot(const std::shared_ptr<canvasEntry>& entry);
  // Runs a click's action on a pane, granting it a physical lease first when it holds none; a
  // refused action revokes that lease.
  bool withWorkspaceCanvasClick(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& entry, uint64_t reveal_operation,
                                const std::function<bool()>& action);
  // The arbiter's release of a pane lease's held input: an owned operation reported by the pane's
  // surface, linked to the lease's focus binding, within 5 s. Under a context that carries a
  // placement ticket the release is registered with that batch, which must admit it.
  std::pair<focus::CleanupOutcome, Status> releaseWorkspaceInputForLease(const Context* ctx, const CanvasDocument& document,
                                                                        const std::shared_ptr<canvasAllocation>& allocation,
                                                                        const std::shared_ptr<canvasEntry>& entry,
                                                                        const sessions::ResourceIdentity& identity);
  // Revokes the pane leases of a workspace batch, in ascending resource id, each an owned
  // operation admitted by the batch's mutation, which must be the context's placement ticket;
  // within 5 s.
  Status revokeWorkspaceInput(const Context* ctx, const std::shared_ptr<placementMutation>& mutation, const CanvasDocument& document,
                              std::vector<std::shared_ptr<canvasAllocation>> panes);

  // ---- keyboard recovery ----
  void bindKeyboardRecovery(const CanvasDocument& document, const std::string& session, uint64_t generation,
                            const std::shared_ptr<canvasSurface>& surface);
  void PrepareKeyboardRecovery(const CanvasDocument& document, const std::string& session, uint64_t generation);
  void RestoreKeyboardRecovery(const CanvasDocument& document);

  // The review step of a hide request Apply did not apply (on the UI thread): drops the stale
  // canvases of a replaced session and marks the result applied once none is left.
  Status ReviewHiddenPlacement(const Context& ctx, const CanvasDocument& document, const CanvasRectRequest& request, DesktopCanvasRectResult& result);
  bool has_backend() const { return backend_ != nullptr; }

  // ---- chrome protection ----
  // Releases the entry's held input as an owned operation; a lease identity (none when its
  // resource id is 0) gets a focus binding with the release.
  std::pair<focus::CleanupOutcome, Status> releaseOwnedInput(const std::shared_ptr<canvasEntry>& entry, const sessions::ResourceIdentity& identity);
  // No native surface of the document still holds input once this returns no error.
  Status fenceChromeInput(const CanvasDocument& document);
  // Every surface of the document hides (or shows again) its prompt; hiding also fences input.
  Status setChromeProtection(const CanvasDocument& document, bool hidden);
  // Hides every surface of the document where it last was, each hide an owned operation.
  Status hideProtectedChrome(const CanvasDocument& document);

  // ---- workspace capture ----
  // A stamp of the coordinator's frontier; none while a change is under way.
  std::optional<currentstate::Stamp> CanvasCurrentnessStamp();
  Result<std::vector<workspaceCanvasChild>> workspaceChildren(const CanvasDocument& document);
  // Without waiting for the coordinator lock: every allocation of the document matched by a child
  // with its entry, gate and surface, and no child left over.
  bool workspaceChildrenCurrent(const CanvasDocument& document, const std::vector<workspaceCanvasChild>& children);
  // The capture, with none or "canvas currentness source unavailable" when it is complete or not
  // (the data is there in both cases); other errors come without data.
  std::pair<WorkspaceCanvasCapture, Status> captureWorkspaceCanvas(const CanvasDocument& document);
  // The capture without its children.
  std::pair<std::pair<std::vector<currentstate::Stamp>, CanvasOwnedSnapshot>, Status> CanvasOwnedSnapshotWithCurrentness(const CanvasDocument& document);

  desktopstate::workspaceSourceMutex& lock() { return mu_; }
  // The runtime's focus arbiter, or none.
  focus::FocusArbiter* focus_arbiter() const { return runtime_ ? runtime_->Focus() : nullptr; }

  // ---- what tests count ----
  bool ledger_unknown();
  size_t allocation_count();
  // Attached surfaces, observers and input authorities still held by entries or allocations.
  struct Held {
    size_t entries = 0, surfaces = 0, observers = 0, inputs = 0;
  };
  Held held();

 private:
  // The reading form of the coordinator lock (the plain mutex, no change on the frontier), for
  // sections that only read.
  class ReadGuard {
   public:
    explicit ReadGuard(desktopstate::workspaceSourceMutex& mu) : mu_(mu) { mu_.ReadLock(); }
    ~ReadGuard() { mu_.ReadUnlock(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    desktopstate::workspaceSourceMutex& mu_;
  };
  // beginOwned under the writing lock the caller holds; the second for the entry's allocation `a`
  // the caller locked from it (none when it has gone).
  Result<uint64_t> BeginOwnedLocked(const std::shared_ptr<canvasEntry>& entry, CanvasOperationKind kind);
  Result<uint64_t> BeginOwnedLocked(canvasAllocation* a, CanvasOperationKind kind);
  // Whether the document's geometry record already holds this reading (the caller holds either
  // form of the lock).
  bool GeometryRecordedLocked(const CanvasDocument& document, const CanvasNativeGeometry& g);
  // RecordGeometry's writing step, once a reading was seen to differ from the record.
  void RecordChangedGeometry(const CanvasDocument& document, const CanvasNativeGeometry& g);
  void RecordChangedGeometryLocked(const CanvasDocument& document, const CanvasNativeGeometry& g);
  // finishOwned under the writing lock the caller holds, for the entry's allocation `a` (locked
  // from the entry by the caller; none when it has gone).
  void FinishOwnedLocked(canvasAllocation* a, uint64_t id, CanvasCompletionState state, std::optional<Error> err);
  // Finishes a direct frame (unsupported when sent, failed with the error otherwise) and records
  // the frame asked for as the allocation's geometry, which counts only when it was sent.
  void FinishFrameLocked(canvasAllocation* a, uint64_t id, const std::optional<Error>& err, const kivsession::CanvasFrameGeometry& asked);
  // setOwnedRole and queueResize's change under the writing lock the caller holds.
  void SetOwnedRoleLocked(canvasAllocation* a, CanvasRole role);
  // `a` is the entry's allocation as the caller locked it (none when it has gone).
  // `installed`: the caller has just made `entry` its document's entry, in this section.
  void QueueResizeLocked(const std::shared_ptr<canvasEntry>& entry, const canvasAllocation* a, bool visible,
                         canvasPixelSize size, bool installed = false);
  void StartResizeTimerLocked(const std::shared_ptr<canvasEntry>& entry, Duration delay);
  // Whether timer `armed` is the pending one and the resize is due; one that fell due early arms
  // itself again for the rest.
  bool ResizeDueLocked(const std::shared_ptr<canvasEntry>& entry, uint64_t armed);
  void OwnedAdvanceLocked(canvasAllocation* allocation);
  void WriteFactLocked(canvasAllocation* allocation, CanvasOperationKind kind, uint64_t id, CanvasCompletionState state, const std::optional<Error>& err);
  // The allocation's ordinary entries; at the bound, settled ones are first moved into its summary.
  size_t OrdinaryCountLocked(canvasAllocation* allocation);
  bool ReservedLocked(const canvasAllocation* allocation, uint64_t id) const;
  // Allocations of `document` (every document when none) that still hold an entry and are not released.
  std::vector<std::shared_ptr<canvasEntry>> LedgerEntriesLocked(const CanvasDocument* document);
  // Every cleanup step of a retiring allocation returned without error and none is still open:
  // the lease revoked, held input released (or nothing to release), the observer detached and
  // the surface closed. An allocation placed by Apply gets here although its attach and frames
  // could never be confirmed, which keeps it from counting as released.
  static bool CleanupReturnedLocked(const canvasAllocation& a);
  Status dispatch(std::function<Status()> fn);
  bool ResizeLiveLocked(const std::shared_ptr<canvasEntry>& entry);
  bool ResizeLiveLocked(const std::shared_ptr<canvasEntry>& entry, const canvasAllocation* a);
  void refresh(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& expected);

  // What a pane lease's release reaches the coordinator through: the arbiter keeps the lease's
  // owner, and so may call after the coordinator has gone (then the release is refused).
  struct ReleaseGate {
    explicit ReleaseGate(canvasCoordinator* c) : coordinator(c) {}
    std::shared_mutex mu;
    canvasCoordinator* coordinator;
  };

  desktopstate::workspaceSourceMutex mu_;
  std::shared_ptr<ReleaseGate> release_gate_ = std::make_shared<ReleaseGate>(this);
  std::shared_ptr<canvasBackend> backend_;
  std::shared_ptr<CanvasRuntime> runtime_;
  Clock* clock_ = nullptr;
  // Resizes sent, as "width x height accepted" lines, newest last (at most 64).
 public:
  std::vector<std::string> resize_lines();

 private:
  std::vector<std::string> resize_lines_;
  std::map<CanvasDocument, uint64_t> geometryRevisions;
  uint64_t nextGeometryRevision = 0;
  std::map<CanvasDocument, CanvasNativeGeometry> geometry;
  std::map<uint64_t, std::shared_ptr<canvasAllocation>> allocations;
  uint64_t nextResourceID = 0;
  uint64_t nextOperationID = 0;
  uint64_t ownedRevision = 0;
  bool ledgerUnknown = false;
  std::map<CanvasDocument, std::shared_ptr<canvasEntry>> entries;
  std::map<CanvasDocument, int64_t> highWater;
  bool closed = false;
  std::optional<Error> closeErr;
  std::function<void()> cancelSub;
};

// Whether the pane `identity` of the document has its focus gate fenced and no active input lease
// bound to it: the coordinator's runtime has a focus arbiter; exactly one allocation of the
// owned snapshot has the identity and its gate is qualified, at a revision from 1 to 2^53-1, not
// installing, fenced, neither enabled nor visible; and the arbiter's custody of the document has
// no active resource, or one that no binding made for this canvas names.
bool canvasWorkspaceGateFenced(canvasCoordinator& coordinator, const CanvasDocument& document, const CanvasResourceIdentity& identity);

// The state and error a settlement reports for its own operation.
std::pair<CanvasCompletionState, std::optional<Error>> canvasSettlementState(const CanvasOperationSettlement& settlement);
CanvasResourceOutcome mergeCanvasOutcome(const CanvasResourceOutcome& current, const CanvasResourceOutcome& update);
bool sameCanvasNativeGeometry(const CanvasNativeGeometry& a, const CanvasNativeGeometry& b);

bool validCanvasRequest(const CanvasRectRequest& request);
struct CanvasFrame {
  bool visible = false;
  double x = 0, y = 0, width = 0, height = 0;
};
CanvasFrame canvasPlacement(const canvasGeometry& geometry, const CanvasRect& rect, double ratio);
canvasPixelSize canvasResizePixels(double width, double height, double scale);
bool validNativeCanvasGeometry(const canvasGeometry& geometry);
// The fact a kind writes, or none for a kind outside 1 to 11.
CanvasCompletionFact* OutcomeFact(CanvasResourceOutcome& outcome, CanvasOperationKind kind);
const CanvasCompletionFact* OutcomeFact(const CanvasResourceOutcome& outcome, CanvasOperationKind kind);

// A rectangle in a window's physical pixels; right > left and bottom > top.
struct ChromePhysicalRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ChromePhysicalRect&) const = default;
};

// A CSS rectangle at `scale` physical pixels per CSS pixel, rounded half away from zero, inside
// `bounds` and not empty; "native RDP canvas unavailable" otherwise.
Result<ChromePhysicalRect> chromePhysicalRect(double left, double top, double width, double height, double scale, const ChromePhysicalRect& bounds);

// The protected-chrome proof's facts: for every owned disposition of a captured historical
// snapshot (`owned`), that the resource's input is released, proven by the captured canvas
// snapshot's allocations (`canvas`) for the coordinator's own resources. The whole list, or the
// first failure and none.
Result<std::vector<contract::workspacev3::ProtectedAllocationFact>> protectedAllocationFacts(
    const std::vector<contract::workspacev3::OwnedDisposition>& owned, const CanvasOwnedSnapshot& canvas);

// Applies a canvas request through the host's Apply; a hide that Apply did not apply, for a
// session that has since been replaced, drops that session's stale canvases and counts as
// applied once the document has no canvas left.
Result<DesktopCanvasRectResult> applyCanvasReviewPlacement(const Context& ctx, const std::shared_ptr<desktopstate::CanvasHost>& host,
                                                           const CanvasDocument& document, const CanvasRectRequest& request);

}  // namespace kiv::clients::canvas
