// Live canvas frames and physical canvas focus: once the page accepted and joined a workspace
// layout, a canvas presents frames into its pane, and takes a physical click, only while it is
// still a pane of that layout; a canvas whose source became invalid restricts the chrome lease;
// the page's acceptance is told to every active canvas of the document.
//
// Locks, in the order they may be taken: the host's native lock (released before anything else),
// the placement lock around the fenced check (released before the coordinator's lock), the
// coordinator's lock (released before the native side's function runs). The function never runs
// under any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/contract/workspacev3/chrome.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/presentation/native_stage.h"
#include "clients/presentation/overlay.h"

namespace kiv::clients::presentation {

// What the live checks read of the document's placement record, its admitted execution, the
// acceptance reservation and the join proof (none of the optional parts when absent).
struct LivePlacementView {
  std::string document;
  bool exhausted = false;
  bool withdrawal = false;
  bool activeMutation = false;
  bool pendingMutations = false;
  wv3::Head head;
  std::uint64_t rendererIntentFloor = 0;
  std::uint64_t retiredThroughIntent = 0;
  std::uint64_t geometryEpoch = 0;
  std::optional<std::uint64_t> committed_geometry_revision;  // of the committed layout
  std::optional<wv3::ChromeEvidence> chromeEvidence;

  struct Execution {
    bool cancelled = false;
    bool stagesSettled = false;
    kivsession::CanvasCompletionState stageResultState = 0;
    bool stageResultErr = false;
    std::uint64_t intent = 0;
    std::uint64_t controlGeneration = 0;
    std::map<std::uint64_t, canvas::CanvasResourceIdentity> resources;
    // The resource the layout focuses (its focused native session's canvas); none without one.
    std::optional<canvas::CanvasResourceIdentity> focused_resource;
  };
  std::optional<Execution> admittedExecution;
  struct Reservation {
    bool accepted = false;
    std::uint64_t renderer_intent = 0;  // of the offer
    wv3::Head head;                    // of the offer
  };
  std::optional<Reservation> reservation;
  std::optional<wv3::Head> join_proof_head;  // the head of the join proof's historical snapshot
};

// A fresh workspace presentation sample of the document.
struct LivePresentationSample {
  bool canPresent = false;
  bool focused = false;     // of its geometry
  bool foreground = false;  // of its custody
  bool protected_ui = false;
  std::uint64_t ownerEpoch = 0;
  std::uint64_t chromeRevision = 0;
  std::uint64_t geometryRevision = 0;
};

// The coordinator's allocation of a canvas, read under the coordinator's lock.
struct LiveAllocationView {
  bool coordinator_closed = false;
  bool present = false;         // the registration has an allocation and an entry
  bool documents_allocation = false;  // the document's allocation under the resource id is it
  bool points_back = false;      // to the registration and to its entry
  canvas::CanvasResourceIdentity identity;  // the owned allocation's
  std::uint32_t role = 0;       // 1: the active pane of the current layout
  bool input_release_err = false;
  std::uint64_t reveal_operation = 0;
  std::vector<canvas::CanvasOwnedOperation> operations;
};

// What the live operations need of the document host, its processor and the coordinator.
class LiveCanvasHost {
 public:
  virtual ~LiveCanvasHost() = default;
  // The Runtime's check that the document's canvas session generation is current.
  virtual bool CanvasGenerationCurrent(const std::string& session, std::uint64_t generation) = 0;
  virtual Result<LivePresentationSample> CapturePresentation() = 0;
  // The registry and fence check: the registration is the host's under its id, its native document
  // maps to its document, the processor exists with the registration's selected profile, and the
  // captured fence matches its original owner. Then runs `fenced` under the placement lock inside
  // the processor's fence with the record (none when absent) and the fence's control generation.
  virtual bool RegistryAndFence(const nativeCanvasRegistration& registration,
                                const std::function<bool(const LivePlacementView*, std::uint64_t control)>& fenced) = 0;
  // The registration's presentation is current for the execution's binding and vector.
  virtual bool PresentationCurrent(const nativeCanvasRegistration& registration) = 0;
  // The read holds of the document and its native document; the release, or none when refused.
  virtual std::function<void()> TryDocumentReaders() = 0;
  virtual LiveAllocationView allocation(const nativeCanvasRegistration& registration) = 0;

  // The document has a chrome owner, is current, and its lease's canvas input map is current.
  virtual bool ChromeInputMapCurrent() = 0;
  // The chrome lease's sampled chrome revision; none on an error.
  virtual std::optional<std::uint64_t> SampledChromeRevision() = 0;
  // The coordinator's pane click: runs fn, granting the pane's input first when needed.
  virtual bool withWorkspaceCanvasClick(std::uint64_t reveal_operation, const std::function<bool()>& fn) = 0;

  // Under the native lock: the host's registration under the id.
  virtual const nativeCanvasRegistration* hostRegistration(std::uint64_t registration_id) = 0;
  // The chrome owner's lease told its owner is changing (restricted first); false without a
  // chrome owner of this coordinator with a lease. An error goes to the coordinator's close error.
  virtual std::optional<Status> ownerChanging() = 0;
  virtual void recordCloseError(const Error& err) = 0;

  // Under the native lock: the host's active registrations of the document, in order.
  virtual std::vector<nativeCanvasRegistration*> ActiveRegistrations() = 0;
};

bool liveCanvasExecutionCurrent(const LivePlacementView* record, const CanvasSurfaceIdentity& registration);
bool physicalWorkspacePaneCurrent(const LivePlacementView* record, const CanvasSurfaceIdentity& registration);

// The native side's live frame: fn runs only while the canvas is the active pane of the live,
// accepted layout and the document's presentation matches its chrome and geometry.
bool WithLiveCanvasFrame(nativeCanvasRegistration& registration, LiveCanvasHost& host,
                         const PinnedCanvasFrameReference& frame, const std::function<bool()>& fn);
// A physical click into the pane: fn runs only while the pane is the focused pane of the live
// layout, with composited unprotected chrome and the custody in the foreground.
bool WithPhysicalCanvasFocus(nativeCanvasRegistration& registration, LiveCanvasHost& host,
                             const CanvasSurfaceIdentity& identity, const std::function<bool()>& fn);
bool InvalidateCanvasSource(nativeCanvasRegistration& registration, LiveCanvasHost& host);
// After the page accepted an offer: every active canvas of the document hears it.
void notifyCanvasLiveAdmission(LiveCanvasHost& host, const std::string& chrome_mode);

}  // namespace kiv::clients::presentation
