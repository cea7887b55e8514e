// Owned-resource rows of the focus arbiter (one "lease" row per lease identity, with the focus
// binding that names the canvas allocation it is bound to) and of the canvas coordinator (one
// "native-surface" row per allocation, with its surface facts). Pure functions of snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "clients/canvas/coordinator.h"
#include "clients/contract/workspacev3/owned.h"
#include "clients/focus/arbiter.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::workspace {

namespace v3 = contract::workspacev3;

// An allocation's focus gate as the coordinator observes it (state 1 fenced, 2 granted).
struct CanvasFocusGateObservation {
  bool Qualified = false;
  bool Installing = false;
  uint64_t Revision = 0;
  uint8_t State = 0;
  sessions::ResourceIdentity LeaseIdentity;
  bool Enabled = false;
  bool Visible = false;
  bool EverGranted = false;
};

// One focus lease bound to an allocation, with the gate as it stood for that lease.
struct CanvasFocusBindingObservation {
  sessions::ResourceIdentity Identity;
  canvas::CanvasResourceIdentity Parent;
  uint64_t AllocationRevision = 0;
  uint64_t GateRevision = 0;
  bool Qualified = false;
  bool Tracked = false;
  uint8_t GateState = 0;
  sessions::ResourceIdentity GateLeaseIdentity;
  bool GateEnabled = false;
  bool GateVisible = false;
  std::vector<canvas::CanvasFocusReleaseRuri> Releases;
};

// The focus side of one allocation of a canvas snapshot.
struct CanvasFocusAllocation {
  canvas::CanvasOwnedAllocation allocation;
  CanvasFocusGateObservation FocusGate;
  std::vector<CanvasFocusBindingObservation> FocusBindings;
};

// A document's canvas snapshot with the focus side of every allocation.
struct CanvasFocusSnapshot {
  std::string DocumentID;
  uint64_t DocumentEpoch = 0;
  bool CoverageComplete = false;
  std::vector<CanvasFocusAllocation> Allocations;
};

struct workspaceFocusProjection {
  std::vector<v3::OwnedDisposition> focusRows;
  bool focusComplete = false;
  std::map<uint64_t, sessions::ResourceIdentity> activeParents;
  // What parentState reads of the lease rows linked to each allocation: how many, whether one of
  // them is an active and complete lease, whether all are revoked and complete.
  struct ParentRows {
    size_t rows = 0;
    bool active_complete = false;
    bool all_revoked_complete = true;
  };
  std::map<uint64_t, ParentRows> parentRows;
  std::map<uint64_t, bool> retiredParents;

  // (active, released, settled) of one canvas allocation.
  std::tuple<bool, bool, bool> parentState(uint64_t parent, const CanvasFocusGateObservation& gate) const;
};

// The projection, and the join-incomplete error when the inputs are not joinable.
std::pair<workspaceFocusProjection, std::optional<Error>> workspaceFocusOwnedDispositions(const std::string& document_id, uint64_t epoch,
                                                                                          bool arbiter, const CanvasFocusSnapshot& canvas,
                                                                                          const focus::CustodySnapshot& custody);
struct FocusBindingResolution {
  const CanvasFocusAllocation* allocation = nullptr;
  const CanvasFocusBindingObservation* observation = nullptr;
  std::string reason;  // "ambiguous", "unsupported", "stale" or "unavailable" when none was found
};
FocusBindingResolution workspaceResolveFocusBinding(const sessions::ResourceIdentity& lease, const CanvasFocusSnapshot& canvas);
v3::FocusBinding workspaceFocusBindingToWire(const sessions::ResourceIdentity& lease, const CanvasFocusBindingObservation& observation);
bool workspaceFocusOwnerReleaseCorrelated(const sessions::ResourceIdentity& lease, const CanvasFocusSnapshot& canvas,
                                          const CanvasFocusBindingObservation& observation, const focus::CleanupOutcome& outcome);
bool workspaceFocusReleaseEqual(const focus::CleanupOutcome& a, const focus::CleanupOutcome& b);

// A frame geometry a pane can be shown with: finite position, positive size, a backing scale in
// (0, 8], a positive backing size, and a remote size that is both zero or both non-zero.
bool validWorkspaceCanvasFrameGeometry(const kivsession::CanvasFrameGeometry& geometry);
bool workspaceCanvasAllocationComplete(const std::string& word, bool projected, bool parent_active, bool input_released, bool parent_settled,
                                       bool geometry_valid, const canvas::CanvasOwnedAllocation& allocation);
struct CanvasOwnedRows {
  std::vector<v3::OwnedDisposition> rows;
  bool complete = false;
};
// `check_rows` false leaves the rows' own check to a caller that checks them with the document's
// other rows against the same sessions in the same epoch.
Result<CanvasOwnedRows> workspaceCanvasOwnedDispositions(const std::vector<v3::SessionProjection>& sessions, const CanvasFocusSnapshot& canvas,
                                                         const workspaceFocusProjection& focus, bool check_rows = true);

}  // namespace kiv::clients::workspace
