// Retired handles and their cleanup: every handle stays on the manager's books until it has both
// been closed and reported its outcome.
#include <algorithm>
#include <limits>
#include <mutex>

#include "base/sync/select.h"
#include "clients/sessions/manager_internal.h"

namespace kiv::clients::sessions {

namespace {
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

uint64_t Manager::nextOperationLocked() {
  if (nextOperation == kMaxU64) {
    exhaustCountersLocked();
    return 0;
  }
  return ++nextOperation;
}

void Manager::bumpInventoryLocked() {
  if (inventoryRevision == kMaxU64) return exhaustCountersLocked();
  ++inventoryRevision;
}

void Manager::bumpRetirementLocked() {
  if (retirementRevision == kMaxU64) return exhaustCountersLocked();
  ++retirementRevision;
}

void Manager::bumpBothLocked() {
  bumpInventoryLocked();
  bumpRetirementLocked();
}

std::shared_ptr<Manager::RetiredHandleRecord> Manager::registerRetiredLocked(
    const ResourceIdentity& identity, CompletionState done, std::shared_ptr<engine::Handle> handle,
    std::string_view disposition, const engine::Outcome& outcome) {
  auto record_done = [&](RetiredHandleRecord& rec) {
    rec.cleanup.Done = CompletionFact{nextOperationLocked(), done, std::nullopt};
    rec.cleanup.DoneHistory.push_back(rec.cleanup.Done);
    rec.cleanup.outcome = outcome;
    if (done == CompletionState::kSucceeded) rec.cleanup.SignalDone();
  };
  if (auto it = retiredHandles.find(identity.ResourceID); it != retiredHandles.end()) {
    RetiredHandleRecord& rec = *it->second;
    if (!rec.cleanup.handle) rec.cleanup.handle = handle;
    if (rec.Disposition.empty()) rec.Disposition = std::string(disposition);
    if (done == CompletionState::kNone) return it->second;
    if (rec.cleanup.Done.State != CompletionState::kSucceeded && rec.cleanup.Done.State != done) {
      record_done(rec);
      bumpBothLocked();
    }
    return it->second;
  }
  auto rec = std::make_shared<RetiredHandleRecord>();
  if (auto sig = inputTerminals.find(identity.ResourceID); sig != inputTerminals.end()) {
    rec->cleanup.doneSignal = sig->second;
    inputTerminals.erase(sig);
  }
  rec->Identity = identity;
  rec->Disposition = std::string(disposition);
  rec->cleanup.Done.State = CompletionState::kPending;
  rec->cleanup.handle = std::move(handle);
  if (done != CompletionState::kNone) record_done(*rec);
  retiredHandles[identity.ResourceID] = rec;
  bumpBothLocked();
  return rec;
}

void Manager::markRetiredDoneLocked(uint64_t resource, const engine::Outcome& outcome) {
  auto it = retiredHandles.find(resource);
  if (it == retiredHandles.end()) return;
  CleanupState& c = it->second->cleanup;
  if (c.Done.State == CompletionState::kSucceeded) return;
  c.Done = CompletionFact{nextOperationLocked(), CompletionState::kSucceeded, std::nullopt};
  c.DoneHistory.push_back(c.Done);
  c.outcome = NormaliseOutcome(outcome);
  if (c.Close.State == CompletionState::kSucceeded) c.handle.reset();
  c.SignalDone();
  bumpBothLocked();
  pruneRetirementLocked();
}

std::shared_ptr<Manager::UnidentifiedHandleCleanup> Manager::registerUnidentifiedCleanupLocked(
    const std::string& id, const std::shared_ptr<Record>& record, std::shared_ptr<engine::Handle> handle) {
  if (record->unidentifiedCleanup) return record->unidentifiedCleanup;
  auto cleanup = std::make_shared<UnidentifiedHandleCleanup>();
  cleanup->identity = ResourceIdentity{record->owner.DocumentID, record->owner.Epoch, id,
                                       record->snapshot.Generation, 0};
  cleanup->cleanup.handle = std::move(handle);
  cleanup->cleanup.Done.State = CompletionState::kPending;
  record->unidentifiedCleanup = cleanup;
  retiredUnidentified.push_back(record);
  bumpBothLocked();
  return cleanup;
}

void Manager::markUnidentifiedDoneLocked(const std::shared_ptr<Record>& record,
                                         const std::shared_ptr<UnidentifiedHandleCleanup>& cleanup,
                                         const std::shared_ptr<engine::Handle>& handle,
                                         const engine::Outcome& outcome) {
  CleanupState& c = cleanup->cleanup;
  if (record->unidentifiedCleanup != cleanup || c.handle != handle || c.Done.State == CompletionState::kSucceeded) {
    return;
  }
  c.Done = CompletionFact{nextOperationLocked(), CompletionState::kSucceeded, std::nullopt};
  c.DoneHistory.push_back(c.Done);
  c.outcome = NormaliseOutcome(outcome);
  c.SignalDone();
  if (c.Close.State == CompletionState::kSucceeded) {
    if (record->handle == c.handle && record->handleResource == 0) record->handle.reset();
    c.handle.reset();
  }
  bumpBothLocked();
  pruneRetirementLocked();
}

void Manager::awaitUnidentified(std::shared_ptr<Record> record, std::shared_ptr<UnidentifiedHandleCleanup> cleanup,
                                std::shared_ptr<engine::Handle> handle) {
  if (!handle || !cleanup) return;
  std::optional<engine::Outcome> outcome = WaitOutcome(tasks.context(), *handle);
  if (!outcome) return;
  ChangeScope change(currentness);
  std::lock_guard lock(mu);
  markUnidentifiedDoneLocked(record, cleanup, handle, *outcome);
}

void Manager::pruneRetirementLocked() {
  std::vector<uint64_t> settled;
  for (const auto& [resource, rec] : retiredHandles) {
    if (rec->cleanup.Settled()) settled.push_back(resource);
  }
  if (settled.size() > kMaxSettledRetired) {
    // The map is ordered by resource number, so the lowest come first.
    for (size_t i = 0; i < settled.size() - kMaxSettledRetired; ++i) retiredHandles.erase(settled[i]);
    bumpBothLocked();
  }
  const size_t before = retiredUnidentified.size();
  retiredUnidentified.remove_if([](const std::shared_ptr<Record>& r) {
    return r->unidentifiedCleanup && r->unidentifiedCleanup->cleanup.Settled();
  });
  if (retiredUnidentified.size() != before) bumpBothLocked();
}

std::pair<Context, Canceler> Manager::cleanupContext(const Context& ctx) const {
  return WithTimeout(ctx, shutdownTimeout);
}

Error Manager::cleanupWaitError(const Context& ctx) {
  return Error::Join({ErrShutdownTimedOut(), ctx.Err().value_or(DeadlineExceeded())});
}

Status Manager::waitCleanupClose(const Context& ctx, const CloseAttempt& attempt) {
  if (!attempt.done.Wait(ctx)) return kiv::Fail(cleanupWaitError(ctx));
  if (attempt.err) return kiv::Fail(*attempt.err);
  return Ok();
}

Status Manager::waitCleanupDone(const Context& ctx, const sync::Signal& signal) {
  if (!signal.Wait(ctx)) return kiv::Fail(cleanupWaitError(ctx));
  return Ok();
}

Status Manager::closeCleanup(const Context& ctx, CleanupState& c, std::shared_ptr<void> keep,
                             std::shared_ptr<engine::Handle> handle, const std::function<bool()>& still_registered,
                             const std::function<void()>& settle, bool count_attempt, uint64_t* attempts) {
  auto [cleanup, cancel] = cleanupContext(ctx);
  if (cleanup.Done()) return kiv::Fail(cleanupWaitError(cleanup));
  ChangeScope change(currentness);
  std::shared_ptr<CloseAttempt> attempt;
  uint64_t operation = 0;
  {
    std::lock_guard lock(mu);
    if (!still_registered()) return kiv::Fail(ErrNotFound());
    if (c.Close.State == CompletionState::kSucceeded) return Ok();
    if (c.closeInProgress) return kiv::Fail(ErrControlQueueFull());
    if (!handle) handle = c.handle;
    if (!handle) return kiv::Fail(ErrActionUnsupported());
    c.handle = handle;
    c.closeInProgress = true;
    attempt = std::make_shared<CloseAttempt>();
    c.closeAttempt = attempt;
    if (count_attempt && *attempts != kMaxU64) {
      ++*attempts;
    } else if (count_attempt) {
      exhaustCountersLocked();
    }
    operation = nextOperationLocked();
    c.Close = CompletionFact{operation, CompletionState::kPending, std::nullopt};
    bumpBothLocked();
  }
  // The close runs in a task of its own and is never abandoned: when the wait below gives up, the
  // result is still recorded when Close returns. `keep` holds the record alive until then.
  auto finish = [this, &c, keep, handle, attempt, operation, still_registered, settle](std::optional<Error> err) {
    ChangeScope change(currentness);
    std::lock_guard lock(mu);
    if (still_registered() && c.handle == handle && c.closeAttempt == attempt) {
      c.Close = CompletionFact{operation, err ? CompletionState::kFailed : CompletionState::kSucceeded, err};
      if (c.CloseHistory.size() >= kMaxCloseHistory) {
        c.CloseHistory.erase(c.CloseHistory.begin());
        c.CloseHistoryTruncated = true;
      }
      c.CloseHistory.push_back(c.Close);
      c.closeInProgress = false;
      if (c.BothSucceeded()) settle();
      bumpBothLocked();
    }
    pruneRetirementLocked();
    attempt->err = err;
    attempt->done.Fire();
  };
  bool started = tasks.Go([handle, finish](Context) {
    Status closed_status = handle->Close();
    finish(closed_status ? std::nullopt : std::optional<Error>(closed_status.error()));
  });
  if (!started) finish(cleanupWaitError(tasks.context()));
  return waitCleanupClose(cleanup, *attempt);
}

Status Manager::closeRetiredContext(const Context& ctx, uint64_t resource, std::shared_ptr<RetiredHandleRecord> rec,
                                    std::shared_ptr<engine::Handle> handle) {
  if (!rec) return kiv::Fail(ErrNotFound());
  auto registered = [this, resource, raw = rec.get()] {
    auto it = retiredHandles.find(resource);
    return it != retiredHandles.end() && it->second.get() == raw;
  };
  auto settle = [raw = rec.get()] { raw->cleanup.handle.reset(); };
  return closeCleanup(ctx, rec->cleanup, rec, std::move(handle), registered, settle, true, &rec->Attempts);
}

Status Manager::closeUnidentifiedContext(const Context& ctx, std::shared_ptr<Record> record,
                                         std::shared_ptr<UnidentifiedHandleCleanup> cleanup,
                                         std::shared_ptr<engine::Handle> handle) {
  if (!record || !cleanup) return kiv::Fail(ErrNotFound());
  auto registered = [r = record.get(), c = cleanup.get()] { return r->unidentifiedCleanup.get() == c; };
  auto settle = [r = record.get(), c = cleanup.get()] {
    if (r->handle == c->cleanup.handle && r->handleResource == 0) r->handle.reset();
    c->cleanup.handle.reset();
  };
  auto keep = std::make_shared<std::pair<std::shared_ptr<Record>, std::shared_ptr<UnidentifiedHandleCleanup>>>(
      record, cleanup);
  return closeCleanup(ctx, cleanup->cleanup, keep, std::move(handle), registered, settle, false, nullptr);
}

std::optional<RetiredHandle> Manager::Retired(uint64_t resource_id) {
  std::lock_guard lock(mu);
  auto it = retiredHandles.find(resource_id);
  if (it == retiredHandles.end()) return std::nullopt;
  return it->second->View();
}

size_t Manager::RetiredCount() {
  std::lock_guard lock(mu);
  return retiredHandles.size();
}

}  // namespace kiv::clients::sessions
