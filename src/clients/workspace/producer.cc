// The workspace layout producer: copy, bind, panes, batch and freeze, replay, the wait for the
// native stages, the chrome, and the commit of the join candidate.
#include "clients/workspace/producer.h"

#include <cmath>
#include <limits>

#include "base/sync/select.h"
#include "clients/uiprocessor/document.h"
#include "clients/workspace/host.h"

namespace kiv::clients::workspace {

namespace {

struct ChangeEnder {
  currentstate::Change change;
  ~ChangeEnder() { change.End(); }
};

bool Finite(double v) { return std::isfinite(v); }

bool InRange(uint64_t v) { return v >= 1 && v <= kCounterLimit; }

Error Joined(const Error& a, const Error& b) { return Error::Join({a, b}); }

canvas::CanvasDocument CanvasDocumentOf(const desktopstate::Document& d) { return {d.ID, d.Epoch}; }

bool NativeCurrent(const placementMutation& m, const desktopstate::Document& document) {
  return m.native && m.native == document.native && m.native->Current();
}

// The execution is still the mutation's and the record's admitted one, and the mutation the active one.
bool StillAdmittedLocked(const placementRecord& record, const placementMutation* m, const workspaceLayoutExecution* e) {
  return m && e && m->execution.get() == e && record.admittedExecution.get() == e && record.activeMutation.get() == m;
}

}  // namespace

bool validWorkspaceRect(double left, double top, double width, double height) {
  return Finite(left) && Finite(top) && Finite(width) && Finite(height) && width > 0 && height > 0;
}

Result<std::vector<canvas::canvasWorkspacePaneSpec>> workspacePaneSpecs(const workspaceMutationProposal& p) {
  const std::vector<v3::Canvas>& canvases = p.intent.Layout.Canvases;
  if (canvases.empty() || canvases.size() > 4) return Fail(errWorkspaceOwnerJoinIncomplete());
  std::vector<canvas::canvasWorkspacePaneSpec> specs;
  specs.reserve(canvases.size());
  // At most four canvases: a repeated session generation is found by looking back.
  auto repeated = [&](size_t i) {
    for (size_t j = 0; j < i; ++j) {
      if (canvases[j].SessionID == canvases[i].SessionID && canvases[j].Generation == canvases[i].Generation) return true;
    }
    return false;
  };
  for (size_t i = 0; i < canvases.size(); ++i) {
    const v3::Canvas& c = canvases[i];
    const v3::SessionProjection* found = nullptr;
    int matches = 0;
    for (const v3::SessionProjection& s : p.sessions) {
      if (s.SessionID == c.SessionID && s.Generation == c.Generation) {
        found = &s;
        ++matches;
      }
    }
    if (matches != 1 || c.Kind != "native" || (found->Protocol != "rdp" && found->Protocol != "stream") || found->Status != "connected" ||
        !found->Selected || !found->Eligible || c.SessionID.empty() || c.Generation == 0 || repeated(i)) {
      return Fail(errWorkspaceOwnerJoinIncomplete());
    }
    specs.push_back({c.SessionID, c.Generation, found->Protocol});
  }
  if (Status s = canvas::validateWorkspaceBatchSpecsForPlatform(specs, "windows"); !s) return Fail(s.error());
  return specs;
}

Result<std::vector<canvas::canvasWorkspacePanePlacement>> workspacePanePlacements(const std::vector<CanvasResourceIdentity>& resources,
                                                                                  const workspaceMutationProposal& p) {
  const v3::Layout& layout = p.intent.Layout;
  double dpr = layout.DevicePixelRatio;
  if (resources.empty() || resources.size() != layout.Canvases.size() || !Finite(dpr) || dpr <= 0 || dpr > 8) {
    return Fail(errWorkspaceOwnerJoinIncomplete());
  }
  std::vector<canvas::canvasWorkspacePanePlacement> placements;
  placements.reserve(resources.size());
  auto used = [&](size_t i) {
    for (size_t j = 0; j < i; ++j) {
      if (resources[j].ResourceID == resources[i].ResourceID) return true;
    }
    return false;
  };
  for (size_t i = 0; i < resources.size(); ++i) {
    const CanvasResourceIdentity& r = resources[i];
    const v3::Canvas& c = layout.Canvases[i];
    if (r.DocumentID.empty() || r.DocumentEpoch == 0 || r.SessionID != c.SessionID || r.SessionGeneration != c.Generation || r.ResourceID == 0 ||
        used(i) || !validWorkspaceRect(c.Rect.Left, c.Rect.Top, c.Rect.Width, c.Rect.Height)) {
      return Fail(errWorkspaceOwnerJoinIncomplete());
    }
    placements.push_back({r, {c.Rect.Left, c.Rect.Top, c.Rect.Width, c.Rect.Height}, dpr});
  }
  return placements;
}

Status validateWorkspaceBatchSpecsMustMatch(const std::vector<CanvasResourceIdentity>& resources, const workspaceMutationProposal& p) {
  Result<std::vector<canvas::canvasWorkspacePaneSpec>> specs = workspacePaneSpecs(p);
  if (!specs || specs->size() != resources.size()) return Fail(errWorkspaceOwnerJoinIncomplete());
  for (size_t i = 0; i < resources.size(); ++i) {
    if (resources[i].SessionID != (*specs)[i].SessionID || resources[i].SessionGeneration != (*specs)[i].Generation || resources[i].ResourceID == 0) {
      return Fail(errWorkspaceOwnerJoinIncomplete());
    }
  }
  return Ok();
}

WorkspaceLayoutProducer::WorkspaceLayoutProducer(std::shared_ptr<PlacementHost> host, std::shared_ptr<WorkspaceProducerPlatform> platform)
    : host_(std::move(host)), platform_(std::move(platform)) {}

WorkspaceProducers WorkspaceLayoutProducer::Producers() {
  WorkspaceProducers p;
  p.produce = [this](const Context& ctx, const std::shared_ptr<desktopstate::Document>& document, const std::shared_ptr<placementMutation>& m,
                     const std::shared_ptr<workspaceLayoutExecution>& e) { return WorkspaceProducerResult(produceWorkspaceLayout(ctx, document, m, e)); };
  p.accept = [this](const Context& ctx, const std::shared_ptr<desktopstate::Document>& document, const std::shared_ptr<placementMutation>& m,
                    const std::string& nonce, const v3::AcceptanceIntent& intent) {
    return WorkspaceProducerResult(acceptWorkspace(ctx, document, m, nonce, intent));
  };
  return p;
}

Result<workspaceExecutionCopy> WorkspaceLayoutProducer::copyWorkspaceExecution(const std::shared_ptr<placementMutation>& m,
                                                                               const std::shared_ptr<workspaceLayoutExecution>& e) {
  std::shared_ptr<placementRecord> record = e ? e->record.lock() : nullptr;
  if (!m || !e || !record || !m->native) return Fail(ErrWorkspaceMutationNotAdmitted());
  std::lock_guard lock(host_->placementMu);
  bool ok = record->activeMutation == m && record->admittedExecution == e && m->execution == e &&
            workspaceCommittedBasisCurrent(record.get(), e->previousCommitted) && !m->finished && !e->cancelled && e->firstJoinOpen &&
            record->blocked && record->head == e->head && record->gateVersion == e->gateVersion && e->intent == record->rendererIntentFloor &&
            record->retiredThroughIntent < e->intent;
  if (!ok) return Fail(ErrWorkspaceMutationNotAdmitted());
  workspaceExecutionCopy c;
  c.execution = e;
  c.record = record;
  c.previousCommitted = e->previousCommitted;
  c.proposal = e->proposal;
  c.processGeneration = m->native->ProcessGeneration;
  c.version = record->version;
  c.head = e->head;
  c.intent = e->intent;
  c.layoutGeneration = e->layoutGeneration;
  c.gateVersion = e->gateVersion;
  c.controlGeneration = e->controlGeneration;
  c.retiredThroughIntent = e->retiredThroughIntent;
  c.geometryEpoch = e->geometryEpoch;
  c.preparationGeometryRevision = e->preparationGeometryRevision;
  c.preparationBackingScale = e->preparationBackingScale;
  c.preparationCSSToPointRatio = e->preparationCSSToPointRatio;
  c.fence = e->fence;
  // The presentation the copy acts for: the native document's binding as it stands now.
  c.presentationBinding = m->native->PresentationBinding();
  if (c.presentationBinding) c.presentationVector = c.presentationBinding->Vector();
  return c;
}

Result<workspaceBatchBasis> WorkspaceLayoutProducer::captureAndBindWorkspaceBatchBasis(const Context& ctx,
                                                                                       const std::shared_ptr<desktopstate::Document>& document,
                                                                                       const std::shared_ptr<placementMutation>& m,
                                                                                       const workspaceExecutionCopy& copy) {
  const Error& incomplete = errWorkspaceOwnerJoinIncomplete();
  const v3::MutationIntent& intent = copy.proposal.intent;
  double ratio = copy.preparationBackingScale > 0 ? intent.Layout.DevicePixelRatio / copy.preparationBackingScale : 0;
  if (ctx.Err() || !document || !document->Current() || !m || !NativeCurrent(*m, *document) ||
      intent.NativeGeometryRevision != copy.preparationGeometryRevision || !(copy.preparationBackingScale > 0) ||
      intent.BackingScale != copy.preparationBackingScale || intent.CSSToPointRatio != copy.preparationCSSToPointRatio ||
      copy.preparationCSSToPointRatio != ratio) {
    return Fail(incomplete);
  }
  {
    std::lock_guard lock(host_->placementMu);
    const workspaceLayoutExecution& e = *copy.execution;
    if (e.proposal.intent.NativeGeometryRevision != e.preparationGeometryRevision) return Fail(incomplete);
  }
  canvas::canvasCoordinator* coordinator = platform_->Coordinator();
  if (!coordinator) return Fail(canvas::OutcomeUnsupported());
  Result<WorkspaceProducerPlatform::Presentation> presentation = platform_->CapturePresentation(ctx, document, copy);
  if (!presentation) return Fail(Joined(incomplete, presentation.error()));
  if (!presentation->canPresent) return Fail(incomplete);

  auto [capture, captured] = coordinator->captureWorkspaceCanvas(CanvasDocumentOf(*document));
  if (!captured) return Fail(captured.error());
  const canvas::CanvasOwnedSnapshot& snap = capture.snapshot;
  double scale = snap.NativeGeometry.BackingScale;
  if (snap.DocumentID != document->ID || snap.DocumentEpoch != document->Epoch || !snap.CoverageComplete || snap.GeometryRevision == 0 ||
      snap.GeometryRevision != copy.preparationGeometryRevision || !canvas::validCanvasNativeGeometry(snap.NativeGeometry) || !Finite(scale) ||
      !(scale > 0) || scale != copy.preparationBackingScale || copy.preparationCSSToPointRatio != intent.Layout.DevicePixelRatio / scale ||
      copy.preparationCSSToPointRatio != intent.CSSToPointRatio) {
    return Fail(canvas::CurrentnessChanged());
  }
  if (Status held = platform_->HoldSourcesOnce(capture, presentation->stamps); !held) return Fail(held.error());

  std::map<uint64_t, CanvasResourceIdentity> owners;
  for (const canvas::CanvasOwnedAllocation& a : snap.Allocations) {
    const CanvasResourceIdentity& id = a.Identity;
    if (id.DocumentID != document->ID || id.DocumentEpoch != document->Epoch || id.ResourceID == 0 || id.SessionID.empty() || id.SessionGeneration == 0) {
      return Fail(incomplete);
    }
    auto [it, fresh] = owners.emplace(id.ResourceID, id);
    if (!fresh && !(it->second == id)) return Fail(incomplete);
  }
  if (Status usable = platform_->NativeProcessorUsable(); !usable) return Fail(incomplete);
  if (!copy.fence) return Fail(ErrWorkspaceMutationNotAdmitted());
  workspaceBatchBasis basis;
  basis.geometryRevision = snap.GeometryRevision;
  basis.owners.reserve(owners.size());
  for (const auto& [id, identity] : owners) basis.owners.push_back(identity);

  std::shared_ptr<placementRecord> record = copy.record;
  std::shared_ptr<workspaceLayoutExecution> e = copy.execution;
  bool bound = false;
  ChangedChannel old;
  {
    std::lock_guard lock(host_->placementMu);
    bool ran = platform_->WithNativeWorkspaceFence(
        [&]() -> bool {
          if (ctx.Err() || !document->Current() || !NativeCurrent(*m, *document) ||
              !workspaceBatchExecutionCurrentLocked(record.get(), m.get(), e.get(), document.get(), true, true) || record->activeMutation != m ||
              e->geometryEpoch != 0 || record->geometryEpoch > kCounterLimit - 1) {
            return false;
          }
          {
            ChangeEnder ender{currentstate::BeginChange(record->currentness)};
            e->geometryEpoch = ++record->geometryEpoch;
            e->ownerResources = std::move(owners);
            AdvanceVersionLocked(*record);
          }
          old = std::exchange(record->changed, std::make_shared<sync::Signal>());
          bound = true;
          return true;
        },
        *copy.fence);
    bound = bound && ran;
  }
  if (old) old->Fire();
  if (!bound) return Fail(ErrWorkspaceMutationNotAdmitted());
  basis.snapshot = std::move(capture.snapshot);
  basis.stamps = std::move(capture.stamps);
  return basis;
}

Status WorkspaceLayoutProducer::freezeWorkspaceBatch(const std::shared_ptr<placementMutation>& m, const std::shared_ptr<workspaceLayoutExecution>& e,
                                                     const std::vector<CanvasResourceIdentity>& resources,
                                                     const canvas::workspaceCanvasBatchResult& receipt, const canvas::CanvasOwnedSnapshot& snap) {
  const Error& unknown = canvas::OutcomeUnknown();
  const Error& incomplete = errWorkspaceOwnerJoinIncomplete();
  std::shared_ptr<placementRecord> record = e ? e->record.lock() : nullptr;
  if (!m || !e || !record) return Fail(ErrWorkspaceMutationNotAdmitted());
  uint64_t layout_generation = 0, preparation_revision = 0;
  size_t canvases = 0;
  Status specs = Ok();
  std::string document_id;
  uint64_t document_epoch = 0;
  {
    std::lock_guard lock(host_->placementMu);
    // The pane specs are checked here on the execution's own proposal (a pure check, no call
    // out), so the proposal is not copied.
    canvases = e->proposal.intent.Layout.Canvases.size();
    specs = validateWorkspaceBatchSpecsMustMatch(resources, e->proposal);
    layout_generation = e->layoutGeneration;
    preparation_revision = e->preparationGeometryRevision;
    if (record->document) {
      document_id = record->document->ID;
      document_epoch = record->document->Epoch;
    }
  }
  if (resources.empty() || receipt.DocumentID != document_id || receipt.DocumentEpoch != document_epoch || document_id.empty() ||
      receipt.Layout != layout_generation || receipt.GeometryRevision != preparation_revision || !receipt.CoverageComplete || !receipt.Applied ||
      !snap.CoverageComplete || snap.DocumentID != receipt.DocumentID || snap.DocumentEpoch != receipt.DocumentEpoch ||
      snap.GeometryRevision != receipt.GeometryRevision || snap.Revision != receipt.OwnedRevision || snap.CoverageRevision != receipt.CoverageRevision ||
      resources.size() != canvases) {
    return Fail(unknown);
  }
  if (!specs) return specs;
  std::map<uint64_t, CanvasResourceIdentity> panes;
  for (const CanvasResourceIdentity& r : resources) {
    if (r.DocumentID != receipt.DocumentID || r.DocumentEpoch != receipt.DocumentEpoch || r.ResourceID == 0) return Fail(incomplete);
    if (!panes.emplace(r.ResourceID, r).second) return Fail(incomplete);
  }
  std::map<uint64_t, const canvas::CanvasOwnedAllocation*> allocations;
  for (const canvas::CanvasOwnedAllocation& a : snap.Allocations) {
    if (a.Identity.ResourceID == 0 || a.Identity.DocumentID != receipt.DocumentID || a.Identity.DocumentEpoch != receipt.DocumentEpoch ||
        !allocations.emplace(a.Identity.ResourceID, &a).second) {
      return Fail(incomplete);
    }
  }
  for (const auto& [id, r] : panes) {
    auto it = allocations.find(id);
    if (it == allocations.end() || !(it->second->Identity == r)) return Fail(unknown);
  }
  auto lists = [](const canvas::CanvasOwnedAllocation& a, uint64_t op, CanvasOperationKind kind, CanvasCompletionState state, bool no_error) {
    for (const canvas::CanvasOwnedOperation& o : a.Operations) {
      if (o.ID == op && o.Kind == kind && o.State == state && (!no_error || !o.Err)) return true;
    }
    return false;
  };
  for (const canvas::workspaceCanvasPaneReceipt& p : receipt.Receipts) {
    if (!p.complete()) continue;
    auto it = allocations.find(p.Identity.ResourceID);
    if (it == allocations.end() || !(it->second->Identity == p.Identity) || !lists(*it->second, p.OperationID, p.Kind, 2, true)) return Fail(unknown);
    auto pane = panes.find(p.Identity.ResourceID);
    if (p.Kind == canvas::kKindFrame) {
      if (pane == panes.end() || !(pane->second == p.Identity)) return Fail(unknown);
    } else if (p.Kind == canvas::kKindHide) {
      if (pane != panes.end()) return Fail(unknown);
    } else {
      return Fail(unknown);
    }
  }
  if (receipt.Receipts.size() < panes.size()) return Fail(unknown);

  ChangedChannel old;
  {
    std::lock_guard lock(host_->placementMu);
    if (!StillAdmittedLocked(*record, m.get(), e.get()) ||
        !workspaceBatchExecutionCurrentLocked(record.get(), m.get(), e.get(), record->document.get(), true, false)) {
      return Fail(ErrWorkspaceMutationNotAdmitted());
    }
    for (const auto& [op, b] : e->batchEffects) {
      if (!b.registered || !b.settled || b.operationID != op || b.state < 2 || b.state == 3 || b.err) return Fail(unknown);
      if (b.started && b.state != 2 && b.state != 5) return Fail(unknown);
      auto it = allocations.find(b.identity.ResourceID);
      if (it == allocations.end() || !(it->second->Identity == b.identity) || !lists(*it->second, op, b.kind, b.state, false)) return Fail(unknown);
    }
    // Every allocation the batch left joins the owners; one already there must be the same.
    for (const auto& [id, a] : allocations) {
      auto it = e->ownerResources.find(id);
      if (it != e->ownerResources.end() && !(it->second == a->Identity)) return Fail(incomplete);
    }
    {
      ChangeEnder ender{currentstate::BeginChange(record->currentness)};
      for (const auto& [id, a] : allocations) e->ownerResources.emplace(id, a->Identity);
      e->resources = std::move(panes);
      e->batchOwnerRevision = receipt.OwnedRevision;
      e->batchCoverageRevision = receipt.CoverageRevision;
      e->batchGeometryRevision = receipt.GeometryRevision;
      e->batchComplete = true;
      AdvanceVersionLocked(*record);
    }
    old = std::exchange(record->changed, std::make_shared<sync::Signal>());
  }
  old->Fire();
  return Ok();
}

Status WorkspaceLayoutProducer::reconcileWorkspaceReplay(const std::shared_ptr<placementMutation>& m,
                                                         const std::shared_ptr<workspaceLayoutExecution>& e,
                                                         const std::vector<CanvasResourceIdentity>& resources,
                                                         const std::vector<canvasPendingPreparationRequest>& requests) {
  const Error& incomplete = errWorkspaceOwnerJoinIncomplete();
  std::shared_ptr<placementRecord> record = e ? e->record.lock() : nullptr;
  if (resources.empty() || requests.size() != resources.size()) return Fail(incomplete);
  if (!record) return Fail(ErrWorkspaceMutationNotAdmitted());
  std::lock_guard lock(host_->placementMu);
  if (!StillAdmittedLocked(*record, m.get(), e.get()) || !e->batchComplete) return Fail(ErrWorkspaceMutationNotAdmitted());
  // As many requests as panes, each of a pane and no pane twice: every pane answered once.
  for (size_t i = 0; i < requests.size(); ++i) {
    const canvasPendingPreparationRequest& r = requests[i];
    bool pane = false;
    for (const CanvasResourceIdentity& id : resources) pane = pane || id == r.Identity;
    bool again = false;
    for (size_t j = 0; j < i; ++j) again = again || requests[j].Identity.ResourceID == r.Identity.ResourceID;
    if (!pane || again) return Fail(incomplete);
    uint64_t op = r.Disposition.OperationID;
    switch (r.Disposition.State) {
      case 0:
        if (op != 0) return Fail(canvas::OutcomeUnknown());
        break;
      case 1:
      case 2: {
        auto s = e->stages.find(op);
        auto t = e->turns.find(op);
        if (op == 0 || s == e->stages.end() || t == e->turns.end() || !t->second || s->second.kind != kStagePrepare || !s->second.registered ||
            s->second.sourceFrame == 0 || !(s->second.identity == r.Identity) || t->second->mutation != m.get() ||
            t->second->document != record->document) {
          return Fail(canvas::OutcomeUnknown());
        }
        break;
      }
      default:
        return Fail(canvas::OutcomeUnknown());
    }
  }
  return Ok();
}

Status WorkspaceLayoutProducer::awaitWorkspaceStagesAndExits(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                             const std::shared_ptr<placementMutation>& m,
                                                             const std::shared_ptr<workspaceLayoutExecution>& e) {
  std::shared_ptr<placementRecord> record = e ? e->record.lock() : nullptr;
  if (!host_ || !document || !m || !e || !record) return Fail(ErrWorkspaceMutationNotAdmitted());
  Context document_ctx = document->Context();
  for (;;) {
    std::shared_ptr<sync::Signal> stage_done;
    ChangedChannel changed;
    bool settled = false, cancelled = false;
    CanvasCompletionState state = 0;
    std::optional<Error> stage_err;
    {
      std::lock_guard lock(host_->placementMu);
      if (!StillAdmittedLocked(*record, m.get(), e.get())) return Fail(ErrWorkspaceMutationNotAdmitted());
      stage_done = e->stageDone;
      changed = record->changed;
      settled = e->stagesSettled && e->stageDoneClosed;
      state = e->stageResultState;
      stage_err = e->stageResultErr;
      cancelled = e->cancelled;
    }
    // A document that ended meanwhile (its retirement also cancels the execution) answers as the
    // end of its context.
    if (document_ctx.Done()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    if (cancelled && (!settled || state == 2)) {
      return Fail(stage_err ? Joined(ErrWorkspaceMutationNotAdmitted(), *stage_err) : ErrWorkspaceMutationNotAdmitted());
    }
    if (settled) {
      if (state != 2 || stage_err) {
        return Fail(stage_err ? Joined(errWorkspaceOwnerJoinIncomplete(), *stage_err) : errWorkspaceOwnerJoinIncomplete());
      }
      std::vector<std::shared_ptr<sync::Signal>> turns;
      {
        std::lock_guard lock(host_->placementMu);
        for (const auto& [id, t] : e->turns) {
          if (!t || !t->done) return Fail(canvas::OutcomeUnknown());
          turns.push_back(t->done);
        }
      }
      for (const auto& done : turns) {
        Result<size_t> which = sync::Select(ctx, {*done, sync::Case::Done(document_ctx)});
        if (!which) return Fail(which.error());
        if (*which == 1 && !done->Fired()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
      }
      std::lock_guard lock(host_->placementMu);
      if (!ExecutionStagesSucceededLocked(*e)) return Fail(canvas::OutcomeUnknown());
      return Ok();
    }
    Result<size_t> which = sync::Select(ctx, {sync::Case::Done(document_ctx), *stage_done, *changed});
    if (!which) return Fail(which.error());
    if (*which == 0) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  }
}

bool preflightWorkspaceCommitLocked(const placementRecord* r, const workspaceJoinCandidate& c) {
  if (!r || r->exhausted || !r->document || !c.valid || !c.joined) return false;
  const v3::Head& oldh = r->head;
  const v3::Head& newh = c.new_head;
  return oldh == c.base_head && newh.AdmittedGeneration == c.base_head.AdmittedGeneration && newh.CommittedGeneration == c.layoutGeneration &&
         oldh.CommittedGeneration < newh.CommittedGeneration && newh.AuthorityRevision == oldh.AuthorityRevision + 1 && r->geometryEpoch != 0 &&
         r->geometryEpoch == c.geometryEpoch && r->rendererIntentFloor == c.rendererIntentFloor && r->retiredThroughIntent == c.retiredThroughIntent &&
         r->gateVersion == c.gateVersion && r->version == c.record_version && r->version <= kCounterLimit - 1 && !r->reservation && !r->withdrawal &&
         r->pendingMutations.empty() && !r->joined && workspaceCommittedBasisCurrent(r, c.previousCommitted) && c.joined->historical.Head == newh;
}

void installWorkspaceCommitLocked(placementRecord* r, workspaceLayoutExecution* e, const workspaceJoinCandidate& c) {
  ChangeEnder ender{currentstate::BeginChange(r->currentness)};
  r->head = c.new_head;
  r->committedLayout = c.committedLayout;
  r->joined = c.joined;
  r->nativePresentation = c.nativePresentation;
  r->nativePresentationRevision = c.nativePresentationRevision;
  r->hasNativePresentation = true;
  r->chromeEvidence = c.joined ? c.joined->historical.ChromeEvidence : c.chromeEvidence;
  r->workspaceFrameRevision = c.frame_revision;
  r->workspaceMappingRevision = c.mapping_revision;
  r->workspaceFrameFacts = c.frame_facts;
  r->workspaceMappingFacts = c.mapping_facts;
  AdvanceVersionLocked(*r);
  if (e) {
    e->firstJoinOpen = false;
    e->producerResultState = 2;
    e->producerResultErr.reset();
  }
}

WorkspaceProducerAnswer WorkspaceLayoutProducer::finishWorkspaceCandidate(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                                          const std::shared_ptr<placementMutation>& m,
                                                                          const std::shared_ptr<workspaceLayoutExecution>& e,
                                                                          const workspaceJoinCandidate& candidate) {
  WorkspaceProducerAnswer answer;
  answer.receipt.Outcome = "stale";
  answer.receipt.Historical = true;
  std::shared_ptr<placementRecord> record = e ? e->record.lock() : nullptr;
  {
    std::lock_guard lock(host_->placementMu);
    answer.receipt.RequestNonce = WorkspaceRequestNonce(m.get());
  }
  if (!host_ || !document || !e || !m || !record || candidate.proof_document != document.get() || !candidate.joined ||
      !(candidate.joined->historical.Head == candidate.new_head)) {
    answer.err = ErrWorkspaceMutationNotAdmitted();
    return answer;
  }
  if (Status usable = platform_->NativeProcessorUsable(); !usable) {
    return host_->stopWorkspaceProducer(document, m, e, "commit", errWorkspaceOwnerJoinIncomplete());
  }
  bool committed = false;
  ChangedChannel old;
  {
    std::lock_guard lock(host_->placementMu);
    platform_->WithCommitFence(*m, candidate, e->fence, [&]() -> bool {
      bool ok = !ctx.Err() && m->continuation && m->continuation->command() == "sessions.arrange" &&
                m->requestNonce == answer.receipt.RequestNonce && StillAdmittedLocked(*record, m.get(), e.get()) && !e->cancelled &&
                e->firstJoinOpen && candidate.base_head == e->head && candidate.base_head == record->head &&
                record->version == candidate.record_version && record->gateVersion == candidate.gateVersion &&
                record->rendererIntentFloor == candidate.rendererIntentFloor && record->retiredThroughIntent == candidate.retiredThroughIntent &&
                record->retiredThroughIntent < e->intent && !record->reservation && !record->withdrawal && record->pendingMutations.empty() &&
                ExecutionStagesSucceededLocked(*e) && candidate.valid && candidate.canPresent && preflightWorkspaceCommitLocked(record.get(), candidate);
      if (!ok) return false;
      installWorkspaceCommitLocked(record.get(), e.get(), candidate);
      old = std::exchange(record->changed, std::make_shared<sync::Signal>());
      committed = true;
      return true;
    });
  }
  if (old) old->Fire();
  if (!committed) return host_->stopWorkspaceProducer(document, m, e, "commit", ErrWorkspaceMutationNotAdmitted());
  // The record keeps the commit either way: the execution finishes as committed before the
  // answer, so its mutation can end and the next one proceed.
  host_->finishWorkspaceExecution(e, 2, std::nullopt);
  if (Status live = ctx.Err() ? Status(Fail(*ctx.Err())) : Ok(); !live) {
    answer.err = live.error();
    return answer;
  }
  answer.receipt.Outcome = "committed";
  answer.receipt.Head = candidate.new_head;
  return answer;
}

WorkspaceProducerAnswer WorkspaceLayoutProducer::produceWorkspaceLayout(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                                                        const std::shared_ptr<placementMutation>& m,
                                                                        const std::shared_ptr<workspaceLayoutExecution>& e) {
  if (!m || !m->continuation) {
    WorkspaceProducerAnswer a;
    a.receipt.Outcome = "rejected";
    a.receipt.Historical = true;
    a.err = ErrWorkspaceMutationNotAdmitted();
    return a;
  }
  auto stop = [&](std::string_view phase, const Error& cause) { return host_->stopWorkspaceProducer(document, m, e, phase, cause); };
  std::shared_ptr<placementRecord> record = m->record.lock();
  if (!host_ || !platform_ || !document || m->execution != e || !e || !record || record->document != document || m->command != "sessions.arrange") {
    return stop("currentness", ErrWorkspaceMutationNotAdmitted());
  }
  if (platform_->HasChromeOwner(document)) platform_->RevokeManager(document);
  Result<workspaceExecutionCopy> copy = copyWorkspaceExecution(m, e);
  if (!copy) return stop("currentness", copy.error());
  Result<workspaceBatchBasis> basis = captureAndBindWorkspaceBatchBasis(ctx, document, m, *copy);
  if (!basis) return stop("currentness", basis.error());
  canvas::canvasCoordinator* coordinator = platform_->Coordinator();
  if (!coordinator) return stop("currentness", canvas::OutcomeUnsupported());

  Result<std::vector<canvas::canvasWorkspacePaneSpec>> specs = workspacePaneSpecs(copy->proposal);
  if (!specs) return stop("prepare", specs.error());
  Result<std::vector<CanvasResourceIdentity>> panes = platform_->ResolvePaneResources(document, *specs);
  if (!panes) return stop("prepare", panes.error());
  Result<std::vector<canvas::canvasWorkspacePanePlacement>> placements = workspacePanePlacements(*panes, copy->proposal);
  if (!placements) return stop("prepare", placements.error());

  canvas::CanvasDocument cdoc = CanvasDocumentOf(*document);
  std::shared_ptr<canvas::placementMutation> gate = host_->BatchGate(m, document, coordinator);
  Context batch_ctx = canvas::WithCanvasPlacementTicket(ctx, gate);
  auto [receipt, applied] = coordinator->applyWorkspaceBatch(&batch_ctx, cdoc, gate, basis->geometryRevision, copy->layoutGeneration, *placements);
  if (!applied) return stop("batch", applied.error());
  Result<canvas::CanvasOwnedSnapshot> after = coordinator->OwnedSnapshot(cdoc);
  if (!after) return stop("batch", after.error());
  if (Status frozen = freezeWorkspaceBatch(m, e, *panes, receipt, *after); !frozen) return stop("batch", frozen.error());

  auto [pending, asked] = coordinator->requestWorkspacePendingFrameStages(cdoc, *panes);
  if (!asked) return stop("replay", asked.error());
  if (Status replay = reconcileWorkspaceReplay(m, e, *panes, pending); !replay) return stop("replay", replay.error());
  if (Status staged = awaitWorkspaceStagesAndExits(ctx, document, m, e); !staged) return stop("stage", staged.error());

  Result<workspaceExecutionCopy> second = copyWorkspaceExecution(m, e);
  if (!second) return stop("currentness", second.error());
  if (platform_->HasChromeOwner(document)) {
    Result<v3::ChromeEvidence> chrome = platform_->CommitLayoutChrome(ctx, document, second->geometryEpoch, second->proposal.intent.Layout);
    if (!chrome) {
      platform_->RestrictChromeLease(document);
      return stop("chrome", chrome.error());
    }
    second->chromeEvidence = *chrome;
  }
  uint64_t L = second->layoutGeneration;
  const v3::Head& head = second->head;
  if (!InRange(L) || head.CommittedGeneration >= L || L > second->intent || head.AuthorityRevision >= kCounterLimit || head.AdmittedGeneration != L) {
    return stop("commit", errWorkspaceOwnerJoinIncomplete());
  }
  v3::Head new_head{head.AdmittedGeneration, L, head.AuthorityRevision + 1};
  Result<workspaceJoinCandidate> candidate = platform_->JoinCandidate(ctx, document, new_head, *second);
  if (!candidate) return stop("commit", candidate.error());
  return finishWorkspaceCandidate(ctx, document, m, e, *candidate);
}

}  // namespace kiv::clients::workspace
