// The historical projection of a join capture and the protection evidence of its window.
#include "clients/workspace/projection.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "clients/workspace/historical.h"

namespace kiv::clients::workspace {

namespace {

constexpr size_t kMaxOwnedDispositions = 256;

bool KnownProtocol(const std::string& p) { return p == "ssh" || p == "vnc" || p == "rdp" || p == "terminal" || p == "stream"; }

bool EvidenceRoute(const std::string& r) { return r == "session" || r == "manager" || r == "background" || r == "closing"; }

bool Live(const v3::SessionProjection& s) { return s.Selected && s.Eligible && s.Status == "connected"; }

template <class Canvases>
bool HasCanvas(const Canvases& canvases, const std::string& id, uint64_t generation) {
  return std::any_of(canvases.begin(), canvases.end(), [&](const v3::Canvas& c) { return c.SessionID == id && c.Generation == generation; });
}

}  // namespace

std::string SessionStatusWord(const std::string& state) {
  if (state == "connecting" || state == "connected" || state == "disconnecting" || state == "failed") return state;
  if (state == "closed") return "disconnected";
  return "failed";
}

bool CustodyExhausted(const focus::CustodySnapshot& c) {
  return c.ResourceIDExhausted || c.EpochExhausted || c.RevisionExhausted || c.OperationIDExhausted || c.ProtectionCycleExhausted;
}

v3::HistoricalLayout HistoricalLayoutOf(const v3::Layout& l) {
  return v3::HistoricalLayout{l.Arrangement, l.FocusedSessionID, l.DevicePixelRatio, l.Modal, l.Canvases, l.Regions};
}

v3::HistoricalSnapshot InitialWorkspaceSnapshot(const desktopstate::Document& d, const std::string& presentation_reason,
                                                const v3::HistoricalPreparationGeometry& preparation) {
  v3::HistoricalSnapshot s;
  s.Historical = true;
  s.State = "uninitialised";
  s.ContextGeneration = d.Epoch;
  s.OwnerCoverage = {"incomplete", 0, "owner-incomplete"};
  s.PresentationEvidence.Status = "unknown";
  s.PresentationEvidence.ReasonCode = presentation_reason;
  s.GeometryEvidence.Status = "unknown";
  s.GeometryEvidence.ReasonCode = "not-initialized";
  s.PreparationGeometry = preparation;
  return s;
}

namespace {

// The projection of the sessions against `selection` (none: no session selected).
Status ProjectSessions(const WorkspaceProjectionRuntime& runtime, const desktopstate::Document& d,
                       const std::map<std::string, WorkspaceSessionMeta>& metadata, const v3::Layout* selection,
                       const sessions::OwnedSnapshot& inventory, const CanvasFocusSnapshot* canvas, const focus::CustodySnapshot& custody,
                       v3::HistoricalSnapshot& s) {
  s.Sessions.reserve(inventory.Sessions.size());
  for (const sessions::Snapshot& session : inventory.Sessions) {
    auto meta = metadata.find(session.ID);
    if (meta == metadata.end() || meta->second.id != session.ID || !meta->second.has_document || meta->second.documentID != d.ID ||
        meta->second.documentEpoch != d.Epoch || !KnownProtocol(meta->second.provider)) {
      return Fail(errWorkspaceOwnerJoinIncomplete());
    }
    const WorkspaceSessionMeta& m = meta->second;
    v3::SessionProjection p;
    p.SessionID = session.ID;
    p.Generation = session.Generation;
    p.Protocol = m.provider;
    p.Status = SessionStatusWord(session.State);
    bool connected = session.State == "connected";
    bool eligible = connected && runtime.providers.configured && m.provider != "terminal" && runtime.providers.enabled.count(m.provider) != 0;
    if (m.provider == "rdp" || m.provider == "stream") {
      eligible = eligible && m.workspaceCanvasEligible && session.Surface == engine::kSurfaceCanvas && session.Capabilities.Canvas &&
                 session.Capabilities.Input;
    }
    p.Eligible = eligible;
    p.Selected = selection && connected && eligible && HasCanvas(selection->Canvases, session.ID, session.Generation);
    s.Sessions.push_back(p);
  }

  if (s.Layout && s.Layout->FocusedSessionID && !s.Layout->FocusedSessionID->empty()) {
    const std::string& focused = *s.Layout->FocusedSessionID;
    bool kept = std::any_of(s.Sessions.begin(), s.Sessions.end(), [&](const v3::SessionProjection& p) {
      return p.SessionID == focused && Live(p) && HasCanvas(s.Layout->Canvases, p.SessionID, p.Generation);
    });
    if (!kept) s.Layout->FocusedSessionID.reset();
  }

  // The manager's and the canvas coordinator's rows are checked below with the focus rows, all
  // against these sessions in the document's epoch, so neither producer checks its own first (an
  // inventory or canvas of another epoch gives rows of another epoch, which that check refuses).
  Result<OwnedRows> manager = workspaceManagerOwnedDispositions(metadata, s.Sessions, inventory, false);
  if (!manager) return Fail(manager.error());
  CanvasFocusSnapshot no_canvas{d.ID, d.Epoch, false, {}};
  auto [focus_rows, focus_err] = workspaceFocusOwnedDispositions(d.ID, d.Epoch, runtime.focus_arbiter, canvas ? *canvas : no_canvas, custody);
  if (focus_err) return Fail(*focus_err);
  std::vector<v3::OwnedDisposition> owned = std::move(manager->rows);
  if (canvas) {
    Result<CanvasOwnedRows> canvas_rows = workspaceCanvasOwnedDispositions(s.Sessions, *canvas, focus_rows, false);
    if (!canvas_rows) return Fail(canvas_rows.error());
    owned.reserve(owned.size() + canvas_rows->rows.size() + focus_rows.focusRows.size());
    owned.insert(owned.end(), std::make_move_iterator(canvas_rows->rows.begin()), std::make_move_iterator(canvas_rows->rows.end()));
  }
  owned.insert(owned.end(), std::make_move_iterator(focus_rows.focusRows.begin()), std::make_move_iterator(focus_rows.focusRows.end()));
  if (owned.size() > kMaxOwnedDispositions) return Fail(errWorkspaceOwnerJoinIncomplete());
  if (Status sorted = sortWorkspaceOwnedDispositions(owned); !sorted) return Fail(sorted.error());
  if (Status checked = v3::validateOwnedResources(owned, d.Epoch, "", s.Sessions); !checked) {
    return Fail(Error::Join({errWorkspaceOwnerJoinIncomplete(), checked.error()}));
  }
  s.Owned = std::move(owned);

  s.SessionRevision = inventory.InventoryRevision;
  s.OwnerCoverage.Revision = std::max(inventory.InventoryRevision, custody.Revision);
  return Ok();
}

}  // namespace

Status ProjectWorkspaceSessions(const WorkspaceProjectionRuntime& runtime, const desktopstate::Document& d,
                                const std::map<std::string, WorkspaceSessionMeta>& metadata, const std::optional<v3::Layout>& selection,
                                const sessions::OwnedSnapshot& inventory, const CanvasFocusSnapshot* canvas, const focus::CustodySnapshot& custody,
                                v3::HistoricalSnapshot& s) {
  return ProjectSessions(runtime, d, metadata, selection ? &*selection : nullptr, inventory, canvas, custody, s);
}

Result<v3::HistoricalSnapshot> workspaceHistoricalProjectionFromCaptured(const WorkspaceProjectionRuntime& runtime, const WorkspaceProjectionInput& in) {
  const std::shared_ptr<desktopstate::Document>& d = in.document;
  if (!runtime.present || !d || !d->Current() || d->Context().Err() || in.inventory.DocumentID != d->ID || in.inventory.DocumentEpoch != d->Epoch ||
      in.canvas.DocumentID != d->ID || in.canvas.DocumentEpoch != d->Epoch) {
    return Fail(errWorkspaceOwnerJoinIncomplete());
  }
  const nativeconnect::PresentationVector& vector = in.presentation.vector;
  std::string presentation_reason = vector.Activity.Supported && vector.Window.Supported ? "source-unavailable" : "unsupported";

  v3::HistoricalSnapshot s = InitialWorkspaceSnapshot(*d, presentation_reason, workspacePreparationGeometryFromSnapshot(d, std::nullopt, in.canvas));
  s.Head = in.head;
  s.RendererIntentFloor = in.rendererIntentFloor;
  v3::ChromeEvidence chrome;
  chrome.Status = "unsupported";
  chrome.ReasonCode = "unsupported";
  s.ChromeEvidence = chrome;

  // The layout the sessions are selected against: the proposed one, else the committed one.
  const v3::Layout* selection = in.layout ? &*in.layout : nullptr;
  if (in.committed) {
    s.State = "captured";
    s.Layout = HistoricalLayoutOf(in.committed->layout);
    s.AdmittedRendererPresentation = in.committed->renderer_presentation;
    v3::HistoricalPlacementEvidence placement;
    placement.Status = "unknown";
    placement.ReasonCode = "source-unavailable";
    s.PlacementEvidence = placement;
    s.CompleteJoin = false;
    if (!selection) selection = &in.committed->layout;
  }

  if (Status projected = ProjectSessions(runtime, *d, in.metadata, selection, in.inventory, &in.canvas_focus, in.custody, s); !projected) {
    return Fail(projected.error());
  }
  s.OwnerCoverage.Revision = std::max(s.OwnerCoverage.Revision, in.canvas.CoverageRevision);
  if (in.committed) s.PresentationEvidence = nativeWorkspaceProtectionEvidence(d.get(), in.committed->renderer_presentation.Route, vector, in.custody);
  // The projection has just checked the owned rows against these sessions in this epoch (the
  // snapshot's context generation), so the snapshot's check does not make that one again.
  Status valid = s.ContextGeneration == d->Epoch ? v3::ValidateHistoricalSnapshotOfCheckedRows(s) : v3::ValidateHistoricalSnapshot(s);
  if (!valid) return Fail(valid.error());
  return s;
}

v3::HistoricalPresentationEvidence nativeWorkspaceProtectionEvidence(const desktopstate::Document* d, const std::string& route,
                                                                    const nativeconnect::PresentationVector& v, const focus::CustodySnapshot& c) {
  v3::HistoricalPresentationEvidence unknown;
  unknown.Status = "unknown";
  unknown.ReasonCode = "source-unavailable";
  if (!d || !d->native || !d->Current()) return unknown;
  const uiprocessor::NativeDocument& n = *d->native;
  const nativeconnect::NativeDocumentIdentity& id = v.Identity;
  if (id.WindowID != n.WindowID || id.Name != n.WindowName || id.DocumentURL != n.DocumentURL || id.ContextID != n.ContextID ||
      id.ProcessGeneration != n.ProcessGeneration || id.ContextGeneration != n.ContextGeneration || id.SubscriptionGeneration != n.SubscriptionGeneration) {
    return unknown;
  }
  if (v.NativeWindow != d->Window || v.BindingID == 0 || v.Closed || !v.WindowSampleKnown || !v.ProtectionKnown || !v.CallbackCoverageKnown ||
      !v.RestrictiveDutyKnown || !v.Window.Known || !v.Window.Supported || v.Window.Retired || !v.Activity.Known || !v.Activity.Supported ||
      v.Activity.Terminal || v.Lifecycle.Dead) {
    return unknown;
  }
  if (c.Revision == 0 || c.Revision > kCounterLimit || c.ProtectionCycle > kCounterLimit || c.RevisionExhausted || c.ProtectionCycleExhausted) {
    return unknown;
  }
  if (!EvidenceRoute(route)) return unknown;
  v3::HistoricalPresentationEvidence known;
  known.Status = "known";
  known.Revision = c.Revision;
  known.Route = route;
  known.Foreground = v.Activity.Active && v.Visible && v.Focused && c.Foreground;
  known.Protected = c.Protected;
  known.ProtectionCycle = c.ProtectionCycle;
  return known;
}

bool workspaceProtectionCurrent(uint64_t protection_cycle, const workspacePresentationSample& sample) {
  const focus::CustodySnapshot& c = sample.custody;
  return workspaceOwnerCurrent(sample.document.get(), sample.binding, sample.vector) && c.Protected && c.ProtectionCycle == protection_cycle &&
         !CustodyExhausted(c);
}

}  // namespace kiv::clients::workspace
