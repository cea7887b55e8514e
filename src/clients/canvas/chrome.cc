// Chrome protection: before protected chrome is trusted over a document, no native surface of it
// may hold input and none may cover the chrome.
#include <cmath>

#include "clients/canvas/coordinator.h"

namespace kiv::clients::canvas {
namespace {

Status joined(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Join(std::move(errs)));
}

sessions::CompletionState SessionState(CanvasCompletionState s) {
  switch (s) {
    case kStateSucceeded: return sessions::CompletionState::kSucceeded;
    case kStateFailed: return sessions::CompletionState::kFailed;
    case kStateUnsupported: return sessions::CompletionState::kUnsupported;
    default: return sessions::CompletionState::kNone;
  }
}

bool Released(const CanvasCompletionFact& f) { return f.State == kStateSucceeded && !f.Err; }

}  // namespace

std::pair<focus::CleanupOutcome, Status> canvasCoordinator::releaseOwnedInput(const std::shared_ptr<canvasEntry>& entry,
                                                                             const sessions::ResourceIdentity& identity) {
  focus::CleanupOutcome outcome;
  outcome.Identity = identity;
  Result<uint64_t> id = beginOwned(entry, kKindReleaseInput);
  if (!id) return {outcome, Fail(id.error())};
  mu_.ReadLock();
  std::shared_ptr<canvasSurface> surface = entry->surface;
  mu_.ReadUnlock();
  CanvasCompletionState state = kStateSkipped;
  std::optional<Error> err;
  if (auto* held = dynamic_cast<HeldInputSurface*>(surface.get())) {
    Status s = held->ReleaseHeldInput();
    state = s ? kStateSucceeded : kStateFailed;
    if (!s) err = s.error();
  } else if (auto* in = dynamic_cast<canvasInputSurface*>(surface.get())) {
    in->ReleaseInput();
    state = kStateUnsupported;
  }
  finishOwned(entry, *id, state, err);
  {
    std::lock_guard g(mu_);
    if (auto a = entry->allocation.lock()) {
      std::vector<CanvasFocusBinding>& bindings = a->value.FocusBindings;
      bool bound = false;
      for (const CanvasFocusBinding& b : bindings) bound = bound || b.Identity == identity;
      if (!bound && identity.ResourceID != 0) {
        if (bindings.size() >= kMaxFocusBindings) ledgerUnknown = true;
        else bindings.push_back({identity, a->value.Identity, a->value.Revision, true, {}});
      }
      for (CanvasFocusBinding& b : bindings) {
        if (!(b.Identity == identity)) continue;
        CanvasFocusReleaseRuri link{*id, state, err};
        if (b.Releases.empty()) b.Releases.push_back(link);
        else b.Releases.front() = link;
      }
    }
  }
  outcome.InputReleased = {*id, SessionState(state), err};
  if (err) return {outcome, Fail(*err)};
  return {outcome, Ok()};
}

Status canvasCoordinator::fenceChromeInput(const CanvasDocument& document) {
  std::vector<std::shared_ptr<canvasAllocation>> listed;
  mu_.ReadLock();
  for (const auto& [rid, a] : allocations) {
    if (a->document == document) listed.push_back(a);
  }
  mu_.ReadUnlock();
  std::vector<Error> errs;
  auto released = [&](const std::shared_ptr<canvasAllocation>& a) {
    mu_.ReadLock();
    bool r = Released(a->value.Outcome.InputReleased);
    mu_.ReadUnlock();
    return r;
  };
  for (const auto& a : listed) {
    mu_.ReadLock();
    std::shared_ptr<canvasEntry> entry = a->entry;
    std::shared_ptr<canvasSurface> surface = entry ? entry->surface : nullptr;
    std::shared_ptr<canvasInputAuthority> input = entry ? entry->input : nullptr;
    bool qualified = entry && entry->qualified;
    mu_.ReadUnlock();
    if (!entry || !surface) {
      errs.push_back(OutcomeUnknown());
      continue;
    }
    bool free = true;
    if (input) {
      auto* authority = dynamic_cast<ArbiterInputAuthority*>(input.get());
      // An authority the coordinator cannot look into is treated as holding input.
      if (!authority) {
        free = false;
      } else {
        ArbiterInputAuthority::State st = authority->state();
        free = !st.visible && !(st.lease.arbiter() && st.lease.Current());
      }
    }
    if (free && released(a)) continue;
    if (input) input->Revoke();
    if (released(a)) continue;
    if (!qualified) {
      auto [outcome, s] = releaseOwnedInput(entry, {});
      if (!s) errs.push_back(s.error());
      continue;
    }
    uint64_t id;
    {
      std::lock_guard g(mu_);
      id = recordCanvasOperationLocked(a.get(), kKindReleaseInput, kStatePending, std::nullopt, nullptr, nullptr, nullptr);
    }
    if (id == 0) {
      errs.push_back(OutcomeUnknown());
      continue;
    }
    CanvasCompletionState state = kStateUnsupported;
    std::optional<Error> err = OutcomeUnsupported();
    if (auto* completion = dynamic_cast<kivsession::CanvasCompletionSurface*>(surface.get())) {
      CanvasOperationSettlement settlement = completion->ReleaseHeldInputCompleted(id);
      if (settlement.OperationID == id && settlement.Kind == kKindReleaseInput) {
        std::tie(state, err) = canvasSettlementState(settlement);
      } else {
        state = kStateUnknown;
        err = OutcomeUnknown();
      }
    }
    finishCanvasOperation(document, a, id, state, err);
    if (err) errs.push_back(*err);
  }
  return joined(std::move(errs));
}

Status canvasCoordinator::setChromeProtection(const CanvasDocument& document, bool hidden) {
  std::vector<std::shared_ptr<canvasAllocation>> listed;
  mu_.ReadLock();
  for (const auto& [rid, a] : allocations) {
    if (a->document == document) listed.push_back(a);
  }
  mu_.ReadUnlock();
  std::vector<Error> errs;
  for (const auto& a : listed) {
    mu_.ReadLock();
    std::shared_ptr<canvasSurface> surface = a->entry ? a->entry->surface : nullptr;
    mu_.ReadUnlock();
    if (!surface) {
      errs.push_back(OutcomeUnknown());
    } else if (auto* prompt = dynamic_cast<PromptHidingSurface*>(surface.get())) {
      if (Status s = prompt->SetPromptHidden(hidden); !s) errs.push_back(s.error());
    } else {
      errs.push_back(OutcomeUnsupported());
    }
  }
  if (hidden) {
    if (Status s = fenceChromeInput(document); !s) errs.push_back(s.error());
  }
  return joined(std::move(errs));
}

Status canvasCoordinator::hideProtectedChrome(const CanvasDocument& document) {
  std::vector<std::shared_ptr<canvasAllocation>> listed;
  mu_.ReadLock();
  for (const auto& [rid, a] : allocations) {
    if (a->document == document) listed.push_back(a);
  }
  mu_.ReadUnlock();
  std::vector<Error> errs;
  for (const auto& a : listed) {
    kivsession::CanvasFrameGeometry last;
    uint64_t id;
    std::shared_ptr<canvasSurface> surface;
    bool has_entry;
    {
      std::lock_guard g(mu_);
      last = a->value.Outcome.Geometry;
      id = recordCanvasOperationLocked(a.get(), kKindHide, kStatePending, std::nullopt, nullptr, nullptr, nullptr);
      has_entry = a->entry != nullptr;
      if (has_entry) surface = a->entry->surface;
    }
    if (id == 0 || !has_entry) {
      // A hide recorded for an allocation without an entry never ran: it ends unknown.
      if (id != 0) finishCanvasOperation(document, a, id, kStateUnknown, OutcomeUnknown());
      errs.push_back(OutcomeUnknown());
      continue;
    }
    auto* completion = dynamic_cast<kivsession::CanvasCompletionSurface*>(surface.get());
    if (!completion) {
      finishCanvasOperation(document, a, id, kStateUnsupported, OutcomeUnsupported());
      errs.push_back(OutcomeUnsupported());
      continue;
    }
    auto [settlement, call_err] = completion->SetFrameCompleted(id, last.X, last.Y, last.Width, last.Height, last.BackingScale, false, false);
    CanvasCompletionState state = kStateUnknown;
    std::optional<Error> err = OutcomeUnknown();
    if (settlement.OperationID == id && settlement.Kind == kKindHide) std::tie(state, err) = canvasSettlementState(settlement);
    std::optional<Error> op_err;
    if (call_err && err) op_err = Error::Join({*call_err, *err});
    else op_err = call_err ? call_err : err;
    {
      std::lock_guard g(mu_);
      a->value.Outcome = mergeCanvasOutcome(a->value.Outcome, settlement.Outcome);
    }
    finishCanvasOperation(document, a, id, state, op_err);
    if (op_err) errs.push_back(*op_err);
  }
  return joined(std::move(errs));
}

Result<std::vector<contract::workspacev3::ProtectedAllocationFact>> protectedAllocationFacts(
    const std::vector<contract::workspacev3::OwnedDisposition>& owned, const CanvasOwnedSnapshot& canvas) {
  using contract::workspacev3::ProtectedAllocationFact;
  std::vector<ProtectedAllocationFact> facts;
  for (const contract::workspacev3::OwnedDisposition& d : owned) {
    if (d.Kind == "session-handle") {
      if (d.Complete) continue;
      return Fail(OutcomeUnknown());
    }
    if (d.Kind == "session-open") return Fail(OutcomeUnknown());
    ProtectedAllocationFact f;
    f.Allocation = {d.Issuer, d.ResourceID, d.DocumentID, d.DocumentEpoch, d.SessionID, d.Generation, d.Kind};
    f.InputExcluded = true;
    if (d.Kind == "lease") {
      if (!d.OwnerRelease || !d.OwnerRelease->OperationID || d.OwnerRelease->State != "succeeded") return Fail(OutcomeUnknown());
      f.ReleaseOperationID = *d.OwnerRelease->OperationID;
      f.InputReleased = d.Release && d.Release->State == "succeeded" && d.LeaseState == "revoked";
    } else {
      if (!d.Hidden || !d.Closed || !d.InputReleased) return Fail(OutcomeUnknown());
      f.Hidden = *d.Hidden;
      f.Closed = *d.Closed;
      f.InputReleased = *d.InputReleased;
      int matches = 0;
      for (const CanvasOwnedAllocation& a : canvas.Allocations) {
        if (d.ResourceID != std::to_string(a.Identity.ResourceID) || d.SessionID != a.Identity.SessionID || d.Generation != a.Identity.SessionGeneration) {
          continue;
        }
        const CanvasCompletionFact& released = a.Outcome.InputReleased;
        if (released.OperationID == 0 || released.State != kStateSucceeded || released.Err) return Fail(OutcomeUnknown());
        if (a.Operations.size() > 256) return Fail(OutcomeUnknown());
        // Operations folded out of the ledger count as the ones still listed.
        if (a.settled.any_unclean || a.settled.any_unknown || a.settled.any_unsupported) return Fail(OutcomeUnknown());
        for (const CanvasOwnedOperation& op : a.Operations) {
          bool clean = op.State == kStateSucceeded || op.State == kStateSkipped || op.State == kStateRefused;
          if (op.ID == 0 || op.HadUnknown || op.HadUnsupported || !clean) return Fail(OutcomeUnknown());
        }
        ++matches;
        f.ReleaseOperationID = std::to_string(released.OperationID);
      }
      if (d.Issuer != "canvas-coordinator" || matches != 1) return Fail(OutcomeUnsupported());
    }
    if (!f.InputReleased) return Fail(OutcomeUnknown());
    facts.push_back(std::move(f));
  }
  return facts;
}

Result<ChromePhysicalRect> chromePhysicalRect(double left, double top, double width, double height, double scale, const ChromePhysicalRect& bounds) {
  for (double v : {scale, width, height}) {
    if (!std::isfinite(v) || v <= 0) return Fail(CanvasUnavailable());
  }
  const double edges[4] = {left * scale, top * scale, (left + width) * scale, (top + height) * scale};
  int32_t out[4];
  for (int i = 0; i < 4; ++i) {
    // The range holds for the unrounded value.
    if (!std::isfinite(edges[i]) || edges[i] < -2147483648.0 || edges[i] > 2147483647.0) return Fail(CanvasUnavailable());
    out[i] = static_cast<int32_t>(std::round(edges[i]));
  }
  ChromePhysicalRect r{out[0], out[1], out[2], out[3]};
  if (r.left < bounds.left || r.top < bounds.top || r.right > bounds.right || r.bottom > bounds.bottom || r.right <= r.left || r.bottom <= r.top) {
    return Fail(CanvasUnavailable());
  }
  return r;
}

}  // namespace kiv::clients::canvas
