// The join of a workspace layout: the capture of everything the decision rests on in one
// consistent picture (the document's presentation, the coordinator's canvases and children, the
// session manager's sessions, the focus custody, and a currentness stamp of every source read),
// the hold that keeps that picture true while the decision is made, and the join candidate built
// from it: the historical snapshot the page will see, its proof, the committed layout and the
// per-pane facts the commit installs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/sessions/manager.h"
#include "clients/workspace/host.h"
#include "clients/workspace/producer.h"
#include "clients/workspace/projection.h"
#include "clients/workspace/proof.h"
#include "clients/workspace/surfacerows.h"

namespace kiv::clients::workspace {

// What a join capture reads where the runtime, its session manager, focus arbiter, presentation
// capture and chrome owner answer.
class WorkspaceJoinSources {
 public:
  virtual ~WorkspaceJoinSources() = default;
  // The runtime's presence, provider set and focus arbiter.
  virtual WorkspaceProjectionRuntime Runtime() = 0;
  // The runtime's admission of the document.
  virtual Status Admit(const std::shared_ptr<desktopstate::Document>& document) = 0;
  // The document's presentation sample through its presentation binding.
  virtual Result<workspacePresentationSample> CapturePresentation(const std::shared_ptr<desktopstate::Document>& document) = 0;
  enum class Frontier { kRuntimeSource, kRuntimeRDP, kSessionManager, kFocusArbiter, kChromeLease };
  // A stamp of one source's frontier; none without the source or while a change is open on it.
  virtual std::optional<currentstate::Stamp> SourceStamp(Frontier frontier, const std::shared_ptr<desktopstate::Document>& document) = 0;
  virtual bool HasChromeOwner(const std::shared_ptr<desktopstate::Document>& document) = 0;
  // The runtime's canvas host when it is the canvas coordinator, else none.
  virtual canvas::canvasCoordinator* CanvasCoordinator() = 0;
  // The canvas backend's geometry of the document's window, read on the UI thread.
  virtual Result<canvas::canvasGeometry> WindowGeometry(const std::shared_ptr<desktopstate::Document>& document) = 0;
  // The focus gate and bindings of every allocation of a canvas snapshot.
  virtual CanvasFocusSnapshot FocusObservations(const canvas::CanvasOwnedSnapshot& snapshot) = 0;
  virtual Result<sessions::OwnedSnapshot> OwnedSessions(const std::shared_ptr<desktopstate::Document>& document) = 0;
  virtual focus::CustodySnapshot Custody(const std::shared_ptr<desktopstate::Document>& document) = 0;
  // Copies of the runtime's records of the document's sessions, by session id;
  // "DOCUMENT_AUTHORITY_REVOKED" once the runtime is closed.
  virtual Result<std::map<std::string, WorkspaceSessionMeta>> SessionRecords(const std::shared_ptr<desktopstate::Document>& document) = 0;
  // RDP is enabled with this coordinator as canvas host and the session's owned handle offers a
  // canvas capability (false when the handle cannot be had).
  virtual bool CanvasEligible(const std::shared_ptr<desktopstate::Document>& document, const sessions::Snapshot& session) = 0;
  virtual std::unique_ptr<nativeconnect::NativeInputLifetimeHold> HoldInputLifetime(const nativeconnect::NativeInputLifetimeStamp& stamp) = 0;
  // The chrome owner requires physical input for the focused pane.
  virtual bool ChromeRequiresPhysicalInput(const std::shared_ptr<desktopstate::Document>& document) = 0;
  // The chrome evidence reserved for a layout on this geometry.
  virtual Result<v3::ChromeEvidence> ReserveChrome(uint64_t geometry_epoch, uint64_t chrome_revision, uint64_t owner_epoch,
                                                   const canvas::CanvasNativeGeometry& geometry, double css_to_point_ratio, const v3::Layout& layout) = 0;
  struct LeaseSample {
    uint64_t chromeRevision = 0;
    uint64_t ownerEpoch = 0;
  };
  // A sample of the chrome owner's lease.
  virtual Result<LeaseSample> SampleChromeLease(const std::shared_ptr<desktopstate::Document>& document) = 0;
};

// One captured picture of a document's join sources.
struct workspaceSourceCapture {
  v3::HistoricalSnapshot historical;
  canvas::CanvasOwnedSnapshot canvas;
  CanvasFocusSnapshot canvas_focus;
  std::vector<currentstate::Stamp> canvasStamps;
  sessions::OwnedSnapshot inventory;
  focus::CustodySnapshot custody;
  std::map<std::string, WorkspaceSessionMeta> metadata;
  workspacePresentationSample ordinary;
  nativeconnect::PresentationCurrentness presentation;
  std::vector<currentstate::Stamp> coreStamps;
  bool coverage = false;
  bool canvasCovered = false;
  canvas::canvasCoordinator* coordinator = nullptr;
  std::shared_ptr<desktopstate::Document> document;
  std::vector<canvas::workspaceCanvasChild> children;
  WorkspaceJoinSources* sources = nullptr;  // what holds the framework stamp
};

// The hold on a capture: every captured frontier and the window shell's input lifetime.
struct workspaceSourcesHold {
  std::optional<currentstate::Hold> core;
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> framework;
  // The framework hold, then the core hold; a second call does nothing.
  void Release();
};

// The capture's arguments: the placement record's head and floor as the caller read them, the
// optional committed layout and layout, and the presentation the caller acts for.
struct WorkspaceJoinCaptureRequest {
  v3::Head head;
  uint64_t rendererIntentFloor = 0;
  std::optional<workspaceCommittedLayout> committed;
  std::optional<v3::Layout> layout;
  std::shared_ptr<nativeconnect::PresentationBinding> binding;
  nativeconnect::PresentationVector vector;
};

// The document's presentation sample through `binding`: its owner, input lifetime, the native
// geometry of its window beside the geometry the coordinator placed, the custody, the chrome
// lease's epochs and the stamps a caller holds while acting on it.
Result<workspacePresentationSample> captureWorkspacePresentation(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& document,
                                                                 const std::shared_ptr<nativeconnect::PresentationBinding>& binding);

// Up to 8 single captures while the sources moved during the attempt.
Result<workspaceSourceCapture> captureWorkspaceJoinSources(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& document,
                                                           const WorkspaceJoinCaptureRequest& request);
Result<workspaceSourceCapture> captureWorkspaceJoinSourcesOnce(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& document,
                                                               const WorkspaceJoinCaptureRequest& request,
                                                               const nativeconnect::PresentationCurrentness& presentation);
// The runtime source, document, runtime RDP, session manager and focus arbiter stamps, the native
// document's and the chrome lease's when there are those, then the extra stamps and the
// presentation's core stamps.
Result<std::vector<currentstate::Stamp>> workspaceSourceStamps(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& document,
                                                               const std::vector<currentstate::Stamp>& extra,
                                                               const nativeconnect::PresentationCurrentness& presentation);

std::optional<workspaceSourcesHold> tryHoldWorkspaceSources(const workspaceSourceCapture& capture);
bool workspaceCapturedChildrenStable(canvas::canvasCoordinator* coordinator, const std::shared_ptr<desktopstate::Document>& document,
                                     const std::vector<canvas::workspaceCanvasChild>& children, const std::vector<currentstate::Stamp>& stamps);

// The candidate of the copy's proposal (with no execution in the copy: of the committed layout)
// on these sources, with this new head.
Result<workspaceJoinCandidate> buildWorkspaceJoinCandidate(PlacementHost& host, WorkspaceJoinSources& sources,
                                                           const std::shared_ptr<desktopstate::Document>& document, const v3::Head& new_head,
                                                           const workspaceExecutionCopy& copy, const workspaceSourceCapture& capture);
// The same, the capture's historical snapshot moved into the candidate's proof.
Result<workspaceJoinCandidate> buildWorkspaceJoinCandidate(PlacementHost& host, WorkspaceJoinSources& sources,
                                                           const std::shared_ptr<desktopstate::Document>& document, const v3::Head& new_head,
                                                           const workspaceExecutionCopy& copy, workspaceSourceCapture&& capture);

// The document's historical snapshot as it stands now, its sessions selected against `layout`
// when given, else against the committed layout.
Result<v3::HistoricalSnapshot> workspaceHistoricalSnapshotWithLayout(PlacementHost& host, WorkspaceJoinSources& sources,
                                                                     const std::shared_ptr<desktopstate::Document>& document,
                                                                     const std::optional<v3::Layout>& layout);
// The same with the presentation vector it was taken with; a vector no longer current leaves the
// presentation evidence unknown and the join not complete.
Result<WorkspaceAdmissionSnapshot> workspaceHistoricalSnapshotWithPresentation(PlacementHost& host, WorkspaceJoinSources& sources,
                                                                               const std::shared_ptr<desktopstate::Document>& document);

// The capture and build a producer platform answers its join candidate with.
Result<workspaceJoinCandidate> JoinCandidateFromSources(PlacementHost& host, WorkspaceJoinSources& sources,
                                                                 const std::shared_ptr<desktopstate::Document>& document, const v3::Head& new_head,
                                                                 const workspaceExecutionCopy& copy);

}  // namespace kiv::clients::workspace
