// The live canvas host over the Runtime.
#include "clients/workspace/live_host.h"

#include <utility>

#include "clients/canvas/runtime_host.h"

namespace kiv::clients::workspace {
namespace {

CanvasResourceIdentity LiveResourceOf(const kivsession::CanvasSurfaceIdentity& id) {
  return {id.DocumentID, id.DocumentEpoch, id.SessionID, id.SessionGeneration, id.ResourceID};
}

// The one resource of the execution on the layout's focused session at its canvas's generation.
std::optional<CanvasResourceIdentity> FocusedResourceLocked(const workspaceLayoutExecution& e) {
  const v3::Layout& layout = e.proposal.intent.Layout;
  if (layout.FocusedSessionID.empty()) return std::nullopt;
  uint64_t generation = 0;
  for (const v3::Canvas& c : layout.Canvases) {
    if (c.SessionID == layout.FocusedSessionID && c.Kind == "native") generation = c.Generation;
  }
  if (generation == 0) return std::nullopt;
  std::optional<CanvasResourceIdentity> found;
  for (const auto& [rid, identity] : e.resources) {
    if (identity.SessionID != layout.FocusedSessionID || identity.SessionGeneration != generation) continue;
    if (found) return std::nullopt;
    found = identity;
  }
  return found;
}

}  // namespace

presentation::LivePlacementView LivePlacementViewLocked(const placementRecord& record) {
  presentation::LivePlacementView v;
  v.document = record.document ? record.document->ID : std::string();
  v.exhausted = record.exhausted;
  v.withdrawal = record.withdrawal.has_value();
  v.activeMutation = record.activeMutation != nullptr;
  v.pendingMutations = !record.pendingMutations.empty();
  v.head = record.head;
  v.rendererIntentFloor = record.rendererIntentFloor;
  v.retiredThroughIntent = record.retiredThroughIntent;
  v.geometryEpoch = record.geometryEpoch;
  if (record.committedLayout) v.committed_geometry_revision = record.committedLayout->geometryRevision;
  v.chromeEvidence = record.chromeEvidence;
  if (const workspaceLayoutExecution* e = record.admittedExecution.get()) {
    presentation::LivePlacementView::Execution x;
    x.cancelled = e->cancelled;
    x.stagesSettled = e->stagesSettled;
    x.stageResultState = e->stageResultState;
    x.stageResultErr = e->stageResultErr.has_value();
    x.intent = e->intent;
    x.controlGeneration = e->controlGeneration;
    x.resources = e->resources;
    x.focused_resource = FocusedResourceLocked(*e);
    v.admittedExecution = std::move(x);
  }
  if (record.reservation) {
    v.reservation = presentation::LivePlacementView::Reservation{record.reservation->accepted, record.reservation->offer.RendererIntent,
                                                                 record.reservation->offer.Head};
  }
  if (record.joined) v.join_proof_head = record.joined->historical.Head;
  return v;
}

RuntimeLiveCanvasHost::RuntimeLiveCanvasHost(desktopstate::Runtime& runtime, std::shared_ptr<PlacementHost> placement,
                                             std::shared_ptr<WorkspaceJoinSources> sources, std::shared_ptr<ChromeLeaseOwners> owners,
                                             std::shared_ptr<NativeWorkspaceEngine> engine, std::shared_ptr<desktopstate::Document> document)
    : runtime_(runtime),
      placement_(std::move(placement)),
      sources_(std::move(sources)),
      owners_(std::move(owners)),
      engine_(std::move(engine)),
      document_(std::move(document)) {}

std::shared_ptr<canvas::canvasCoordinator> RuntimeLiveCanvasHost::Coordinator() {
  return std::dynamic_pointer_cast<canvas::canvasCoordinator>(runtime_.RDPState().canvas);
}

Status RuntimeLiveCanvasHost::Register(presentation::nativeCanvasRegistration& registration, std::shared_ptr<canvas::canvasEntry> entry) {
  const kivsession::CanvasSurfaceIdentity& id = registration.identity;
  if (!document_ || !entry || id.DocumentID != document_->ID || id.DocumentEpoch != document_->Epoch || id.RegistrationID == 0) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  if (!coordinator) return Fail(canvas::CanvasUnavailable());
  std::shared_ptr<canvas::NativeCanvasRegistration> coordinator_registration;
  {
    std::lock_guard g(coordinator->lock());
    std::shared_ptr<canvas::canvasAllocation> a = entry->allocation.lock();
    if (!a || a->entry != entry || !(a->value.Identity == LiveResourceOf(id))) return Fail(ErrWorkspaceMutationNotAdmitted());
    coordinator_registration = a->registration;
  }
  if (!coordinator_registration) return Fail(ErrWorkspaceMutationNotAdmitted());
  std::lock_guard lock(mu_);
  if (!registry_.emplace(id.RegistrationID, Entered{&registration, std::move(entry), std::move(coordinator_registration)}).second) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  return Ok();
}

void RuntimeLiveCanvasHost::Unregister(const presentation::nativeCanvasRegistration& registration) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(registration.identity.RegistrationID);
  if (it != registry_.end() && it->second.registration == &registration) registry_.erase(it);
}

std::optional<RuntimeLiveCanvasHost::Entered> RuntimeLiveCanvasHost::Find(const presentation::nativeCanvasRegistration& registration) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(registration.identity.RegistrationID);
  if (it == registry_.end() || it->second.registration != &registration) return std::nullopt;
  return it->second;
}

bool RuntimeLiveCanvasHost::CanvasGenerationCurrent(const std::string& session, std::uint64_t generation) {
  if (!document_) return false;
  return canvas::RuntimeCanvasSessions(runtime_).rdpCanvasGenerationCurrent(CanvasDocument(), session, generation);
}

Result<presentation::LivePresentationSample> RuntimeLiveCanvasHost::CapturePresentation() {
  if (!sources_ || !document_) return Fail(errWorkspaceOwnerJoinIncomplete());
  Result<workspacePresentationSample> s = sources_->CapturePresentation(document_);
  if (!s) return Fail(s.error());
  presentation::LivePresentationSample out;
  out.canPresent = s->canPresent();
  out.focused = s->geometry.Focused;
  out.foreground = s->custody.Foreground;
  out.protected_ui = s->custody.Protected;
  out.ownerEpoch = s->ownerEpoch;
  out.chromeRevision = s->chromeRevision;
  out.geometryRevision = s->geometryRevision;
  return out;
}

bool RuntimeLiveCanvasHost::RegistryAndFence(
    const presentation::nativeCanvasRegistration& registration,
    const std::function<bool(const presentation::LivePlacementView*, std::uint64_t control)>& fenced) {
  if (!fenced || !engine_ || !document_ || !placement_ || !Find(registration)) return false;
  const kivsession::CanvasSurfaceIdentity& id = registration.identity;
  const std::shared_ptr<uiprocessor::NativeDocument> native = document_->native;
  if (!native || id.DocumentID != document_->ID || id.DocumentEpoch != document_->Epoch) return false;
  if (!engine_->ProcessorUsable()) return false;
  Result<uiprocessor::NativeWorkspaceFence> fence = engine_->CaptureDocumentFence(native);
  if (!fence || fence->document != native) return false;
  const uint64_t control = fence->controlGeneration;
  // The presentation is read outside the placement lock (its sources' lock is not a leaf): the
  // proof instance seen here must still be the record's under the lock.
  std::shared_ptr<workspaceJoinProof> seen;
  {
    std::lock_guard lock(placement_->placementMu);
    if (std::shared_ptr<placementRecord> r = placement_->RecordForLocked(document_)) seen = r->joined;
  }
  const std::shared_ptr<nativeconnect::PresentationBinding> binding = document_->PresentationBinding();
  const bool matches = seen && seen->presentationBinding && seen->presentationBinding == binding && binding->Matches(seen->presentationVector);
  return engine_->WithNativeWorkspaceFence(
      [&] {
        std::lock_guard lock(placement_->placementMu);
        std::shared_ptr<placementRecord> record = placement_->RecordForLocked(document_);
        if (!record) {
          presentation_current_ = false;
          return fenced(nullptr, control);
        }
        presentation_current_ = matches && record->joined == seen;
        presentation::LivePlacementView view = LivePlacementViewLocked(*record);
        const bool answer = fenced(&view, control);
        presentation_current_ = false;
        return answer;
      },
      *fence);
}

bool RuntimeLiveCanvasHost::PresentationCurrent(const presentation::nativeCanvasRegistration&) { return presentation_current_; }

std::function<void()> RuntimeLiveCanvasHost::TryDocumentReaders() {
  if (!document_) return nullptr;
  std::shared_ptr<desktopstate::nativeStageDocumentReaders> readers = desktopstate::tryNativeStageDocumentReaders(document_, document_->native);
  if (!readers) return nullptr;
  return [readers] { readers->release(); };
}

presentation::LiveAllocationView RuntimeLiveCanvasHost::allocation(const presentation::nativeCanvasRegistration& registration) {
  presentation::LiveAllocationView v;
  std::optional<Entered> entered = Find(registration);
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  if (!coordinator) {
    v.coordinator_closed = true;
    return v;
  }
  if (!entered) return v;
  std::lock_guard g(coordinator->lock());
  std::shared_ptr<canvas::canvasAllocation> a = entered->entry->allocation.lock();
  if (!a) return v;
  v.present = a->registration && a->entry;
  v.documents_allocation = a->document == CanvasDocument() && a->value.Identity == LiveResourceOf(registration.identity);
  v.points_back = a->registration == entered->coordinator_registration && a->entry == entered->entry;
  v.identity = a->value.Identity;
  v.role = a->value.Role;
  v.input_release_err = a->value.Outcome.InputReleased.Err.has_value();
  v.reveal_operation = a->value.Outcome.Revealed.OperationID;
  v.operations.reserve(a->operations.size());
  for (const auto& [op, value] : a->operations) v.operations.push_back(value);
  return v;
}

bool RuntimeLiveCanvasHost::ChromeInputMapCurrent() {
  if (!owners_ || !document_ || !document_->Current() || !owners_->Owner(document_)) return false;
  std::shared_ptr<kivsession::ChromeLease> lease = owners_->LeaseOf(document_);
  return lease && lease->CanvasMapCurrent();
}

std::optional<std::uint64_t> RuntimeLiveCanvasHost::SampledChromeRevision() {
  std::shared_ptr<kivsession::ChromeLease> lease = owners_ && document_ ? owners_->LeaseOf(document_) : nullptr;
  if (!lease) return std::nullopt;
  auto [sample, err] = lease->Sample();
  if (err) return std::nullopt;
  return sample.ChromeRevision;
}

bool RuntimeLiveCanvasHost::withWorkspaceCanvasClick(std::uint64_t reveal_operation, const std::function<bool()>& fn) {
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  if (!coordinator || reveal_operation == 0) return false;
  std::vector<std::shared_ptr<canvas::canvasEntry>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : registry_) entries.push_back(e.entry);
  }
  // Operation ids are the coordinator's own and never reused: the reveal names one pane.
  std::shared_ptr<canvas::canvasEntry> pane;
  {
    std::lock_guard g(coordinator->lock());
    for (const auto& e : entries) {
      std::shared_ptr<canvas::canvasAllocation> a = e->allocation.lock();
      if (a && a->value.Outcome.Revealed.OperationID == reveal_operation) pane = e;
    }
  }
  if (!pane) return false;
  return coordinator->withWorkspaceCanvasClick(CanvasDocument(), pane, reveal_operation, fn);
}

const presentation::nativeCanvasRegistration* RuntimeLiveCanvasHost::hostRegistration(std::uint64_t registration_id) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(registration_id);
  return it == registry_.end() ? nullptr : it->second.registration;
}

std::optional<Status> RuntimeLiveCanvasHost::ownerChanging() {
  if (!owners_ || !document_ || !owners_->Owner(document_)) return std::nullopt;
  std::shared_ptr<kivsession::ChromeLease> lease = owners_->LeaseOf(document_);
  if (!lease) return std::nullopt;
  return lease->OwnerChanging(true);
}

void RuntimeLiveCanvasHost::recordCloseError(const Error& err) {
  if (std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator()) coordinator->recordCloseError(err);
}

std::vector<presentation::nativeCanvasRegistration*> RuntimeLiveCanvasHost::ActiveRegistrations() {
  std::vector<presentation::nativeCanvasRegistration*> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : registry_) {
    if (e.registration->state.load() == 2) out.push_back(e.registration);
  }
  return out;
}

}  // namespace kiv::clients::workspace
