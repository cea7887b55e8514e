// The focus arbiter's lease rows and the canvas coordinator's native-surface rows.
#include "clients/workspace/surfacerows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/workspace/placement.h"
#include "clients/workspace/rows.h"

namespace kiv::clients::workspace {

namespace {

bool InRange(uint64_t v) { return v >= 1 && v <= kCounterLimit; }
bool Finite(double v) { return std::isfinite(v); }
std::string ErrText(const std::optional<Error>& e) { return e ? e->Text() : std::string(); }

std::optional<uint64_t> ParseID(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool LeaseBefore(const sessions::ResourceIdentity& a, const sessions::ResourceIdentity& b) {
  if (a.ResourceID != b.ResourceID) return a.ResourceID < b.ResourceID;
  if (a.Session == b.Session) return a.SessionGeneration < b.SessionGeneration;
  return a.Session < b.Session;
}

struct LeaseOrder {
  bool operator()(const sessions::ResourceIdentity& a, const sessions::ResourceIdentity& b) const {
    if (LeaseBefore(a, b)) return true;
    if (LeaseBefore(b, a)) return false;
    return std::tie(a.Document, a.DocumentEpoch) < std::tie(b.Document, b.DocumentEpoch);
  }
};

struct workspaceFocusRelease {
  focus::CleanupOutcome outcome;
  bool active = false;
  bool conflict = false;
};

v3::OwnedCompletionFact Fact(const sessions::CompletionFact& f) { return workspaceCompletionFact(f.OperationID, static_cast<uint8_t>(f.State), f.Err); }

bool SameFact(const sessions::CompletionFact& a, const sessions::CompletionFact& b) {
  return a.OperationID == b.OperationID && a.State == b.State && ErrText(a.Err) == ErrText(b.Err);
}

v3::OwnedDisposition NewRow(const char* issuer, const char* kind, uint64_t resource, const std::string& document, uint64_t epoch,
                           const std::string& session, uint64_t generation) {
  v3::OwnedDisposition row;
  row.ResourceID = std::to_string(resource);
  row.Issuer = issuer;
  row.Kind = kind;
  row.DocumentID = document;
  row.DocumentEpoch = epoch;
  row.SessionID = session;
  row.Generation = generation;
  return row;
}

bool Clean(const kivsession::CanvasCompletionFact& f) { return (f.State == 2 || f.State == 5 || f.State == 6) && !f.Err; }
bool Succeeded(const kivsession::CanvasCompletionFact& f) { return f.State == 2; }

}  // namespace

bool workspaceFocusReleaseEqual(const focus::CleanupOutcome& a, const focus::CleanupOutcome& b) {
  if (!(a.Identity == b.Identity) || a.Revision != b.Revision || !SameFact(a.InputReleased, b.InputReleased)) return false;
  if (a.OwnerInputReleased.has_value() != b.OwnerInputReleased.has_value()) return false;
  return !a.OwnerInputReleased || SameFact(*a.OwnerInputReleased, *b.OwnerInputReleased);
}

FocusBindingResolution workspaceResolveFocusBinding(const sessions::ResourceIdentity& lease, const CanvasFocusSnapshot& canvas) {
  FocusBindingResolution r;
  int matches = 0;
  bool conflicting = false;
  const CanvasFocusAllocation* holder = nullptr;
  const CanvasFocusBindingObservation* match = nullptr;
  for (const CanvasFocusAllocation& a : canvas.Allocations) {
    for (const CanvasFocusBindingObservation& o : a.FocusBindings) {
      if (o.Identity.ResourceID != lease.ResourceID) continue;
      if (o.Identity == lease) {
        ++matches;
        holder = &a;
        match = &o;
      } else {
        conflicting = true;
      }
    }
  }
  if (matches > 1 || (matches == 1 && conflicting)) {
    r.reason = "ambiguous";
    return r;
  }
  if (matches == 0) {
    r.reason = conflicting ? "stale" : "unavailable";
    return r;
  }
  const canvas::CanvasResourceIdentity& parent = holder->allocation.Identity;
  if (!(parent == match->Parent) || parent.DocumentID != lease.Document || parent.DocumentEpoch != lease.DocumentEpoch ||
      parent.SessionID != lease.Session || parent.SessionGeneration != lease.SessionGeneration) {
    r.reason = "stale";
    return r;
  }
  if (!match->Qualified) {
    r.reason = "unsupported";
    return r;
  }
  if (!InRange(match->AllocationRevision) || !InRange(match->GateRevision)) {
    r.reason = "stale";
    return r;
  }
  r.allocation = holder;
  r.observation = match;
  return r;
}

v3::FocusBinding workspaceFocusBindingToWire(const sessions::ResourceIdentity& lease, const CanvasFocusBindingObservation& o) {
  v3::FocusBinding b;
  b.Status = "linked";
  b.Allocation = v3::FocusAllocationRef{"canvas-coordinator", std::to_string(o.Parent.ResourceID), o.Parent.DocumentID, o.Parent.DocumentEpoch,
                                        o.Parent.SessionID, o.Parent.SessionGeneration};
  b.AllocationRevision = o.AllocationRevision;
  b.GateRevision = o.GateRevision;
  bool ours = o.GateLeaseIdentity == lease;
  if (ours && !o.GateEnabled && !o.GateVisible && o.GateState == 1) {
    b.GateState = "fenced";
  } else if (ours && o.GateEnabled && o.GateVisible && o.GateState == 2) {
    b.GateState = "current";
  } else {
    b.GateState = "unknown";
  }
  return b;
}

bool workspaceFocusOwnerReleaseCorrelated(const sessions::ResourceIdentity& lease, const CanvasFocusSnapshot& canvas,
                                          const CanvasFocusBindingObservation& o, const focus::CleanupOutcome& outcome) {
  if (!outcome.OwnerInputReleased) return false;
  const sessions::CompletionFact& owner = *outcome.OwnerInputReleased;
  uint64_t r = owner.OperationID;
  if (r == 0 || owner.State != sessions::CompletionState::kSucceeded || owner.Err) return false;
  if (!(o.Identity == lease) || o.Parent.ResourceID == 0 || o.Parent.DocumentID != canvas.DocumentID || o.Parent.DocumentEpoch != canvas.DocumentEpoch) {
    return false;
  }
  if (o.Releases.empty() || o.Releases.back().OperationID != r || o.Releases.back().State != 2 || o.Releases.back().Err) return false;
  const canvas::CanvasOwnedAllocation* parent = nullptr;
  int parents = 0;
  for (const CanvasFocusAllocation& a : canvas.Allocations) {
    if (a.allocation.Identity == o.Parent) {
      parent = &a.allocation;
      ++parents;
    }
  }
  if (parents != 1) return false;
  const kivsession::CanvasCompletionFact& released = parent->Outcome.InputReleased;
  if (released.OperationID != r || released.State != 2 || released.Err) return false;
  int found = 0;
  for (const canvas::CanvasOwnedOperation& op : parent->Operations) {
    if (op.ID != r) continue;
    if (op.Kind != 6 || op.State != 2 || op.Err || op.HadUnknown || op.HadUnsupported) return false;
    ++found;
  }
  return found == 1;
}

std::tuple<bool, bool, bool> workspaceFocusProjection::parentState(uint64_t p, const CanvasFocusGateObservation& g) const {
  auto rows = parentRows.find(p);
  if (activeParents.count(p)) return {true, false, rows != parentRows.end() && rows->second.active_complete};
  if (rows == parentRows.end() || rows->second.rows == 0) {
    bool quiet = g.Qualified && InRange(g.Revision) && g.State == 1 && g.LeaseIdentity == sessions::ResourceIdentity{} && !g.Enabled && !g.Visible &&
                 !g.Installing && !g.EverGranted;
    return {false, quiet, quiet};
  }
  bool settled = rows->second.all_revoked_complete;
  bool released = false;
  if (settled) {
    auto it = retiredParents.find(p);
    released = it != retiredParents.end() && it->second;
  }
  return {false, released, settled};
}

std::pair<workspaceFocusProjection, std::optional<Error>> workspaceFocusOwnedDispositions(const std::string& document_id, uint64_t epoch,
                                                                                          bool arbiter, const CanvasFocusSnapshot& canvas,
                                                                                          const focus::CustodySnapshot& custody) {
  workspaceFocusProjection out;
  out.focusComplete = arbiter && !custody.ArchivedUnproven && custody.Revision <= kCounterLimit && !custody.ResourceIDExhausted &&
                      !custody.EpochExhausted && !custody.RevisionExhausted && !custody.OperationIDExhausted && !custody.ProtectionCycleExhausted;
  auto refuse = [&out]() { return std::pair{std::move(out), std::optional<Error>(errWorkspaceOwnerJoinIncomplete())}; };
  if (document_id.empty() || !InRange(epoch)) return refuse();
  if (!arbiter) {
    out.focusComplete = false;
    return {std::move(out), std::nullopt};
  }
  std::map<sessions::ResourceIdentity, workspaceFocusRelease, LeaseOrder> entries;
  std::map<uint64_t, sessions::ResourceIdentity> by_resource;
  auto record = [&](const workspaceFocusRelease& fresh) -> bool {
    const sessions::ResourceIdentity& id = fresh.outcome.Identity;
    if (id.Document != document_id || id.DocumentEpoch != epoch || id.Session.empty() || !InRange(id.SessionGeneration) || id.ResourceID == 0) {
      return false;
    }
    auto owner = by_resource.find(id.ResourceID);
    if (owner != by_resource.end() && !(owner->second == id)) return false;
    by_resource[id.ResourceID] = id;
    auto it = entries.find(id);
    if (it == entries.end()) {
      entries.emplace(id, fresh);
      return true;
    }
    workspaceFocusRelease& have = it->second;
    if (have.active || fresh.active) {
      have.conflict = true;
    } else if (fresh.outcome.Revision > have.outcome.Revision) {
      bool conflict = have.conflict;
      have = fresh;
      have.conflict = conflict;
    } else if (fresh.outcome.Revision == have.outcome.Revision && !workspaceFocusReleaseEqual(have.outcome, fresh.outcome)) {
      have.conflict = true;
    }
    return true;
  };
  if (custody.Active) {
    workspaceFocusRelease a;
    a.outcome.Identity = *custody.Active;
    a.active = true;
    if (!record(a)) return refuse();
  }
  for (const focus::CleanupOutcome& o : custody.ReleaseHistory) {
    if (!InRange(o.Revision) || !record({o, false, false})) return refuse();
  }
  for (const focus::CleanupOutcome& o : custody.Unsettled) {
    if (!InRange(o.Revision)) return refuse();
    auto it = entries.find(o.Identity);
    if (it != entries.end()) {
      workspaceFocusRelease& have = it->second;
      if (have.active || have.outcome.Revision != o.Revision || !workspaceFocusReleaseEqual(have.outcome, o)) have.conflict = true;
    } else if (!record({o, false, false})) {
      return refuse();
    }
  }
  if (entries.size() > 256) return refuse();
  auto unsettled = [&custody](const sessions::ResourceIdentity& id) {
    for (const focus::CleanupOutcome& o : custody.Unsettled) {
      if (o.Identity == id) return true;
    }
    return false;
  };
  out.focusRows.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    if (entry.conflict) out.focusComplete = false;
    FocusBindingResolution found = workspaceResolveFocusBinding(id, canvas);
    v3::OwnedDisposition row = NewRow("focus-arbiter", "lease", id.ResourceID, id.Document, id.DocumentEpoch, id.Session, id.SessionGeneration);
    row.CustodyRevision = entry.active ? custody.Revision : entry.outcome.Revision;
    if (!InRange(row.CustodyRevision)) return refuse();
    v3::FocusBinding binding;
    if (found.observation) {
      binding = workspaceFocusBindingToWire(id, *found.observation);
    } else {
      binding.Status = "unknown";
      binding.ReasonCode = found.reason;
    }
    std::optional<uint64_t> parent = binding.Allocation ? ParseID(binding.Allocation->ResourceID) : std::nullopt;
    if (entry.active) {
      if (found.observation) {
        const CanvasFocusBindingObservation& o = *found.observation;
        const CanvasFocusGateObservation& gate = found.allocation->FocusGate;
        bool gate_ok = o.Identity == id && o.Parent == found.allocation->allocation.Identity && o.Qualified && o.Tracked && o.GateState == 2 &&
                       o.GateLeaseIdentity == id && o.GateEnabled && o.GateVisible && gate.Qualified && !gate.Installing &&
                       gate.Revision == o.GateRevision && gate.State == 2 && gate.LeaseIdentity == id && gate.Enabled && gate.Visible;
        if (!gate_ok) binding.GateState = "unknown";
      }
      row.LeaseState = "active";
      row.Disposition = "active";
      row.Tracked = custody.ActiveTracked;
      row.Binding = binding;
      row.Complete = !entry.conflict && custody.Active && *custody.Active == id && InRange(custody.Revision) && custody.ActiveTracked &&
                     binding.Status == "linked" && binding.GateState == "current";
      if (binding.Status == "linked" && parent) {
        out.activeParents[*parent] = id;
        workspaceFocusProjection::ParentRows& rows = out.parentRows[*parent];
        ++rows.rows;
        rows.active_complete = rows.active_complete || row.Complete;
        rows.all_revoked_complete = false;
      }
    } else {
      row.LeaseState = "revoked";
      row.Release = Fact(entry.outcome.InputReleased);
      bool linked = binding.Status == "linked";
      if (linked) row.OwnerRelease = entry.outcome.OwnerInputReleased ? Fact(*entry.outcome.OwnerInputReleased) : v3::OwnedCompletionFact{"unknown", {}};
      bool failed = row.Release->State == "failed" || (row.OwnerRelease && row.OwnerRelease->State == "failed");
      row.Disposition = failed ? "failed-cleanup" : "outgoing";
      row.Binding = binding;
      bool complete = !entry.conflict && !unsettled(id) && row.Release->State == "succeeded" && row.OwnerRelease &&
                      row.OwnerRelease->State == "succeeded" && found.observation && linked && binding.GateState == "fenced" &&
                      workspaceFocusOwnerReleaseCorrelated(id, canvas, *found.observation, entry.outcome) && found.observation->Tracked;
      row.Complete = complete;
      if (complete) row.Disposition = "retired";
      if (found.observation && linked && parent) {
        workspaceFocusProjection::ParentRows& rows = out.parentRows[*parent];
        ++rows.rows;
        rows.all_revoked_complete = rows.all_revoked_complete && complete;
        if (complete) out.retiredParents[*parent] = true;
      }
    }
    if (!row.Complete) out.focusComplete = false;
    out.focusRows.push_back(std::move(row));
  }
  if (!custody.Unsettled.empty()) out.focusComplete = false;
  return {std::move(out), std::nullopt};
}

bool validWorkspaceCanvasFrameGeometry(const kivsession::CanvasFrameGeometry& g) {
  return Finite(g.X) && Finite(g.Y) && Finite(g.Width) && Finite(g.Height) && g.Width > 0 && g.Height > 0 && Finite(g.BackingScale) &&
         g.BackingScale > 0 && g.BackingScale <= 8 && g.BackingWidth > 0 && g.BackingHeight > 0 && ((g.RemoteWidth == 0) == (g.RemoteHeight == 0));
}

bool workspaceCanvasAllocationComplete(const std::string& word, bool projected, bool parent_active, bool input_released, bool parent_settled,
                                       bool geometry_valid, const canvas::CanvasOwnedAllocation& a) {
  if (a.Operations.size() > 256) return false;
  for (const canvas::CanvasOwnedOperation& op : a.Operations) {
    if (op.ID == 0 || (op.State != 2 && op.State != 5 && op.State != 6) || op.HadUnknown || op.HadUnsupported) return false;
  }
  const canvas::CanvasResourceOutcome& o = a.Outcome;
  bool revealed_nothing = o.Revealed.State == 5 || o.Revealed.State == 6;
  if (word == "active") {
    bool ok = projected && a.Role == 1 && a.Disposition == 1 && geometry_valid && o.Geometry.Visible && o.Geometry.RemoteWidth != 0 &&
              o.Geometry.RemoteHeight != 0 && Succeeded(o.Frame) && Succeeded(o.Mapped) && Succeeded(o.Revealed) && Succeeded(o.Resized) &&
              Succeeded(o.ObserverAttached) && (o.Prepared.State == 2 || o.Prepared.State == 5) && !Succeeded(o.Closed) &&
              !Succeeded(o.ObserverDetached) && parent_settled;
    return ok && (parent_active || input_released);
  }
  if (word == "staged" || word == "outgoing" || word == "legacy") {
    bool ok = a.Disposition == 2 && Succeeded(o.Hidden) && Clean(o.Prepared) && Clean(o.InputReleased) && Clean(o.LeaseRevoked) &&
              Clean(o.ObserverDetached) && revealed_nothing && !Succeeded(o.Closed) && parent_settled;
    return ok && input_released;
  }
  if (word == "retired") {
    bool ok = a.Disposition == 3 && Succeeded(o.Closed) && Succeeded(o.Hidden) && Clean(o.Prepared) && Clean(o.InputReleased) &&
              Clean(o.LeaseRevoked) && Clean(o.ObserverDetached) && Clean(o.Resized) && revealed_nothing && parent_settled;
    return ok && input_released;
  }
  return false;
}

namespace {

// The disposition word of an allocation's codes, or none for a combination that does not fit.
std::optional<std::string> DispositionWord(uint8_t disposition, uint8_t role) {
  switch (disposition) {
    case 1:
      if (role == 1) return "active";
      return std::nullopt;
    case 2:
      if (role == 2) return "staged";
      if (role == 3) return "outgoing";
      if (role == 4) return "legacy";
      return std::nullopt;
    case 3: return "retired";
    case 4: return "failed-cleanup";
    default:
      if (role == 1 || role == 4) return "legacy";
      if (role == 2) return "staged";
      if (role == 3) return "outgoing";
      return std::nullopt;
  }
}

}  // namespace

Result<CanvasOwnedRows> workspaceCanvasOwnedDispositions(const std::vector<v3::SessionProjection>& sessions, const CanvasFocusSnapshot& canvas,
                                                         const workspaceFocusProjection& focus, bool check_rows) {
  if (canvas.DocumentID.empty() || !InRange(canvas.DocumentEpoch) || canvas.Allocations.size() > 256) return Fail(errWorkspaceOwnerJoinIncomplete());
  // Every refusal below is the same error, so the repeats (of a session id, of a resource id)
  // are looked for on sorted keys.
  std::vector<std::pair<std::string_view, const v3::SessionProjection*>> projections;
  projections.reserve(sessions.size());
  for (const v3::SessionProjection& s : sessions) projections.emplace_back(s.SessionID, &s);
  std::sort(projections.begin(), projections.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < projections.size(); ++i) {
    if (projections[i].first == projections[i - 1].first) return Fail(errWorkspaceOwnerJoinIncomplete());
  }
  CanvasOwnedRows out;
  out.complete = canvas.CoverageComplete;
  out.rows.reserve(canvas.Allocations.size());
  std::vector<uint64_t> seen;
  seen.reserve(canvas.Allocations.size());
  for (const CanvasFocusAllocation& fa : canvas.Allocations) {
    const canvas::CanvasOwnedAllocation& a = fa.allocation;
    const canvas::CanvasResourceIdentity& id = a.Identity;
    if (id.DocumentID != canvas.DocumentID || id.DocumentEpoch != canvas.DocumentEpoch || id.ResourceID == 0 || id.SessionID.empty() ||
        id.SessionGeneration == 0) {
      return Fail(errWorkspaceOwnerJoinIncomplete());
    }
    seen.push_back(id.ResourceID);
    auto p = std::lower_bound(projections.begin(), projections.end(), std::string_view(id.SessionID),
                              [](const auto& e, std::string_view v) { return e.first < v; });
    const v3::SessionProjection* projection = p != projections.end() && p->first == id.SessionID ? p->second : nullptr;
    bool projected = projection && projection->Generation == id.SessionGeneration && projection->Status == "connected";
    std::optional<std::string> word = DispositionWord(a.Disposition, a.Role);
    if (!word) return Fail(errWorkspaceOwnerJoinIncomplete());
    if (*word == "active" && (!projected || (projection->Protocol != "rdp" && projection->Protocol != "stream"))) word = "failed-cleanup";
    auto [parent_active, released, parent_settled] = focus.parentState(id.ResourceID, fa.FocusGate);
    bool geometry_valid = a.Outcome.HasGeometry && validWorkspaceCanvasFrameGeometry(a.Outcome.Geometry);
    v3::OwnedDisposition row =
        NewRow("canvas-coordinator", "native-surface", id.ResourceID, id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration);
    row.Disposition = *word;
    row.Hidden = geometry_valid ? !a.Outcome.Geometry.Visible : Succeeded(a.Outcome.Hidden);
    row.InputReleased = released;
    row.Closed = Succeeded(a.Outcome.Closed);
    row.ObserverDetached = Succeeded(a.Outcome.ObserverDetached);
    row.Complete = workspaceCanvasAllocationComplete(*word, projected, parent_active, released, parent_settled, geometry_valid, a);
    out.complete = out.complete && row.Complete;
    out.rows.push_back(std::move(row));
  }
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return Fail(errWorkspaceOwnerJoinIncomplete());
  if (Status s = sortWorkspaceOwnedDispositions(out.rows); !s) return Fail(s.error());
  if (!check_rows) return out;
  if (Status v = v3::validateOwnedResources(out.rows, canvas.DocumentEpoch, "", sessions); !v) {
    return Fail(Error::Wrap("", errWorkspaceOwnerJoinIncomplete(), ": invalid canvas resource projection: " + v.error().Text()));
  }
  return out;
}

}  // namespace kiv::clients::workspace
