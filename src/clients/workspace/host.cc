// The workspace host: the placement table, document retirement, page-command mutations, and the
// "workspace.ack" and "workspace.withdraw" commands with the workspace publications.
#include "clients/workspace/host.h"

#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/journal.h"
#include "clients/workspace/join.h"

namespace kiv::clients::workspace {

namespace {

struct ChangeEnder {
  currentstate::Change change;
  ~ChangeEnder() { change.End(); }
};

void CloseAll(std::initializer_list<std::shared_ptr<sync::Signal>> signals) {
  for (const auto& s : signals) {
    if (s) s->Fire();
  }
}

}  // namespace

bool RuntimePlacement::PlacementHostIs(const void* host) {
  std::lock_guard lock(runtime_.domainHostMu);
  return host != nullptr && static_cast<const void*>(runtime_.placement) == host;
}

PlacementHost::PlacementHost(std::shared_ptr<PlacementRuntime> runtime, const void* identity) : runtime_(std::move(runtime)), identity_(identity) {}

PlacementHost::~PlacementHost() {
  std::map<std::shared_ptr<desktopstate::Document>, std::shared_ptr<placementRecord>> taken;
  {
    std::lock_guard lock(placementMu);
    taken.swap(placements);
  }
  for (auto& [document, record] : taken) {
    if (record->stop_watching) record->stop_watching();
  }
}

Status PlacementHost::WorkspaceEnabled() {
  if (!runtime_ || !runtime_->nativeEngineEligible()) return Fail(uiprocessor::ErrWorkspaceDisabled());
  return Ok();
}

Result<std::shared_ptr<placementRecord>> PlacementHost::placementForDocument(const std::shared_ptr<desktopstate::Document>& document) {
  if (!runtime_ || !document) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  if (Status admitted = runtime_->admit(document); !admitted) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  if (!runtime_->PlacementHostIs(identity_)) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  std::shared_ptr<placementRecord> record;
  {
    std::lock_guard lock(placementMu);
    if (auto it = placements.find(document); it != placements.end()) return it->second;
    if (placements.size() >= kMaxPlacementRecords) return Fail(ErrWorkspaceMutationNotAdmitted());
    record = std::make_shared<placementRecord>();
    record->currentness = currentstate::NewFrontier();
    record->document = document;
    placements.emplace(document, record);
  }
  // The watcher is installed outside the lock: on a document that retired meanwhile it runs at once.
  std::weak_ptr<PlacementHost> weak_host = weak_from_this();
  std::weak_ptr<placementRecord> weak_record = record;
  std::function<void()> stop = document->OnRetired([weak_host, weak_record] {
    if (auto host = weak_host.lock()) host->retire(weak_record);
  });
  {
    std::lock_guard lock(placementMu);
    record->stop_watching = std::move(stop);
  }
  return record;
}

void PlacementHost::retire(const std::weak_ptr<placementRecord>& weak) {
  std::shared_ptr<placementRecord> record = weak.lock();
  if (!record) return;
  ChangedChannel old;
  {
    std::lock_guard lock(placementMu);
    ChangeEnder ender{currentstate::BeginChange(record->currentness)};
    record->retired = true;
    record->blocked = true;
    record->reservation.reset();
    record->joined.reset();
    if (record->admittedExecution) record->admittedExecution->cancelled = true;
    if (record->gateVersion < kCounterLimit) {
      record->chromeProtection.reset();
      record->protection_capture.reset();
      ++record->gateVersion;
    }
    old = std::exchange(record->changed, std::make_shared<sync::Signal>());
    PruneRetiredLocked(record);
  }
  CloseAll({old});
}

bool PlacementHost::InFlightLocked(const placementRecord& record) const {
  if (record.activeMutation) return true;
  for (const auto& m : record.pendingMutations) {
    if (m && !m->finished && m->gateVersion == record.gateVersion) return true;
  }
  return record.admittedExecution && !workspaceExecutionHasNoOutstandingEffects(record.admittedExecution.get());
}

void PlacementHost::PruneRetiredLocked(const std::shared_ptr<placementRecord>& record) {
  if (!record || !record->retired || InFlightLocked(*record)) return;
  auto it = placements.find(record->document);
  if (it == placements.end() || it->second != record) return;
  // Stale pending mutations would be dropped at the next promotion; there will be none.
  for (const auto& m : record->pendingMutations) {
    if (m) m->finished = true;
  }
  record->pendingMutations.clear();
  placements.erase(it);
}

Result<std::shared_ptr<placementMutation>> PlacementHost::BeginPageCommandMutation(const std::shared_ptr<desktopstate::Document>& document,
                                                                                   std::string command,
                                                                                   std::shared_ptr<PlacementContinuation> continuation) {
  if (!continuation) return Fail(ErrWorkspaceMutationNotAdmitted());
  Result<std::shared_ptr<placementRecord>> record = placementForDocument(document);
  if (!record) return Fail(record.error());
  auto m = std::make_shared<placementMutation>();
  m->origin = kOriginPageCommand;
  m->command = std::move(command);
  m->native = document->native;
  m->continuation = std::move(continuation);
  std::shared_ptr<placementMutation> active;
  ChangedChannel old;
  {
    std::lock_guard lock(placementMu);
    active = QueuePageCommandMutationLocked(*record, m);
    if (m->finished || m->record.expired()) return Fail(ErrWorkspaceMutationNotAdmitted());
    old = std::exchange((*record)->changed, std::make_shared<sync::Signal>());
  }
  if (active) active->ready->Fire();
  CloseAll({old});
  return m;
}

void PlacementHost::finishPlacementMutation(const std::shared_ptr<placementMutation>& m) {
  if (!m) return;
  std::shared_ptr<placementRecord> record = m->record.lock();
  if (!record) return;
  if (m->origin == kOriginPageCommand ? !m->continuation : (m->origin != kOriginNativeCanvas || !m->nativeTurn)) return;
  std::shared_ptr<placementMutation> promoted;
  std::shared_ptr<workspaceLayoutExecution> execution;
  ChangedChannel old;
  {
    std::lock_guard lock(placementMu);
    promoted = finishMutationLocked(record.get(), m.get());
    execution = m->execution;
    old = std::exchange(record->changed, std::make_shared<sync::Signal>());
    PruneRetiredLocked(record);
  }
  CloseWorkspaceExecutionChannels(placementMu, execution);
  if (promoted) promoted->ready->Fire();
  CloseAll({old});
}

Status PlacementHost::publishWorkspace(const std::shared_ptr<uiprocessor::NativeDocument>& native, const std::string& event,
                                       std::variant<v3::Offer, v3::Withdrawal> data) {
  if (!native || !native->Current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  WorkspacePublisher fn;
  {
    std::lock_guard lock(nativeMu);
    fn = publish;
  }
  if (!fn) return Fail(ErrWorkspaceMutationNotAdmitted());
  return fn(native, WorkspacePublication{"desktop.workspace", event, std::move(data), false});
}

std::pair<uint64_t, bool> PlacementHost::controlGeneration(const Context& ctx, const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                                           std::string_view command) {
  WorkspaceControlSource fn;
  {
    std::lock_guard lock(nativeMu);
    fn = control_;
  }
  if (!fn) return {0, false};
  return fn(ctx, native, command);
}

Result<v3::ControlReceipt> PlacementHost::applyWorkspaceAck(const Context& ctx, const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                                            const std::shared_ptr<desktopstate::Document>& document,
                                                            const std::optional<v3::AckRequest>& request) {
  if (Status enabled = WorkspaceEnabled(); !enabled) return Fail(enabled.error());
  auto [generation, granted] = controlGeneration(ctx, native, "workspace.ack");
  if (!granted || !request || !document || request->ContextGeneration != document->Epoch || request->RequestNonce.empty()) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  const v3::Ack& ack = request->Ack;
  v3::ControlReceipt receipt;
  receipt.RequestNonce = request->RequestNonce;
  receipt.AppliedSequence = ack.AppliedSequence;
  receipt.OfferID = ack.OfferID;
  receipt.WithdrawalID = ack.WithdrawalID;
  receipt.ControlGeneration = generation;
  receipt.Outcome = "stale";

  std::unique_lock lock(placementMu);
  auto it = placements.find(document);
  if (it == placements.end()) return receipt;
  std::shared_ptr<placementRecord> record = it->second;
  if (ack.Kind == "chrome-protection") {
    lock.unlock();
    return AcknowledgeChromeProtection(document, record, ack, std::move(receipt));
  }
  bool duplicate = record->hasLastAck && SameWorkspaceAck(ack, record->lastAck);
  Acknowledgement a = acknowledgeMutationLocked(record.get(), ack);
  receipt.Applied = a.applied;
  receipt.RetiredThroughIntent = record->retiredThroughIntent;
  if (a.applied) {
    receipt.Outcome = duplicate ? "duplicate" : ack.Kind == "withdrawal" ? "withdrawn" : ack.Outcome;
  }
  bool accepted = a.applied && !duplicate && ack.Kind == "offer" && ack.Outcome == "accepted";
  std::string mode = "unknown";
  uint64_t chrome_revision = 0;
  if (accepted && record->reservation && record->reservation->offer.Fingerprint.Chrome) {
    mode = record->reservation->offer.Fingerprint.Chrome->TransientMode;
    chrome_revision = record->reservation->offer.Fingerprint.Chrome->ChromeRevision;
  }
  lock.unlock();
  if (accepted) {
    std::function<void(const std::shared_ptr<desktopstate::Document>&, const std::string&, uint64_t)> observer;
    {
      std::lock_guard g(nativeMu);
      observer = accepted_;
    }
    if (observer) observer(document, mode, chrome_revision);
  }
  if (a.promoted) a.promoted->ready->Fire();
  CloseAll({a.old});
  return receipt;
}

Result<v3::LocalWithdrawalReceipt> PlacementHost::applyLocalWorkspaceWithdrawal(const Context& ctx, const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                                                                const std::shared_ptr<desktopstate::Document>& document,
                                                                                const std::optional<v3::LocalWithdrawalRequest>& request) {
  if (Status enabled = WorkspaceEnabled(); !enabled) return Fail(enabled.error());
  auto [generation, granted] = controlGeneration(ctx, native, "workspace.withdraw");
  if (!granted || !request || !document || request->ContextGeneration != document->Epoch || request->RequestNonce.empty() ||
      request->ControlGeneration != generation || request->RetireThroughIntent > kCounterLimit || request->AppliedSequence > kCounterLimit) {
    return Fail(ErrWorkspaceMutationNotAdmitted());
  }
  std::function<Status(std::span<std::byte>)> random;
  {
    std::lock_guard g(nativeMu);
    random = random_;
  }
  Result<std::string> receipt_id = newPlacementID("retirement", random);
  if (!receipt_id) return Fail(receipt_id.error());
  Result<std::shared_ptr<placementRecord>> found = placementForDocument(document);
  if (!found) return Fail(found.error());
  std::shared_ptr<placementRecord> record = *found;
  v3::LocalWithdrawalReceipt receipt;
  std::shared_ptr<placementMutation> promoted;
  ChangedChannel old;
  {
    std::lock_guard lock(placementMu);
    placementMutation* active = record->activeMutation.get();
    if (request->AppliedSequence > record->laneSequence || (active && active->started && !active->execution)) {
      return Fail(ErrWorkspaceMutationNotAdmitted());
    }
    localRetirementKey key{request->RetireThroughIntent, request->AppliedSequence, generation};
    if (auto it = record->localRetirements.find(key); it != record->localRetirements.end()) {
      v3::LocalWithdrawalReceipt replay = it->second;
      replay.RequestNonce = request->RequestNonce;
      return replay;
    }
    if (record->localRetirements.size() >= kMaxLocalRetirements || !retireIntentLocked(record.get(), request->RetireThroughIntent)) {
      return Fail(ErrWorkspaceMutationNotAdmitted());
    }
    receipt = {document->Epoch, request->RequestNonce, record->retiredThroughIntent, request->AppliedSequence, generation, *receipt_id};
    record->localRetirements.emplace(key, receipt);
    RecomputeBlockedLocked(*record);
    promoted = promoteMutationLocked(record.get());
    old = std::exchange(record->changed, std::make_shared<sync::Signal>());
  }
  if (promoted) promoted->ready->Fire();
  CloseAll({old});
  return receipt;
}

void PlacementHost::SetPublisher(WorkspacePublisher fn) {
  std::lock_guard lock(nativeMu);
  publish = std::move(fn);
}

void PlacementHost::SetControlSource(WorkspaceControlSource control) {
  std::lock_guard lock(nativeMu);
  control_ = std::move(control);
}

void PlacementHost::SetAdmissionSources(std::shared_ptr<WorkspaceAdmissionSources> sources, WorkspaceProducers producers) {
  std::lock_guard lock(nativeMu);
  sources_ = std::move(sources);
  producers_ = std::move(producers);
}

void PlacementHost::SetAcceptedObserver(std::function<void(const std::shared_ptr<desktopstate::Document>&, const std::string&, uint64_t)> observer) {
  std::lock_guard lock(nativeMu);
  accepted_ = std::move(observer);
}

presentation::ProtectedChromeRecord ProtectedChromeViewLocked(const placementRecord& record) {
  presentation::ProtectedChromeRecord view;
  view.documentID = record.document ? record.document->ID : "";
  view.documentEpoch = record.document ? record.document->Epoch : 0;
  view.exhausted = record.exhausted;
  view.blocked = record.blocked;
  view.head = record.head;
  view.geometryEpoch = record.geometryEpoch;
  view.rendererIntentFloor = record.rendererIntentFloor;
  view.version = record.version;
  if (record.committedLayout) view.committedLayout = record.committedLayout->layout;
  view.chromeProtection = record.chromeProtection;
  view.chromeEvidence = record.chromeEvidence;
  view.currentness = record.currentness;
  return view;
}

void StoreProtectedChromeViewLocked(placementRecord& record, presentation::ProtectedChromeRecord&& view) {
  record.exhausted = view.exhausted;
  record.blocked = view.blocked;
  record.version = view.version;
  record.chromeProtection = std::move(view.chromeProtection);
  record.chromeEvidence = std::move(view.chromeEvidence);
}

// The lease is sampled and the arbiter read with placementMu released; the record must then
// still be the document's, with a protection whose sources are the record's capture, held
// together with the arbiter's stamp while the custody is checked. A hold keeps its frontiers'
// locks, and no change may begin while one lasts, so the hold is let go before the protection
// is acknowledged (which changes the record); placementMu is held across both.
v3::ControlReceipt PlacementHost::AcknowledgeChromeProtection(const std::shared_ptr<desktopstate::Document>& document,
                                                              const std::shared_ptr<placementRecord>& record, const v3::Ack& ack,
                                                              v3::ControlReceipt receipt) {
  ChromeLeaseSource leases;
  {
    std::lock_guard g(nativeMu);
    leases = leases_;
  }
  bool sample_matched = false;
  if (std::shared_ptr<kivsession::ChromeLease> lease = leases ? leases(document) : nullptr) {
    auto [sample, err] = lease->Sample();
    sample_matched = !err && sample.Ready && !sample.Retired && sample.ChromeRevision == ack.ChromeRevision && sample.OwnerEpoch == ack.OwnerEpoch;
  }
  focus::FocusArbiter* arbiter = runtime_->Arbiter();
  std::optional<currentstate::Stamp> stamp;
  focus::CustodySnapshot custody;
  if (arbiter) {
    stamp = arbiter->CurrentnessStamp();
    custody = arbiter->CustodySnapshotForDocument(document->ID, document->Epoch);
  }
  bool acknowledged = false;
  {
    std::lock_guard lock(placementMu);
    auto it = placements.find(document);
    const bool current = sample_matched && stamp && it != placements.end() && it->second == record && record->chromeProtection &&
                         record->chromeProtection->sources && record->protection_capture &&
                         record->chromeProtection->sources->capture == record->protection_capture;
    if (current) {
      workspaceSourceCapture held = *record->protection_capture;
      held.coreStamps.push_back(*stamp);
      bool custody_current = false;
      if (std::optional<workspaceSourcesHold> hold = tryHoldWorkspaceSources(held)) {
        custody_current = custody.Protected && custody.ProtectionCycle == ack.ProtectionCycle && !custody.Active &&
                          custody.Unsettled.empty() && !custody.ArchivedUnproven;
        hold->Release();
      }
      if (custody_current) {
        presentation::ProtectedChromeRecord view = ProtectedChromeViewLocked(*record);
        acknowledged = presentation::acknowledgeProtectedChromeLocked(&view, ack);
        if (acknowledged) StoreProtectedChromeViewLocked(*record, std::move(view));
      }
    }
  }
  receipt.Applied = acknowledged;
  receipt.Outcome = acknowledged ? "protected-ready" : "stale";
  return receipt;
}

void PlacementHost::SetChromeLeaseSource(ChromeLeaseSource leases) {
  std::lock_guard lock(nativeMu);
  leases_ = std::move(leases);
}

void PlacementHost::SetRandomForTesting(std::function<Status(std::span<std::byte>)> random) {
  std::lock_guard lock(nativeMu);
  random_ = std::move(random);
}

size_t PlacementHost::record_count() {
  std::lock_guard lock(placementMu);
  return placements.size();
}

std::shared_ptr<placementRecord> PlacementHost::RecordFor(const std::shared_ptr<desktopstate::Document>& document) {
  std::lock_guard lock(placementMu);
  return RecordForLocked(document);
}

std::shared_ptr<placementRecord> PlacementHost::RecordForLocked(const std::shared_ptr<desktopstate::Document>& document) {
  auto it = placements.find(document);
  return it == placements.end() ? nullptr : it->second;
}

std::shared_ptr<PlacementHost> InstallWorkspaceHost(desktopstate::Runtime& runtime, const void* domain_host) {
  if (!runtime.nativeEngineEligible()) return nullptr;
  return std::make_shared<PlacementHost>(std::make_shared<RuntimePlacement>(runtime), domain_host);
}

}  // namespace kiv::clients::workspace
