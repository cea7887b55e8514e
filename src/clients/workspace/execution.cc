// The end of a workspace layout execution: the producer's stop, the completion of a stopped
// execution once its turns and effects have ended, and the finish after a commit.
#include "clients/workspace/execution.h"

#include "clients/workspace/diagnostics.h"
#include "clients/workspace/host.h"

namespace kiv::clients::workspace {

namespace {

struct ChangeEnder {
  currentstate::Change change;
  ~ChangeEnder() { change.End(); }
};

bool TurnsClosed(const workspaceLayoutExecution& e) {
  for (const auto& [id, t] : e.turns) {
    if (!t || !t->done || !t->done->Fired()) return false;
  }
  return true;
}

bool EffectsSettledCleanly(const workspaceLayoutExecution& e) {
  for (const auto& [id, b] : e.batchEffects) {
    if (!b.settled) return false;
    if (!(((b.state == 2 || b.state == 5) && !b.err) || (b.state == 6 && !b.started))) return false;
  }
  return true;
}

}  // namespace

Result<v3::HistoricalReceipt> WorkspaceProducerResult(const WorkspaceProducerAnswer& answer) {
  if (answer.err) return Fail(answer.err->WithPayload(answer.receipt));
  return answer.receipt;
}

std::string WorkspaceRequestNonce(const placementMutation* m) { return m ? m->requestNonce : std::string(); }

void CloseWorkspaceExecutionChannels(std::mutex& placement_mu, const std::shared_ptr<workspaceLayoutExecution>& e) {
  if (!e) return;
  bool stage_done = false, done = false;
  {
    // A turn's exit may complete the execution meanwhile, writing these under the lock.
    std::lock_guard lock(placement_mu);
    stage_done = e->stageDoneClosed;
    done = e->doneClosed;
  }
  if (stage_done) e->stageDone->Fire();
  if (done) e->done->Fire();
}

WorkspaceProducerAnswer PlacementHost::stopWorkspaceProducer(const std::shared_ptr<desktopstate::Document>& document,
                                                             const std::shared_ptr<placementMutation>& m,
                                                             const std::shared_ptr<workspaceLayoutExecution>& e, std::string_view phase,
                                                             const Error& cause) {
  workspaceProducerStopDiagnostic(phase, cause);
  WorkspaceProducerAnswer answer;
  answer.receipt.Outcome = "rejected";
  answer.receipt.Historical = true;
  std::shared_ptr<placementRecord> record = m ? m->record.lock() : nullptr;
  {
    std::lock_guard lock(placementMu);
    answer.receipt.RequestNonce = WorkspaceRequestNonce(m.get());
  }
  if (!m || !e || !record) {
    answer.err = Error::Join({ErrWorkspaceMutationNotAdmitted(), cause});
    return answer;
  }
  ChangedChannel old;
  {
    std::lock_guard lock(placementMu);
    answer.receipt.Head = record->head;
    if (m->execution == e && record->admittedExecution == e) {
      {
        ChangeEnder ender{currentstate::BeginChange(record->currentness)};
        e->cancelled = true;
        e->firstJoinOpen = false;
        if (!e->producerResultErr) e->producerResultErr = cause;
        if (e->producerResultState == 0 || e->producerResultState == 1) e->producerResultState = 3;
        e->producerFinished = true;
        bool any_registered = false;
        for (const auto& [id, s] : e->stages) any_registered = any_registered || s.registered;
        if (!e->stageDoneClosed && !any_registered) {
          e->stagesSettled = true;
          e->stageResultState = 6;
          e->stageResultErr = cause;
          e->stageDoneClosed = true;
        }
      }
      AdvanceVersionLocked(*record);
      old = std::exchange(record->changed, std::make_shared<sync::Signal>());
    }
  }
  if (old) old->Fire();
  CloseWorkspaceExecutionChannels(placementMu, e);
  reconcileStoppedWorkspaceExecutionAfterTurnExit(e);
  if (document) finishPlacementMutation(m);
  answer.receipt.Outcome = "stale";
  answer.err = Error::Join({errWorkspaceOwnerJoinIncomplete(), cause});
  return answer;
}

void PlacementHost::reconcileStoppedWorkspaceExecutionAfterTurnExit(const std::shared_ptr<workspaceLayoutExecution>& e) {
  if (!e) return;
  std::shared_ptr<placementRecord> record = e->record.lock();
  if (!record) return;
  std::shared_ptr<placementMutation> promoted;
  ChangedChannel old;
  {
    std::lock_guard lock(placementMu);
    if (record->admittedExecution != e || e->completed || !e->producerFinished || !e->stagesSettled || !e->stageDoneClosed || !TurnsClosed(*e)) return;
    bool completed = false;
    if (e->cancelled) {
      promoted = CompleteStoppedExecutionLocked(record.get(), e.get(), &completed);
    } else if (workspaceExecutionHasNoOutstandingPhysicalEffects(e.get()) && e->resourceErrors.empty()) {
      // A committed execution whose last turn has exited.
      ChangeEnder ender{currentstate::BeginChange(record->currentness)};
      e->effectsJoined = true;
      e->completed = true;
      e->resultState = e->producerResultState;
      e->resultErr = e->producerResultErr;
      e->doneClosed = true;
      completed = true;
      placementMutation* m = record->activeMutation.get();
      if (m && m->execution == e && m->rpcExited) promoted = finishMutationLocked(record.get(), m);
    }
    if (!completed) return;
    old = std::exchange(record->changed, std::make_shared<sync::Signal>());
    PruneRetiredLocked(record);
  }
  CloseWorkspaceExecutionChannels(placementMu, e);
  if (promoted) promoted->ready->Fire();
  if (old) old->Fire();
}

void PlacementHost::finishWorkspaceExecution(const std::shared_ptr<workspaceLayoutExecution>& e, CanvasCompletionState state,
                                             const std::optional<Error>& err) {
  if (!e) return;
  std::shared_ptr<placementRecord> record = e->record.lock();
  if (!record) return;
  ChangedChannel old;
  {
    std::lock_guard lock(placementMu);
    if (e->producerFinished && e->completed) return;
    {
      ChangeEnder ender{currentstate::BeginChange(record->currentness)};
      e->producerFinished = true;
      e->producerResultState = state;
      e->producerResultErr = err;
      e->stageResultState = state;
      e->stageResultErr = err;
      if (state == 2) e->stagesSettled = true;
      bool joined = state == 2 && !err && EffectsSettledCleanly(*e) && TurnsClosed(*e);
      e->effectsJoined = joined;
      e->completed = joined;
      e->resultState = state;
      e->resultErr = err;
      if (joined) e->doneClosed = true;
    }
    AdvanceVersionLocked(*record);
    old = std::exchange(record->changed, std::make_shared<sync::Signal>());
  }
  CloseWorkspaceExecutionChannels(placementMu, e);
  if (old) old->Fire();
}

}  // namespace kiv::clients::workspace
