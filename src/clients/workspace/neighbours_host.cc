// The chrome owner's neighbours over the Runtime.
#include "clients/workspace/neighbours_host.h"

#include "clients/workspace/manager_capture.h"
#include "clients/workspace/surfacerows.h"

namespace kiv::clients::workspace {

namespace {

// The workspace capture a presentation capture carries, with what its hold is taken on.
struct CarriedCapture {
  workspaceManagerCapture capture;
};

const workspaceManagerCapture* Carried(const presentation::workspaceManagerCapture& c) {
  auto carried = std::static_pointer_cast<const CarriedCapture>(c.sources);
  return carried ? &carried->capture : nullptr;
}

const uiprocessor::NativeWorkspaceFence* ProcessorFence(const presentation::NativeFence& fence) {
  return static_cast<const uiprocessor::NativeWorkspaceFence*>(fence.capture.get());
}

}  // namespace

presentation::PlacementView PresentationPlacementViewLocked(const placementRecord& record) {
  presentation::PlacementView v;
  v.activeMutation = record.activeMutation != nullptr;
  v.pendingMutations = !record.pendingMutations.empty();
  v.reservation = record.reservation.has_value();
  v.withdrawal = record.withdrawal.has_value();
  v.retiredThroughIntent = record.retiredThroughIntent;
  v.rendererIntentFloor = record.rendererIntentFloor;
  v.head = record.head;
  v.localRetirements.reserve(record.localRetirements.size());
  for (const auto& [key, receipt] : record.localRetirements) {
    v.localRetirements.push_back({receipt.ReceiptID, receipt.ControlGeneration, receipt.RetiredThroughIntent});
  }
  return v;
}

RuntimePresentationNeighbours::RuntimePresentationNeighbours(desktopstate::Runtime& runtime, std::shared_ptr<canvas::canvasBackend> backend,
                                                             std::shared_ptr<PlacementHost> placement,
                                                             std::shared_ptr<WorkspaceJoinSources> sources,
                                                             std::shared_ptr<ChromeLeaseOwners> owners,
                                                             std::shared_ptr<NativeWorkspaceEngine> engine,
                                                             std::shared_ptr<desktopstate::Document> document, Seams seams)
    : runtime_(runtime),
      backend_(std::move(backend)),
      placement_(std::move(placement)),
      sources_(std::move(sources)),
      owners_(owners),
      engine_(std::move(engine)),
      document_(std::move(document)),
      seams_(std::move(seams)) {}

std::shared_ptr<canvas::canvasCoordinator> RuntimePresentationNeighbours::Coordinator() {
  return std::dynamic_pointer_cast<canvas::canvasCoordinator>(runtime_.RDPState().canvas);
}

Result<presentation::NativeFence> RuntimePresentationNeighbours::CaptureNativeWorkspaceFence() {
  if (!engine_ || !document_->native) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  Result<uiprocessor::NativeWorkspaceFence> f = engine_->CaptureDocumentFence(document_->native);
  if (!f) return Fail(f.error());
  auto held = std::make_shared<const uiprocessor::NativeWorkspaceFence>(std::move(*f));
  return presentation::NativeFence{held->controlGeneration, held};
}

bool RuntimePresentationNeighbours::WithNativeWorkspaceFence(const std::function<bool()>& fn, const presentation::NativeFence& fence) {
  // Only a fence this processor captured, at the generation it names.
  const uiprocessor::NativeWorkspaceFence* f = ProcessorFence(fence);
  if (!engine_ || !f || f->controlGeneration != fence.controlGeneration) return false;
  return engine_->WithNativeWorkspaceFence(fn, *f);
}

std::mutex& RuntimePresentationNeighbours::placementMu() { return placement_->placementMu; }

std::optional<presentation::PlacementView> RuntimePresentationNeighbours::PlacementForDocumentLocked() {
  std::shared_ptr<placementRecord> record = placement_->RecordForLocked(document_);
  if (!record || record->retired || record->document != document_) return std::nullopt;
  return PresentationPlacementViewLocked(*record);
}

std::pair<std::string, presentation::workspaceManagerCapture> RuntimePresentationNeighbours::captureTaskChromeOwners(const v3::Head& head,
                                                                                                                    std::uint64_t floor) {
  ManagerOwners owners;
  owners.prompt_pending = seams_.prompt_pending;
  owners.capture_pending_certificate = seams_.capture_pending_certificate;
  auto table = owners_.lock();
  std::shared_ptr<presentation::workspaceChromeOwner> owner = table ? table->Owner(document_) : nullptr;
  if (owner) {
    // The chrome owner's locks are tried, never waited for: its callers may hold its manager lock.
    {
      std::unique_lock g(owner->pairingMu, std::try_to_lock);
      if (!g.owns_lock()) return {"owner-capture", {}};
      if (owner->pairing && owner->pairing->active.load()) owners.pairing = owner->pairing;
    }
    if (!owners.pairing) owners.prompt = owner->pendingProtectedCertificate().first;
    if (!owners.pairing && !owners.prompt) {
      std::unique_lock g(owner->protected_mode.mu, std::try_to_lock);
      if (!g.owns_lock()) return {"owner-capture", {}};
      owners.task = owner->protected_mode.task;
    }
  }
  WorkspaceJoinCaptureRequest request;
  request.head = head;
  request.rendererIntentFloor = floor;
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  auto [word, captured] = workspace::captureTaskChromeOwners(*sources_, document_, coordinator.get(), owners, request);
  if (word != "none") return {word, {}};
  presentation::workspaceManagerCapture out;
  const workspaceSourceCapture& c = captured.sources;
  out.protectionCycle = c.custody.ProtectionCycle;
  out.head = c.historical.Head;
  out.owned = c.historical.Owned;
  out.sessions = c.historical.Sessions;
  for (const sessions::OpenOperation& open : c.inventory.PendingOpens) {
    out.pending_certificate_opens.push_back(std::to_string(open.Identity.ResourceID));
  }
  auto carried = std::make_shared<CarriedCapture>();
  carried->capture = std::move(captured);
  out.sources = std::move(carried);
  return {word, std::move(out)};
}

bool RuntimePresentationNeighbours::hiddenManagerCapture(const std::vector<v3::OwnedDisposition>& rows,
                                                         const presentation::workspaceManagerCapture& capture) {
  const workspaceManagerCapture* c = Carried(capture);
  return c && workspace::hiddenManagerCapture(rows, *c);
}

Result<std::vector<v3::OwnedDisposition>> RuntimePresentationNeighbours::managerHiddenRows(
    const presentation::workspaceManagerCapture& capture) {
  const workspaceManagerCapture* c = Carried(capture);
  std::optional<std::vector<v3::OwnedDisposition>> rows = c ? workspace::managerHiddenRows(*c) : std::nullopt;
  if (!rows) return Fail(errWorkspaceOwnerJoinIncomplete());
  return std::move(*rows);
}

std::function<void()> RuntimePresentationNeighbours::tryHoldManagerOwners(const presentation::workspaceManagerCapture& capture) {
  const workspaceManagerCapture* c = Carried(capture);
  if (!c) return nullptr;
  std::optional<workspaceManagerHold> hold = workspace::tryHoldManagerOwners(*c);
  if (!hold) return nullptr;
  // The capture stays alive with its release, whatever the caller keeps.
  auto held = std::make_shared<workspaceManagerHold>(std::move(*hold));
  return [held, keep = capture.sources] { held->Release(); };
}

Status RuntimePresentationNeighbours::setChromeProtection(bool on, bool revoke_manager) {
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  if (!coordinator) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  if (revoke_manager) {
    auto table = owners_.lock();
    if (auto owner = table ? table->Owner(document_) : nullptr) owner->revokeManager();
  }
  return coordinator->setChromeProtection(CanvasDocument(), on);
}

Status RuntimePresentationNeighbours::fenceChromeInput() {
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  if (!coordinator) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  return coordinator->fenceChromeInput(CanvasDocument());
}

Status RuntimePresentationNeighbours::hideProtectedChrome() {
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  if (!coordinator) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  return coordinator->hideProtectedChrome(CanvasDocument());
}

std::vector<presentation::CertificatePrompt> RuntimePresentationNeighbours::PendingPrompts() {
  return seams_.prompts ? seams_.prompts() : std::vector<presentation::CertificatePrompt>{};
}

bool RuntimePresentationNeighbours::OwnsSession(const std::string& session, bool canvas_only) {
  if (session.empty()) return false;
  bool found = false;
  // The raw side of the source lock: a read opens no change on its frontier.
  runtime_.mu.ReadLock();
  if (!runtime_.closed) {
    auto it = runtime_.records.find(session);
    if (it != runtime_.records.end() && it->second) {
      const auto& owner = it->second->document;
      const std::string& provider = it->second->provider;
      found = owner && owner->ID == document_->ID && owner->Epoch == document_->Epoch &&
              (!canvas_only || provider == "rdp" || provider == "stream");
    }
  }
  runtime_.mu.ReadUnlock();
  return found;
}

bool RuntimePresentationNeighbours::CanvasSessionOfDocument(const std::string& session) { return OwnsSession(session, true); }

std::shared_ptr<presentation::workspaceTaskCapture> RuntimePresentationNeighbours::captureWorkspaceTask(const std::string& run_id) {
  if (!seams_.task || run_id.empty()) return nullptr;
  std::shared_ptr<presentation::workspaceTaskCapture> c = seams_.task(run_id);
  if (!c || c->runID != run_id) return nullptr;
  return c;
}

Result<std::string> RuntimePresentationNeighbours::newPlacementID(const std::string& label) { return workspace::newPlacementID(label); }

void RuntimePresentationNeighbours::ManagerOperationDiagnostic(const presentation::ManagerDiagnosticLine& line) {
  if (seams_.manager_diagnostics) seams_.manager_diagnostics(line);
}

bool RuntimePresentationNeighbours::DropCachedNativeGeometry() {
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  if (!coordinator) return false;
  coordinator->DropNativeGeometry(CanvasDocument());
  return true;
}

bool RuntimePresentationNeighbours::FocusOwnedComplete() {
  Result<workspaceSourceCapture> c =
      captureWorkspaceJoinSourcesOnce(*sources_, document_, WorkspaceJoinCaptureRequest{}, nativeconnect::PresentationCurrentness{});
  if (!c) return false;
  auto [focus, err] = workspaceFocusOwnedDispositions(document_->ID, document_->Epoch, sources_->Runtime().focus_arbiter, c->canvas_focus,
                                                      c->custody);
  return !err && focus.focusComplete;
}

presentation::ManagerRenderingSamples* RuntimePresentationNeighbours::RenderingSamples() { return seams_.samples; }

bool RuntimePresentationNeighbours::HasCanvasCoordinator() { return Coordinator() != nullptr; }

Status RuntimePresentationNeighbours::HideNativeCanvas(const std::function<bool()>& current) {
  std::shared_ptr<canvas::canvasCoordinator> coordinator = Coordinator();
  if (!coordinator || !backend_) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  return backend_->Dispatch([&]() -> Status {
    if (!current || !current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    std::shared_ptr<canvas::canvasEntry> entry = coordinator->EntryFor(CanvasDocument());
    if (!entry) return Ok();
    coordinator->RevokeInput(entry);
    Status s = coordinator->ownedFrame(entry, false, false, 0, 0, 1, 1, entry->backingScale > 0 ? entry->backingScale : 1);
    if (!s) return s;
    std::lock_guard g(coordinator->lock());
    entry->visible = false;
    return Ok();
  });
}

void RuntimePresentationNeighbours::EngineDiagnostic(const std::string& line) {
  if (seams_.engine_diagnostics) seams_.engine_diagnostics(line);
}

bool RuntimePresentationNeighbours::interacting() { return runtime_.interacting.load(); }

bool RuntimePresentationNeighbours::requestWorkspaceRecovery(const std::string& session, std::uint64_t generation) {
  if (!document_->Current() || !seams_.recovery) return false;
  auto table = owners_.lock();
  std::shared_ptr<presentation::workspaceChromeOwner> owner = table ? table->Owner(document_) : nullptr;
  if (!owner || owner->manager.closing.load()) return false;
  // A session is named only when it is the document's and the manager has it at that generation.
  std::string id;
  std::uint64_t gen = 0;
  if (OwnsSession(session, false)) {
    std::optional<sessions::Snapshot> s = runtime_.Sessions ? runtime_.Sessions->Snapshot(session) : std::nullopt;
    if (s && s->Generation == generation) {
      id = session;
      gen = generation;
    }
  }
  return seams_.recovery(id, gen);
}

}  // namespace kiv::clients::workspace
