// The presentation sample of a document: whether the page that asked still owns the native
// presentation, and the native geometry of its window beside the geometry the coordinator placed.
#include "clients/workspace/join.h"
#include "clients/workspace/sources.h"

namespace kiv::clients::workspace {

namespace {

canvas::CanvasNativeGeometry SucceededGeometry(const canvas::canvasGeometry& g) {
  canvas::CanvasNativeGeometry n;
  n.State = canvas::kStateSucceeded;
  n.ContentX = g.contentX, n.ContentY = g.contentY, n.ContentWidth = g.contentWidth, n.ContentHeight = g.contentHeight;
  n.WebX = g.webX, n.WebY = g.webY, n.WebWidth = g.webWidth, n.WebHeight = g.webHeight;
  n.BackingScale = g.backingScale;
  n.Visible = g.visible, n.Focused = g.focused, n.TopLeft = g.topLeft;
  return n;
}

}  // namespace

Result<workspacePresentationSample> captureWorkspacePresentation(WorkspaceJoinSources& sources, const std::shared_ptr<desktopstate::Document>& d,
                                                                 const std::shared_ptr<nativeconnect::PresentationBinding>& b) {
  const Error& revoked = desktopstate::ErrDocumentAuthorityRevoked();
  const Error& moved = ErrCanvasCurrentnessChanged();
  if (!d || !b) return Fail(revoked);
  workspacePresentationSample s;
  s.document = d;
  s.binding = b;
  std::optional<nativeconnect::BindingLifetimeCapture> lifetime = b->CaptureInputLifetime(d->ID, d->Epoch, d->Window);
  if (!lifetime) return Fail(moved);
  s.lifetime = *lifetime;
  s.vector = b->Vector();
  WorkspaceProjectionRuntime runtime = sources.Runtime();
  if (!workspaceOwnerCurrent(d.get(), b, s.vector) || !runtime.present || !runtime.focus_arbiter) return Fail(revoked);

  Result<std::vector<currentstate::Stamp>> stamps = workspaceSourceStamps(sources, d, {}, nativeconnect::PresentationCurrentness{});
  if (!stamps) return Fail(stamps.error());
  canvas::canvasCoordinator* coordinator = sources.CanvasCoordinator();
  if (!coordinator) return Fail(canvas::CanvasUnavailable());
  std::optional<currentstate::Stamp> own = coordinator->CanvasCurrentnessStamp();
  if (!own || !own->Valid()) return Fail(moved);
  s.coreStamps = std::move(*stamps);
  s.coreStamps.push_back(*own);
  s.coreStamps.insert(s.coreStamps.end(), lifetime->stamps.begin(), lifetime->stamps.end());

  Result<canvas::CanvasPlacedGeometry> placed = coordinator->PlacedGeometry({d->ID, d->Epoch});
  if (!placed) return Fail(placed.error());
  s.placementGeometry = placed->NativeGeometry;
  s.geometryRevision = placed->GeometryRevision;
  Result<canvas::canvasGeometry> read = sources.WindowGeometry(d);
  if (!read) return Fail(read.error());
  s.geometry = SucceededGeometry(*read);
  s.custody = sources.Custody(d);
  if (sources.HasChromeOwner(d)) {
    Result<WorkspaceJoinSources::LeaseSample> lease = sources.SampleChromeLease(d);
    if (!lease) return Fail(lease.error());
    s.ownerEpoch = lease->ownerEpoch;
    s.chromeRevision = lease->chromeRevision;
  }
  if (!workspaceOwnerCurrent(d.get(), b, s.vector)) return Fail(moved);
  return s;
}

}  // namespace kiv::clients::workspace
