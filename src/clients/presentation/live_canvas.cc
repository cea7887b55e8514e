// Live canvas frames, physical canvas focus, invalid canvas sources and the live admission notice.
#include "clients/presentation/live_canvas.h"

#include <utility>

namespace kiv::clients::presentation {
namespace {

inline constexpr std::uint32_t kRegistrationActive = 2;
inline constexpr std::uint32_t kRoleActivePane = 1;
inline constexpr std::size_t kMaxClickOperations = 256;

canvas::CanvasResourceIdentity ResourceOf(const CanvasSurfaceIdentity& id) {
  return {id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration, id.ResourceID};
}

bool Settled(kivsession::CanvasCompletionState s) { return s == 2 || s == 5 || s == 6; }

}  // namespace

bool liveCanvasExecutionCurrent(const LivePlacementView* record, const CanvasSurfaceIdentity& registration) {
  if (!record || record->document != registration.DocumentID) return false;
  if (record->exhausted || record->withdrawal || record->activeMutation || record->pendingMutations) return false;
  if (!record->admittedExecution || !record->reservation || !record->reservation->accepted || !record->join_proof_head) {
    return false;
  }
  const auto& e = *record->admittedExecution;
  if (e.cancelled || !e.stagesSettled || e.stageResultState != 2 || e.stageResultErr) return false;
  if (!(record->head == *record->join_proof_head) || !(record->head == record->reservation->head)) return false;
  if (e.intent == 0 || e.intent > kMaxPageCounter || e.intent != record->reservation->renderer_intent ||
      e.intent != record->rendererIntentFloor || e.intent <= record->retiredThroughIntent) {
    return false;
  }
  auto it = e.resources.find(registration.ResourceID);
  return it != e.resources.end() && it->second == ResourceOf(registration);
}

bool physicalWorkspacePaneCurrent(const LivePlacementView* record, const CanvasSurfaceIdentity& registration) {
  if (!liveCanvasExecutionCurrent(record, registration)) return false;
  const auto& focused = record->admittedExecution->focused_resource;
  if (!focused || !(*focused == ResourceOf(registration))) return false;
  const auto& e = record->chromeEvidence;
  return e && e->Status == "known" && e->TransientMode == "composited" && !e->ProtectedBoundary &&
         e->GeometryEpoch == record->geometryEpoch;
}

bool WithLiveCanvasFrame(nativeCanvasRegistration& registration, LiveCanvasHost& host,
                         const PinnedCanvasFrameReference& frame, const std::function<bool()>& fn) {
  const CanvasSurfaceIdentity& id = registration.identity;
  if (!fn || !frame.ref || !frame.validForSurface(registration.surface, frame.ref->frame.id, id) ||
      registration.state.load() != kRegistrationActive) {
    return false;
  }
  if (!host.CanvasGenerationCurrent(id.SessionID, id.SessionGeneration)) return false;
  auto sample = host.CapturePresentation();
  if (!sample || !sample->canPresent) return false;

  std::function<void()> release;
  const bool fenced = host.RegistryAndFence(registration, [&](const LivePlacementView* record, std::uint64_t control) {
    if (!liveCanvasExecutionCurrent(record, id)) return false;
    const auto& e = *record->admittedExecution;
    if (e.controlGeneration == 0 || e.controlGeneration != control) return false;
    if (!host.PresentationCurrent(registration)) return false;
    if (!record->committed_geometry_revision || *record->committed_geometry_revision != sample->geometryRevision) {
      return false;
    }
    if (!record->chromeEvidence || record->chromeEvidence->ChromeRevision != sample->chromeRevision ||
        record->chromeEvidence->OwnerEpoch != sample->ownerEpoch) {
      return false;
    }
    release = host.TryDocumentReaders();
    return static_cast<bool>(release);
  });
  struct Readers {
    std::function<void()>& release;
    ~Readers() {
      if (release) release();
    }
  } readers{release};
  if (!fenced) return false;

  LiveAllocationView a = host.allocation(registration);
  if (a.coordinator_closed || !a.present || !a.documents_allocation || !a.points_back || a.role != kRoleActivePane) {
    return false;
  }
  return fn();
}

bool WithPhysicalCanvasFocus(nativeCanvasRegistration& registration, LiveCanvasHost& host,
                             const CanvasSurfaceIdentity& identity, const std::function<bool()>& fn) {
  const CanvasSurfaceIdentity& id = registration.identity;
  if (!fn || !(identity == id) || registration.state.load() != kRegistrationActive || !host.ChromeInputMapCurrent()) {
    return false;
  }
  if (!host.CanvasGenerationCurrent(id.SessionID, id.SessionGeneration)) return false;
  auto sample = host.CapturePresentation();
  if (!sample || !sample->canPresent || !sample->focused || !sample->foreground || sample->protected_ui) return false;

  std::uint64_t chrome_revision = 0;
  const bool fenced = host.RegistryAndFence(registration, [&](const LivePlacementView* record, std::uint64_t control) {
    if (!physicalWorkspacePaneCurrent(record, id)) return false;
    const auto& e = *record->admittedExecution;
    if (e.controlGeneration == 0 || e.controlGeneration != control) return false;
    if (!record->committed_geometry_revision || *record->committed_geometry_revision != sample->geometryRevision ||
        record->chromeEvidence->OwnerEpoch != sample->ownerEpoch) {
      return false;
    }
    chrome_revision = record->chromeEvidence->ChromeRevision;
    return true;
  });
  if (!fenced) return false;

  LiveAllocationView a = host.allocation(registration);
  if (a.operations.size() > kMaxClickOperations) return false;
  for (const auto& op : a.operations) {
    if (op.ID == 0 || op.HadUnknown || op.HadUnsupported || !Settled(op.State)) return false;
  }
  if (a.coordinator_closed || !a.present || !a.documents_allocation || !a.points_back || !(a.identity == ResourceOf(id)) ||
      a.role != kRoleActivePane || a.input_release_err) {
    return false;
  }
  auto sampled = host.SampledChromeRevision();
  if (!sampled || *sampled != chrome_revision) return false;
  return host.withWorkspaceCanvasClick(a.reveal_operation, fn);
}

bool InvalidateCanvasSource(nativeCanvasRegistration& registration, LiveCanvasHost& host) {
  const CanvasSurfaceIdentity& id = registration.identity;
  if (registration.state.load() != kRegistrationActive) return false;
  if (!host.CanvasGenerationCurrent(id.SessionID, id.SessionGeneration)) return false;
  const nativeCanvasRegistration* registered = host.hostRegistration(id.RegistrationID);
  LiveAllocationView a = host.allocation(registration);
  if (registered != &registration || a.coordinator_closed || !a.documents_allocation || !a.points_back) return false;
  auto changed = host.ownerChanging();
  if (!changed) return false;
  if (!*changed) host.recordCloseError(changed->error());
  return true;
}

void notifyCanvasLiveAdmission(LiveCanvasHost& host, const std::string& chrome_mode) {
  for (nativeCanvasRegistration* r : host.ActiveRegistrations()) {
    kivsession::CanvasQualifiedReceipt row;
    row.Stage = "renderer-accepted";
    row.Reason = "none";
    row.ChromeMode = chrome_mode;
    r->diagnostics.Emit(row);
    if (auto* live = dynamic_cast<kivsession::CanvasNativeLiveFrameSource*>(r->surface.get())) {
      live->NotifyLiveFrameAdmission();
    }
    if (auto* repaint = dynamic_cast<canvas::RepaintInputSurface*>(r->surface.get())) {
      repaint->RestoreInputAfterRepaint();
    }
  }
}

}  // namespace kiv::clients::presentation
