// Fail, retry, disconnect, handle access and the manager's close: the operations a caller drives on
// one existing session, and the shutdown of the whole manager.
#include <mutex>
#include <shared_mutex>

#include "base/sync/select.h"
#include "clients/sessions/manager_internal.h"

using namespace std::chrono_literals;

namespace kiv::clients::sessions {

namespace {
constexpr Duration kClosePoll = 5ms;

engine::Outcome FailedOutcome() { return engine::Outcome{std::string(engine::kFailed), {}}; }
}  // namespace

// ---- retiring the live handle ----

Manager::Outgoing Manager::retireLiveHandleLocked(const std::shared_ptr<Record>& record, uint64_t generation,
                                                  std::string_view disposition, bool closing) {
  Outgoing out;
  Record& r = *record;
  if (r.handle) {
    out.record = record;
    out.handle = r.handle;
    out.observeDone = !r.doneObserved;
    r.doneObserved = true;
    out.resource = r.handleResource;
    if (out.resource == 0 && closing) {
      if (Result<uint64_t> reserved = reserveResourceIDLocked()) out.resource = *reserved;
    }
    if (out.resource != 0) {
      out.retired = registerRetiredLocked(
          ResourceIdentity{r.owner.DocumentID, r.owner.Epoch, r.snapshot.ID, generation, out.resource},
          CompletionState::kPending, r.handle, disposition, engine::Outcome{});
      r.handle.reset();
    } else {
      out.unidentified = registerUnidentifiedCleanupLocked(r.snapshot.ID, record, r.handle);
      // At the close the handle stays on the record until its cleanup settles.
      if (!closing) r.handle.reset();
    }
  }
  r.handleResource = 0;
  return out;
}

void Manager::markOpenRetiringLocked(const Record& r) {
  if (auto open = pendingOpens.find(r.openResource); r.openResource != 0 && open != pendingOpens.end()) {
    open->second.retiring = true;
  }
}

void Manager::watchOutgoing(const Outgoing& out) {
  if (!out.handle || !out.observeDone) return;
  if (out.unidentified) {
    Go([this, out](const Context&) { awaitUnidentified(out.record, out.unidentified, out.handle); });
  } else {
    Go([this, out](const Context&) { awaitRetired(out.resource, out.handle); });
  }
}

Status Manager::closeRetiring(const Outgoing& out) {
  if (!out.handle) return Ok();
  watchOutgoing(out);
  // A fresh background context: the close's own deadline is the shutdown timeout.
  if (out.unidentified) return closeUnidentifiedContext(tasks.context(), out.record, out.unidentified, out.handle);
  return closeRetiredContext(tasks.context(), out.resource, out.retired, out.handle);
}

// ---- Fail ----

Status Manager::Fail(const Context& ctx, const Owner& owner, const std::string& id, uint64_t generation,
                     const engine::Outcome& outcome) {
  if (ctx.Done() || !owner.Current()) return kiv::Fail(ErrOwnerNotCurrent());
  ControlToken token(control);
  if (!token.held()) return kiv::Fail(ErrControlQueueFull());
  Outgoing retiring;
  std::shared_ptr<Canceler> cancel;
  {
    ChangeScope change(currentness);
    std::unique_lock effect(effectMu);
    std::unique_lock lock(mu);
    auto it = sessions.find(id);
    if (closed || it == sessions.end()) return kiv::Fail(ErrOwnerNotCurrent());
    const std::shared_ptr<Record>& record = it->second;
    Record& r = *record;
    if (r.owner.DocumentID != owner.DocumentID || r.owner.Epoch != owner.Epoch || !r.owner.Current()) {
      return kiv::Fail(ErrOwnerNotCurrent());
    }
    if (r.snapshot.Generation != generation || r.snapshot.State != kConnected) {
      return kiv::Fail(ErrGenerationNotCurrent());
    }
    r.snapshot.State = std::string(kFailed);
    r.snapshot.Outcome = outcome.Sanitized() && outcome.Failed() ? outcome : FailedOutcome();
    retiring = retireLiveHandleLocked(record, generation, kDispositionLegacy);
    publishLocked(r.snapshot);
    bumpInventoryLocked();
    cancel = r.cancel;
  }
  if (cancel) (*cancel)();
  return closeRetiring(retiring);
}

// ---- Retry ----

Result<RetryResult> Manager::RetryCompleted(const Context& ctx, const std::string& id, uint64_t generation,
                                            const std::string& op_id) {
  ControlToken token(control);
  if (!token.held()) return kiv::Fail(ErrControlQueueFull());
  Outgoing retiring;
  std::shared_ptr<Canceler> previous;
  std::shared_ptr<OwnerWorkers> gate;
  uint64_t resource = 0;
  uint64_t next = 0;
  Context attempt = ctx;
  Factory factory;
  Owner owner;
  {
    ChangeScope change(currentness);
    if (ctx.Done() || op_id.empty() || op_id.size() > kMaxOpIDBytes) return kiv::Fail(ErrOwnerNotCurrent());
    std::unique_lock effect(effectMu);
    std::unique_lock lock(mu);
    if (closed || updateFenced) return kiv::Fail(ErrOwnerNotCurrent());
    auto it = sessions.find(id);
    if (it == sessions.end()) return kiv::Fail(ErrNotFound());
    const std::shared_ptr<Record>& record = it->second;
    Record& r = *record;
    if (!r.owner.Current()) return kiv::Fail(ErrOwnerNotCurrent());
    const std::string key = Key(r.owner.DocumentID, r.owner.Epoch, op_id);
    if (auto known = receipts.find(key); known != receipts.end()) {
      // The same retry again answers as the first did; any other use of the key (a connect's
      // among them, whatever generation is named) is stale.
      if (known->second.previous != 0 && known->second.id == id && known->second.previous == generation) {
        return RetryResult{id, known->second.generation, std::nullopt};
      }
      return kiv::Fail(ErrGenerationNotCurrent());
    }
    if (ops.size() >= kMaxKeys) return kiv::Fail(ErrControlQueueFull());
    const bool live = r.snapshot.State == kConnecting || r.snapshot.State == kConnected;
    if (!live && liveCountLocked() >= static_cast<size_t>(maxSessions)) return kiv::Fail(ErrControlQueueFull());
    if (r.snapshot.Generation != generation || generation >= kMaxGeneration) {
      return kiv::Fail(ErrGenerationNotCurrent());
    }
    if (!r.owner.Current()) return kiv::Fail(ErrOwnerNotCurrent());
    if (!resourceCapacityAvailableLocked()) return kiv::Fail(ErrResourceExhausted());
    gate = ownerWorkersLocked(r.owner.DocumentID, r.owner.Epoch);
    if (!gate->begin()) return kiv::Fail(ErrOwnerNotCurrent());
    next = generation + 1;
    Result<uint64_t> registered = registerOpenLocked(r.owner, id, next);
    if (!registered) {
      gate->end();
      return kiv::Fail(registered.error());
    }
    resource = *registered;
    markOpenRetiringLocked(r);
    retiring = retireLiveHandleLocked(record, generation, kDispositionOutgoing);
    previous = r.cancel;
    auto [attempt_ctx, cancel] = WithCancel(ctx);
    attempt = attempt_ctx;
    r.snapshot.Generation = next;
    r.snapshot.AttemptOrder = resource;
    r.snapshot.State = std::string(kConnecting);
    r.snapshot.Outcome = engine::Outcome{};
    r.cancel = std::make_shared<Canceler>(std::move(cancel));
    r.openResource = resource;
    r.doneObserved = false;
    // Only the newest retry of a session can still be repeated: an older one names a generation
    // that is no longer current, so its key goes, and a session retried any number of times holds
    // at most its connect's key and one retry's.
    for (auto op = ops.begin(); op != ops.end();) {
      auto known = receipts.find(op->first);
      if (op->second == id && known != receipts.end() && known->second.previous != 0) {
        receipts.erase(known);
        op = ops.erase(op);
      } else {
        ++op;
      }
    }
    ops[key] = id;
    receipts[key] = Receipt{id, next, generation};
    factory = r.newEngine;
    owner = r.owner;
    publishLocked(r.snapshot);
    bumpInventoryLocked();
  }
  if (previous) (*previous)();
  Status closed_old = closeRetiring(retiring);
  startOpenTask(attempt, id, next, resource, factory, owner, gate);
  RetryResult result{id, next, std::nullopt};
  if (!closed_old) result.CloseErr = closed_old.error();
  return result;
}

Result<ConnectResult> Manager::Retry(const Context& ctx, const std::string& id, uint64_t generation,
                                     const std::string& op_id) {
  Result<RetryResult> r = RetryCompleted(ctx, id, generation, op_id);
  if (!r) return kiv::Fail(r.error());
  // A late close of the replaced handle does not fail the retry.
  return ConnectResult{r->ID, r->Generation};
}

// ---- Disconnect ----

Status Manager::DisconnectCompleted(const Context& ctx, const Owner& owner, const std::string& id,
                                    uint64_t generation) {
  ControlToken token(control);
  if (!token.held()) return kiv::Fail(ErrControlQueueFull());
  Outgoing retiring;
  std::shared_ptr<Canceler> cancel;
  {
    ChangeScope change(currentness);
    if (ctx.Done() || !owner.Current()) return kiv::Fail(ErrOwnerNotCurrent());
    std::unique_lock effect(effectMu);
    std::unique_lock lock(mu);
    if (closed) return kiv::Fail(ErrOwnerNotCurrent());
    auto it = sessions.find(id);
    if (it == sessions.end()) return kiv::Fail(ErrNotFound());
    const std::shared_ptr<Record>& record = it->second;
    Record& r = *record;
    if (r.snapshot.Generation != generation || generation >= kMaxGeneration) {
      return kiv::Fail(ErrGenerationNotCurrent());
    }
    if (r.owner.DocumentID != owner.DocumentID || r.owner.Epoch != owner.Epoch || !r.owner.Current()) {
      return kiv::Fail(ErrOwnerNotCurrent());
    }
    markOpenRetiringLocked(r);
    retiring = retireLiveHandleLocked(record, generation, kDispositionLegacy);
    r.snapshot.Generation = generation + 1;
    r.snapshot.State = std::string(kClosed);
    r.snapshot.Outcome = engine::Outcome{std::string(engine::kClosed), {}};
    r.openResource = 0;
    publishLocked(r.snapshot);
    bumpInventoryLocked();
    cancel = r.cancel;
  }
  if (cancel) (*cancel)();
  return closeRetiring(retiring);
}

Status Manager::Disconnect(const Context& ctx, const Owner& owner, const std::string& id, uint64_t generation) {
  return DisconnectCompleted(ctx, owner, id, generation);
}

// ---- handle access ----

Result<std::shared_ptr<engine::Handle>> Manager::OwnedHandle(const Owner& owner, const std::string& id,
                                                             uint64_t generation) {
  ControlToken token(control);
  if (!token.held()) return kiv::Fail(ErrControlQueueFull());
  if (!owner.Current()) return kiv::Fail(ErrOwnerNotCurrent());
  std::lock_guard lock(mu);
  if (closed) return kiv::Fail(ErrOwnerNotCurrent());
  auto it = sessions.find(id);
  if (it == sessions.end()) return kiv::Fail(ErrNotFound());
  const Record& r = *it->second;
  if (r.snapshot.Generation != generation) return kiv::Fail(ErrGenerationNotCurrent());
  if (r.owner.DocumentID != owner.DocumentID || r.owner.Epoch != owner.Epoch || !r.owner.Current()) {
    return kiv::Fail(ErrOwnerNotCurrent());
  }
  if (r.snapshot.State != kConnected || !r.handle) return kiv::Fail(ErrActionUnsupported());
  return r.handle;
}

Result<std::shared_ptr<engine::Streamable>> Manager::Streamable(const Owner& owner, const std::string& id,
                                                                uint64_t generation) {
  Result<std::shared_ptr<engine::Handle>> handle = OwnedHandle(owner, id, generation);
  if (!handle) return kiv::Fail(handle.error());
  auto streams = std::dynamic_pointer_cast<engine::Streamable>(*handle);
  if (!streams) return kiv::Fail(ErrActionUnsupported());
  return streams;
}

// ---- Close ----

void Manager::recordCloseError(std::optional<Error> err) {
  if (!err) return;
  ChangeScope change(currentness);
  std::lock_guard lock(mu);
  closeErr = closeErr ? Error::Join({*closeErr, *err}) : *err;
}

Status Manager::CloseError() {
  std::lock_guard lock(mu);
  if (closeErr) return kiv::Fail(*closeErr);
  return Ok();
}

bool Manager::closeSettledLocked() const {
  if (!pendingOpens.empty()) return false;
  for (const auto& [resource, rec] : retiredHandles) {
    if (rec->cleanup.Done.State != CompletionState::kSucceeded) return false;
  }
  for (const auto& r : retiredUnidentified) {
    if (r->unidentifiedCleanup && r->unidentifiedCleanup->cleanup.Done.State != CompletionState::kSucceeded) {
      return false;
    }
  }
  return true;
}

void Manager::Close() {
  ChangeScope change(currentness);
  std::vector<Outgoing> closing;
  std::vector<std::shared_ptr<Canceler>> cancels;
  {
    std::unique_lock effect(effectMu);
    std::unique_lock lock(mu);
    if (closed) return;
    closed = true;
    for (auto& [id, record] : sessions) {
      Record& r = *record;
      markOpenRetiringLocked(r);
      if (r.cancel) cancels.push_back(r.cancel);
      if (Outgoing out = retireLiveHandleLocked(record, r.snapshot.Generation, kDispositionLegacy, true); out.handle) {
        closing.push_back(std::move(out));
      }
      endGenerationLocked(r.snapshot);  // at the bound: spent, as for a revocation
      r.snapshot.State = std::string(kClosed);
      retireGenerationLocked(id, r.snapshot.Generation, kClosed);
      r.snapshot.Outcome = Cancelled();
      r.openResource = 0;
    }
    bumpInventoryLocked();
    for (auto& [number, q] : subs) q->Close();
    subs.clear();
  }
  // One deadline for every close and for the wait below. The closes keep it after Close
  // returns (a close still running then finishes in its own task, and reports a time-out only
  // when the deadline truly passed); the wait's own context ends when Close returns.
  auto [cleanup, stop_cleanup] = cleanupContext(tasks.context());
  auto closes_deadline = std::make_shared<Canceler>(std::move(stop_cleanup));
  for (auto& cancel : cancels) (*cancel)();
  for (const Outgoing& out : closing) {
    watchOutgoing(out);
    Go([this, out, deadline = cleanup, closes_deadline](const Context&) {
      Status s = out.unidentified ? closeUnidentifiedContext(deadline, out.record, out.unidentified, out.handle)
                                  : closeRetiredContext(deadline, out.resource, out.retired, out.handle);
      if (!s) recordCloseError(s.error());
    });
  }
  auto [wait, stop_wait] = WithCancel(cleanup);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (closeSettledLocked()) break;
    }
    // The poll's ticker runs on the manager's clock.
    if (!sync::Select(wait, {sync::Case::After(kClosePoll)})) {
      recordCloseError(cleanupWaitError(wait));
      break;
    }
  }
}

}  // namespace kiv::clients::sessions
