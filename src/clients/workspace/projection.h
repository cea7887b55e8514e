// The historical snapshot a join capture shows the page, projected from captured values only:
// the sessions with their status, eligibility and selection, the owned-resource rows of every
// owner, and the presentation evidence of the document's native window (known only while the
// window, its activity and the focus custody are fully known). Also the check that a protected
// chrome request still sees the protection cycle it was issued under.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error/error.h"
#include "clients/canvas/coordinator.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/sessions/manager.h"
#include "clients/workspace/placement.h"
#include "clients/workspace/proof.h"
#include "clients/workspace/rows.h"
#include "clients/workspace/surfacerows.h"

namespace kiv::clients::workspace {

// A copy of the runtime's record of one of the document's sessions, taken for one capture; the
// capture sets workspaceCanvasEligible where the session's owned handle offers a canvas.
struct WorkspaceSessionMeta {
  std::string id;
  bool has_document = false;
  std::string documentID;
  uint64_t documentEpoch = 0;
  std::string provider;
  std::string name;
  std::string profile;
  bool workspaceCanvasEligible = false;
};

// The runtime's provider set: configured at all, and the providers whose flag is on.
struct WorkspaceProviderSet {
  bool configured = false;
  std::set<std::string> enabled;
};

// What a projection rests on beyond its captured values.
struct WorkspaceProjectionRuntime {
  bool present = false;  // the host has a runtime
  WorkspaceProviderSet providers;
  bool focus_arbiter = false;
};

// The status word of a session manager state.
std::string SessionStatusWord(const std::string& state);

struct WorkspaceProjectionInput {
  std::shared_ptr<desktopstate::Document> document;
  std::map<std::string, WorkspaceSessionMeta> metadata;
  v3::Head head;
  uint64_t rendererIntentFloor = 0;
  std::optional<workspaceCommittedLayout> committed;
  std::optional<v3::Layout> layout;
  canvas::CanvasOwnedSnapshot canvas;
  CanvasFocusSnapshot canvas_focus;  // the same allocations with their focus side
  sessions::OwnedSnapshot inventory;
  focus::CustodySnapshot custody;
  nativeconnect::PresentationCurrentness presentation;
};

// The starting values of every historical snapshot of the document.
v3::HistoricalSnapshot InitialWorkspaceSnapshot(const desktopstate::Document& document, const std::string& presentation_reason,
                                                const v3::HistoricalPreparationGeometry& preparation);
// Projects the inventory's sessions into the snapshot against the selection layout (dropping a
// focus that no live, projected pane of the snapshot's layout carries) with the owned rows of the
// session manager, the canvas coordinator (only with a canvas snapshot) and the focus arbiter,
// sorted and checked; sets the session revision and the owner coverage revision from the
// inventory and the custody.
Status ProjectWorkspaceSessions(const WorkspaceProjectionRuntime& runtime, const desktopstate::Document& document,
                                const std::map<std::string, WorkspaceSessionMeta>& metadata, const std::optional<v3::Layout>& selection,
                                const sessions::OwnedSnapshot& inventory, const CanvasFocusSnapshot* canvas, const focus::CustodySnapshot& custody,
                                v3::HistoricalSnapshot& snapshot);

Result<v3::HistoricalSnapshot> workspaceHistoricalProjectionFromCaptured(const WorkspaceProjectionRuntime& runtime, const WorkspaceProjectionInput& in);

// "known" with the custody's revision, foreground, protection and cycle for one of the routes
// "session", "manager", "background" and "closing"; "unknown" / "source-unavailable" otherwise.
v3::HistoricalPresentationEvidence nativeWorkspaceProtectionEvidence(const desktopstate::Document* document, const std::string& route,
                                                                    const nativeconnect::PresentationVector& vector,
                                                                    const focus::CustodySnapshot& custody);

// The sample's owner is current and its custody is protected under exactly this cycle, with no
// counter exhausted.
bool workspaceProtectionCurrent(uint64_t protection_cycle, const workspacePresentationSample& sample);

// Any of the custody's five counters exhausted.
bool CustodyExhausted(const focus::CustodySnapshot& custody);

// The historical form of a layout: the focused session id present (possibly empty).
v3::HistoricalLayout HistoricalLayoutOf(const v3::Layout& layout);

}  // namespace kiv::clients::workspace
