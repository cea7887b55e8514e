// The operational checks of a joined layout.
#include "clients/workspace/proof.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "clients/workspace/host.h"

namespace kiv::clients::workspace {

namespace {

bool False(const std::optional<bool>& v) { return v.has_value() && !*v; }
bool Positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }
bool NonZero(const std::optional<uint64_t>& v) { return v && *v != 0; }

std::string_view PaneOwnerIssuer(const std::string& protocol, std::string_view* kind) {
  if (protocol == "rdp" || protocol == "stream") return *kind = "native-surface", "canvas-coordinator";
  if (protocol == "ssh" || protocol == "terminal") return *kind = "terminal-transport", "terminal-attachment-owner";
  if (protocol == "vnc") return *kind = "vnc-transport", "vnc-transport-owner";
  return {};
}

bool Live(const v3::SessionProjection& s) { return s.Selected && s.Eligible && s.Status == "connected"; }

}  // namespace

bool workspaceGeometryPlacementMatches(const canvas::CanvasNativeGeometry& geometry, const canvas::CanvasNativeGeometry& placement) {
  canvas::CanvasNativeGeometry g = geometry, p = placement;
  g.Visible = g.Focused = p.Visible = p.Focused = false;
  return canvas::validCanvasNativeGeometry(g) && canvas::validCanvasNativeGeometry(p) && canvas::sameCanvasNativeGeometry(g, p);
}

namespace {

// The pane owners' rules after the rows' own check (ValidateOwnedResources), on the rows given.
bool PaneOwnersOfCheckedRows(const std::string& document_id, const std::vector<v3::SessionProjection>& sessions,
                             const std::vector<const v3::OwnedDisposition*>& owned, const v3::Layout& layout) {
  for (const v3::OwnedDisposition* r : owned) {
    if (r->DocumentID != document_id) return false;
    if (!r->Complete && r->Kind != "session-handle" && r->Kind != "native-surface") return false;
  }
  const v3::SessionProjection* focused = nullptr;
  for (const v3::SessionProjection& s : sessions) {
    if (s.SessionID == layout.FocusedSessionID) focused = &s;
  }
  if (!focused || !Live(*focused) || (focused->Protocol != "rdp" && focused->Protocol != "stream")) return false;

  std::vector<const v3::OwnedDisposition*> surfaces, leases;
  for (const v3::OwnedDisposition* r : owned) {
    if (r->Issuer == "canvas-coordinator" && r->Kind == "native-surface" && r->Disposition == "active") {
      for (const v3::OwnedDisposition* other : surfaces) {
        if (other->SessionID == r->SessionID) return false;
      }
      if (!False(r->Hidden) || !False(r->Closed) || !False(r->ObserverDetached)) return false;
      surfaces.push_back(r);
    }
    if (r->Issuer == "focus-arbiter" && r->Kind == "lease" && r->LeaseState == "active") leases.push_back(r);
  }
  const v3::OwnedDisposition* lease = nullptr;
  if (!leases.empty()) {
    lease = leases.front();
    if (leases.size() != 1 || lease->SessionID != focused->SessionID || lease->Generation != focused->Generation || !lease->Complete ||
        lease->Tracked != std::optional<bool>(true) || !lease->Binding || lease->Binding->Status != "linked" || lease->Binding->GateState != "current" ||
        !lease->Binding->Allocation) {
      return false;
    }
  }
  // A pane's surface: its input is held by the lease on the focused pane, released everywhere else.
  auto surface_ok = [&](const v3::SessionProjection& s) {
    for (const v3::OwnedDisposition* r : surfaces) {
      if (r->SessionID != s.SessionID || r->Generation != s.Generation || !r->InputReleased) continue;
      bool held = lease && &s == focused;
      if (held) return lease->Binding->Allocation->ResourceID == r->ResourceID && !*r->InputReleased;
      return *r->InputReleased;
    }
    return false;
  };
  if (!surface_ok(*focused)) return false;
  auto has_row = [&](std::string_view issuer, std::string_view kind, const v3::SessionProjection& s) {
    for (const v3::OwnedDisposition* r : owned) {
      if (r->Issuer == issuer && r->Kind == kind && r->Disposition == "active" && r->SessionID == s.SessionID && r->Generation == s.Generation) {
        return true;
      }
    }
    return false;
  };
  for (const v3::SessionProjection& s : sessions) {
    if (!Live(s)) continue;
    if (!has_row("session-manager", "session-handle", s)) return false;
    std::string_view kind;
    std::string_view issuer = PaneOwnerIssuer(s.Protocol, &kind);
    if (issuer.empty() || !has_row(issuer, kind, s)) return false;
    if ((s.Protocol == "rdp" || s.Protocol == "stream") && !surface_ok(s)) return false;
  }
  return true;
}

}  // namespace

bool operationalPaneOwners(const std::string& document_id, const std::vector<v3::SessionProjection>& sessions,
                           const std::vector<v3::OwnedDisposition>& owned, const v3::Layout& layout) {
  if (document_id.empty() || owned.empty() || layout.FocusedSessionID.empty()) return false;
  // The check refuses repeated session ids and repeated (issuer, resource id) locators.
  if (!v3::ValidateOwnedResources(owned, owned.front().DocumentEpoch, sessions)) return false;
  std::vector<const v3::OwnedDisposition*> rows;
  rows.reserve(owned.size());
  for (const v3::OwnedDisposition& r : owned) rows.push_back(&r);
  return PaneOwnersOfCheckedRows(document_id, sessions, rows, layout);
}

bool operationalWorkspaceOwnedDispositions(const std::string& document_id, const std::vector<v3::SessionProjection>& sessions,
                                           const std::vector<v3::OwnedDisposition>& owned, const v3::Layout& layout, bool rows_checked) {
  auto of_a_pane = [&](const v3::OwnedDisposition& r) {
    for (const v3::Canvas& c : layout.Canvases) {
      if (c.SessionID == r.SessionID && c.Generation == r.Generation) return true;
    }
    return false;
  };
  bool all = true;
  for (const v3::OwnedDisposition& r : owned) {
    if (r.DocumentID != document_id) return false;
    all = all && of_a_pane(r);
  }
  if (rows_checked) {
    // The pane rows of rows that passed the check pass it too: a subset of strictly ordered rows
    // is ordered, every row's own rules hold alone, and a lease's surface is a row of the lease's
    // own session and generation, so of the same pane.
    std::vector<const v3::OwnedDisposition*> panes;
    panes.reserve(owned.size());
    for (const v3::OwnedDisposition& r : owned) {
      if (all || of_a_pane(r)) panes.push_back(&r);
    }
    if (document_id.empty() || panes.empty() || layout.FocusedSessionID.empty()) return false;
    return PaneOwnersOfCheckedRows(document_id, sessions, panes, layout);
  }
  if (all) return operationalPaneOwners(document_id, sessions, owned, layout);
  std::vector<v3::OwnedDisposition> panes;
  panes.reserve(owned.size());
  for (const v3::OwnedDisposition& r : owned) {
    if (of_a_pane(r)) panes.push_back(r);
  }
  return operationalPaneOwners(document_id, sessions, panes, layout);
}

bool workspaceExecutionFocusedOrFenced(const CanvasResourceIdentity& pane, const std::string& focused_session, const CanvasFocusSnapshot& canvas,
                                       const focus::CustodySnapshot& custody, bool physical_input) {
  bool focused = !focused_session.empty() && pane.SessionID == focused_session;
  if (physical_input) {
    if (focused && (custody.Active || !custody.Unsettled.empty() || custody.ArchivedUnproven)) return false;
  } else if (focused && pane.SessionGeneration != 0) {
    const std::optional<sessions::ResourceIdentity>& lease = custody.Active;
    if (!lease || !custody.ActiveTracked || lease->Document != pane.DocumentID || lease->DocumentEpoch != pane.DocumentEpoch ||
        lease->Session != pane.SessionID || lease->SessionGeneration != pane.SessionGeneration) {
      return false;
    }
    int qualifying = 0;
    for (const CanvasFocusAllocation& a : canvas.Allocations) {
      if (!(a.allocation.Identity == pane)) continue;
      for (const CanvasFocusBindingObservation& b : a.FocusBindings) {
        if (b.Identity == *lease && b.Parent == pane && b.Qualified && b.Tracked && b.GateRevision != 0 && b.GateLeaseIdentity == *lease &&
            b.GateEnabled && b.GateVisible && b.GateState == 2) {
          ++qualifying;
        }
      }
    }
    return qualifying == 1;
  }
  const CanvasFocusAllocation* only = nullptr;
  for (const CanvasFocusAllocation& a : canvas.Allocations) {
    if (!(a.allocation.Identity == pane)) continue;
    if (only) return false;
    only = &a;
  }
  if (!only) return false;
  const CanvasFocusGateObservation& g = only->FocusGate;
  return g.Qualified && g.Revision != 0 && g.State == 1 && !g.Enabled && !g.Visible;
}

bool workspaceSessionBookkeepingCurrent(const sessions::OwnedSnapshot& inventory, const v3::Layout& layout) {
  if (!inventory.BookkeepingComplete) return false;
  auto of_a_canvas = [&](const sessions::ResourceIdentity& id) {
    for (const v3::Canvas& c : layout.Canvases) {
      if (c.SessionID == id.Session && c.Generation == id.SessionGeneration) return true;
    }
    return false;
  };
  for (const sessions::ResourceIdentity& id : inventory.UnidentifiedCleanup) {
    if (of_a_canvas(id)) return false;
  }
  for (const sessions::OpenOperation& open : inventory.PendingOpens) {
    if (of_a_canvas(open.Identity)) return false;
  }
  return true;
}

bool OperationalShapeMembers(const workspaceJoinProof& proof, const desktopstate::Document* d) {
  const v3::HistoricalSnapshot& s = proof.historical;
  if (!d || proof.documentID != d->ID || s.ContextGeneration != d->Epoch) return false;
  if (proof.processGeneration == 0 || proof.ownerRevision == 0 || !proof.settled) return false;
  if (s.State != "captured" || !s.Layout || !s.AdmittedRendererPresentation) return false;
  if (s.GeometryEvidence.Status != "known" || !Positive(s.GeometryEvidence.BackingScale) || !Positive(s.GeometryEvidence.CSSToPointRatio)) return false;
  const std::optional<v3::HistoricalPlacementEvidence>& p = s.PlacementEvidence;
  if (!p || p->Status != "known" || !NonZero(p->GeometryEpoch) || !NonZero(p->FrameRevision) || !NonZero(p->MappingRevision) || s.SessionRevision == 0) {
    return false;
  }
  return true;
}

bool operationalForShape(const workspaceJoinProof& proof, const desktopstate::Document* d) {
  if (!OperationalShapeMembers(proof, d)) return false;
  const v3::HistoricalSnapshot& s = proof.historical;
  const v3::HistoricalLayout& h = *s.Layout;
  v3::Layout layout{h.Arrangement, h.FocusedSessionID.value_or(""), h.DevicePixelRatio, h.Modal, h.Canvases, h.Regions};
  if (!validCompleteWorkspaceLayout(s.Sessions, layout) || !v3::ValidateHistoricalSnapshot(s)) return false;
  return operationalWorkspaceOwnedDispositions(d->ID, s.Sessions, s.Owned, layout);
}

}  // namespace kiv::clients::workspace

namespace kiv::clients::workspace {

bool workspaceOwnerCurrent(const desktopstate::Document* d, const std::shared_ptr<nativeconnect::PresentationBinding>& b,
                           const nativeconnect::PresentationVector& v) {
  if (!d || !d->Current() || !d->native || !d->native->Current()) return false;
  if (!b || b != d->PresentationBinding() || b != d->native->PresentationBinding() || !b->LifetimeCurrent()) return false;
  if (!(v.Identity == d->native->TransportIdentity()) || v.NativeWindow != d->Window || v.BindingID == 0 || v.Closed) return false;
  return b->ID() == v.BindingID;
}

bool workspacePresentationSample::canPresent() const {
  return workspaceOwnerCurrent(document.get(), binding, vector) && canvas::validCanvasNativeGeometry(geometry) && geometry.Visible && !geometry.Err &&
         workspaceGeometryPlacementMatches(geometry, placementGeometry);
}

bool operationalFor(const workspaceJoinProof& proof, const desktopstate::Document* d) {
  return d && proof.document.get() == d && operationalForShape(proof, d) && workspaceOwnerCurrent(d, proof.presentationBinding, proof.presentationVector);
}

}  // namespace kiv::clients::workspace
