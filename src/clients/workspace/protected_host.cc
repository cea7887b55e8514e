#include "clients/workspace/protected_host.h"

#include <utility>

namespace kiv::clients::workspace {

namespace {

bool CustodyClean(const focus::CustodySnapshot& c, std::uint64_t cycle) {
  return c.Protected && c.ProtectionCycle == cycle && !c.Active && c.Unsettled.empty() && !c.ArchivedUnproven;
}

}  // namespace

PlacementProtectedChromeHost::PlacementProtectedChromeHost(std::shared_ptr<PlacementHost> host, std::shared_ptr<WorkspaceJoinSources> sources,
                                                           std::shared_ptr<ChromeLeaseOwners> owners,
                                                           std::shared_ptr<desktopstate::Document> document)
    : host_(std::move(host)), sources_(std::move(sources)), owners_(std::move(owners)), document_(std::move(document)) {}

std::optional<PlacementProtectedChromeHost::Ticket> PlacementProtectedChromeHost::ticket(const Context& ctx) {
  std::shared_ptr<placementMutation> m = PlacementTicket(ctx);
  if (!m || !document_) return std::nullopt;
  std::shared_ptr<placementRecord> record = m->record.lock();
  if (!record || record->document != document_) return std::nullopt;
  ticket_ = m;
  return Ticket{m->command, m->continuation != nullptr};
}

std::string PlacementProtectedChromeHost::documentID() { return document_ ? document_->ID : ""; }
std::uint64_t PlacementProtectedChromeHost::documentEpoch() { return document_ ? document_->Epoch : 0; }
bool PlacementProtectedChromeHost::DocumentCurrent() { return document_ && document_->Current(); }

bool PlacementProtectedChromeHost::CustodyProtectedAt(std::uint64_t cycle) { return CustodyClean(sources_->Custody(document_), cycle); }

bool PlacementProtectedChromeHost::CustodyShowsCycle(std::uint64_t cycle) {
  focus::CustodySnapshot c = sources_->Custody(document_);
  return c.Protected && c.ProtectionCycle == cycle;
}

presentation::ProtectedChromeRecord* PlacementProtectedChromeHost::TicketRecordLocked() {
  record_ = nullptr;
  std::shared_ptr<placementRecord> record = host_->RecordForLocked(document_);
  if (!record || !ticket_ || record->activeMutation != ticket_ || ticket_->finished || ticket_->record.lock() != record) return nullptr;
  record_ = std::move(record);
  view_ = ProtectedChromeViewLocked(*record_);
  committed_ = record_->committedLayout;
  return &view_;
}

std::shared_ptr<presentation::workspaceChromeOwner> PlacementProtectedChromeHost::ChromeOwner() {
  return owners_ ? owners_->Owner(document_) : nullptr;
}

Result<std::shared_ptr<const presentation::ProtectionSources>> PlacementProtectedChromeHost::captureWorkspaceJoinSources(
    const Context& ctx, const v3::Head& head, std::uint64_t floor, const v3::Layout& layout) {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  Result<workspacePresentationSample> sample = sources_->CapturePresentation(document_);
  if (!sample) return Fail(sample.error());
  WorkspaceJoinCaptureRequest request;
  request.head = head;
  request.rendererIntentFloor = floor;
  {
    std::lock_guard lock(host_->placementMu);
    request.committed = committed_;
  }
  request.layout = layout;
  request.binding = sample->binding;
  request.vector = sample->vector;
  Result<workspaceSourceCapture> capture = workspace::captureWorkspaceJoinSources(*sources_, document_, request);
  if (!capture) return Fail(capture.error());
  auto held = std::make_shared<const workspaceSourceCapture>(std::move(*capture));
  auto out = std::make_shared<presentation::ProtectionSources>();
  out->documentID = document_->ID;
  out->sample_owner_epoch = held->ordinary.ownerEpoch;
  out->inventory_complete = workspaceSessionBookkeepingCurrent(held->inventory, layout);
  out->active_grant = held->custody.Active.has_value();
  out->unsettled_cleanup = !held->custody.Unsettled.empty();
  out->archivedUnproven = held->custody.ArchivedUnproven;
  out->owned = held->historical.Owned;
  out->sessions = held->historical.Sessions;
  out->capture = held;
  return std::shared_ptr<const presentation::ProtectionSources>(std::move(out));
}

bool PlacementProtectedChromeHost::workspaceProtectionCurrent(std::uint64_t cycle, const presentation::ProtectionSources& sources) {
  auto capture = std::static_pointer_cast<const workspaceSourceCapture>(sources.capture);
  if (!capture || capture->document != document_ || !CustodyClean(capture->custody, cycle)) return false;
  return workspaceOwnerCurrent(document_.get(), capture->ordinary.binding, capture->ordinary.vector) &&
         CustodyClean(sources_->Custody(document_), cycle);
}

Result<std::vector<v3::ProtectedAllocationFact>> PlacementProtectedChromeHost::protectedAllocationFacts(
    const presentation::ProtectionSources& sources) {
  // A native surface's release is the operation the coordinator recorded on its allocation, so the
  // facts are read against the canvas snapshot captured with the rows.
  auto capture = std::static_pointer_cast<const workspaceSourceCapture>(sources.capture);
  if (!capture) return Fail(canvas::OutcomeUnknown());
  return canvas::protectedAllocationFacts(sources.owned, capture->canvas);
}

Result<std::string> PlacementProtectedChromeHost::newPlacementID(const std::string& kind) { return workspace::newPlacementID(kind); }

std::function<void()> PlacementProtectedChromeHost::tryHoldWorkspaceSources(const presentation::ProtectionSources& sources) {
  auto capture = std::static_pointer_cast<const workspaceSourceCapture>(sources.capture);
  if (!capture) return nullptr;
  std::optional<workspaceSourcesHold> hold = workspace::tryHoldWorkspaceSources(*capture);
  if (!hold) return nullptr;
  auto shared = std::make_shared<workspaceSourcesHold>(std::move(*hold));
  return [shared] { shared->Release(); };
}

void PlacementProtectedChromeHost::RecordChangedLocked(presentation::ProtectedChromeRecord& record) {
  if (!record_ || &record != &view_) return;
  presentation::ProtectedChromeRecord copy = record;
  std::shared_ptr<const workspaceSourceCapture> capture;
  if (copy.chromeProtection && copy.chromeProtection->sources) {
    capture = std::static_pointer_cast<const workspaceSourceCapture>(copy.chromeProtection->sources->capture);
  }
  StoreProtectedChromeViewLocked(*record_, std::move(copy));
  record_->protection_capture = std::move(capture);
}

ProtectedChromeReceipts NewProtectedChromeReceipts(std::shared_ptr<PlacementHost> host, std::shared_ptr<WorkspaceJoinSources> sources,
                                                   std::shared_ptr<ChromeLeaseOwners> owners) {
  return [host = std::move(host), sources = std::move(sources), owners = std::move(owners)](
             const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
             const v3::MutationRequest& request) -> Result<v3::HistoricalReceipt> {
    if (!host || !sources) return Fail(presentation::ErrWorkspaceMutationNotAdmitted());
    PlacementProtectedChromeHost h(host, sources, owners, document);
    return presentation::protectedChromeReceipt(ctx, h, request);
  };
}

}  // namespace kiv::clients::workspace
