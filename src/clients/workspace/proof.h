// Whether a joined layout is still operational: the shape of its proof and the owners of its
// panes, and whether a sampled native geometry agrees with the geometry the coordinator placed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/contract/workspacev3/records.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"
#include "clients/sessions/manager.h"
#include "clients/workspace/surfacerows.h"
#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {

// The two geometries agree in everything but their visible and focused flags, and both are valid.
bool workspaceGeometryPlacementMatches(const canvas::CanvasNativeGeometry& geometry, const canvas::CanvasNativeGeometry& placement);

// One capture of a document's presentation: the binding and its vector, the binding's lifetime,
// the native canvas geometry read through the backend, the custody, the chrome lease's owner
// epoch and revision (0 without a chrome owner), the coordinator's placed geometry with its
// revision, and the stamps a caller holds while it acts on the sample.
struct workspacePresentationSample {
  std::shared_ptr<desktopstate::Document> document;
  std::shared_ptr<nativeconnect::PresentationBinding> binding;
  nativeconnect::PresentationVector vector;
  std::optional<nativeconnect::BindingLifetimeCapture> lifetime;
  canvas::CanvasNativeGeometry geometry;
  focus::CustodySnapshot custody;
  uint64_t ownerEpoch = 0;
  uint64_t chromeRevision = 0;
  uint64_t geometryRevision = 0;
  canvas::CanvasNativeGeometry placementGeometry;
  std::vector<currentstate::Stamp> coreStamps;

  // The owner is current and the sampled geometry is valid, visible and where it was placed.
  bool canPresent() const;
};

// Every selected, eligible, connected pane has its owners in place and the focus lease, when
// there is one, sits on the focused pane's surface.
bool operationalPaneOwners(const std::string& document_id, const std::vector<v3::SessionProjection>& sessions,
                           const std::vector<v3::OwnedDisposition>& owned, const v3::Layout& layout);
// The rows of the layout's canvases (all of the document's) through operationalPaneOwners.
// `rows_checked`: `owned` passed validateOwnedResources against `sessions` in its rows' epoch (a
// projection's rows), so the pane rows are not checked again.
bool operationalWorkspaceOwnedDispositions(const std::string& document_id, const std::vector<v3::SessionProjection>& sessions,
                                           const std::vector<v3::OwnedDisposition>& owned, const v3::Layout& layout,
                                           bool rows_checked = false);

// The session manager's bookkeeping is complete and holds no unidentified cleanup or pending
// open of a layout canvas's session and generation.
bool workspaceSessionBookkeepingCurrent(const sessions::OwnedSnapshot& inventory, const v3::Layout& layout);

// A pane of a layout about to join: the focused pane holds the custody's active, tracked lease
// through exactly one granted focus binding; every other pane (and every pane while the chrome
// owner requires physical input) has its focus gate fenced.
bool workspaceExecutionFocusedOrFenced(const CanvasResourceIdentity& pane, const std::string& focused_session, const CanvasFocusSnapshot& canvas,
                                       const focus::CustodySnapshot& custody, bool physical_input);

// The document (and its native document) is current and still owns the presentation through
// this binding, whose vector names the native document and its window.
bool workspaceOwnerCurrent(const desktopstate::Document* document, const std::shared_ptr<nativeconnect::PresentationBinding>& binding,
                           const nativeconnect::PresentationVector& vector);

// The proof names this document and shows a complete, captured, operational layout (without the
// currentness of its binding).
bool operationalForShape(const workspaceJoinProof& proof, const desktopstate::Document* document);
// The shape's own members only: the document, the proof's counters, the captured state, the
// evidence and the session revision, without the layout's completeness, the snapshot's rules and
// the pane owners, for a caller that has just checked those on the same snapshot.
bool OperationalShapeMembers(const workspaceJoinProof& proof, const desktopstate::Document* document);
// The shape, with the proof's document and the currentness of the binding it joined with.
bool operationalFor(const workspaceJoinProof& proof, const desktopstate::Document* document);

}  // namespace kiv::clients::workspace
