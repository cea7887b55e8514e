#include "clients/workspace/runtime_sources.h"

#include <utility>

#include "clients/kivsession/native.h"
#include "clients/presentation/chrome_protection.h"

namespace kiv::clients::workspace {

namespace {

bool SameDocument(const std::shared_ptr<desktopstate::Document>& a, const desktopstate::Document& b) {
  return a && a->ID == b.ID && a->Epoch == b.Epoch;
}

}  // namespace

ChromeLeaseOwners::ChromeLeaseOwners() : table_(std::make_shared<Table>()) {}

void ChromeLeaseOwners::Set(const std::shared_ptr<desktopstate::Document>& document, std::shared_ptr<kivsession::ChromeLease> lease,
                            std::shared_ptr<presentation::workspaceChromeOwner> owner) {
  if (!document || !lease) return;
  {
    std::lock_guard lock(table_->mu);
    std::erase_if(table_->entries, [](const auto& e) { return e.second.document.expired(); });
    table_->entries[document.get()] = Entry{document, std::move(lease), std::move(owner), false};
  }
  // Forgotten once the document retires (at once when it already has).
  std::weak_ptr<Table> weak = table_;
  const desktopstate::Document* key = document.get();
  document->OnRetired([weak, key] {
    if (std::shared_ptr<Table> table = weak.lock()) {
      Entry gone;  // a chrome owner's last reference is let go outside the table's lock
      std::lock_guard lock(table->mu);
      auto it = table->entries.find(key);
      if (it == table->entries.end()) return;
      gone = std::move(it->second);
      table->entries.erase(it);
    }
  });
}

ChromeLeaseOwners::Entry* ChromeLeaseOwners::FindLocked(Table& table, const std::shared_ptr<desktopstate::Document>& document) {
  auto it = table.entries.find(document.get());
  if (!document || it == table.entries.end() || it->second.document.lock() != document) return nullptr;
  return &it->second;
}

void ChromeLeaseOwners::SetPhysicalInputRequired(const std::shared_ptr<desktopstate::Document>& document, bool required) {
  std::lock_guard lock(table_->mu);
  if (Entry* e = FindLocked(*table_, document)) e->physical = required;
}

size_t ChromeLeaseOwners::size() {
  std::lock_guard lock(table_->mu);
  return table_->entries.size();
}

std::shared_ptr<kivsession::ChromeLease> ChromeLeaseOwners::LeaseOf(const std::shared_ptr<desktopstate::Document>& document) {
  std::lock_guard lock(table_->mu);
  Entry* e = FindLocked(*table_, document);
  return e ? e->lease : nullptr;
}

std::shared_ptr<presentation::workspaceChromeOwner> ChromeLeaseOwners::Owner(const std::shared_ptr<desktopstate::Document>& document) {
  std::lock_guard lock(table_->mu);
  Entry* e = FindLocked(*table_, document);
  return e ? e->owner : nullptr;
}

bool ChromeLeaseOwners::HasOwner(const std::shared_ptr<desktopstate::Document>& document) { return LeaseOf(document) != nullptr; }

std::optional<currentstate::Stamp> ChromeLeaseOwners::LeaseStamp(const std::shared_ptr<desktopstate::Document>& document) {
  std::shared_ptr<kivsession::ChromeLease> lease = LeaseOf(document);
  if (!lease) return std::nullopt;
  auto [stamp, ok] = lease->CurrentnessStamp();
  if (!ok) return std::nullopt;
  return stamp;
}

Result<WorkspaceJoinSources::LeaseSample> ChromeLeaseOwners::Sample(const std::shared_ptr<desktopstate::Document>& document) {
  std::shared_ptr<kivsession::ChromeLease> lease = LeaseOf(document);
  if (!lease) return Fail(errWorkspaceOwnerJoinIncomplete());
  auto [sample, err] = lease->Sample();
  if (err) return Fail(*err);
  return WorkspaceJoinSources::LeaseSample{sample.ChromeRevision, sample.OwnerEpoch};
}

bool ChromeLeaseOwners::RequiresPhysicalInput(const std::shared_ptr<desktopstate::Document>& document) {
  std::lock_guard lock(table_->mu);
  Entry* e = FindLocked(*table_, document);
  return e && e->physical;
}

RuntimeJoinSources::RuntimeJoinSources(desktopstate::Runtime& runtime, std::shared_ptr<canvas::canvasBackend> backend,
                                       nativeconnect::PresentationApp* app, std::shared_ptr<WorkspaceChromeSource> chrome)
    : runtime_(runtime), backend_(std::move(backend)), app_(app), chrome_(std::move(chrome)) {}

sessions::Owner RuntimeJoinSources::OwnerOf(const std::shared_ptr<desktopstate::Document>& document) const {
  std::weak_ptr<desktopstate::Document> weak = document;
  return {document->ID, document->Epoch, [weak] {
            std::shared_ptr<desktopstate::Document> d = weak.lock();
            return d && d->Current();
          }};
}

WorkspaceProjectionRuntime RuntimeJoinSources::Runtime() {
  WorkspaceProjectionRuntime out;
  out.present = true;
  out.providers.configured = runtime_.providers.Configured();
  for (const char* p : {"rdp", "ssh", "vnc", "stream"}) {
    if (runtime_.providers.Allows(p)) out.providers.enabled.insert(p);
  }
  out.focus_arbiter = runtime_.Focus != nullptr;
  return out;
}

Status RuntimeJoinSources::Admit(const std::shared_ptr<desktopstate::Document>& document) { return runtime_.admit(document); }

Result<workspacePresentationSample> RuntimeJoinSources::CapturePresentation(const std::shared_ptr<desktopstate::Document>& document) {
  return captureWorkspacePresentation(*this, document, document ? document->PresentationBinding() : nullptr);
}

std::optional<currentstate::Stamp> RuntimeJoinSources::SourceStamp(Frontier frontier, const std::shared_ptr<desktopstate::Document>& document) {
  switch (frontier) {
    case Frontier::kRuntimeSource:
      return runtime_.CurrentnessStamp();
    case Frontier::kRuntimeRDP:
      return runtime_.rdpMu.Frontier()->Capture();
    case Frontier::kSessionManager:
      if (!runtime_.Sessions) return std::nullopt;
      return runtime_.Sessions->CurrentnessStamp();
    case Frontier::kFocusArbiter:
      if (!runtime_.Focus) return std::nullopt;
      return runtime_.Focus->CurrentnessStamp();
    case Frontier::kChromeLease:
      if (!chrome_ || !document) return std::nullopt;
      return chrome_->LeaseStamp(document);
  }
  return std::nullopt;
}

bool RuntimeJoinSources::HasChromeOwner(const std::shared_ptr<desktopstate::Document>& document) {
  return chrome_ && document && chrome_->HasOwner(document);
}

canvas::canvasCoordinator* RuntimeJoinSources::CanvasCoordinator() {
  auto coordinator = std::dynamic_pointer_cast<canvas::canvasCoordinator>(runtime_.RDPState().canvas);
  std::lock_guard lock(mu_);
  if (coordinator) coordinator_ = coordinator;
  return coordinator.get();
}

Result<canvas::canvasGeometry> RuntimeJoinSources::WindowGeometry(const std::shared_ptr<desktopstate::Document>& document) {
  if (!backend_ || !document) return Fail(canvas::CanvasUnavailable());
  std::shared_ptr<canvas::canvasBackend> backend = backend_;
  const uintptr_t window = reinterpret_cast<uintptr_t>(document->Window);
  std::optional<canvas::canvasGeometry> read;
  Status dispatched = backend->Dispatch([&]() -> Status {
    Result<canvas::canvasGeometry> g = backend->Geometry(window);
    if (!g) return Fail(g.error());
    read = *g;
    return Ok();
  });
  if (!dispatched) return Fail(dispatched.error());
  if (!read) return Fail(canvas::OutcomeUnknown());
  return *read;
}

CanvasFocusSnapshot RuntimeJoinSources::FocusObservations(const canvas::CanvasOwnedSnapshot& snapshot) {
  CanvasFocusSnapshot out{snapshot.DocumentID, snapshot.DocumentEpoch, snapshot.CoverageComplete, {}};
  for (const canvas::CanvasOwnedAllocation& a : snapshot.Allocations) {
    CanvasFocusAllocation fa;
    fa.allocation = a;
    const canvas::CanvasFocusGateObservation& g = a.FocusGate;
    fa.FocusGate = {g.Qualified, g.Installing, g.Revision, g.State, g.LeaseIdentity, g.Enabled, g.Visible, g.EverGranted};
    for (const canvas::CanvasFocusBinding& b : a.FocusBindings) {
      CanvasFocusBindingObservation o;
      o.Identity = b.Identity;
      o.Parent = b.Parent;
      o.AllocationRevision = b.AllocationRevision;
      o.GateRevision = b.GateRevision;
      o.Qualified = b.Qualified;
      o.Tracked = b.Tracked;
      o.GateState = b.GateState;
      o.GateLeaseIdentity = b.GateLeaseIdentity;
      o.GateEnabled = b.GateEnabled;
      o.GateVisible = b.GateVisible;
      o.Releases = b.Releases;
      fa.FocusBindings.push_back(std::move(o));
    }
    out.Allocations.push_back(std::move(fa));
  }
  return out;
}

Result<sessions::OwnedSnapshot> RuntimeJoinSources::OwnedSessions(const std::shared_ptr<desktopstate::Document>& document) {
  if (!document) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  if (!runtime_.Sessions) return Fail(errWorkspaceOwnerJoinIncomplete());
  sessions::Owner owner = OwnerOf(document);
  return runtime_.Sessions->OwnedSnapshot(owner.DocumentID, owner.Epoch, owner.Valid);
}

focus::CustodySnapshot RuntimeJoinSources::Custody(const std::shared_ptr<desktopstate::Document>& document) {
  if (!document || !runtime_.Focus) return {};
  return runtime_.Focus->CustodySnapshotForDocument(document->ID, document->Epoch);
}

Result<std::map<std::string, WorkspaceSessionMeta>> RuntimeJoinSources::SessionRecords(const std::shared_ptr<desktopstate::Document>& document) {
  if (!document) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  std::map<std::string, WorkspaceSessionMeta> out;
  // The raw side of the source lock: a copy opens no change on its frontier.
  runtime_.mu.ReadLock();
  const bool closed = runtime_.closed;
  if (!closed) {
    for (const auto& [key, record] : runtime_.records) {
      if (!record || !SameDocument(record->document, *document)) continue;
      WorkspaceSessionMeta m;
      m.id = record->id;
      m.has_document = true;
      m.documentID = record->document->ID;
      m.documentEpoch = record->document->Epoch;
      m.provider = record->provider;
      m.name = record->name;
      m.profile = record->profile;
      out.emplace(key, std::move(m));
    }
  }
  runtime_.mu.ReadUnlock();
  if (closed) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  return out;
}

bool RuntimeJoinSources::CanvasEligible(const std::shared_ptr<desktopstate::Document>& document, const sessions::Snapshot& session) {
  if (!document || !runtime_.Sessions) return false;
  desktopstate::Runtime::RDPStateResult rdp = runtime_.RDPState();
  if (!rdp.usable || !rdp.canvas || rdp.canvas.get() != static_cast<desktopstate::CanvasHost*>(CanvasCoordinator())) return false;
  Result<std::shared_ptr<engine::Handle>> handle = runtime_.Sessions->OwnedHandle(OwnerOf(document), session.ID, session.Generation);
  if (!handle) return false;
  return kivsession::CanvasCapabilityFor(*handle).second;
}

std::unique_ptr<nativeconnect::NativeInputLifetimeHold> RuntimeJoinSources::HoldInputLifetime(const nativeconnect::NativeInputLifetimeStamp& stamp) {
  if (!app_) return nullptr;
  return app_->TryHold(stamp);
}

bool RuntimeJoinSources::ChromeRequiresPhysicalInput(const std::shared_ptr<desktopstate::Document>& document) {
  return HasChromeOwner(document) && chrome_->RequiresPhysicalInput(document);
}

Result<v3::ChromeEvidence> RuntimeJoinSources::ReserveChrome(uint64_t geometry_epoch, uint64_t chrome_revision, uint64_t owner_epoch,
                                                             const canvas::CanvasNativeGeometry& geometry, double css_to_point_ratio,
                                                             const v3::Layout& layout) {
  return presentation::reservedWorkspaceChrome(geometry_epoch, chrome_revision, owner_epoch, geometry.WebWidth, geometry.WebHeight,
                                               css_to_point_ratio, layout);
}

Result<WorkspaceJoinSources::LeaseSample> RuntimeJoinSources::SampleChromeLease(const std::shared_ptr<desktopstate::Document>& document) {
  if (!HasChromeOwner(document)) return Fail(errWorkspaceOwnerJoinIncomplete());
  return chrome_->Sample(document);
}

JoinAdmissionSources::JoinAdmissionSources(std::weak_ptr<PlacementHost> host, std::shared_ptr<WorkspaceJoinSources> sources, FenceSource fence)
    : host_(std::move(host)), sources_(std::move(sources)), fence_(std::move(fence)) {}

Result<WorkspaceAdmissionSnapshot> JoinAdmissionSources::Snapshot(const Context&, const std::shared_ptr<desktopstate::Document>& document) {
  std::shared_ptr<PlacementHost> host = host_.lock();
  if (!host || !sources_) return Fail(errWorkspaceOwnerJoinIncomplete());
  return workspaceHistoricalSnapshotWithPresentation(*host, *sources_, document);
}

Result<bool> JoinAdmissionSources::Presentation(const Context&, const std::shared_ptr<desktopstate::Document>& document) {
  std::shared_ptr<nativeconnect::PresentationBinding> binding = document ? document->PresentationBinding() : nullptr;
  if (!sources_ || !binding) return Fail(errWorkspaceOwnerJoinIncomplete());
  Result<workspacePresentationSample> sample = captureWorkspacePresentation(*sources_, document, binding);
  if (!sample) return Fail(sample.error());
  return sample->canPresent();
}

Result<uiprocessor::NativeWorkspaceFence> JoinAdmissionSources::Fence(const std::shared_ptr<desktopstate::Document>& document,
                                                                      const std::shared_ptr<placementMutation>& mutation) {
  if (!fence_) return Fail(errWorkspaceOwnerJoinIncomplete());
  return fence_(document, mutation);
}

}  // namespace kiv::clients::workspace
