// The native stage host over the placement host and the Runtime.
#include "clients/workspace/native_stage_host.h"

#include <utility>
#include <vector>

#include "clients/presentation/preparation.h"
#include "clients/presentation/stage_execution.h"
#include "clients/presentation/turn_run.h"
#include "clients/workspace/diagnostics.h"
#include "clients/workspace/prep_host.h"

namespace kiv::clients::workspace {

using presentation::nativeCanvasRegistration;
using presentation::nativeCanvasStageOperation;
using presentation::nativeCanvasStageTurn;

namespace {

CanvasResourceIdentity ResourceOf(const kivsession::CanvasSurfaceIdentity& id) {
  return {id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration, id.ResourceID};
}

// The first join a basis was taken on: the arrangement's mutation.
struct FirstJoinDetail {
  std::shared_ptr<placementMutation> mutation;
};

}  // namespace

// One registration of the document: its pane, the session's end, the stage execution on its
// surface, the engine its first-join turns run on, and its turn hosts.
struct RuntimeNativeStageHost::Pane {
  nativeCanvasRegistration* registration = nullptr;
  std::shared_ptr<canvas::canvasCoordinator> coordinator;
  std::shared_ptr<canvas::canvasEntry> entry;
  std::shared_ptr<canvas::NativeCanvasRegistration> coordinator_registration;
  std::shared_ptr<sync::Signal> session_done;
  std::unique_ptr<PlacementStageExecutionHost> stages;
  std::unique_ptr<PaneEngine> engine;
  // Guarded by the host's mu_: the turn host of the pane's current arrangement, and the joined
  // layout's turns by turn.
  std::shared_ptr<WorkspaceTurnHost> first_join;
  std::map<const nativeCanvasStageTurn*, std::shared_ptr<JoinedTurnHost>> joined;
};

// The native engine of a pane's first-join turns: a mapping or reveal carried out through the stage
// execution (its admission claims the start), a preparation through the preparation host, the
// turn's next stage asked for through the registration.
class RuntimeNativeStageHost::PaneEngine final : public WorkspaceTurnEngine {
 public:
  PaneEngine(RuntimeNativeStageHost& host, Pane& pane) : host_(host), pane_(pane) {}

  std::shared_ptr<sync::Signal> SessionDone() override { return pane_.session_done; }
  presentation::NativeStageResult Execute(WorkspaceTurnHost&, nativeCanvasStageTurn& turn, nativeCanvasStageOperation& operation) override {
    return presentation::executeNativeCanvasStage(*pane_.stages, *pane_.registration, turn, operation);
  }
  void RunPreparation(WorkspaceTurnHost& turns, const std::shared_ptr<nativeCanvasStageTurn>& turn) override {
    std::shared_ptr<nativeCanvasStageOperation> operation;
    {
      std::lock_guard g(pane_.registration->maps()->mu);
      auto it = turn->stages.find(kStagePrepare);
      if (it != turn->stages.end()) operation = it->second;
    }
    if (!operation) return;
    nativeCanvasRegistration& registration = *pane_.registration;
    presentation::nativeCanvasPreparationProgress progress;
    progress.shape = turn->frame.PreparationShape(registration.surface, turn->sourceFrame, registration.identity).first;
    TurnPreparationHost preparation(turns, host_.placement_, *pane_.coordinator, host_.backend_, host_.engine_, turns.mutation(),
                                    ResourceOf(registration.identity), turn, operation, registration.surface, nullptr);
    // The prepared frame asks for its mapping as the native side would, through the registration.
    preparation.SetMappingRequest([&registration, turn] { registration.requestFrame(kStageMapping, turn->frame, turn->sourceFrame); });
    presentation::runNativeCanvasPreparation(preparation, registration, *operation, progress);
  }
  kivsession::CanvasRequestDisposition RequestReveal(WorkspaceTurnHost&, nativeCanvasStageTurn& turn) override {
    return pane_.registration->requestFrame(kStageReveal, turn.frame, turn.sourceFrame);
  }
  bool RequiresPhysicalInput() override { return host_.owners_ && host_.owners_->RequiresPhysicalInput(host_.document_); }

 private:
  RuntimeNativeStageHost& host_;
  Pane& pane_;
};

// The host of one joined layout's turn: its own "native.canvas.stage" mutation, waited for with
// the outstanding offer withdrawn first; its stages carried out through the stage execution and
// settled in the pane's ledger; the record's proof dropped once a stage of it ran; the mutation
// finished when the turn ends.
class RuntimeNativeStageHost::JoinedTurnHost final : public presentation::NativeTurnHost {
 public:
  JoinedTurnHost(RuntimeNativeStageHost& host, std::shared_ptr<Pane> pane, std::shared_ptr<const JoinedStageBasis> basis)
      : host_(host), pane_(std::move(pane)), basis_(std::move(basis)) {
    binding->document = host_.document_;
    binding->has_registration = true;
    binding->done = done_;
  }

  const std::shared_ptr<NativeStageTurnBinding> binding = std::make_shared<NativeStageTurnBinding>();
  std::shared_ptr<placementMutation> mutation;  // set once queued, before the task starts
  const std::shared_ptr<sync::Signal>& ready() const { return ready_; }

  bool HasMutation(const nativeCanvasStageTurn&) override { return mutation && !mutation->record.expired(); }
  Context DocumentContext() override { return host_.document_->Context(); }
  std::shared_ptr<sync::Signal> SessionDone() override { return pane_->session_done; }
  std::shared_ptr<sync::Signal> TurnReady(const nativeCanvasStageTurn&) override { return ready_; }
  bool AwaitTurn(const Context& ctx, const nativeCanvasStageTurn&) override {
    return AwaitJoinedStageMutation(*host_.placement_, ctx, mutation, pane_->session_done);
  }
  // A joined layout's turn holds no preparation: the enqueue admits one only on a first join.
  void RunPreparation(const std::shared_ptr<nativeCanvasStageTurn>&) override {}
  presentation::NativeStageResult Execute(nativeCanvasStageTurn& turn, nativeCanvasStageOperation& operation) override {
    return presentation::executeNativeCanvasStage(*pane_->stages, *pane_->registration, turn, operation);
  }
  // Only a first join asks for its own reveal; a joined mapping waits for the native side's.
  kivsession::CanvasRequestDisposition RequestReveal(nativeCanvasStageTurn&) override { return {}; }
  std::shared_ptr<nativeCanvasStageOperation> RevealOperation(nativeCanvasStageTurn& turn) override { return Stage(turn, kStageReveal); }
  std::shared_ptr<nativeCanvasStageOperation> Stage(nativeCanvasStageTurn& turn, kivsession::CanvasNativeStageKind kind) override {
    std::lock_guard g(pane_->registration->maps()->mu);
    auto it = turn.stages.find(kind);
    return it == turn.stages.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<nativeCanvasStageOperation>> CloseTurn(nativeCanvasStageTurn& turn) override {
    std::vector<std::shared_ptr<nativeCanvasStageOperation>> held;
    std::lock_guard g(pane_->registration->maps()->mu);
    turn.finished = true;
    for (const auto& [kind, operation] : turn.stages) held.push_back(operation);
    return held;
  }
  // No input is qualified on a joined layout (its turn qualifies nothing).
  bool QualifyFirstJoin(nativeCanvasStageTurn&, const nativeCanvasStageOperation&) override { return false; }
  void StoreSettlement(nativeCanvasStageTurn&, nativeCanvasStageOperation& operation, const kivsession::CanvasNativeStageReceipt& receipt,
                       bool reported) override {
    if (reported) workspaceStageRefusalDiagnostic(operation.request.Kind, receipt.State, receipt.Err);
    std::optional<kivsession::CanvasFrameGeometry> geometry;
    if (reported && receipt.HasGeometry) geometry = receipt.Geometry;
    pane_->coordinator->SettleNativeStageOutcome(host_.CanvasDocument(), operation.request.Identity.ResourceID, operation.request.OperationID,
                                                 operation.request.Kind, receipt.State, receipt.Err, geometry);
  }
  void FinishFirstJoinStages(nativeCanvasStageTurn&, CanvasCompletionState, const std::optional<Error>&) override {}
  // The record's proof is stale once a stage of the joined layout ran: dropped while the turn's
  // mutation is still the record's active one and the proof the one the turn ran on.
  void DropJoinedProof(nativeCanvasStageTurn&) override {
    std::shared_ptr<placementRecord> record = mutation ? mutation->record.lock() : nullptr;
    if (!record) return;
    ChangedChannel old;
    {
      std::lock_guard lock(host_.placement_->placementMu);
      if (record->activeMutation != mutation || !record->joined || record->joined != basis_->proof) return;
      currentstate::Change change = currentstate::BeginChange(record->currentness);
      record->joined = nullptr;
      AdvanceVersionLocked(*record);
      old = std::exchange(record->changed, std::make_shared<sync::Signal>());
      change.End();
    }
    if (old) old->Fire();
  }
  void FinishTurn(nativeCanvasStageTurn& turn) override {
    {
      std::lock_guard g(pane_->registration->maps()->mu);
      turn.finished = true;
    }
    if (!finished_.exchange(true) && mutation) host_.placement_->finishPlacementMutation(mutation);
  }
  void FinishExit(nativeCanvasStageTurn& turn) override {
    if (exited_.exchange(true)) return;
    done_->Fire();
    pane_->stages->ForgetTurn(turn);
    std::lock_guard g(host_.mu_);
    pane_->joined.erase(&turn);
  }

 private:
  RuntimeNativeStageHost& host_;
  const std::shared_ptr<Pane> pane_;
  const std::shared_ptr<const JoinedStageBasis> basis_;
  const std::shared_ptr<sync::Signal> ready_ = std::make_shared<sync::Signal>();
  const std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  std::atomic<bool> finished_{false}, exited_{false};
};

RuntimeNativeStageHost::RuntimeNativeStageHost(desktopstate::Runtime& runtime, std::shared_ptr<PlacementHost> placement,
                                               std::shared_ptr<ChromeLeaseOwners> owners, std::shared_ptr<NativeWorkspaceEngine> engine,
                                               std::shared_ptr<canvas::canvasBackend> backend, std::shared_ptr<desktopstate::Document> document)
    : runtime_(runtime),
      placement_(std::move(placement)),
      owners_(std::move(owners)),
      engine_(std::move(engine)),
      backend_(std::move(backend)),
      document_(std::move(document)) {}

RuntimeNativeStageHost::~RuntimeNativeStageHost() { Join(); }

void RuntimeNativeStageHost::Join() {
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard g(mu_);
      taken.swap(tasks_);
    }
    if (taken.empty()) return;
    for (Task& t : taken) t.thread.join();
  }
}

void RuntimeNativeStageHost::Spawn(std::function<void()> run) {
  std::list<Task> ended;
  {
    std::lock_guard g(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->ended->load()) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([run = std::move(run), flag] {
                            run();
                            flag->store(true);
                          }),
                          flag});
  }
  for (Task& t : ended) t.thread.join();
}

Status RuntimeNativeStageHost::Register(nativeCanvasRegistration& registration, std::shared_ptr<canvas::canvasEntry> entry,
                                        std::shared_ptr<sync::Signal> session_done) {
  const kivsession::CanvasSurfaceIdentity& id = registration.identity;
  if (!document_ || !entry || !session_done || !registration.surface || id.DocumentID != document_->ID || id.DocumentEpoch != document_->Epoch ||
      id.RegistrationID == 0) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  auto coordinator = std::dynamic_pointer_cast<canvas::canvasCoordinator>(runtime_.RDPState().canvas);
  if (!coordinator) return Fail(canvas::CanvasUnavailable());
  auto pane = std::make_shared<Pane>();
  {
    std::lock_guard g(coordinator->lock());
    std::shared_ptr<canvas::canvasAllocation> a = entry->allocation.lock();
    if (!a || a->entry != entry || !a->registration || !(a->value.Identity == ResourceOf(id)) ||
        dynamic_cast<const void*>(entry->surface.get()) != dynamic_cast<const void*>(registration.surface.get())) {
      return Fail(ErrWorkspaceMutationNotAdmitted());
    }
    pane->coordinator_registration = a->registration;
  }
  pane->registration = &registration;
  pane->coordinator = coordinator;
  pane->entry = std::move(entry);
  pane->session_done = std::move(session_done);
  pane->stages = std::make_unique<PlacementStageExecutionHost>(runtime_, placement_, engine_, backend_, document_, registration);
  pane->engine = std::make_unique<PaneEngine>(*this, *pane);
  std::lock_guard g(mu_);
  if (registry_.contains(id.RegistrationID)) return Fail(ErrWorkspaceMutationNotAdmitted());
  registry_[id.RegistrationID] = std::move(pane);
  return Ok();
}

void RuntimeNativeStageHost::Unregister(const nativeCanvasRegistration& registration) {
  std::lock_guard g(mu_);
  auto it = registry_.find(registration.identity.RegistrationID);
  if (it != registry_.end() && it->second->registration == &registration) registry_.erase(it);
}

std::shared_ptr<RuntimeNativeStageHost::Pane> RuntimeNativeStageHost::PaneOf(const nativeCanvasRegistration& registration) {
  std::lock_guard g(mu_);
  auto it = registry_.find(registration.identity.RegistrationID);
  if (it == registry_.end() || it->second->registration != &registration) return nullptr;
  return it->second;
}

bool RuntimeNativeStageHost::RegistrationCurrent(const nativeCanvasRegistration& registration) {
  if (!engine_ || !document_ || !document_->native || registration.state.load() != 2 || !PaneOf(registration)) return false;
  if (!registration.profile.Selected() || !document_->Current() || !document_->native->Current() || !engine_->ProcessorUsable()) {
    return false;
  }
  // The processor's fence carries the profile it holds for this host now: still the one the
  // registration was made under.
  Result<uiprocessor::NativeWorkspaceFence> fence = engine_->CaptureDocumentFence(document_->native);
  return fence && fence->profile == registration.profile;
}

std::optional<presentation::NativeStageBasis> RuntimeNativeStageHost::PlacementBasis(const nativeCanvasRegistration& registration,
                                                                                    kivsession::CanvasNativeStageKind kind) {
  if (!engine_ || !document_ || !document_->native) return std::nullopt;
  const CanvasResourceIdentity identity = ResourceOf(registration.identity);
  // The turn's fence, on either road; read before the placement lock, as the presentation is (the
  // binding's sources' lock is not a leaf).
  Result<uiprocessor::NativeWorkspaceFence> fence = engine_->CaptureDocumentFence(document_->native);
  if (!fence || fence->profile != registration.profile) return std::nullopt;
  if (kind != kStageGeometry) {
    const std::shared_ptr<nativeconnect::PresentationBinding> binding = document_->PresentationBinding();
    const bool presentation_current = binding && binding->LifetimeCurrent();
    std::lock_guard lock(placement_->placementMu);
    std::shared_ptr<placementRecord> r = placement_->RecordForLocked(document_);
    const std::shared_ptr<placementMutation> m = r ? r->activeMutation : nullptr;
    const workspaceLayoutExecution* e = r ? r->admittedExecution.get() : nullptr;
    const bool first_join = e && m && m->execution.get() == e && m->native == document_->native && !r->joined && !r->reservation &&
                            !r->withdrawal && m->origin == kOriginPageCommand && m->command == "sessions.arrange" && e->firstJoinOpen &&
                            e->batchComplete && !e->cancelled && e->intent != 0 && e->intent == r->rendererIntentFloor &&
                            e->intent > r->retiredThroughIntent && e->gateVersion == r->gateVersion && e->head == r->head &&
                            e->fence && e->fence->SameAdmission(*fence) && presentation_current;
    if (first_join) {
      auto it = e->resources.find(identity.ResourceID);
      if (it == e->resources.end() || !(it->second == identity)) return std::nullopt;
      if (!workspaceExecutionResourceCurrentLocked(r.get(), m.get(), identity)) return std::nullopt;
      presentation::NativeStageBasis b;
      b.firstJoin = true;
      b.execution = e;
      b.gateVersion = e->gateVersion;
      b.head = e->head;
      b.intentFloor = e->intent;
      b.detail = std::make_shared<FirstJoinDetail>(FirstJoinDetail{m});
      b.fence = *fence;
      return b;
    }
  }
  Result<JoinedStageBasis> joined = JoinedLayoutStageBasis(*placement_, document_, document_->native->ProcessGeneration, identity);
  if (!joined) return std::nullopt;
  presentation::NativeStageBasis b;
  b.offer_id = joined->offer.OfferID;
  b.gateVersion = joined->gateVersion;
  b.head = joined->head;
  b.intentFloor = joined->intentFloor;
  b.proof = joined->proof.get();
  b.detail = std::make_shared<const JoinedStageBasis>(std::move(*joined));
  b.fence = *fence;
  return b;
}

uint64_t RuntimeNativeStageHost::RecordCanvasOperation(const nativeCanvasRegistration& registration, kivsession::CanvasNativeStageKind kind) {
  std::shared_ptr<Pane> pane = PaneOf(registration);
  if (!pane) return 0;
  {
    // The pane's allocation is still the registration's: its entry, its registration as entered,
    // the registration's surface and identity.
    std::lock_guard g(pane->coordinator->lock());
    std::shared_ptr<canvas::canvasAllocation> a = pane->entry->allocation.lock();
    if (!a || a->entry != pane->entry || a->registration != pane->coordinator_registration ||
        !(a->value.Identity == ResourceOf(registration.identity)) ||
        dynamic_cast<const void*>(pane->entry->surface.get()) != dynamic_cast<const void*>(registration.surface.get())) {
      return 0;
    }
  }
  Result<uint64_t> id = pane->coordinator->RecordNativeStageOperation(CanvasDocument(), registration.identity.ResourceID, kind);
  return id ? *id : 0;
}

void RuntimeNativeStageHost::SettleUnstarted(const nativeCanvasRegistration& registration, nativeCanvasStageTurn&,
                                             nativeCanvasStageOperation& operation, kivsession::CanvasCompletionState state) {
  if (operation.started.load() || operation.settled.exchange(true)) return;
  std::shared_ptr<Pane> pane = PaneOf(registration);
  std::shared_ptr<canvas::canvasCoordinator> coordinator =
      pane ? pane->coordinator : std::dynamic_pointer_cast<canvas::canvasCoordinator>(runtime_.RDPState().canvas);
  if (!coordinator) return;
  coordinator->SettleNativeStageOutcome(CanvasDocument(), registration.identity.ResourceID, operation.request.OperationID, operation.request.Kind,
                                        state, ErrWorkspaceMutationNotAdmitted(), std::nullopt);
}

std::shared_ptr<WorkspaceTurnHost> RuntimeNativeStageHost::FirstJoinTurns(const std::shared_ptr<Pane>& pane,
                                                                         const std::shared_ptr<placementMutation>& mutation) {
  std::lock_guard g(mu_);
  if (pane->first_join && pane->first_join->mutation() == mutation) return pane->first_join;
  // A new arrangement's turns: the pane's earlier turn host stays with the tasks still running on it.
  const kivsession::CanvasSurfaceIdentity& id = pane->registration->identity;
  pane->first_join = std::make_shared<WorkspaceTurnHost>(placement_, *pane->coordinator, document_, mutation, ResourceOf(id), id.RegistrationID,
                                                         pane->entry, *pane->engine, pane->registration->maps());
  return pane->first_join;
}

bool RuntimeNativeStageHost::StartTurn(nativeCanvasRegistration& registration, const std::shared_ptr<nativeCanvasStageTurn>& turn,
                                       const std::shared_ptr<nativeCanvasStageOperation>& operation) {
  std::shared_ptr<Pane> pane = PaneOf(registration);
  if (!pane || !turn || !operation || !engine_) return false;
  if (turn->basis.firstJoin) {
    auto detail = std::static_pointer_cast<const FirstJoinDetail>(turn->basis.detail);
    if (!detail || !detail->mutation || !turn->basis.fence) return false;
    std::shared_ptr<WorkspaceTurnHost> turns = FirstJoinTurns(pane, detail->mutation);
    if (!pane->stages->BindTurn(*turn, detail->mutation)) return false;
    if (!turns->RegisterStage(turn, *operation, *turn->basis.fence)) {
      pane->stages->ForgetTurn(*turn);
      return false;
    }
    Spawn([pane, turns, turn] {
      presentation::runNativeCanvasStageTurn(*turns, turn);
      pane->stages->ForgetTurn(*turn);
    });
    return true;
  }
  auto basis = std::static_pointer_cast<const JoinedStageBasis>(turn->basis.detail);
  if (!basis) return false;
  auto host = std::make_shared<JoinedTurnHost>(*this, pane, basis);
  Result<std::shared_ptr<placementMutation>> m = QueueJoinedStageMutation(*placement_, *basis, document_->native, host->binding);
  if (!m) return false;
  host->mutation = *m;
  if (!pane->stages->BindTurn(*turn, *m, basis->proof)) {
    placement_->finishPlacementMutation(*m);
    return false;
  }
  bool ready = false;
  {
    std::lock_guard g(registration.maps()->mu);
    ready = turn->ready;
  }
  {
    std::lock_guard g(mu_);
    pane->joined[turn.get()] = host;
  }
  if (ready) host->ready()->Fire();
  Spawn([host, turn] { presentation::runNativeCanvasStageTurn(*host, turn); });
  return true;
}

bool RuntimeNativeStageHost::JoinTurn(nativeCanvasRegistration& registration, const std::shared_ptr<nativeCanvasStageTurn>& turn,
                                      const std::shared_ptr<nativeCanvasStageOperation>& operation) {
  std::shared_ptr<Pane> pane = PaneOf(registration);
  if (!pane || !turn || !operation || !engine_) return false;
  if (turn->basis.firstJoin) {
    auto detail = std::static_pointer_cast<const FirstJoinDetail>(turn->basis.detail);
    Result<uiprocessor::NativeWorkspaceFence> fence = engine_->CaptureDocumentFence(document_->native);
    std::shared_ptr<WorkspaceTurnHost> turns;
    {
      std::lock_guard g(mu_);
      if (detail && pane->first_join && pane->first_join->mutation() == detail->mutation) turns = pane->first_join;
    }
    return turns && fence && turns->RegisterStage(turn, *operation, *fence);
  }
  // The running turn picks the stage up once it is ready.
  std::shared_ptr<JoinedTurnHost> host;
  {
    std::lock_guard g(mu_);
    auto it = pane->joined.find(turn.get());
    if (it != pane->joined.end()) host = it->second;
  }
  if (!host) return false;
  bool ready = false;
  {
    std::lock_guard g(registration.maps()->mu);
    ready = turn->ready;
  }
  if (ready) host->ready()->Fire();
  return true;
}

}  // namespace kiv::clients::workspace
