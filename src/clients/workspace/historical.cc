// The canvas side of a document's historical snapshot.
#include "clients/workspace/historical.h"

#include <cmath>

namespace kiv::clients::workspace {

Result<canvas::CanvasOwnedSnapshot> workspaceCanvasSnapshot(desktopstate::CanvasHost* host, const std::shared_ptr<desktopstate::Document>& document) {
  if (!host || !document) return Fail(canvas::CanvasUnavailable());
  if (!document->Current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  auto* coordinator = dynamic_cast<canvas::canvasCoordinator*>(host);
  if (!coordinator) return Fail(canvas::OutcomeUnsupported());
  Result<canvas::CanvasOwnedSnapshot> snapshot = coordinator->OwnedSnapshot({document->ID, document->Epoch});
  if (!snapshot) return Fail(snapshot.error());
  if (snapshot->DocumentID != document->ID || snapshot->DocumentEpoch != document->Epoch || !document->Current()) {
    return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  }
  return snapshot;
}

std::string workspaceCanvasSnapshotReason(const Error& err) {
  if (Is(err, canvas::OutcomeUnsupported())) return "unsupported";
  if (Is(err, canvas::CanvasUnavailable())) return "source-unavailable";
  if (Is(err, desktopstate::ErrDocumentAuthorityRevoked())) return "retired";
  return "measurement-failed";
}

contract::workspacev3::HistoricalPreparationGeometry workspacePreparationGeometryFromSnapshot(
    const std::shared_ptr<desktopstate::Document>& document, const std::optional<Error>& snapshot_err, const canvas::CanvasOwnedSnapshot& snapshot) {
  contract::workspacev3::HistoricalPreparationGeometry g;
  g.Revision = snapshot.GeometryRevision;
  g.Status = "unknown";
  if (snapshot_err) {
    g.ReasonCode = workspaceCanvasSnapshotReason(*snapshot_err);
    return g;
  }
  if (!document || !document->Current() || snapshot.DocumentID != document->ID || snapshot.DocumentEpoch != document->Epoch || !document->Current()) {
    g.ReasonCode = "retired";
    return g;
  }
  const canvas::CanvasNativeGeometry& n = snapshot.NativeGeometry;
  if (n.State == canvas::kStateUnsupported) {
    g.ReasonCode = "unsupported";
    return g;
  }
  if (n.State == canvas::kStateSucceeded && snapshot.GeometryRevision != 0 && std::isfinite(n.BackingScale) && n.BackingScale > 0 && n.BackingScale <= 8) {
    g.Status = "known";
    g.BackingScale = n.BackingScale;
    return g;
  }
  g.ReasonCode = "measurement-failed";
  return g;
}

}  // namespace kiv::clients::workspace
