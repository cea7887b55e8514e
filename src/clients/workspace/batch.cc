// The gate of a multi-pane batch: the canvas coordinator registers each physical operation of a
// batch on the admitted arrangement's execution, asks leave to start it, and reports how it ended.
#include "clients/workspace/host.h"

namespace kiv::clients::workspace {

namespace {

bool InRange(uint64_t v) { return v >= 1 && v <= kCounterLimit; }

bool BatchKind(CanvasOperationKind k) {
  return k == canvas::kKindMap || k == canvas::kKindFrame || k == canvas::kKindHide || k == canvas::kKindReleaseInput || k == canvas::kKindRevokeLease ||
         k == canvas::kKindAttachObserver;
}

bool BringsPane(CanvasOperationKind k) { return k == canvas::kKindMap || k == canvas::kKindFrame || k == canvas::kKindAttachObserver; }

// The mutation is the page's "sessions.arrange" command that this context carries as its ticket.
bool ArrangeTicket(const Context& ctx, const std::shared_ptr<placementMutation>& m) {
  return m && PlacementTicket(ctx) == m && m->origin == kOriginPageCommand && m->command == "sessions.arrange" && m->continuation;
}

bool NativeCurrent(const placementMutation& m, const desktopstate::Document& document) {
  return m.native && m.native == document.native && m.native->Current();
}

class BatchGateAdapter final : public canvas::placementMutation {
 public:
  BatchGateAdapter(std::shared_ptr<PlacementHost> host, std::shared_ptr<workspace::placementMutation> mutation,
                   std::shared_ptr<desktopstate::Document> document, canvas::canvasCoordinator* coordinator)
      : host_(std::move(host)), mutation_(std::move(mutation)), document_(std::move(document)), coordinator_(coordinator) {}

  bool BelongsTo(const canvas::CanvasDocument& document) override {
    std::shared_ptr<placementRecord> record = mutation_->record.lock();
    return record && record->document == document_ && document_->ID == document.id && document_->Epoch == document.epoch;
  }
  bool registerWorkspaceBatchOperation(const Context& ctx, uint64_t operation, CanvasOperationKind kind) override {
    return host_->registerWorkspaceBatchOperation(ctx, mutation_, document_, coordinator_, operation, kind);
  }
  bool beginWorkspaceBatchEffect(const Context& ctx, uint64_t operation) override {
    return host_->beginWorkspaceBatchEffect(ctx, mutation_, document_, operation);
  }
  bool settleWorkspaceBatchOperation(const Context&, uint64_t operation, CanvasCompletionState state, const std::optional<Error>& err) override {
    return host_->settleWorkspaceBatchOperation(mutation_, operation, state, err);
  }

 private:
  std::shared_ptr<PlacementHost> host_;
  std::shared_ptr<workspace::placementMutation> mutation_;
  std::shared_ptr<desktopstate::Document> document_;
  canvas::canvasCoordinator* coordinator_;
};

}  // namespace

bool workspaceBatchExecutionCurrentLocked(const placementRecord* record, const placementMutation* m, const workspaceLayoutExecution* e,
                                          const desktopstate::Document* document, bool check_basis, bool check_document) {
  if (!record || !m || !e || !document || record->document.get() != document) return false;
  if (check_basis && !workspaceCommittedBasisCurrent(record, e->previousCommitted)) return false;
  if (record->activeMutation.get() != m || m->finished || m->origin != kOriginPageCommand || m->command != "sessions.arrange" ||
      m->execution.get() != e || record->admittedExecution.get() != e || !record->blocked || record->reservation || record->withdrawal) {
    return false;
  }
  if (!e->firstJoinOpen || e->cancelled || e->batchComplete || !(e->head == record->head)) return false;
  if (!InRange(e->intent) || e->intent != record->rendererIntentFloor || e->intent <= record->retiredThroughIntent) return false;
  if (e->gateVersion != record->gateVersion || e->gateVersion != m->gateVersion || e->controlGeneration == 0) return false;
  if (!m->continuation || m->continuation->command() != "sessions.arrange" || m->continuation->contextGeneration() != document->Epoch ||
      m->continuation->controlGeneration() != e->controlGeneration || !e->fence || e->fence->controlGeneration != e->controlGeneration) {
    return false;
  }
  if (check_document && (!document->Current() || !NativeCurrent(*m, *document))) return false;
  return true;
}

bool workspaceBatchProposalContains(const workspaceLayoutExecution* e, const CanvasResourceIdentity& identity, CanvasOperationKind kind) {
  if (!e || e->proposal.intent.RendererIntent != e->intent || e->proposal.intent.LayoutGeneration != e->layoutGeneration) return false;
  if (!BringsPane(kind)) return true;
  bool canvas = false;
  for (const v3::Canvas& c : e->proposal.intent.Layout.Canvases) {
    canvas = canvas || (c.SessionID == identity.SessionID && c.Generation == identity.SessionGeneration && c.Kind == "native");
  }
  if (!canvas) return false;
  for (const v3::SessionProjection& s : e->proposal.sessions) {
    if (s.SessionID != identity.SessionID || s.Generation != identity.SessionGeneration) continue;
    if ((s.Protocol != "rdp" && s.Protocol != "stream") || s.Status != "connected" || !s.Eligible) return false;
    return s.Selected;
  }
  return false;
}

bool PlacementHost::registerWorkspaceBatchOperation(const Context& ctx, const std::shared_ptr<placementMutation>& m,
                                                    const std::shared_ptr<desktopstate::Document>& document, canvas::canvasCoordinator* coordinator,
                                                    uint64_t operation, CanvasOperationKind kind) {
  if (!WorkspaceEnabled() || !ArrangeTicket(ctx, m) || operation == 0 || !BatchKind(kind) || !document || !coordinator) return false;
  std::shared_ptr<placementRecord> record = m->record.lock();
  if (!record || record->document != document || m->continuation->command() != m->command || !m->continuation->Current() || !document->Current() ||
      !NativeCurrent(*m, *document)) {
    return false;
  }
  // The pane: the coordinator's allocation of the document that holds this operation, pending,
  // with this kind.
  Result<canvas::CanvasOwnedSnapshot> snapshot = coordinator->OwnedSnapshot({document->ID, document->Epoch});
  if (!snapshot) return false;
  std::optional<CanvasResourceIdentity> identity;
  for (const canvas::CanvasOwnedAllocation& a : snapshot->Allocations) {
    for (const canvas::CanvasOwnedOperation& op : a.Operations) {
      if (op.ID != operation) continue;
      if (op.Kind != kind || op.State != canvas::kStatePending || identity) return false;
      identity = a.Identity;
    }
  }
  if (!identity || identity->DocumentID != document->ID || identity->DocumentEpoch != document->Epoch || identity->SessionID.empty() ||
      identity->SessionGeneration == 0 || identity->ResourceID == 0) {
    return false;
  }
  std::lock_guard lock(placementMu);
  workspaceLayoutExecution* e = m->execution.get();
  if (!workspaceBatchExecutionCurrentLocked(record.get(), m.get(), e, document.get(), false, false)) return false;
  if (!workspaceBatchProposalContains(e, *identity, kind)) return false;
  if (!BringsPane(kind)) {
    auto owned = e->ownerResources.find(identity->ResourceID);
    if (owned == e->ownerResources.end() || !(owned->second == *identity)) return false;
  }
  if (m->continuation->context().Err() || !document->Current() || !NativeCurrent(*m, *document)) return false;
  if (e->batchEffects.contains(operation)) return false;
  if (auto r = e->resources.find(identity->ResourceID); r != e->resources.end() && !(r->second == *identity)) return false;
  workspaceBatchEffectRegistration effect;
  effect.operationID = operation;
  effect.kind = kind;
  effect.identity = *identity;
  effect.coordinator = coordinator;
  effect.registered = true;
  e->batchEffects.emplace(operation, std::move(effect));
  if (BringsPane(kind)) e->resources.emplace(identity->ResourceID, *identity);
  return true;
}

bool PlacementHost::beginWorkspaceBatchEffect(const Context& ctx, const std::shared_ptr<placementMutation>& m,
                                              const std::shared_ptr<desktopstate::Document>& document, uint64_t operation) {
  if (!WorkspaceEnabled() || !ArrangeTicket(ctx, m) || operation == 0 || !document || !m->execution) return false;
  std::shared_ptr<placementRecord> record = m->record.lock();
  if (!record || record->document != document || !document->Current() || !NativeCurrent(*m, *document)) return false;
  std::lock_guard lock(placementMu);
  workspaceLayoutExecution* e = m->execution.get();
  auto it = e->batchEffects.find(operation);
  if (it == e->batchEffects.end() || !it->second.registered) return false;
  if (!workspaceBatchExecutionCurrentLocked(record.get(), m.get(), e, document.get(), true, true)) return false;
  workspaceBatchEffectRegistration& effect = it->second;
  if (effect.settled || effect.started || !effect.coordinator) return false;
  if (!claimEffectStartLocked(m.get(), operation)) return false;
  effect.started = true;
  return true;
}

bool PlacementHost::settleWorkspaceBatchOperation(const std::shared_ptr<placementMutation>& m, uint64_t operation, CanvasCompletionState state,
                                                  const std::optional<Error>& err) {
  if (!m) return false;
  std::shared_ptr<placementRecord> record = m->record.lock();
  if (!record || operation == 0 || state == canvas::kStatePending || (state == canvas::kStateUnknown && !err)) return false;
  std::shared_ptr<placementMutation> promoted;
  ChangedChannel old;
  std::shared_ptr<workspaceLayoutExecution> e = m->execution;
  {
    std::lock_guard lock(placementMu);
    if (!e || record->admittedExecution != e || !record->document) return false;
    auto it = e->batchEffects.find(operation);
    if (it == e->batchEffects.end() || !it->second.registered || it->second.operationID != operation || it->second.settled) return false;
    workspaceBatchEffectRegistration& effect = it->second;
    if (!effect.started && state != canvas::kStateUnsupported && state != canvas::kStateRefused) return false;
    effect.settled = true;
    effect.state = state;
    effect.err = err;
    if (state != canvas::kStateSucceeded && state != canvas::kStateSkipped && state != canvas::kStateRefused) {
      e->resourceErrors.emplace(operation, err ? *err : canvas::OutcomeUnknown());
      e->cancelled = true;
    }
    AdvanceVersionLocked(*record);
    // The last effect of a stopped execution whose command has exited ends it.
    if (e->cancelled) {
      bool completed = false;
      promoted = CompleteStoppedExecutionLocked(record.get(), e.get(), &completed);
      if (completed) old = std::exchange(record->changed, std::make_shared<sync::Signal>());
      PruneRetiredLocked(record);
    }
  }
  CloseWorkspaceExecutionChannels(placementMu, e);
  if (promoted) promoted->ready->Fire();
  if (old) old->Fire();
  return true;
}

std::shared_ptr<canvas::placementMutation> PlacementHost::BatchGate(const std::shared_ptr<placementMutation>& mutation,
                                                                    const std::shared_ptr<desktopstate::Document>& document,
                                                                    canvas::canvasCoordinator* coordinator) {
  return std::make_shared<BatchGateAdapter>(shared_from_this(), mutation, document, coordinator);
}

}  // namespace kiv::clients::workspace
