// The placement side of a first join's native stage turns.
#include "clients/workspace/turn_host.h"

#include <utility>
#include <vector>

#include "base/sync/select.h"
#include "clients/workspace/diagnostics.h"

namespace kiv::clients::workspace {

using presentation::nativeCanvasStageOperation;
using presentation::nativeCanvasStageTurn;

namespace {

// The execution is still the record's admitted one and its mutation's (placementMu held).
bool StillAdmittedLocked(const placementRecord* record, const placementMutation* m, const workspaceLayoutExecution* e) {
  return record && m && e && record->admittedExecution.get() == e && m->execution.get() == e && m->record.lock().get() == record;
}

}  // namespace

bool workspaceExecutionStagesSucceeded(const workspaceLayoutExecution& e) {
  if (!e.batchComplete || e.resources.empty()) return false;
  for (const auto& [rid, identity] : e.resources) {
    if (rid == 0 || rid != identity.ResourceID) return false;
    const workspaceExecutionStage* found[5] = {};
    for (const auto& [op, s] : e.stages) {
      if (!(s.identity == identity)) continue;
      if (s.kind != kStagePrepare && s.kind != kStageMapping && s.kind != kStageReveal) return false;
      if (found[s.kind]) return false;
      found[s.kind] = &s;
    }
    for (uint8_t kind : {kStagePrepare, kStageMapping, kStageReveal}) {
      const workspaceExecutionStage* s = found[kind];
      if (!s || s->operationID == 0 || !s->registered || !s->started || !s->settled || s->state != 2 || s->err || s->sourceFrame == 0 ||
          !s->frame.ref || s->registrationID == 0) {
        return false;
      }
    }
    const workspaceExecutionStage* p = found[kStagePrepare];
    for (uint8_t kind : {kStageMapping, kStageReveal}) {
      const workspaceExecutionStage* s = found[kind];
      if (!(s->identity == p->identity) || s->registrationID != p->registrationID || s->sourceFrame != p->sourceFrame || s->frame.ref != p->frame.ref) {
        return false;
      }
    }
  }
  return true;
}

bool workspaceExecutionFocusedResource(const workspaceLayoutExecution& e, const CanvasResourceIdentity& identity) {
  if (identity.DocumentID.empty() || identity.DocumentEpoch == 0 || identity.SessionID.empty() || identity.SessionGeneration == 0 ||
      identity.ResourceID == 0) {
    return false;
  }
  auto it = e.resources.find(identity.ResourceID);
  if (it == e.resources.end() || !(it->second == identity)) return false;
  const v3::Layout& layout = e.proposal.intent.Layout;
  if (layout.FocusedSessionID.empty() || layout.FocusedSessionID != identity.SessionID) return false;
  int canvases = 0;
  for (const v3::Canvas& c : layout.Canvases) {
    if (c.SessionID == identity.SessionID && c.Generation == identity.SessionGeneration && c.Kind == "native") ++canvases;
  }
  if (canvases != 1) return false;
  int sessions = 0;
  for (const v3::SessionProjection& s : e.proposal.sessions) {
    if (s.SessionID == identity.SessionID && s.Generation == identity.SessionGeneration && (s.Protocol == "rdp" || s.Protocol == "stream") &&
        s.Status == "connected" && s.Selected && s.Eligible) {
      ++sessions;
    }
  }
  return sessions == 1;
}

WorkspaceTurnHost::WorkspaceTurnHost(std::shared_ptr<PlacementHost> placement, canvas::canvasCoordinator& coordinator,
                                     std::shared_ptr<desktopstate::Document> document, std::shared_ptr<placementMutation> mutation,
                                     CanvasResourceIdentity identity, uint64_t registration, std::shared_ptr<canvas::canvasEntry> entry,
                                     WorkspaceTurnEngine& engine, std::shared_ptr<presentation::NativeStageMaps> maps)
    : placement_(std::move(placement)),
      coordinator_(coordinator),
      document_(std::move(document)),
      mutation_(std::move(mutation)),
      execution_(mutation_ ? mutation_->execution : nullptr),
      identity_(std::move(identity)),
      registration_(registration),
      entry_(std::move(entry)),
      engine_(engine),
      maps_(maps ? std::move(maps) : std::make_shared<presentation::NativeStageMaps>()) {}

WorkspaceTurnHost::Signals& WorkspaceTurnHost::SignalsOf(const nativeCanvasStageTurn& turn) { return signals_[&turn]; }

WorkspaceTurnHost::Signals& WorkspaceTurnHost::AdoptLocked(const std::shared_ptr<nativeCanvasStageTurn>& turn) {
  Signals& s = SignalsOf(*turn);
  if (!s.turn) {
    s.binding->document = document_;
    s.binding->has_registration = true;
    s.binding->done = s.done;
    s.turn = turn;
  }
  return s;
}

std::shared_ptr<nativeCanvasStageTurn> WorkspaceTurnHost::NewTurn(uint64_t source, const kivsession::PinnedCanvasFrameReference& frame) {
  auto turn = std::make_shared<nativeCanvasStageTurn>();
  turn->registrationID = registration_;
  turn->basis.firstJoin = true;
  turn->basis.execution = execution_.get();
  turn->sourceFrame = source;
  turn->frame = frame;
  std::lock_guard g(mu_);
  AdoptLocked(turn);
  return turn;
}

Result<uint64_t> WorkspaceTurnHost::AddStage(const std::shared_ptr<nativeCanvasStageTurn>& turn, kivsession::CanvasNativeStageKind kind) {
  if (!turn || !placement_ || !execution_ || (kind != kStagePrepare && kind != kStageMapping && kind != kStageReveal)) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  {
    std::lock_guard g(maps_->mu);
    if (turn->finished || turn->stages.contains(kind)) return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  const canvas::CanvasDocument doc{identity_.DocumentID, identity_.DocumentEpoch};
  Result<uint64_t> id = coordinator_.RecordNativeStageOperation(doc, identity_.ResourceID, kind);
  if (!id) return Fail(id.error());
  auto operation = std::make_shared<nativeCanvasStageOperation>();
  operation->request.Identity = {identity_.DocumentID, identity_.DocumentEpoch, identity_.SessionID, identity_.SessionGeneration,
                                 identity_.ResourceID,  registration_};
  operation->request.OperationID = *id;
  operation->request.Kind = kind;
  operation->request.SourceRevision = turn->sourceFrame;
  operation->request.Frame = turn->frame;
  operation->turn = turn;
  bool taken = false;
  {
    std::lock_guard g(maps_->mu);
    // A second request of the kind that raced this one past the first check: it keeps its place.
    taken = turn->finished || turn->stages.contains(kind);
    if (!taken) {
      turn->stages[kind] = operation;
      turn->ready = true;
    }
  }
  if (taken) {
    coordinator_.SettleNativeStageOutcome(doc, identity_.ResourceID, *id, kind, 6, ErrWorkspaceMutationNotAdmitted(), std::nullopt);
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  if (!RegisterStage(turn, *operation)) {
    presentation::settleUnstartedNativeCanvasOperation(*this, *turn, operation, 6, ErrWorkspaceMutationNotAdmitted());
    // A turn whose first stage was refused never runs: it ends here.
    bool alone = false;
    {
      std::lock_guard g(maps_->mu);
      alone = turn->stages.size() == 1;
    }
    if (alone) {
      FinishTurn(*turn);
      FinishExit(*turn);
    }
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  return *id;
}

Status WorkspaceTurnHost::RegisterStage(const std::shared_ptr<nativeCanvasStageTurn>& turn, const nativeCanvasStageOperation& operation,
                                        const std::optional<uiprocessor::NativeWorkspaceFence>& fence) {
  const kivsession::CanvasNativeStageRequest& r = operation.request;
  if (!turn || !placement_ || !execution_ || turn->registrationID != registration_ || r.Identity.RegistrationID != registration_ ||
      r.Identity.ResourceID != identity_.ResourceID) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  std::shared_ptr<NativeStageTurnBinding> binding;
  std::shared_ptr<sync::Signal> ready;
  bool adopted = false;  // the turn was first seen here
  {
    std::lock_guard g(mu_);
    adopted = !signals_.contains(turn.get());
    Signals& s = AdoptLocked(turn);
    binding = s.binding;
    ready = s.ready;
  }
  const uint64_t id = r.OperationID;
  bool registered = false;
  {
    std::shared_ptr<placementRecord> record = mutation_->record.lock();
    std::lock_guard lock(placement_->placementMu);
    if (record && StillAdmittedLocked(record.get(), mutation_.get(), execution_.get()) && execution_->firstJoinOpen && execution_->batchComplete &&
        !execution_->cancelled && !execution_->turns.contains(id) &&
        (!fence || workspaceExecutionFenceCurrentLocked(record.get(), mutation_.get(), identity_, *fence)) &&
        registerWorkspaceExecutionStageLocked(record.get(), mutation_.get(), id, registration_, r.Kind, r.SourceRevision, r.Frame, identity_)) {
      binding->mutation = mutation_.get();
      execution_->turns[id] = binding;
      registered = true;
    }
  }
  if (!registered) {
    // A new turn refused here never runs: the host keeps nothing of it.
    if (adopted) {
      std::lock_guard g(mu_);
      signals_.erase(turn.get());
    }
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  bool is_ready = false;
  {
    std::lock_guard g(maps_->mu);
    is_ready = turn->ready;
  }
  if (is_ready) ready->Fire();
  return Ok();
}

bool WorkspaceTurnHost::MarkStarted(nativeCanvasStageTurn& turn, nativeCanvasStageOperation& operation) {
  if (operation.started.exchange(true)) return false;
  turn.started.store(true);
  std::shared_ptr<placementRecord> record = mutation_->record.lock();
  std::lock_guard lock(placement_->placementMu);
  if (!StillAdmittedLocked(record.get(), mutation_.get(), execution_.get())) return true;
  auto it = execution_->stages.find(operation.request.OperationID);
  if (it != execution_->stages.end()) it->second.started = true;
  return true;
}

std::shared_ptr<sync::Signal> WorkspaceTurnHost::TurnDone(const nativeCanvasStageTurn& turn) {
  std::lock_guard g(mu_);
  return SignalsOf(turn).done;
}

bool WorkspaceTurnHost::HasMutation(const nativeCanvasStageTurn&) { return mutation_ && !mutation_->record.expired(); }

Context WorkspaceTurnHost::DocumentContext() { return document_ ? document_->Context() : Context::Background(); }

std::shared_ptr<sync::Signal> WorkspaceTurnHost::SessionDone() { return engine_.SessionDone(); }

std::shared_ptr<sync::Signal> WorkspaceTurnHost::TurnReady(const nativeCanvasStageTurn& turn) {
  std::lock_guard g(mu_);
  return SignalsOf(turn).ready;
}

bool WorkspaceTurnHost::AwaitTurn(const Context& ctx, const nativeCanvasStageTurn&) {
  std::shared_ptr<placementRecord> record = mutation_ ? mutation_->record.lock() : nullptr;
  if (!placement_ || !record) return false;
  std::shared_ptr<sync::Signal> session = engine_.SessionDone();
  for (;;) {
    ChangedChannel changed;
    {
      std::lock_guard lock(placement_->placementMu);
      if (mutation_->finished || mutation_->record.lock() != record || record->document != document_ || !document_ || !document_->Current()) {
        return false;
      }
      if (record->activeMutation == mutation_ && mutation_->gateVersion == record->gateVersion && !record->reservation && !record->withdrawal) {
        return true;
      }
      changed = record->changed;
    }
    Result<size_t> which = sync::Select(ctx, {*session, *changed});
    if (!which || *which == 0) return false;
  }
}

void WorkspaceTurnHost::RunPreparation(const std::shared_ptr<nativeCanvasStageTurn>& turn) { engine_.RunPreparation(*this, turn); }

// The engine claims the start (see the header's comment).
presentation::NativeStageResult WorkspaceTurnHost::Execute(nativeCanvasStageTurn& turn, nativeCanvasStageOperation& operation) {
  return engine_.Execute(*this, turn, operation);
}

kivsession::CanvasRequestDisposition WorkspaceTurnHost::RequestReveal(nativeCanvasStageTurn& turn) { return engine_.RequestReveal(*this, turn); }

std::shared_ptr<nativeCanvasStageOperation> WorkspaceTurnHost::RevealOperation(nativeCanvasStageTurn& turn) { return Stage(turn, kStageReveal); }

std::shared_ptr<nativeCanvasStageOperation> WorkspaceTurnHost::Stage(nativeCanvasStageTurn& turn, kivsession::CanvasNativeStageKind kind) {
  std::lock_guard g(maps_->mu);
  auto it = turn.stages.find(kind);
  return it == turn.stages.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<nativeCanvasStageOperation>> WorkspaceTurnHost::CloseTurn(nativeCanvasStageTurn& turn) {
  std::vector<std::shared_ptr<nativeCanvasStageOperation>> held;
  std::lock_guard g(maps_->mu);
  turn.finished = true;
  for (const auto& [kind, operation] : turn.stages) held.push_back(operation);
  return held;
}

bool WorkspaceTurnHost::QualifyFirstJoin(nativeCanvasStageTurn&, const nativeCanvasStageOperation& reveal) {
  bool focused = false;
  {
    std::lock_guard lock(placement_->placementMu);
    focused = execution_ && workspaceExecutionFocusedResource(*execution_, identity_);
  }
  const canvas::CanvasDocument doc{identity_.DocumentID, identity_.DocumentEpoch};
  if (focused && !engine_.RequiresPhysicalInput()) {
    return coordinator_.grantWorkspaceInputBound(doc, entry_, reveal.request.OperationID, false).has_value();
  }
  return canvas::canvasWorkspaceGateFenced(coordinator_, doc, identity_);
}

void WorkspaceTurnHost::StoreSettlement(nativeCanvasStageTurn&, nativeCanvasStageOperation& operation,
                                        const kivsession::CanvasNativeStageReceipt& receipt, bool reported) {
  if (reported) workspaceStageRefusalDiagnostic(operation.request.Kind, receipt.State, receipt.Err);
  const canvas::CanvasDocument doc{identity_.DocumentID, identity_.DocumentEpoch};
  std::optional<kivsession::CanvasFrameGeometry> geometry;
  if (reported && receipt.HasGeometry) geometry = receipt.Geometry;
  coordinator_.SettleNativeStageOutcome(doc, identity_.ResourceID, operation.request.OperationID, operation.request.Kind, receipt.State,
                                        receipt.Err, geometry);
  std::shared_ptr<placementRecord> record = mutation_ ? mutation_->record.lock() : nullptr;
  if (!record) return;
  std::lock_guard lock(placement_->placementMu);
  if (StillAdmittedLocked(record.get(), mutation_.get(), execution_.get())) {
    settleWorkspaceExecutionStageOutcomeLocked(record.get(), mutation_.get(), operation.request.OperationID, receipt.State, receipt.Err);
  }
}

void WorkspaceTurnHost::FinishFirstJoinStages(nativeCanvasStageTurn&, CanvasCompletionState state, const std::optional<Error>& err) {
  std::shared_ptr<placementRecord> record = mutation_ ? mutation_->record.lock() : nullptr;
  if (!record || !execution_) return;
  ChangedChannel old;
  {
    std::lock_guard lock(placement_->placementMu);
    workspaceLayoutExecution& e = *execution_;
    if (!StillAdmittedLocked(record.get(), mutation_.get(), &e) || e.stagesSettled) return;
    currentstate::Change change = currentstate::BeginChange(record->currentness);
    if (state == 2) {
      if (!workspaceExecutionStagesSucceeded(e)) {
        change.End();
        return;
      }
      e.stagesSettled = true;
      e.stageResultState = 2;
      e.stageResultErr.reset();
    } else {
      e.cancelled = true;
      e.stagesSettled = true;
      e.stageResultState = state;
      e.stageResultErr = err;
    }
    e.stageDoneClosed = true;
    AdvanceVersionLocked(*record);
    old = std::exchange(record->changed, std::make_shared<sync::Signal>());
    change.End();
  }
  execution_->stageDone->Fire();
  if (old) old->Fire();
}

// A first join's turn holds no joined proof of its own, so it has none to drop.
void WorkspaceTurnHost::DropJoinedProof(nativeCanvasStageTurn&) {}

void WorkspaceTurnHost::FinishTurn(nativeCanvasStageTurn& turn) {
  std::lock_guard g(maps_->mu);
  turn.finished = true;
}

void WorkspaceTurnHost::FinishExit(nativeCanvasStageTurn& turn) {
  std::shared_ptr<sync::Signal> done;
  {
    std::lock_guard g(mu_);
    Signals& s = SignalsOf(turn);
    if (s.exited) return;
    s.exited = true;
    done = s.done;
  }
  done->Fire();
  if (placement_ && execution_) placement_->reconcileStoppedWorkspaceExecutionAfterTurnExit(execution_);
}

}  // namespace kiv::clients::workspace
