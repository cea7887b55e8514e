// The canvas side of a document's historical snapshot: the coordinator's owned snapshot of the
// document, the reason word of its failure, and the preparation-geometry evidence derived from it.
#pragma once

#include <optional>
#include <string>

#include "base/error/error.h"
#include "clients/canvas/coordinator.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/desktopstate/document.h"

namespace kiv::clients::workspace {

// The owned snapshot of the document from the runtime's canvas host: "native RDP canvas
// unavailable" without a host or document, "DOCUMENT_AUTHORITY_REVOKED" for a document that is
// not current (also when it stopped being current meanwhile, or the snapshot names another),
// "canvas owner outcome unsupported" for a host without owned snapshots.
Result<canvas::CanvasOwnedSnapshot> workspaceCanvasSnapshot(desktopstate::CanvasHost* host, const std::shared_ptr<desktopstate::Document>& document);
// "unsupported", "source-unavailable", "retired" or "measurement-failed".
std::string workspaceCanvasSnapshotReason(const Error& err);
contract::workspacev3::HistoricalPreparationGeometry workspacePreparationGeometryFromSnapshot(
    const std::shared_ptr<desktopstate::Document>& document, const std::optional<Error>& snapshot_err, const canvas::CanvasOwnedSnapshot& snapshot);

}  // namespace kiv::clients::workspace
