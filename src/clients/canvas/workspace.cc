// Workspace batches: up to four panes of one document framed at once, each change admitted by the
// workspace mutation, recorded in the ledger and checked exactly before the batch commits.
#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "clients/canvas/coordinator.h"

namespace kiv::clients::canvas {
namespace {

using kivsession::CanvasFrameGeometry;

bool finite(double v) { return std::isfinite(v); }
bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

std::optional<Error> Joined(std::initializer_list<std::optional<Error>> errs) {
  std::vector<Error> all;
  for (const auto& e : errs) {
    if (e) all.push_back(*e);
  }
  if (all.empty()) return std::nullopt;
  if (all.size() == 1) return all.front();
  return Error::Join(std::move(all));
}

std::string PaneKey(const std::string& session, uint64_t generation) { return session + std::string(1, '\0') + std::to_string(generation); }

CanvasFrameGeometry Expected(double x, double y, double w, double h, double scale) {
  Result<kivsession::CanvasPlacement> p = kivsession::CanvasWorkspacePlacement(x, y, w, h, scale);
  return p ? p->Geometry : CanvasFrameGeometry{};
}

// Every way out of a batch ends the change it began on the coordinator's frontier.
struct ChangeScope {
  currentstate::Change change;
  ~ChangeScope() { change.End(); }
};

}  // namespace

const Error& CurrentnessChanged() {
  static const Error err = Error::New("canvas currentness changed during capture");
  return err;
}
const Error& MutationNotAdmitted() {
  static const Error err = Error::Coded("WORKSPACE_MUTATION_NOT_ADMITTED");
  return err;
}

Status validateWorkspaceBatchSpecsForPlatform(const std::vector<canvasWorkspacePaneSpec>& specs, const std::string& platform) {
  if (specs.empty() || specs.size() > 4) return Fail(DocumentAuthorityRevoked());
  size_t limit = platform == "ios" ? 1 : platform == "windows" ? 2 : 4;
  if (specs.size() > limit) return Fail(OutcomeUnsupported());
  for (size_t i = 0; i < specs.size(); ++i) {
    const canvasWorkspacePaneSpec& s = specs[i];
    if (s.Kind == "vnc") return Fail(OutcomeUnsupported());
    if (s.Kind != "rdp" && s.Kind != "stream") return Fail(DocumentAuthorityRevoked());
    if (s.SessionID.empty() || s.Generation == 0) return Fail(DocumentAuthorityRevoked());
    // At most four: a repeated session generation is looked for among the earlier ones.
    for (size_t j = 0; j < i; ++j) {
      if (specs[j].SessionID == s.SessionID && specs[j].Generation == s.Generation) return Fail(DocumentAuthorityRevoked());
    }
  }
  return Ok();
}

bool validCanvasRect(double left, double top, double width, double height) {
  if (!finite(left) || !finite(top) || !finite(width) || !finite(height)) return false;
  if (left < -16384 || left > 16384 || top < -16384 || top > 16384) return false;
  return width > 0 && width <= 16384 && height > 0 && height <= 16384;
}

bool validCanvasNativeGeometry(const CanvasNativeGeometry& g) {
  if (g.State != kStateSucceeded) return false;
  for (double v : {g.ContentX, g.ContentY, g.WebX, g.WebY}) {
    if (!finite(v)) return false;
  }
  for (double v : {g.ContentWidth, g.ContentHeight, g.WebWidth, g.WebHeight, g.BackingScale}) {
    if (!finite(v) || v <= 0) return false;
  }
  return true;
}

bool canvasGeometryMatchesPlacement(const CanvasFrameGeometry& g, const CanvasFrameGeometry& e) {
  for (double v : {e.X, e.Y, e.Width, e.Height, e.BackingScale}) {
    if (!finite(v)) return false;
  }
  if (e.Width <= 0 || e.Height <= 0 || e.BackingScale <= 0 || e.BackingWidth <= 0 || e.BackingHeight <= 0) return false;
  if (g.Visible || g.Focused) return false;
  if (!same(g.X, e.X) || !same(g.Y, e.Y) || !same(g.Width, e.Width) || !same(g.Height, e.Height) || !same(g.BackingScale, e.BackingScale)) return false;
  return g.BackingWidth == e.BackingWidth && g.BackingHeight == e.BackingHeight && g.RemoteWidth == 0 && g.RemoteHeight == 0;
}

bool workspaceCanvasPaneReceipt::complete() const {
  if (OperationID == 0 || Identity.DocumentEpoch == 0 || Identity.SessionGeneration == 0 || Identity.ResourceID == 0) return false;
  if (Identity.DocumentID.empty() || Identity.SessionID.empty()) return false;
  if (State != kStateSucceeded || Err || !Complete || !HasGeometry || !Outcome.HasGeometry) return false;
  if (Kind != kKindFrame && Kind != kKindHide) return false;
  auto fact = [&](const CanvasCompletionFact& f, std::initializer_list<CanvasCompletionState> allowed) {
    return f.OperationID == OperationID && !f.Err && std::find(allowed.begin(), allowed.end(), f.State) != allowed.end();
  };
  if (!fact(Outcome.Frame, {Kind == kKindFrame ? kStateSucceeded : kStateSkipped})) return false;
  if (!fact(Outcome.Hidden, {kStateSucceeded})) return false;
  if (!fact(Outcome.Resized, {kStateSucceeded, kStateSkipped})) return false;
  if (!fact(Outcome.Revealed, {kStateSkipped, kStateRefused})) return false;
  return canvasGeometryMatchesPlacement(Geometry, Expected);
}

std::pair<CanvasCompletionState, std::optional<Error>> workspaceCanvasEffectSettlementState(uint64_t operation, CanvasOperationKind kind,
                                                                                           const CanvasFrameGeometry& expected,
                                                                                           const CanvasOperationSettlement& s,
                                                                                           const std::optional<Error>& frame_err) {
  if (operation == 0 || s.OperationID != operation || s.Kind != kind || (kind != kKindFrame && kind != kKindHide)) {
    return {kStateUnknown, Joined({OutcomeUnknown(), frame_err})};
  }
  auto [state, fact_err] = canvasSettlementState(s);
  if (frame_err) {
    if (state == kStateFailed || state == kStateUnsupported) return {state, Joined({fact_err, frame_err})};
    return {kStateUnknown, Joined({OutcomeUnknown(), fact_err, frame_err})};
  }
  if (state == kStateSucceeded) {
    const CanvasResourceOutcome& o = s.Outcome;
    auto fact = [&](const CanvasCompletionFact& f, std::initializer_list<CanvasCompletionState> allowed) {
      return f.OperationID == operation && !f.Err && std::find(allowed.begin(), allowed.end(), f.State) != allowed.end();
    };
    bool ok = s.Complete && o.HasGeometry && canvasGeometryMatchesPlacement(o.Geometry, expected) && fact(o.Hidden, {kStateSucceeded}) &&
              fact(o.Resized, {kStateSucceeded, kStateSkipped}) && fact(o.Revealed, {kStateSkipped, kStateRefused}) &&
              fact(o.Mapped, {kStateSkipped, kStateRefused}) && fact(o.Frame, {kind == kKindFrame ? kStateSucceeded : kStateSkipped});
    if (ok) return {kStateSucceeded, std::nullopt};
    return {kStateUnknown, OutcomeUnknown()};
  }
  if (state == kStateUnknown || state == kStatePending || !fact_err) return {kStateUnknown, Joined({OutcomeUnknown(), fact_err})};
  return {state, fact_err};
}

Status canvasCoordinator::validateWorkspaceBatchPlacements(const CanvasDocument& document, uint64_t geometry_revision, uint64_t layout,
                                                           const std::vector<canvasWorkspacePanePlacement>& placements) {
  if (!runtime_ || document.id.empty() || !runtime_->DocumentCurrent(document) || geometry_revision == 0 || layout == 0) {
    return Fail(DocumentAuthorityRevoked());
  }
  std::set<uint64_t> ids;
  std::set<std::string> keys;
  for (const canvasWorkspacePanePlacement& p : placements) {
    const CanvasResourceIdentity& i = p.Identity;
    bool ok = i.DocumentID == document.id && i.DocumentEpoch == document.epoch && !i.SessionID.empty() && i.SessionGeneration != 0 && i.ResourceID != 0 &&
              validCanvasRect(p.Rect.Left, p.Rect.Top, p.Rect.Width, p.Rect.Height) && finite(p.DPR) && p.DPR > 0 && p.DPR <= 8 &&
              ids.insert(i.ResourceID).second && keys.insert(PaneKey(i.SessionID, i.SessionGeneration)).second;
    if (!ok) return Fail(DocumentAuthorityRevoked());
  }
  return Ok();
}

workspaceCanvasPaneReceipt canvasCoordinator::workspacePaneReceipt(const CanvasDocument& document, const workspaceCanvasEffect& effect) {
  workspaceCanvasPaneReceipt r;
  r.OperationID = effect.operation;
  r.Kind = effect.kind;
  r.Err = OutcomeUnknown();
  if (document.id.empty() || !effect.allocation || effect.operation == 0) return r;
  std::shared_ptr<kivsession::CanvasCompletionSurface> surface;
  std::optional<canvasOperationRecord> record;
  {
    std::lock_guard g(mu_);
    auto it = allocations.find(effect.allocation->value.Identity.ResourceID);
    if (it == allocations.end() || it->second != effect.allocation || it->second->document != document) return r;
    r.Identity = effect.allocation->value.Identity;
    if (effect.allocation->stageRecords) {
      if (auto rec = effect.allocation->stageRecords->find(effect.operation); rec != effect.allocation->stageRecords->end()) record = rec->second;
    }
    if (effect.allocation->entry) surface = std::dynamic_pointer_cast<kivsession::CanvasCompletionSurface>(effect.allocation->entry->surface);
  }
  if (!record || !surface) return r;
  auto [s, found] = surface->CanvasOperation(effect.operation);
  if (!found || s.OperationID != effect.operation || !s.Complete) {
    r.State = record->value.State;
    r.Err = record->value.Err;
    return r;
  }
  if (s.Kind != effect.kind) return r;
  r.State = effect.kind == kKindFrame ? s.Outcome.Frame.State : effect.kind == kKindHide ? s.Outcome.Hidden.State : record->value.State;
  r.Err = record->value.Err;
  r.Complete = s.Complete;
  r.HasGeometry = s.Outcome.HasGeometry;
  r.Geometry = s.Outcome.Geometry;
  r.Outcome = s.Outcome;
  r.Expected = Expected(effect.x, effect.y, effect.w, effect.h, effect.scale);
  return r;
}

std::pair<std::vector<canvasPendingPreparationRequest>, Status> canvasCoordinator::requestWorkspacePendingFrameStages(
    const CanvasDocument& document, const std::vector<CanvasResourceIdentity>& panes) {
  std::vector<canvasPendingPreparationRequest> out;
  auto refuse = [](const Error& err) { return std::pair{std::vector<canvasPendingPreparationRequest>{}, Status(Fail(err))}; };
  if (!runtime_ || document.id.empty() || !runtime_->DocumentCurrent(document) || panes.empty()) return refuse(DocumentAuthorityRevoked());
  struct Kept {
    CanvasResourceIdentity identity;
    std::shared_ptr<canvasSurface> surface;
    kivsession::CanvasNativeFrameRequestSource* source = nullptr;  // the surface's, kept alive by it
  };
  std::vector<Kept> asked;
  asked.reserve(panes.size());
  {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < panes.size(); ++i) {
      const CanvasResourceIdentity& id = panes[i];
      bool repeated = false;
      for (size_t j = 0; j < i; ++j) repeated = repeated || panes[j].ResourceID == id.ResourceID;
      if (id.DocumentID != document.id || id.DocumentEpoch != document.epoch || id.SessionID.empty() || id.SessionGeneration == 0 ||
          id.ResourceID == 0 || repeated) {
        return refuse(DocumentAuthorityRevoked());
      }
      auto it = allocations.find(id.ResourceID);
      const std::shared_ptr<canvasAllocation> a = it == allocations.end() ? nullptr : it->second;
      const std::shared_ptr<canvasEntry> e = a ? a->entry : nullptr;
      if (!a || a->document != document || !(a->value.Identity == id) || !e || !e->surface || !a->registration ||
          a->registration->state.load() != 2 || !e->input) {
        return refuse(OutcomeUnknown());
      }
      // The authority's lock is taken under the coordinator's, never the reverse. An authority the
      // coordinator cannot observe proves nothing.
      auto* authority = dynamic_cast<ArbiterInputAuthority*>(e->input.get());
      if (!authority) return refuse(OutcomeUnknown());
      const CanvasFocusGateObservation gate = authority->observe();
      if (gate.Installing || !gate.Qualified) return refuse(OutcomeUnknown());
      auto* source = dynamic_cast<kivsession::CanvasNativeFrameRequestSource*>(e->surface.get());
      if (!source) return refuse(OutcomeUnsupported());
      asked.push_back({id, e->surface, source});
    }
  }
  out.reserve(asked.size());
  for (const Kept& k : asked) {
    if (!runtime_->DocumentCurrent(document)) return {std::move(out), Fail(DocumentAuthorityRevoked())};
    const kivsession::CanvasRequestDisposition disposition = k.source->RequestPendingFrameStages().Preparation;
    if (!disposition.valid()) {
      out.push_back({k.identity, {}});
      return {std::move(out), Fail(OutcomeUnknown())};
    }
    out.push_back({k.identity, disposition});
  }
  return {std::move(out), Ok()};
}

std::pair<workspaceCanvasBatchResult, Status> canvasCoordinator::applyWorkspaceBatch(const Context* ctx, const CanvasDocument& document,
                                                                                     const std::shared_ptr<placementMutation>& mutation,
                                                                                     uint64_t geometry_revision, uint64_t layout,
                                                                                     const std::vector<canvasWorkspacePanePlacement>& placements) {
  workspaceCanvasBatchResult result;
  result.DocumentID = document.id;
  result.DocumentEpoch = document.epoch;
  result.Layout = layout;
  auto refuse = [&](const Error& err) { return std::pair{result, Status(Fail(err))}; };

  // A. Authority and snapshot.
  if (!runtime_ || !backend_ || !ctx || ctx->Err() || document.id.empty() || !mutation || !mutation->BelongsTo(document) ||
      !runtime_->DocumentCurrent(document)) {
    return refuse(DocumentAuthorityRevoked());
  }
  ChangeScope change{currentstate::BeginChange(mu_.Frontier())};
  if (Status v = validateWorkspaceBatchPlacements(document, geometry_revision, layout, placements); !v) return refuse(v.error());
  // A suspended or closed runtime stops the batch.
  if (Status admitted = runtime_->Admit(document); !admitted) return refuse(admitted.error());
  Result<CanvasOwnedSnapshot> first = OwnedSnapshot(document);
  if (!first || !first->CoverageComplete || first->DocumentID != document.id || first->DocumentEpoch != document.epoch ||
      first->GeometryRevision != geometry_revision || !validCanvasNativeGeometry(first->NativeGeometry) || !first->NativeGeometry.Visible) {
    return refuse(first ? CurrentnessChanged() : first.error());
  }
  const CanvasNativeGeometry native = first->NativeGeometry;

  // B. Candidates and checks.
  std::vector<std::shared_ptr<canvasAllocation>> collected;
  {
    std::lock_guard g(mu_);
    if (closed || !runtime_->DocumentCurrent(document)) return refuse(OutcomeUnknown());
    for (const auto& [rid, a] : allocations) {
      if (a->document == document && a->value.Disposition != kDispositionReleased) collected.push_back(a);
    }
  }
  std::map<uint64_t, std::shared_ptr<canvasAllocation>> by_id;
  for (const auto& a : collected) by_id[a->value.Identity.ResourceID] = a;
  std::set<uint64_t> panes;
  for (const canvasWorkspacePanePlacement& p : placements) {
    auto it = by_id.find(p.Identity.ResourceID);
    if (it == by_id.end() || !(it->second->value.Identity == p.Identity)) return refuse(OutcomeUnsupported());
    const std::shared_ptr<canvasEntry>& e = it->second->entry;
    if (!e || !e->qualified || !e->surface) return refuse(OutcomeUnsupported());
    canvasSurface* s = e->surface.get();
    if (!dynamic_cast<kivsession::CanvasNativeStageSurface*>(s) || !dynamic_cast<kivsession::CanvasNativeFrameRequestSource*>(s) ||
        !dynamic_cast<kivsession::CanvasCompletionSurface*>(s) || !dynamic_cast<kivsession::CanvasWorkspaceFrameSurface*>(s)) {
      return refuse(OutcomeUnsupported());
    }
    panes.insert(p.Identity.ResourceID);
  }
  std::vector<std::shared_ptr<canvasAllocation>> hides;
  for (const auto& [rid, a] : by_id) {
    if (panes.count(rid)) continue;
    CanvasRole role = a->value.Role;
    if (role != kRoleActive && role != kRoleCandidate && role != kRoleRetiring && a->value.Disposition != kDispositionFailed) continue;
    if (!a->entry || !a->entry->qualified || !a->entry->surface) return refuse(OutcomeUnknown());
    canvasSurface* s = a->entry->surface.get();
    if (!dynamic_cast<kivsession::CanvasCompletionSurface*>(s) || !dynamic_cast<kivsession::CanvasWorkspaceFrameSurface*>(s)) {
      return refuse(OutcomeUnsupported());
    }
    hides.push_back(a);
  }
  // The workspace's input leaves every canvas of the document while the batch reframes it; a
  // revocation that fails or is not proved stops the batch.
  std::vector<std::shared_ptr<canvasAllocation>> sorted;
  sorted.reserve(by_id.size());
  for (const auto& [rid, a] : by_id) sorted.push_back(a);
  if (Status revoked = revokeWorkspaceInput(ctx, mutation, document, std::move(sorted)); !revoked) return refuse(revoked.error());

  // C. Effects.
  canvasGeometry window;
  window.contentX = native.ContentX;
  window.contentY = native.ContentY;
  window.contentWidth = native.ContentWidth;
  window.contentHeight = native.ContentHeight;
  window.webX = native.WebX;
  window.webY = native.WebY;
  window.webWidth = native.WebWidth;
  window.webHeight = native.WebHeight;
  window.backingScale = native.BackingScale;
  window.visible = native.Visible;
  window.focused = native.Focused;
  window.topLeft = native.TopLeft;
  std::vector<workspaceCanvasEffect> effects;
  for (const canvasWorkspacePanePlacement& p : placements) {
    CanvasFrame f = canvasPlacement(window, p.Rect, p.DPR);
    workspaceCanvasEffect e{by_id[p.Identity.ResourceID], 0, kKindFrame, 0, 0, 1, 1, native.BackingScale, p};
    if (f.visible) std::tie(e.x, e.y, e.w, e.h) = std::tuple{f.x, f.y, f.width, f.height};
    effects.push_back(std::move(e));
  }
  for (const auto& a : hides) {
    double bs = a->entry->backingScale;
    effects.push_back({a, 0, kKindHide, 0, 0, 1, 1, finite(bs) && bs > 0 ? bs : native.BackingScale, {}});
  }
  {
    std::lock_guard g(mu_);
    for (workspaceCanvasEffect& e : effects) {
      auto it = allocations.find(e.allocation->value.Identity.ResourceID);
      if (it == allocations.end() || it->second != e.allocation || !e.allocation->entry || !e.allocation->entry->qualified) {
        return refuse(OutcomeUnknown());
      }
      e.operation = recordCanvasOperationLocked(e.allocation.get(), e.kind, kStatePending, std::nullopt, nullptr, nullptr, nullptr);
      if (e.operation == 0) {
        ledgerUnknown = true;
        return refuse(OutcomeUnknown());
      }
      result.OperationID = std::max(result.OperationID, e.operation);
    }
  }

  // D. Admission.
  std::optional<Error> batch_err;
  std::set<uint64_t> registered, started;
  for (const workspaceCanvasEffect& e : effects) {
    if (!mutation->registerWorkspaceBatchOperation(*ctx, e.operation, e.kind)) {
      batch_err = MutationNotAdmitted();
      break;
    }
    registered.insert(e.operation);
  }
  std::optional<Error> dispatch_err;
  if (registered.size() == effects.size()) {
    // E. On the UI thread.
    Status d = backend_->Dispatch([&]() -> Status {
      if (ctx->Err()) return Fail(*ctx->Err());
      Result<canvasGeometry> now = backend_->Geometry(runtime_->Window(document));
      if (!now) return Fail(now.error());
      CanvasNativeGeometry measured;
      measured.State = kStateSucceeded;
      measured.ContentX = now->contentX;
      measured.ContentY = now->contentY;
      measured.ContentWidth = now->contentWidth;
      measured.ContentHeight = now->contentHeight;
      measured.WebX = now->webX;
      measured.WebY = now->webY;
      measured.WebWidth = now->webWidth;
      measured.WebHeight = now->webHeight;
      measured.BackingScale = now->backingScale;
      measured.Visible = now->visible;
      measured.Focused = now->focused;
      measured.TopLeft = now->topLeft;
      if (!sameCanvasNativeGeometry(measured, native)) return Fail(CurrentnessChanged());
      for (const workspaceCanvasEffect& e : effects) {
        if (ctx->Err()) {
          batch_err = *ctx->Err();
          return Fail(*batch_err);
        }
        if (e.kind == kKindFrame &&
            !runtime_->rdpCanvasGenerationCurrent(document, e.allocation->value.Identity.SessionID, e.allocation->value.Identity.SessionGeneration)) {
          batch_err = DocumentAuthorityRevoked();
          return Fail(*batch_err);
        }
        if (!mutation->beginWorkspaceBatchEffect(*ctx, e.operation)) {
          batch_err = MutationNotAdmitted();
          return Fail(*batch_err);
        }
        started.insert(e.operation);
        std::shared_ptr<canvasSurface> surface = e.allocation->entry->surface;
        auto* frames = dynamic_cast<kivsession::CanvasWorkspaceFrameSurface*>(surface.get());
        auto completion = std::dynamic_pointer_cast<kivsession::CanvasCompletionSurface>(surface);
        auto [settlement, frame_err] = frames->SetWorkspaceFrameCompleted(e.operation, e.kind, e.x, e.y, e.w, e.h, e.scale);
        CanvasFrameGeometry expected = Expected(e.x, e.y, e.w, e.h, e.scale);
        auto [state, err] = workspaceCanvasEffectSettlementState(e.operation, e.kind, expected, settlement, frame_err);
        if (!mutation->settleWorkspaceBatchOperation(*ctx, e.operation, state, err)) {
          err = Joined({err, OutcomeUnknown()});
          state = kStateUnknown;
        }
        if (settlement.OperationID == e.operation && settlement.Kind == e.kind) {
          applyCanvasSettlement(document, e.allocation, e.operation, completion, settlement);
        } else {
          finishCanvasOperation(document, e.allocation, e.operation, kStateUnknown, OutcomeUnknown());
        }
        if (state != kStateSucceeded) {
          batch_err = Joined({batch_err, err});
          if (!batch_err) batch_err = OutcomeUnknown();
          return Fail(*batch_err);
        }
      }
      return Ok();
    });
    if (!d && (!batch_err || !d.error().SameAs(*batch_err))) dispatch_err = d.error();
  }
  batch_err = Joined({batch_err, dispatch_err});

  // F. Settling the rest.
  for (const workspaceCanvasEffect& e : effects) {
    if (started.count(e.operation)) continue;
    std::optional<Error> err = Joined({dispatch_err, batch_err});
    if (!err) err = MutationNotAdmitted();
    if (registered.count(e.operation)) mutation->settleWorkspaceBatchOperation(*ctx, e.operation, kStateRefused, err);
    finishCanvasOperation(document, e.allocation, e.operation, kStateRefused, err);
  }
  if (!ctx->Err() && result.OperationID != 0) {
    Status settled = SettleOwned(ctx, &document, result.OperationID);
    if (!settled) batch_err = Joined({batch_err, settled.error()});
  }
  bool complete = true;
  for (const workspaceCanvasEffect& e : effects) {
    result.Receipts.push_back(workspacePaneReceipt(document, e));
    complete = complete && result.Receipts.back().complete();
  }

  // G. Commit. A pane that is gone stops the commit; panes committed before it stay committed
  // (and hidden until a stage turn reveals them), and the batch is not applied.
  bool applied = false;
  if (complete && !batch_err) {
    std::lock_guard g(mu_);
    bool all = true;
    for (const canvasWorkspacePanePlacement& p : placements) {
      auto it = allocations.find(p.Identity.ResourceID);
      if (it == allocations.end() || !(it->second->value.Identity == p.Identity) || !it->second->entry) {
        all = false;
        break;
      }
      canvasAllocation* a = it->second.get();
      a->value.Role = kRoleActive;
      a->value.Disposition = kDispositionLive;
      canvasEntry& e = *a->entry;
      e.workspaceOwned = true;
      e.resourceID = p.Identity.ResourceID;
      e.rect = p.Rect;
      e.dpr = p.DPR;
      e.backingScale = native.BackingScale;
      e.layout = layout;
      e.visible = false;
      e.rendererHidden = false;
      OwnedAdvanceLocked(a);
    }
    if (all) {
      for (const workspaceCanvasEffect& e : effects) {
        if (e.kind != kKindHide) continue;
        e.allocation->value.Role = kRoleRetiring;
        e.allocation->value.Disposition = kDispositionFailed;
        if (e.allocation->entry) {
          e.allocation->entry->visible = false;
          e.allocation->entry->layout = layout;
        }
        OwnedAdvanceLocked(e.allocation.get());
      }
      applied = true;
    }
  }

  // H. Result.
  Result<CanvasOwnedSnapshot> last = OwnedSnapshot(document);
  if (!last) {
    batch_err = Joined({batch_err, last.error()});
    applied = false;
  } else {
    if (last->GeometryRevision != geometry_revision || !last->CoverageComplete || last->DocumentID != document.id ||
        last->DocumentEpoch != document.epoch) {
      batch_err = Joined({batch_err, CurrentnessChanged()});
      applied = false;
    }
    result.OwnedRevision = last->Revision;
    result.CoverageRevision = last->CoverageRevision;
    result.CoverageComplete = last->CoverageComplete;
    result.GeometryRevision = last->GeometryRevision;
  }
  result.Applied = applied;
  if (!applied && !batch_err) batch_err = OutcomeUnknown();
  if (applied) {
    for (const workspaceCanvasEffect& e : effects) queueResize(e.allocation->entry, e.kind == kKindFrame, e.w, e.h, e.scale);
  }
  if (batch_err) return {result, Fail(*batch_err)};
  return {result, Ok()};
}

}  // namespace kiv::clients::canvas
