// The owned allocations and their operation ledger.
#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/document.h"

namespace kiv::clients::canvas {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr CanvasOperationKind kReservedOrder[] = {kKindRevokeLease, kKindReleaseInput, kKindDetachObserver, kKindClose};

Error JoinUnknown(const std::optional<Error>& err) {
  if (!err) return OutcomeUnknown();
  return Error::Join({*err, OutcomeUnknown()});
}

// A settled result as the ledger stores it: an invalid state, or success with an error, is unknown.
std::pair<CanvasCompletionState, std::optional<Error>> normalise(CanvasCompletionState state, std::optional<Error> err) {
  if (state > kStateRefused || (state == kStateSucceeded && err)) return {kStateUnknown, JoinUnknown(err)};
  return {state, std::move(err)};
}

bool bad(CanvasCompletionState state) { return state == kStatePending || state == kStateUnknown || state == kStateUnsupported; }

}  // namespace

const Error& DocumentAuthorityRevoked() { return desktopstate::ErrDocumentAuthorityRevoked(); }
const Error& OutcomeUnknown() {
  static const Error err = Error::New("canvas owner outcome unknown");
  return err;
}
const Error& OutcomeUnsupported() {
  static const Error err = Error::New("canvas owner outcome unsupported");
  return err;
}
const Error& LedgerCapacityExhausted() {
  static const Error err = Error::New("canvas owner ledger capacity exhausted");
  return err;
}
const Error& CanvasUnavailable() {
  static const Error err = Error::New("native RDP canvas unavailable");
  return err;
}

CanvasCompletionFact* OutcomeFact(CanvasResourceOutcome& o, CanvasOperationKind kind) {
  switch (kind) {
    case kKindMap: return &o.Mapped;
    case kKindFrame: return &o.Frame;
    case kKindHide: return &o.Hidden;
    case kKindReveal: return &o.Revealed;
    case kKindResize: return &o.Resized;
    case kKindReleaseInput: return &o.InputReleased;
    case kKindRevokeLease: return &o.LeaseRevoked;
    case kKindAttachObserver: return &o.ObserverAttached;
    case kKindDetachObserver: return &o.ObserverDetached;
    case kKindClose: return &o.Closed;
    case kKindPrepare: return &o.Prepared;
    default: return nullptr;
  }
}

const CanvasCompletionFact* OutcomeFact(const CanvasResourceOutcome& o, CanvasOperationKind kind) {
  return OutcomeFact(const_cast<CanvasResourceOutcome&>(o), kind);
}

std::pair<CanvasCompletionState, std::optional<Error>> canvasSettlementState(const CanvasOperationSettlement& s) {
  if (s.OperationID != 0 && s.Complete) {
    const CanvasCompletionFact* fact = OutcomeFact(s.Outcome, s.Kind);
    if (fact && fact->OperationID == s.OperationID) return {fact->State, fact->Err};
  }
  return {kStateUnknown, OutcomeUnknown()};
}

CanvasResourceOutcome mergeCanvasOutcome(const CanvasResourceOutcome& current, const CanvasResourceOutcome& update) {
  CanvasResourceOutcome out = current;
  for (CanvasOperationKind kind = 1; kind <= kKindPrepare; ++kind) {
    const CanvasCompletionFact* u = OutcomeFact(update, kind);
    if (u->OperationID != 0 || u->State != 0) *OutcomeFact(out, kind) = *u;
  }
  if (update.HasGeometry) {
    out.Geometry = update.Geometry;
    out.HasGeometry = true;
  }
  return out;
}

bool sameCanvasNativeGeometry(const CanvasNativeGeometry& a, const CanvasNativeGeometry& b) {
  if (a.State != kStateSucceeded || b.State != kStateSucceeded || a.Err || b.Err) return false;
  if (a.Visible != b.Visible || a.TopLeft != b.TopLeft) return false;
  const double xs[] = {a.ContentX, a.ContentY, a.ContentWidth, a.ContentHeight, a.WebX, a.WebY, a.WebWidth, a.WebHeight, a.BackingScale};
  const double ys[] = {b.ContentX, b.ContentY, b.ContentWidth, b.ContentHeight, b.WebX, b.WebY, b.WebWidth, b.WebHeight, b.BackingScale};
  for (size_t i = 0; i < 9; ++i) {
    if (std::bit_cast<uint64_t>(xs[i]) != std::bit_cast<uint64_t>(ys[i])) return false;
  }
  return true;
}

void canvasCoordinator::OwnedAdvanceLocked(canvasAllocation* allocation) {
  if (ownedRevision == kMax || allocation->value.Revision == kMax) {
    ledgerUnknown = true;
    return;
  }
  ++ownedRevision;
  ++allocation->value.Revision;
}

void canvasCoordinator::WriteFactLocked(canvasAllocation* allocation, CanvasOperationKind kind, uint64_t id, CanvasCompletionState state,
                                        const std::optional<Error>& err) {
  if (CanvasCompletionFact* fact = OutcomeFact(allocation->value.Outcome, kind)) *fact = {id, state, err};
}

bool canvasCoordinator::ReservedLocked(const canvasAllocation* allocation, uint64_t id) const {
  return std::any_of(allocation->cleanupIDs.begin(), allocation->cleanupIDs.end(), [&](const auto& kv) { return kv.second == id; });
}

size_t canvasCoordinator::OrdinaryCountLocked(canvasAllocation* allocation) {
  if (allocation->ordinary < kMaxOrdinaryOperations) return allocation->ordinary;
  // Full: settled ordinary entries give their place up to the allocation's summary. Settled
  // entries stay readable (with their records) until then, for the readers that check a
  // settlement right after it was made.
  SettledOperations& s = allocation->value.settled;
  // The reserved ids, looked up once for the whole pass.
  uint64_t reserved[std::size(kReservedOrder)];
  const size_t reserved_count = allocation->cleanupIDs.size();
  const bool listed = reserved_count <= std::size(kReservedOrder);
  if (listed) {
    size_t n = 0;
    for (const auto& kv : allocation->cleanupIDs) reserved[n++] = kv.second;
  }
  auto is_reserved = [&](uint64_t id) {
    if (!listed) return ReservedLocked(allocation, id);
    for (size_t i = 0; i < reserved_count; ++i) {
      if (reserved[i] == id) return true;
    }
    return false;
  };
  for (auto it = allocation->operations.begin(); it != allocation->operations.end();) {
    const CanvasOwnedOperation& op = it->second;
    if (op.State == kStatePending || is_reserved(op.ID)) {
      ++it;
      continue;
    }
    ++s.count;
    s.highest_id = std::max(s.highest_id, op.ID);
    s.any_failed |= op.State == kStateFailed || op.Err.has_value();
    s.any_unknown |= op.HadUnknown;
    s.any_unsupported |= op.HadUnsupported;
    s.any_unclean |= op.State != kStateSucceeded && op.State != kStateSkipped && op.State != kStateRefused;
    if (allocation->stageRecords) allocation->stageRecords->erase(op.ID);
    auto next = std::next(it);
    std::map<uint64_t, CanvasOwnedOperation>::node_type node = allocation->operations.extract(it);
    if (allocation->spare_nodes.size() < kMaxOrdinaryOperations) {
      node.mapped() = {};
      allocation->spare_nodes.push_back(std::move(node));
    }
    it = next;
    --allocation->ordinary;
  }
  return allocation->ordinary;
}

uint64_t canvasCoordinator::recordCanvasOperationLocked(canvasAllocation* allocation, CanvasOperationKind kind, CanvasCompletionState state,
                                                        std::optional<Error> err, CanvasWait wait, CanvasResolve resolve,
                                                        std::function<CanvasResourceOutcome()> refresh) {
  if (!allocation) return 0;
  auto reserved = allocation->cleanupIDs.find(kind);
  CanvasOwnedOperation op;
  if (reserved == allocation->cleanupIDs.end()) {
    size_t ordinary = OrdinaryCountLocked(allocation);
    if (ordinary >= kMaxOrdinaryOperations || nextOperationID == kMax || ledgerUnknown) {
      ledgerUnknown = true;
      return 0;
    }
    op.ID = ++nextOperationID;
    op.Attempts = 1;
  } else {
    CanvasOwnedOperation old;
    if (auto it = allocation->operations.find(reserved->second); it != allocation->operations.end()) old = it->second;
    if (old.State == kStatePending || old.Attempts == kMax) return 0;
    op.ID = reserved->second;
    op.Attempts = old.Attempts + 1;
    op.FirstError = old.FirstError;
    op.HadUnknown = old.HadUnknown;
    op.HadUnsupported = old.HadUnsupported;
  }
  op.Kind = kind;
  op.State = state;
  op.Err = err;
  if (reserved == allocation->cleanupIDs.end()) ++allocation->ordinary;
  allocation->operations[op.ID] = op;
  if (!allocation->stageRecords) allocation->stageRecords.emplace();
  (*allocation->stageRecords)[op.ID] = canvasOperationRecord{op, std::move(wait), std::move(resolve), std::move(refresh)};
  WriteFactLocked(allocation, kind, op.ID, state, err);
  OwnedAdvanceLocked(allocation);
  return op.ID;
}

void canvasCoordinator::settleCanvasOperationLocked(canvasAllocation* allocation, uint64_t id, CanvasCompletionState state, std::optional<Error> err) {
  if (!allocation) return;
  auto it = allocation->operations.find(id);
  if (it == allocation->operations.end() || it->second.State != kStatePending) return;
  auto [s, e] = normalise(state, std::move(err));
  CanvasOwnedOperation& op = it->second;
  op.State = s;
  op.Err = e;
  op.HadUnknown |= s == kStateUnknown;
  op.HadUnsupported |= s == kStateUnsupported;
  if (!op.FirstError && e) op.FirstError = e;
  CanvasOperationKind fact = op.Kind;
  if (allocation->stageRecords) {
    if (auto rec = allocation->stageRecords->find(id); rec != allocation->stageRecords->end()) {
      rec->second.value = op;
      if (rec->second.native != 0) fact = NativeStageFactKind(rec->second.native);
    }
  }
  WriteFactLocked(allocation, fact, id, s, e);
  recomputeOwnedLocked(allocation);
  OwnedAdvanceLocked(allocation);
}

void canvasCoordinator::recomputeOwnedLocked(canvasAllocation* allocation) {
  CanvasOwnedAllocation& v = allocation->value;
  const CanvasResourceOutcome& o = v.Outcome;
  v.Disposition = kDispositionUnsettled;
  for (const CanvasCompletionFact* f : {&o.InputReleased, &o.ObserverDetached, &o.Closed, &o.Frame, &o.ObserverAttached, &o.Mapped}) {
    if (f->State == kStateFailed) {
      v.Disposition = kDispositionFailed;
      return;
    }
  }
  if (v.Role == kRoleActive && o.Frame.State == kStateSucceeded && o.Mapped.State == kStateSucceeded && o.ObserverAttached.State == kStateSucceeded) {
    v.Disposition = kDispositionLive;
  }
  if (v.Role != kRoleRetiring) return;
  if (o.Closed.State != kStateSucceeded || o.InputReleased.State != kStateSucceeded || o.LeaseRevoked.State != kStateSucceeded) return;
  if (o.ObserverDetached.State != kStateSucceeded && o.ObserverDetached.State != kStateSkipped) return;
  for (const auto& [id, op] : allocation->operations) {
    if (bad(op.State) || op.HadUnknown || op.HadUnsupported) return;
  }
  if (v.settled.any_unknown || v.settled.any_unsupported) return;
  v.Disposition = kDispositionReleased;
}

void canvasCoordinator::finishCanvasOperation(const CanvasDocument& document, const std::shared_ptr<canvasAllocation>& allocation, uint64_t id,
                                              CanvasCompletionState state, std::optional<Error> err) {
  if (!allocation || id == 0) return;
  std::lock_guard g(mu_);
  auto it = allocations.find(allocation->value.Identity.ResourceID);
  if (allocation->document != document || it == allocations.end() || it->second != allocation) {
    ledgerUnknown = true;
    return;
  }
  settleCanvasOperationLocked(allocation.get(), id, state, std::move(err));
}

void canvasCoordinator::applyCanvasSettlement(const CanvasDocument& document, const std::shared_ptr<canvasAllocation>& allocation, uint64_t id,
                                              const std::shared_ptr<kivsession::CanvasCompletionSurface>& surface,
                                              const CanvasOperationSettlement& settlement) {
  if (!allocation) return;
  std::lock_guard g(mu_);
  canvasAllocation* a = allocation.get();
  auto op = a->operations.find(id);
  auto it = allocations.find(a->value.Identity.ResourceID);
  bool current = op != a->operations.end() && a->document == document && it != allocations.end() && it->second == allocation &&
                 settlement.OperationID == id && settlement.Kind == op->second.Kind;
  if (!current) {
    settleCanvasOperationLocked(a, id, kStateUnknown, OutcomeUnknown());
    return;
  }
  if (settlement.Complete) {
    auto [state, err] = canvasSettlementState(settlement);
    settleCanvasOperationLocked(a, id, state, err);
    if (state == kStateSucceeded && !err) {
      a->value.Outcome = mergeCanvasOutcome(a->value.Outcome, settlement.Outcome);
      OwnedAdvanceLocked(a);
    }
    if (settlement.Outcome.HasGeometry && state == kStateSucceeded) {
      a->value.Outcome.Geometry = settlement.Outcome.Geometry;
      a->value.Outcome.HasGeometry = true;
      OwnedAdvanceLocked(a);
    }
    return;
  }
  if (a->stageRecords && a->stageRecords->count(id) && surface) {
    canvasOperationRecord& rec = (*a->stageRecords)[id];
    CanvasOperationKind kind = op->second.Kind;
    rec.wait = [surface, id](const Context& ctx) { return surface->WaitCanvasOperation(ctx, id); };
    rec.resolve = [surface, id, kind]() -> std::pair<CanvasCompletionState, std::optional<Error>> {
      auto [answer, ok] = surface->CanvasOperation(id);
      if (!ok || answer.OperationID != id || answer.Kind != kind) return {kStateUnknown, OutcomeUnknown()};
      return canvasSettlementState(answer);
    };
    return;
  }
  settleCanvasOperationLocked(a, id, kStateUnknown, OutcomeUnknown());
}

Status canvasCoordinator::SettleOwned(const Context* ctx, const CanvasDocument* document, uint64_t upTo) {
  if (!ctx || !document || upTo == 0) return Fail(DocumentAuthorityRevoked());
  auto limited = WithTimeout(*ctx, std::chrono::seconds(5));
  const Context& lctx = limited.first;
  struct Kept {
    std::shared_ptr<canvasAllocation> allocation;
    uint64_t id;
    canvasOperationRecord record;
  };
  std::vector<Kept> work;
  mu_.ReadLock();
  for (const auto& [rid, a] : allocations) {
    if (a->document != *document) continue;
    for (const auto& [id, op] : a->operations) {
      if (op.State != kStatePending || id > upTo) continue;
      if (!a->stageRecords || !a->stageRecords->count(id)) {
        mu_.ReadUnlock();
        limited.second();
        return Fail(OutcomeUnknown());
      }
      work.push_back({a, id, a->stageRecords->at(id)});
    }
  }
  mu_.ReadUnlock();
  Status result = Ok();
  for (Kept& k : work) {
    if (!k.record.wait || !k.record.resolve) {
      result = Fail(OutcomeUnsupported());
      break;
    }
    if (Status w = k.record.wait(lctx); !w) {
      result = w;
      break;
    }
    auto [state, err] = k.record.resolve();
    if (state == kStatePending) {
      result = Fail(OutcomeUnknown());
      break;
    }
    finishCanvasOperation(*document, k.allocation, k.id, state, err);
    if (err || state == kStateUnknown || state == kStateUnsupported) {
      result = Fail(JoinUnknown(err));
      break;
    }
  }
  limited.second();
  return result;
}

Result<std::shared_ptr<canvasAllocation>> canvasCoordinator::enrollCanvas(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& entry,
                                                                           CanvasRole role) {
  std::lock_guard g(mu_);
  if (auto existing = entry->allocation.lock()) return existing;
  if (allocations.size() >= kMaxAllocations || nextResourceID == kMax || kMax - nextOperationID < 4 || ledgerUnknown) {
    return Fail(LedgerCapacityExhausted());
  }
  auto a = std::make_shared<canvasAllocation>();
  a->document = document;
  a->entry = entry;
  uint64_t rid = ++nextResourceID;
  for (CanvasOperationKind kind : kReservedOrder) a->cleanupIDs[kind] = ++nextOperationID;
  a->value.Identity = {document.id, document.epoch, entry->sessionID, entry->generation, rid};
  a->value.Revision = 1;
  a->value.Role = role;
  entry->document = document;
  entry->allocation = a;
  allocations[rid] = a;
  OwnedAdvanceLocked(a.get());
  return a;
}

Result<uint64_t> canvasCoordinator::beginOwned(const std::shared_ptr<canvasEntry>& entry, CanvasOperationKind kind) {
  std::lock_guard g(mu_);
  return BeginOwnedLocked(entry, kind);
}

Result<uint64_t> canvasCoordinator::BeginOwnedLocked(const std::shared_ptr<canvasEntry>& entry, CanvasOperationKind kind) {
  std::shared_ptr<canvasAllocation> a = entry ? entry->allocation.lock() : nullptr;
  return BeginOwnedLocked(a.get(), kind);
}

Result<uint64_t> canvasCoordinator::BeginOwnedLocked(canvasAllocation* a, CanvasOperationKind kind) {
  auto it = a ? allocations.find(a->value.Identity.ResourceID) : allocations.end();
  if (!a || it == allocations.end() || it->second.get() != a) {
    ledgerUnknown = true;
    return Fail(LedgerCapacityExhausted());
  }
  if (auto reserved = a->cleanupIDs.find(kind); reserved != a->cleanupIDs.end()) {
    CanvasOwnedOperation old;
    if (auto op = a->operations.find(reserved->second); op != a->operations.end()) old = op->second;
    if (old.State == kStatePending || old.Attempts == kMax) return Fail(OutcomeUnknown());
    CanvasOwnedOperation op = old;
    op.ID = reserved->second;
    op.Kind = kind;
    op.State = kStatePending;
    op.Err.reset();
    op.Attempts = old.Attempts + 1;
    a->operations[op.ID] = op;
    OwnedAdvanceLocked(a);
    return op.ID;
  }
  size_t ordinary = OrdinaryCountLocked(a);
  if (ordinary >= kMaxOrdinaryOperations || nextOperationID == kMax || ledgerUnknown) {
    ledgerUnknown = true;
    return Fail(LedgerCapacityExhausted());
  }
  CanvasOwnedOperation op;
  op.ID = ++nextOperationID;
  op.Kind = kind;
  op.State = kStatePending;
  op.Attempts = 1;
  // Ids only rise, so a new operation is the ledger's last.
  uint64_t id = op.ID;
  if (a->spare_nodes.empty()) {
    a->operations.emplace_hint(a->operations.end(), id, std::move(op));
  } else {
    std::map<uint64_t, CanvasOwnedOperation>::node_type node = std::move(a->spare_nodes.back());
    a->spare_nodes.pop_back();
    node.key() = id;
    node.mapped() = std::move(op);
    a->operations.insert(a->operations.end(), std::move(node));
  }
  ++a->ordinary;
  OwnedAdvanceLocked(a);
  return id;
}

void canvasCoordinator::finishOwned(const std::shared_ptr<canvasEntry>& entry, uint64_t id, CanvasCompletionState state, std::optional<Error> err) {
  std::lock_guard g(mu_);
  std::shared_ptr<canvasAllocation> a = entry ? entry->allocation.lock() : nullptr;
  FinishOwnedLocked(a.get(), id, state, std::move(err));
}

void canvasCoordinator::FinishOwnedLocked(canvasAllocation* a, uint64_t id, CanvasCompletionState state, std::optional<Error> err) {
  // Most operations finish while they are still the newest.
  std::map<uint64_t, CanvasOwnedOperation>::iterator it;
  if (a) {
    auto& ops = a->operations;
    it = !ops.empty() && std::prev(ops.end())->first == id ? std::prev(ops.end()) : ops.find(id);
  }
  if (!a || it == a->operations.end() || it->second.State != kStatePending) {
    ledgerUnknown = true;
    return;
  }
  if (state > kStateRefused) {
    err = JoinUnknown(err);
    state = kStateUnknown;
  }
  CanvasOwnedOperation& op = it->second;
  op.State = state;
  op.Err = err;
  op.HadUnknown |= state == kStateUnknown;
  op.HadUnsupported |= state == kStateUnsupported;
  if (!op.FirstError && err) op.FirstError = err;
  CanvasOperationKind kind = op.Kind;
  if (!OutcomeFact(a->value.Outcome, kind)) {
    ledgerUnknown = true;
    return;
  }
  WriteFactLocked(a, kind, id, state, err);
  recomputeOwnedLocked(a);
  OwnedAdvanceLocked(a);
}

void canvasCoordinator::setOwnedRole(const std::shared_ptr<canvasEntry>& entry, CanvasRole role) {
  std::lock_guard g(mu_);
  std::shared_ptr<canvasAllocation> a = entry ? entry->allocation.lock() : nullptr;
  SetOwnedRoleLocked(a.get(), role);
}

void canvasCoordinator::SetOwnedRoleLocked(canvasAllocation* a, CanvasRole role) {
  if (!a) return;
  a->value.Role = role;
  recomputeOwnedLocked(a);
  OwnedAdvanceLocked(a);
}

bool canvasCoordinator::GeometryRecordedLocked(const CanvasDocument& document, const CanvasNativeGeometry& g) {
  auto it = geometry.find(document);
  return it != geometry.end() && sameCanvasNativeGeometry(it->second, g) && it->second.Focused == g.Focused;
}

void canvasCoordinator::RecordGeometry(const CanvasDocument& document, const CanvasNativeGeometry& g) {
  {
    // The same reading again changes nothing: checked without opening a change.
    ReadGuard read(mu_);
    if (GeometryRecordedLocked(document, g)) return;
  }
  RecordChangedGeometry(document, g);
}

void canvasCoordinator::RecordChangedGeometry(const CanvasDocument& document, const CanvasNativeGeometry& g) {
  std::lock_guard guard(mu_);
  RecordChangedGeometryLocked(document, g);
}

void canvasCoordinator::RecordChangedGeometryLocked(const CanvasDocument& document, const CanvasNativeGeometry& g) {
  auto it = geometry.find(document);
  if (it == geometry.end() && geometry.size() >= kMaxGeometryDocuments) {
    ledgerUnknown = true;
    return;
  }
  bool changed = it == geometry.end() || !sameCanvasNativeGeometry(it->second, g) || it->second.Focused != g.Focused;
  geometry[document] = g;
  if (!changed) return;
  if (nextGeometryRevision == std::numeric_limits<uint64_t>::max()) {
    ledgerUnknown = true;
    return;
  }
  geometryRevisions[document] = ++nextGeometryRevision;
}

void canvasCoordinator::DropNativeGeometry(const CanvasDocument& document) {
  // The change is opened whether or not a record was there: the drop's currentness advance is
  // what tells a reader that its captured geometry may be stale.
  std::lock_guard guard(mu_);
  geometry.erase(document);
  geometryRevisions.erase(document);
}

Result<CanvasOwnedSnapshot> canvasCoordinator::OwnedSnapshot(const CanvasDocument& document) {
  if (document.id.empty()) return Fail(DocumentAuthorityRevoked());
  mu_.ReadLock();
  CanvasOwnedSnapshot snap;
  snap.DocumentID = document.id;
  snap.DocumentEpoch = document.epoch;
  snap.Revision = snap.CoverageRevision = ownedRevision;
  snap.CoverageComplete = !ledgerUnknown;
  if (auto g = geometry.find(document); g != geometry.end()) snap.NativeGeometry = g->second;
  if (auto r = geometryRevisions.find(document); r != geometryRevisions.end()) snap.GeometryRevision = r->second;
  if (auto e = entries.find(document); e != entries.end()) {
    auto a = e->second->allocation.lock();
    auto it = a ? allocations.find(a->value.Identity.ResourceID) : allocations.end();
    if (!a || it == allocations.end() || it->second != a) snap.CoverageComplete = false;
  }
  // The gates are observed once the lock is released: an observation asks the lease's arbiter.
  std::vector<std::shared_ptr<ArbiterInputAuthority>> gates;
  for (const auto& [rid, a] : allocations) {
    if (a->document != document) continue;
    if (a->value.Identity.DocumentID != document.id || a->value.Identity.DocumentEpoch != document.epoch) {
      mu_.ReadUnlock();
      return Fail(DocumentAuthorityRevoked());
    }
    CanvasOwnedAllocation v = a->value;
    v.FocusGate = {};
    for (const auto& [id, op] : a->operations) v.Operations.push_back(op);
    snap.Allocations.push_back(std::move(v));
    gates.push_back(a->entry ? std::dynamic_pointer_cast<ArbiterInputAuthority>(a->entry->input) : nullptr);
  }
  mu_.ReadUnlock();
  for (size_t i = 0; i < snap.Allocations.size(); ++i) {
    CanvasOwnedAllocation& v = snap.Allocations[i];
    if (gates[i]) v.FocusGate = gates[i]->observe();
    for (CanvasFocusBinding& b : v.FocusBindings) {
      b.GateRevision = v.FocusGate.Revision;
      b.GateState = v.FocusGate.State;
      b.GateLeaseIdentity = v.FocusGate.LeaseIdentity;
      b.GateEnabled = v.FocusGate.Enabled;
      b.GateVisible = v.FocusGate.Visible;
      b.Qualified = v.FocusGate.Qualified && b.Tracked && b.Parent == v.Identity;
    }
  }
  return snap;
}

Result<CanvasPlacedGeometry> canvasCoordinator::PlacedGeometry(const CanvasDocument& document) {
  if (document.id.empty()) return Fail(DocumentAuthorityRevoked());
  ReadGuard read(mu_);
  for (const auto& [rid, a] : allocations) {
    if (a->document != document) continue;
    if (a->value.Identity.DocumentID != document.id || a->value.Identity.DocumentEpoch != document.epoch) return Fail(DocumentAuthorityRevoked());
  }
  CanvasPlacedGeometry out;
  if (auto g = geometry.find(document); g != geometry.end()) out.NativeGeometry = g->second;
  if (auto r = geometryRevisions.find(document); r != geometryRevisions.end()) out.GeometryRevision = r->second;
  return out;
}

CanvasOperationKind NativeStageOperationKind(CanvasNativeStageKind stage) {
  switch (stage) {
    case 1: return kKindFrame;
    case 2: return kKindReveal;
    case 3: return kKindResize;
    case 4: return kKindPrepare;
    default: return 0;
  }
}

CanvasOperationKind NativeStageFactKind(CanvasNativeStageKind stage) {
  switch (stage) {
    case 1: return kKindMap;
    case 2: return kKindReveal;
    case 3: return kKindResize;
    case 4: return kKindPrepare;
    default: return 0;
  }
}

Result<uint64_t> canvasCoordinator::RecordNativeStageOperation(const CanvasDocument& document, uint64_t resource, CanvasNativeStageKind stage) {
  const CanvasOperationKind kind = NativeStageOperationKind(stage);
  if (kind == 0) return Fail(OutcomeUnsupported());
  std::lock_guard g(mu_);
  auto it = allocations.find(resource);
  if (it == allocations.end() || it->second->document != document || !it->second->entry) return Fail(DocumentAuthorityRevoked());
  canvasAllocation* a = it->second.get();
  // The stage writes its own fact, not its operation kind's: a mapping recorded as a frame
  // operation leaves the frame's fact to the frame.
  const CanvasCompletionFact kept = *OutcomeFact(a->value.Outcome, kind);
  const uint64_t id = recordCanvasOperationLocked(a, kind, kStatePending, std::nullopt, nullptr, nullptr, nullptr);
  if (id == 0) return Fail(LedgerCapacityExhausted());
  *OutcomeFact(a->value.Outcome, kind) = kept;
  (*a->stageRecords)[id].native = stage;
  WriteFactLocked(a, NativeStageFactKind(stage), id, kStatePending, std::nullopt);
  return id;
}

bool canvasCoordinator::SettleNativeStageOutcome(const CanvasDocument& document, uint64_t resource, uint64_t operation, CanvasNativeStageKind stage,
                                                 CanvasCompletionState state, std::optional<Error> err,
                                                 const std::optional<kivsession::CanvasFrameGeometry>& geometry) {
  const CanvasOperationKind fact_kind = NativeStageFactKind(stage);
  if (fact_kind == 0 || operation == 0) return false;
  if ((state == kStateUnknown || state == kStateFailed) && !err) err = OutcomeUnknown();
  std::shared_ptr<canvasEntry> entry;
  {
    std::lock_guard g(mu_);
    auto it = allocations.find(resource);
    if (it == allocations.end() || it->second->document != document) return false;
    canvasAllocation* a = it->second.get();
    auto op = a->operations.find(operation);
    if (op == a->operations.end() || op->second.State != kStatePending || !a->stageRecords) return false;
    auto rec = a->stageRecords->find(operation);
    if (rec == a->stageRecords->end() || rec->second.native != stage) return false;
    CanvasResourceOutcome outcome;
    *OutcomeFact(outcome, fact_kind) = {operation, state, err};
    if (geometry) {
      outcome.Geometry = *geometry;
      outcome.HasGeometry = true;
    }
    a->value.Outcome = mergeCanvasOutcome(a->value.Outcome, outcome);
    settleCanvasOperationLocked(a, operation, state, err);
    if (state == kStateSucceeded && geometry && (stage == 2 || stage == 3)) entry = a->entry;
  }
  if (entry) queueResize(entry, true, geometry->Width, geometry->Height, geometry->BackingScale);
  return true;
}

bool canvasWorkspaceGateFenced(canvasCoordinator& coordinator, const CanvasDocument& document, const CanvasResourceIdentity& identity) {
  focus::FocusArbiter* arbiter = coordinator.focus_arbiter();
  if (!arbiter || identity.DocumentID != document.id || identity.DocumentEpoch != document.epoch) return false;
  Result<CanvasOwnedSnapshot> snap = coordinator.OwnedSnapshot(document);
  if (!snap) return false;
  const CanvasOwnedAllocation* found = nullptr;
  int matches = 0;
  for (const CanvasOwnedAllocation& a : snap->Allocations) {
    if (a.Identity == identity) ++matches, found = &a;
  }
  if (matches != 1) return false;
  const CanvasFocusGateObservation& gate = found->FocusGate;
  constexpr uint64_t kCounterLimit = 9007199254740991ULL;
  if (!gate.Qualified || gate.Revision == 0 || gate.Revision > kCounterLimit || gate.Installing || gate.State != kGateFenced || gate.Enabled ||
      gate.Visible) {
    return false;
  }
  const focus::CustodySnapshot custody = arbiter->CustodySnapshotForDocument(document.id, document.epoch);
  if (!custody.Active) return true;
  for (const CanvasFocusBinding& b : found->FocusBindings) {
    if (b.Parent == identity && b.Identity == *custody.Active) return false;
  }
  return true;
}

bool canvasCoordinator::ledger_unknown() {
  mu_.ReadLock();
  bool v = ledgerUnknown;
  mu_.ReadUnlock();
  return v;
}

size_t canvasCoordinator::allocation_count() {
  mu_.ReadLock();
  size_t n = allocations.size();
  mu_.ReadUnlock();
  return n;
}

}  // namespace kiv::clients::canvas
