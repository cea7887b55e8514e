// Input: the canvas input authority, the grant of a lease to a document's canvas, the link of a
// lease to its allocation, and the end of input focus when the window's route departs.
#include <algorithm>
#include <limits>

#include "clients/canvas/coordinator.h"

namespace kiv::clients::canvas {
namespace {

constexpr uint64_t kMaxRevision = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxCounter = 9007199254740991;  // 2^53 - 1

Status joined(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace

ArbiterInputAuthority::ArbiterInputAuthority(std::string document, uint64_t epoch, std::function<bool(const std::function<bool()>&)> presentation)
    : mu_(currentstate::NewFrontier()), document_(std::move(document)), epoch_(epoch), presentation_(std::move(presentation)) {}

bool ArbiterInputAuthority::current() {
  focus::InputLease lease;
  bool visible;
  {
    std::lock_guard g(mu_);
    lease = lease_;
    visible = visible_;
  }
  if (!visible || !lease.arbiter()) return false;
  return lease.Current();
}

bool ArbiterInputAuthority::execute(const std::function<bool()>& action) {
  if (!action) return false;
  focus::InputLease lease;
  bool visible;
  {
    std::lock_guard g(mu_);
    lease = lease_;
    visible = visible_;
  }
  if (!visible || !lease.arbiter()) return false;
  return lease.Execute([&] { return presentation_ ? presentation_(action) : action(); });
}

bool ArbiterInputAuthority::visibleNow() {
  mu_.ReadLock();
  bool v = visible_;
  mu_.ReadUnlock();
  return v;
}

void ArbiterInputAuthority::setVisible(bool visible) {
  std::lock_guard g(mu_);
  visible_ = visible;
  if (revision_ != kMaxRevision) ++revision_;
}

void ArbiterInputAuthority::setLease(focus::InputLease lease) {
  std::lock_guard g(mu_);
  lease_ = std::move(lease);
  everGranted_ = true;
  if (revision_ != kMaxRevision) ++revision_;
}

void ArbiterInputAuthority::MarkInstalled() {
  std::lock_guard g(mu_);
  installed_ = true;
  if (revision_ != kMaxRevision) ++revision_;
}

void ArbiterInputAuthority::Revoke() {
  focus::InputLease lease;
  {
    std::lock_guard g(mu_);
    lease = lease_;
    visible_ = false;
  }
  if (lease.arbiter()) (void)lease.RevokeCompleted(Context::Background());
}

CanvasFocusGateObservation ArbiterInputAuthority::observe() {
  const State s = state();
  CanvasFocusGateObservation o;
  o.Qualified = s.installed;
  o.Revision = s.revision;
  o.State = s.visible && s.lease.arbiter() && s.lease.Current() ? kGateCurrent : kGateFenced;
  o.LeaseIdentity = s.lease.Identity();
  o.Visible = s.visible;
  o.Enabled = o.State == kGateCurrent;
  o.EverGranted = s.everGranted;
  return o;
}

ArbiterInputAuthority::State ArbiterInputAuthority::state() {
  mu_.ReadLock();
  State s{lease_, visible_, installed_, everGranted_, revision_};
  mu_.ReadUnlock();
  return s;
}

Status canvasCoordinator::ruriOwnedFocus(const std::shared_ptr<canvasEntry>& entry, const focus::InputLease& lease) {
  std::lock_guard g(mu_);
  auto a = entry ? entry->allocation.lock() : nullptr;
  if (!a || a->value.FocusBindings.size() >= kMaxFocusBindings) {
    ledgerUnknown = true;
    return Fail(LedgerCapacityExhausted());
  }
  for (const CanvasFocusBinding& b : a->value.FocusBindings) {
    if (b.Identity == lease.Identity()) return Ok();
  }
  a->value.FocusBindings.push_back({lease.Identity(), a->value.Identity, a->value.Revision, true});
  OwnedAdvanceLocked(a.get());
  return Ok();
}

void canvasCoordinator::grantInput(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& entry) {
  if (!runtime_ || !entry || document.id.empty()) return;
  focus::FocusArbiter* arbiter = runtime_->Focus();
  if (!arbiter) return;
  std::shared_ptr<ArbiterInputAuthority> authority;
  std::shared_ptr<canvasSurface> surface;
  {
    mu_.ReadLock();
    authority = std::dynamic_pointer_cast<ArbiterInputAuthority>(entry->input);
    surface = entry->surface;
    mu_.ReadUnlock();
  }
  if (!authority || authority->current()) return;
  if (!dynamic_cast<canvasInputSurface*>(surface.get())) return;
  authority->setVisible(true);
  // A failed capture leaves the owner without an input terminal; ending its input then answers
  // the session manager's "session not found".
  Result<sessions::InputRetirement> retirement = runtime_->CaptureInputRetirement(document, entry->sessionID, entry->generation);
  sessions::InputRetirement captured = retirement ? *retirement : sessions::InputRetirement{};
  focus::InputOwner owner;
  owner.Document = document.id;
  owner.DocumentEpoch = document.epoch;
  owner.Generation = entry->generation;
  owner.Session = entry->sessionID;
  std::weak_ptr<ArbiterInputAuthority> weak = authority;
  std::shared_ptr<CanvasRuntime> runtime = runtime_;
  std::string session = entry->sessionID;
  uint64_t generation = entry->generation;
  owner.Visible = [weak, runtime, document, session, generation] {
    auto a = weak.lock();
    return a && a->visibleNow() && runtime->rdpCanvasGenerationCurrent(document, session, generation);
  };
  owner.InputTerminal = captured.Done;
  owner.TerminateInput = [captured] { return captured.Terminate(); };
  // Retiring the lease releases its held input as an owned operation of the canvas, linked to
  // the lease's focus binding.
  std::weak_ptr<canvasEntry> weak_entry = entry;
  owner.ReleaseHeldInput = [gate = release_gate_, weak_entry](const Context&,
                                                               const sessions::ResourceIdentity& identity) {
    focus::ReleaseReport report;
    report.Outcome.Identity = identity;
    std::shared_lock held(gate->mu);
    std::shared_ptr<canvasEntry> e = weak_entry.lock();
    if (gate->coordinator == nullptr || !e) {
      report.Err = DocumentAuthorityRevoked();
      return report;
    }
    auto [outcome, err] = gate->coordinator->releaseOwnedInput(e, identity);
    report.Outcome = std::move(outcome);
    if (!err) report.Err = err.error();
    return report;
  };
  std::optional<focus::InputLease> lease = arbiter->Grant(owner);
  if (lease) {
    if (ruriOwnedFocus(entry, *lease)) {
      authority->setLease(*lease);
      if (auto* repaint = dynamic_cast<RepaintInputSurface*>(surface.get())) repaint->RestoreInputAfterRepaint();
      return;
    }
    (void)lease->RevokeCompleted(Context::Background());
  }
  authority->setVisible(false);
}

Status canvasCoordinator::endDepartedRouteFocus(const CanvasDocument& document) {
  auto* departure = dynamic_cast<RouteDepartureBackend*>(backend_.get());
  if (!departure || !runtime_) return Ok();
  Result<bool> departed = departure->RouteDeparted(runtime_->Window(document));
  if (!departed) return Fail(departed.error());
  if (!*departed) return Ok();
  std::vector<std::shared_ptr<canvasEntry>> gathered;
  {
    std::lock_guard g(mu_);
    auto add = [&](const std::shared_ptr<canvasEntry>& e) {
      if (!e) return;
      for (const auto& have : gathered) {
        if (have == e) return;
      }
      gathered.push_back(e);
    };
    if (auto it = entries.find(document); it != entries.end()) add(it->second);
    for (const auto& [rid, a] : allocations) {
      if (a->document == document && a->entry && !a->closeReturned) add(a->entry);
    }
    for (const auto& e : gathered) e->regionRestoreRequired = true;
  }
  std::vector<Error> errs;
  for (const auto& e : gathered) {
    RevokeInput(e);
    mu_.ReadLock();
    std::shared_ptr<canvasSurface> surface = e->surface;
    mu_.ReadUnlock();
    if (!surface) continue;
    if (auto* focus = dynamic_cast<InputFocusSurface*>(surface.get())) {
      if (Status s = focus->EndInputFocus(); !s) errs.push_back(s.error());
    } else {
      errs.push_back(CanvasUnavailable());
    }
    if (Status s = ownedFrame(e, false, false, 0, 0, 1, 1, 1); !s) errs.push_back(s.error());
  }
  return joined(std::move(errs));
}

// ---- workspace input leases ----

bool canvasCoordinator::preparePhysicalLeaseReleaseSlot(const std::shared_ptr<canvasEntry>& entry) {
  mu_.ReadLock();
  auto authority = entry ? std::dynamic_pointer_cast<ArbiterInputAuthority>(entry->input) : nullptr;
  mu_.ReadUnlock();
  if (!authority) return false;
  if (!authority->state().everGranted) return true;
  std::lock_guard g(mu_);
  auto a = entry->allocation.lock();
  if (!a || a->entry != entry) return false;
  auto it = allocations.find(a->value.Identity.ResourceID);
  if (it == allocations.end() || it->second != a || ledgerUnknown || a->operations.size() >= kMaxOrdinaryOperations ||
      nextOperationID >= kMaxCounter) {
    return false;
  }
  auto reserved = a->cleanupIDs.find(kKindReleaseInput);
  if (reserved == a->cleanupIDs.end()) return false;
  auto op = a->operations.find(reserved->second);
  if (op == a->operations.end() || op->second.State != kStateSucceeded || op->second.Err || op->second.HadUnknown || op->second.HadUnsupported) {
    return false;
  }
  // The settled release keeps its entry, now an ordinary one.
  reserved->second = ++nextOperationID;
  ++a->ordinary;
  OwnedAdvanceLocked(a.get());
  return true;
}

std::optional<focus::InputLease> canvasCoordinator::grantWorkspaceInputBound(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& entry,
                                                                            uint64_t reveal_operation, bool physical) {
  if (!runtime_ || !entry || document.id.empty()) return std::nullopt;
  mu_.ReadLock();
  auto authority = std::dynamic_pointer_cast<ArbiterInputAuthority>(entry->input);
  bool qualified = entry->qualified;
  std::shared_ptr<canvasSurface> surface = entry->surface;
  mu_.ReadUnlock();
  if (!qualified || !authority || !runtime_->DocumentCurrent(document)) return std::nullopt;
  bool eligible = false;
  mu_.ReadLock();
  if (auto a = entry->allocation.lock()) {
    auto it = allocations.find(a->value.Identity.ResourceID);
    const CanvasResourceOutcome& o = a->value.Outcome;
    auto clean = [&](const CanvasCompletionFact& f) {
      if (f.State != kStateSucceeded || f.Err) return false;
      auto op = a->operations.find(f.OperationID);
      return op != a->operations.end() && op->second.State == kStateSucceeded && !op->second.Err && !op->second.HadUnknown &&
             !op->second.HadUnsupported;
    };
    eligible = it != allocations.end() && it->second == a && a->registration && a->registration->state.load() == 2 && a->value.Role == kRoleActive &&
               o.HasGeometry && o.Geometry.Visible && (physical || !o.Geometry.Focused) && clean(o.Prepared) && clean(o.Mapped) && clean(o.Revealed) &&
               o.Revealed.OperationID == reveal_operation;
  }
  mu_.ReadUnlock();
  if (!eligible) return std::nullopt;
  focus::FocusArbiter* arbiter = runtime_->Focus();
  if (!arbiter) return std::nullopt;
  focus::CustodySnapshot custody = arbiter->CustodySnapshot();
  if (!custody.Foreground || custody.Protected || custody.Active || !custody.Unsettled.empty() || custody.ArchivedUnproven) return std::nullopt;
  Result<sessions::InputRetirement> retirement = runtime_->CaptureInputRetirement(document, entry->sessionID, entry->generation);
  if (physical && (!retirement || !preparePhysicalLeaseReleaseSlot(entry))) return std::nullopt;
  sessions::InputRetirement captured = retirement ? *retirement : sessions::InputRetirement{};
  authority->setVisible(true);
  focus::InputOwner owner;
  owner.Document = document.id;
  owner.DocumentEpoch = document.epoch;
  owner.Generation = entry->generation;
  owner.Session = entry->sessionID;
  std::weak_ptr<ArbiterInputAuthority> weak = authority;
  std::shared_ptr<CanvasRuntime> runtime = runtime_;
  std::string session = entry->sessionID;
  uint64_t generation = entry->generation;
  owner.Visible = [weak, runtime, document, session, generation] {
    auto a = weak.lock();
    return a && a->visibleNow() && runtime->DocumentCurrent(document) && runtime->rdpCanvasGenerationCurrent(document, session, generation);
  };
  owner.ActiveTracked = true;
  owner.InputTerminal = captured.Done;
  owner.TerminateInput = [captured] { return captured.Terminate(); };
  // Retiring the pane's lease releases its held input as an owned operation of the allocation.
  std::weak_ptr<canvasEntry> weak_entry = entry;
  mu_.ReadLock();
  std::weak_ptr<canvasAllocation> weak_allocation = entry->allocation;
  mu_.ReadUnlock();
  owner.ReleaseHeldInput = [gate = release_gate_, document, weak_entry, weak_allocation](
                               const Context& ctx, const sessions::ResourceIdentity& identity) {
    focus::ReleaseReport report;
    report.Outcome.Identity = identity;
    std::shared_lock held(gate->mu);
    if (gate->coordinator == nullptr) {
      report.Err = DocumentAuthorityRevoked();
      return report;
    }
    auto [outcome, err] =
        gate->coordinator->releaseWorkspaceInputForLease(&ctx, document, weak_allocation.lock(), weak_entry.lock(), identity);
    report.Outcome = std::move(outcome);
    if (!err) report.Err = err.error();
    return report;
  };
  std::optional<focus::InputLease> lease = arbiter->Grant(owner);
  if (lease) {
    if (ruriOwnedFocus(entry, *lease)) {
      authority->setLease(*lease);
      return lease;
    }
    (void)lease->RevokeCompleted(Context::Background());
  }
  authority->setVisible(false);
  return std::nullopt;
}

bool canvasCoordinator::withWorkspaceCanvasClick(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& entry, uint64_t reveal_operation,
                                                 const std::function<bool()>& action) {
  if (!action || !entry) return false;
  mu_.ReadLock();
  auto authority = std::dynamic_pointer_cast<ArbiterInputAuthority>(entry->input);
  mu_.ReadUnlock();
  if (!authority) return false;
  if (authority->current()) return action();
  if (!grantWorkspaceInputBound(document, entry, reveal_operation, true)) return false;
  if (!action()) {
    authority->Revoke();
    return false;
  }
  return true;
}

namespace {
const char kCanvasPlacementTicketKey = 0;
}  // namespace

Context WithCanvasPlacementTicket(const Context& parent, std::shared_ptr<placementMutation> gate) {
  return WithValue(parent, &kCanvasPlacementTicketKey, std::move(gate));
}

std::shared_ptr<placementMutation> CanvasPlacementTicket(const Context& ctx) {
  return std::static_pointer_cast<placementMutation>(ctx.Value(&kCanvasPlacementTicketKey));
}

std::pair<focus::CleanupOutcome, Status> canvasCoordinator::releaseWorkspaceInputForLease(const Context* ctx, const CanvasDocument& document,
                                                                                         const std::shared_ptr<canvasAllocation>& allocation,
                                                                                         const std::shared_ptr<canvasEntry>& entry,
                                                                                         const sessions::ResourceIdentity& identity) {
  focus::CleanupOutcome outcome;
  outcome.Identity = identity;
  bool admitted = false;
  bool registered = false;
  std::shared_ptr<canvasSurface> surface;
  if (ctx && allocation && entry) {
    mu_.ReadLock();
    admitted = allocation->entry == entry && allocation->document == document && identity.Document == document.id &&
               identity.DocumentEpoch == document.epoch && identity.Session == allocation->value.Identity.SessionID &&
               identity.SessionGeneration == allocation->value.Identity.SessionGeneration;
    surface = entry->surface;
    registered = allocation->registration != nullptr;
    mu_.ReadUnlock();
  }
  if (!admitted) return {outcome, Fail(DocumentAuthorityRevoked())};
  // The limit ends on every way out: the canceller cancels when it goes.
  auto [limited, cancel] = WithTimeout(*ctx, std::chrono::seconds(5));
  uint64_t id;
  {
    std::lock_guard g(mu_);
    id = recordCanvasOperationLocked(allocation.get(), kKindReleaseInput, kStatePending, std::nullopt, nullptr, nullptr, nullptr);
  }
  if (id == 0) return {outcome, Fail(OutcomeUnknown())};
  // A workspace command's release belongs to its batch: registered and begun there, or refused.
  // Only an allocation with a native canvas registration can be admitted.
  std::shared_ptr<placementMutation> batch = CanvasPlacementTicket(*ctx);
  if (batch && (!registered || !batch->registerWorkspaceBatchOperation(limited, id, kKindReleaseInput) ||
                !batch->beginWorkspaceBatchEffect(limited, id))) {
    finishCanvasOperation(document, allocation, id, kStateRefused, MutationNotAdmitted());
    return {outcome, Fail(MutationNotAdmitted())};
  }
  CanvasCompletionState state = kStateUnsupported;
  std::optional<Error> err = OutcomeUnsupported();
  if (auto* completion = dynamic_cast<kivsession::CanvasCompletionSurface*>(surface.get())) {
    CanvasOperationSettlement settlement = completion->ReleaseHeldInputCompleted(id);
    if (settlement.OperationID == id && settlement.Kind == kKindReleaseInput) {
      std::tie(state, err) = canvasSettlementState(settlement);
    } else {
      state = kStateUnknown;
      err = OutcomeUnknown();
    }
  }
  if (batch && !batch->settleWorkspaceBatchOperation(limited, id, state, err)) {
    err = err ? Error::Join({*err, OutcomeUnknown()}) : OutcomeUnknown();
    state = kStateUnknown;
  }
  finishCanvasOperation(document, allocation, id, state, err);
  if (state == kStateSucceeded && !err) {
    outcome.InputReleased = {id, sessions::CompletionState::kSucceeded, std::nullopt};
  } else {
    outcome.InputReleased = {id, sessions::CompletionState::kNone, err ? Error::Join({*err, OutcomeUnknown()}) : OutcomeUnknown()};
  }
  {
    std::lock_guard g(mu_);
    for (CanvasFocusBinding& b : allocation->value.FocusBindings) {
      if (b.Identity == identity) b.Releases = {{id, state, err}};
    }
  }
  if (outcome.InputReleased.Err) return {outcome, Fail(*outcome.InputReleased.Err)};
  return {outcome, Ok()};
}

Status canvasCoordinator::revokeWorkspaceInput(const Context* ctx, const std::shared_ptr<placementMutation>& mutation, const CanvasDocument& document,
                                               std::vector<std::shared_ptr<canvasAllocation>> panes) {
  if (!ctx || !mutation || CanvasPlacementTicket(*ctx) != mutation || !mutation->BelongsTo(document)) return Fail(MutationNotAdmitted());
  // The limit ends on every way out: the canceller cancels when it goes.
  auto [limited, cancel] = WithTimeout(*ctx, std::chrono::seconds(5));
  std::sort(panes.begin(), panes.end(), [](const auto& x, const auto& y) {
    uint64_t a = x ? x->value.Identity.ResourceID : 0, b = y ? y->value.Identity.ResourceID : 0;
    return a < b;
  });
  for (const auto& a : panes) {
    if (Status s = limited.Check(); !s) return s;
    mu_.ReadLock();
    std::shared_ptr<canvasEntry> entry = a ? a->entry : nullptr;
    auto authority = entry ? std::dynamic_pointer_cast<ArbiterInputAuthority>(entry->input) : nullptr;
    bool usable = a && a->document == document && entry && authority && a->registration;
    mu_.ReadUnlock();
    if (!usable) return Fail(OutcomeUnknown());
    authority->setVisible(false);
    focus::InputLease lease = authority->state().lease;
    uint64_t id;
    {
      std::lock_guard g(mu_);
      id = recordCanvasOperationLocked(a.get(), kKindRevokeLease, kStatePending, std::nullopt, nullptr, nullptr, nullptr);
    }
    if (id == 0) return Fail(OutcomeUnknown());
    const sessions::ResourceIdentity& identity = lease.Identity();
    if (identity.ResourceID == 0) {
      finishCanvasOperation(document, a, id, kStateSkipped, std::nullopt);
      continue;
    }
    if (identity.Document != document.id || identity.DocumentEpoch != document.epoch || identity.Session != a->value.Identity.SessionID ||
        identity.SessionGeneration != a->value.Identity.SessionGeneration) {
      (void)lease.RevokeCompleted(Context::Background());
      finishCanvasOperation(document, a, id, kStateUnknown, DocumentAuthorityRevoked());
      return Fail(DocumentAuthorityRevoked());
    }
    if (!mutation->registerWorkspaceBatchOperation(limited, id, kKindRevokeLease) || !mutation->beginWorkspaceBatchEffect(limited, id)) {
      finishCanvasOperation(document, a, id, kStateRefused, MutationNotAdmitted());
      return Fail(MutationNotAdmitted());
    }
    focus::ReleaseReport report = lease.RevokeCompleted(limited);
    CanvasCompletionState state = kStateSucceeded;
    std::optional<Error> err = report.Err;
    bool proven = !report.Err && report.Outcome.Identity == identity && report.Outcome.InputReleased.State == sessions::CompletionState::kSucceeded &&
                  !report.Outcome.InputReleased.Err;
    if (!proven) {
      state = kStateUnknown;
      err = err ? Error::Join({*err, OutcomeUnknown()}) : OutcomeUnknown();
    }
    if (!mutation->settleWorkspaceBatchOperation(limited, id, state, err)) {
      err = err ? Error::Join({*err, OutcomeUnknown()}) : OutcomeUnknown();
      state = kStateUnknown;
    }
    finishCanvasOperation(document, a, id, state, err);
    if (err) return Fail(*err);
  }
  return Ok();
}

}  // namespace kiv::clients::canvas
