// The native stage execution host over the placement host and the Runtime.
#include "clients/workspace/stage_host.h"

#include <utility>

#include "clients/canvas/runtime_host.h"

namespace kiv::clients::workspace {
namespace {

CanvasResourceIdentity StageResourceOf(const kivsession::CanvasSurfaceIdentity& id) {
  return {id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration, id.ResourceID};
}

}  // namespace

PlacementStageExecutionHost::PlacementStageExecutionHost(desktopstate::Runtime& runtime, std::shared_ptr<PlacementHost> placement,
                                                         std::shared_ptr<NativeWorkspaceEngine> engine,
                                                         std::shared_ptr<canvas::canvasBackend> backend,
                                                         std::shared_ptr<desktopstate::Document> document,
                                                         presentation::nativeCanvasRegistration& registration)
    : runtime_(runtime),
      placement_(std::move(placement)),
      engine_(std::move(engine)),
      backend_(std::move(backend)),
      document_(std::move(document)),
      registration_(registration) {}

std::shared_ptr<canvas::canvasCoordinator> PlacementStageExecutionHost::Coordinator() {
  return std::dynamic_pointer_cast<canvas::canvasCoordinator>(runtime_.RDPState().canvas);
}

Status PlacementStageExecutionHost::BindTurn(const presentation::nativeCanvasStageTurn& turn, std::shared_ptr<placementMutation> mutation,
                                             std::shared_ptr<workspaceJoinProof> proof) {
  if (!mutation || !document_ || turn.registrationID != registration_.identity.RegistrationID ||
      (document_->native && mutation->native != document_->native)) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  std::lock_guard lock(mu_);
  bound_[&turn] = Bound{std::move(mutation), std::move(proof)};
  return Ok();
}

void PlacementStageExecutionHost::ForgetTurn(const presentation::nativeCanvasStageTurn& turn) {
  std::lock_guard lock(mu_);
  bound_.erase(&turn);
}

std::optional<PlacementStageExecutionHost::Bound> PlacementStageExecutionHost::BoundOf(const presentation::nativeCanvasStageTurn& turn) {
  std::lock_guard lock(mu_);
  auto it = bound_.find(&turn);
  if (it == bound_.end()) return std::nullopt;
  return it->second;
}

bool PlacementStageExecutionHost::TurnParts(const presentation::nativeCanvasStageTurn& turn) {
  return engine_ && engine_->ProcessorUsable() && Coordinator() && backend_ && document_ && document_->native && BoundOf(turn);
}

Result<kivsession::CanvasFrameGeometry> PlacementStageExecutionHost::RefreshPlacement(const presentation::nativeCanvasStageTurn&,
                                                                                     const presentation::nativeCanvasStageOperation& operation) {
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  if (!coordinator || !document_) return Fail(errWorkspaceOwnerJoinIncomplete());
  Result<canvas::CanvasOwnedSnapshot> snapshot = coordinator->OwnedSnapshot({document_->ID, document_->Epoch});
  if (!snapshot) return Fail(Error::Join({errWorkspaceOwnerJoinIncomplete(), snapshot.error()}));
  const CanvasResourceIdentity want = StageResourceOf(operation.request.Identity);
  for (const canvas::CanvasOwnedAllocation& a : snapshot->Allocations) {
    if (!(a.Identity == want)) continue;
    if (!a.Outcome.HasGeometry || !presentation::validNativeCanvasPlacement(a.Outcome.Geometry)) break;
    return a.Outcome.Geometry;
  }
  return Fail(errWorkspaceOwnerJoinIncomplete());
}

Status PlacementStageExecutionHost::Dispatch(const std::function<Status()>& fn) {
  if (!backend_) return Fail(canvas::CanvasUnavailable());
  return backend_->Dispatch(fn);
}

bool PlacementStageExecutionHost::WithStageFence(const presentation::nativeCanvasStageTurn& turn,
                                                 const presentation::nativeCanvasStageOperation& operation,
                                                 const std::function<bool(const presentation::NativeStageAdmissionView&)>& admit) {
  std::optional<Bound> bound = BoundOf(turn);
  if (!admit || !bound || !engine_ || !document_) return false;
  const std::shared_ptr<placementMutation>& m = bound->mutation;
  Result<uiprocessor::NativeWorkspaceFence> fence = engine_->CaptureFence(m);
  if (!fence) return false;
  const kivsession::CanvasSurfaceIdentity& id = registration_.identity;
  // The Runtime's session records are read before the placement lock.
  const bool session_current =
      canvas::RuntimeCanvasSessions(runtime_).rdpCanvasGenerationCurrent({document_->ID, document_->Epoch}, id.SessionID, id.SessionGeneration);
  // The presentation is read outside the placement lock too (its sources' lock is not a leaf):
  // the proof instance seen here must still be the record's under the lock.
  const std::shared_ptr<nativeconnect::PresentationBinding> binding = document_->PresentationBinding();
  std::shared_ptr<workspaceJoinProof> seen;
  {
    std::lock_guard lock(placement_->placementMu);
    if (std::shared_ptr<placementRecord> r = m->record.lock()) seen = r->joined;
  }
  const bool lifetime_current = binding && binding->LifetimeCurrent();
  const bool proof_presentation_current =
      seen && seen->presentationBinding && seen->presentationBinding == binding && binding->Matches(seen->presentationVector);
  return engine_->WithNativeWorkspaceFence(
      [&] {
        std::lock_guard lock(placement_->placementMu);
        std::shared_ptr<placementRecord> record = m->record.lock();
        if (!record || record != placement_->RecordForLocked(document_)) return false;
        presentation::NativeStageAdmissionView v;
        v.mutation_active = record->activeMutation == m;
        v.mutation_finished = m->finished;
        v.record_gate_version = record->gateVersion;
        v.mutation_gate_version = m->gateVersion;
        v.reservation = record->reservation.has_value();
        v.withdrawal = record->withdrawal.has_value();
        v.head = record->head;
        v.renderer_intent_floor = record->rendererIntentFloor;
        v.retired_through_intent = record->retiredThroughIntent;
        v.blocked = record->blocked;
        v.registration_active = registration_.state.load() == 2;
        v.registration_identity = id;
        v.registration_of_turn = turn.registrationID == id.RegistrationID && id.DocumentID == document_->ID &&
                                 id.DocumentEpoch == document_->Epoch && m->native == document_->native;
        v.document_current = document_->Current();
        v.native_document_current = document_->native && document_->native->Current();
        v.session_ended = !session_current;
        if (turn.basis.firstJoin) {
          const workspaceLayoutExecution* e = m->execution.get();
          v.presentation_current = lifetime_current;
          v.turn_has_proof = bound->proof != nullptr;
          v.execution_of_mutation = e && e == turn.basis.execution && record->admittedExecution.get() == e;
          v.mutation_native_of_turn = m->native && m->native == document_->native;
          if (e) {
            v.execution_head = e->head;
            v.execution_intent = e->intent;
            v.execution_gate_version = e->gateVersion;
            v.execution_fence_current = workspaceExecutionFenceCurrentLocked(record.get(), m.get(), StageResourceOf(id), *fence);
            auto it = e->stages.find(operation.request.OperationID);
            if (it != e->stages.end()) {
              const workspaceExecutionStage& s = it->second;
              v.stage = presentation::NativeStageAdmissionView::Stage{
                  s.registered, s.started, s.settled,
                  kivsession::CanvasSurfaceIdentity{s.identity.DocumentID, s.identity.DocumentEpoch, s.identity.SessionID,
                                                    s.identity.SessionGeneration, s.identity.ResourceID, s.registrationID},
                  s.kind, s.sourceFrame, s.frame.ref.get()};
            }
          }
        } else {
          const std::shared_ptr<workspaceJoinProof>& proof = record->joined;
          v.presentation_current = proof_presentation_current && proof == seen;
          v.joined_proof_matches = proof && bound->proof == proof && m->nativeTurn && m->nativeTurn->mutation == m.get();
        }
        return admit(v);
      },
      *fence);
}

std::function<void()> PlacementStageExecutionHost::TryDocumentReaders(const presentation::nativeCanvasStageTurn&) {
  if (!document_) return nullptr;
  std::shared_ptr<desktopstate::nativeStageDocumentReaders> readers = desktopstate::tryNativeStageDocumentReaders(document_, document_->native);
  if (!readers) return nullptr;
  return [readers] { readers->release(); };
}

void PlacementStageExecutionHost::MarkStartedLocked(const presentation::nativeCanvasStageTurn& turn,
                                                    const presentation::nativeCanvasStageOperation& operation) {
  std::optional<Bound> bound = BoundOf(turn);
  if (!bound) return;
  placementMutation* m = bound->mutation.get();
  m->started = true;
  if (!turn.basis.firstJoin || !m->execution) return;
  auto it = m->execution->stages.find(operation.request.OperationID);
  if (it != m->execution->stages.end()) it->second.started = true;
}

}  // namespace kiv::clients::workspace
