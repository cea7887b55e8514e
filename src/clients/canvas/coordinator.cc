// The coordinator's lifecycle: installing entries, the ordered cleanup of a canvas, revocation of
// a document and close.
#include "clients/canvas/coordinator.h"

#include <algorithm>
#include <cmath>

namespace kiv::clients::canvas {
namespace {

void join(std::vector<Error>& errs, const Status& s) {
  if (!s) errs.push_back(s.error());
}

Status joined(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace

canvasCoordinator::canvasCoordinator(std::shared_ptr<currentstate::Frontier> frontier, std::shared_ptr<canvasBackend> backend)
    : mu_(std::move(frontier)), backend_(std::move(backend)) {}

canvasCoordinator::~canvasCoordinator() {
  {
    // Waits for a release in progress; later ones find no coordinator.
    std::unique_lock gate(release_gate_->mu);
    release_gate_->coordinator = nullptr;
  }
  std::lock_guard g(mu_);
  auto stop = [](const std::shared_ptr<canvasEntry>& e) {
    if (e && e->resize.timer) e->resize.timer->Stop();
  };
  for (const auto& [d, e] : entries) stop(e);
  for (const auto& [r, a] : allocations) stop(a->entry);
}

Status canvasCoordinator::dispatch(std::function<Status()> fn) {
  if (!backend_) return fn();
  return backend_->Dispatch(std::move(fn));
}

void canvasCoordinator::Close() { (void)dispatch([this] { return close(); }); }

Status canvasCoordinator::CloseError() {
  mu_.ReadLock();
  std::optional<Error> err = closeErr;
  mu_.ReadUnlock();
  if (err) return Fail(*err);
  return Ok();
}

void canvasCoordinator::recordCloseError(const std::optional<Error>& err) {
  if (!err) return;
  std::lock_guard g(mu_);
  if (!closeErr) closeErr = err;
}

void canvasCoordinator::Revoke(const std::string& document, std::uint64_t epoch) {
  CanvasDocument doc{document, epoch};
  (void)dispatch([this, doc] { return revoke(doc); });
}

void canvasCoordinator::InstallEntry(const std::shared_ptr<canvasEntry>& entry) {
  {
    std::lock_guard g(mu_);
    entries[entry->document] = entry;
  }
  setOwnedRole(entry, kRoleActive);
}

std::shared_ptr<canvasEntry> canvasCoordinator::EntryFor(const CanvasDocument& document) {
  mu_.ReadLock();
  auto it = entries.find(document);
  std::shared_ptr<canvasEntry> e = it == entries.end() ? nullptr : it->second;
  mu_.ReadUnlock();
  return e;
}

void canvasCoordinator::RevokeInput(const std::shared_ptr<canvasEntry>& entry) {
  if (!entry) return;
  mu_.ReadLock();
  std::shared_ptr<canvasInputAuthority> input = entry->input;
  mu_.ReadUnlock();
  if (input) input->Revoke();
}

std::vector<std::shared_ptr<canvasEntry>> canvasCoordinator::LedgerEntriesLocked(const CanvasDocument* document) {
  std::vector<std::shared_ptr<canvasEntry>> out;
  for (const auto& [rid, a] : allocations) {
    if (document && a->document != *document) continue;
    if (!a->entry || a->value.Disposition == kDispositionReleased) continue;
    if (auto e = entries.find(a->document); e != entries.end() && e->second == a->entry) continue;
    out.push_back(a->entry);
  }
  return out;
}

bool canvasCoordinator::CleanupReturnedLocked(const canvasAllocation& a) {
  const CanvasOwnedAllocation& v = a.value;
  const CanvasResourceOutcome& o = v.Outcome;
  if (v.Disposition == kDispositionReleased) return true;
  if (v.Role != kRoleRetiring || a.busy || !a.closeReturned || !a.detachReturned) return false;
  if (o.LeaseRevoked.State != kStateSucceeded) return false;
  const CanvasCompletionState released = o.InputReleased.State;
  if (o.InputReleased.Err || (released != kStateSucceeded && released != kStateUnsupported && released != kStateSkipped)) return false;
  for (const auto& [kind, id] : a.cleanupIDs) {
    auto it = a.operations.find(id);
    if (it != a.operations.end() && it->second.State == kStatePending) return false;
  }
  return true;
}

Status canvasCoordinator::cleanupOwned(const std::shared_ptr<canvasEntry>& entry) {
  if (!entry) return Ok();
  queueResize(entry, false, 0, 0, 1);
  auto a = entry->allocation.lock();
  if (!a) return Ok();
  setOwnedRole(entry, kRoleRetiring);
  {
    mu_.ReadLock();
    std::shared_ptr<NativeCanvasRegistration> registration = entry->qualified ? a->registration : nullptr;
    mu_.ReadUnlock();
    // The native canvas registration of a qualified canvas is retired whatever it held.
    if (registration) registration->state.exchange(3);
  }
  std::shared_ptr<canvasInputAuthority> input;
  std::shared_ptr<canvasSurface> surface;
  std::function<Status()> stop;
  bool revoked, release_input, detach_done, close_done;
  {
    std::lock_guard g(mu_);
    if (a->busy) return Fail(OutcomeUnknown());
    a->busy = true;
    input = entry->input;
    surface = entry->surface;
    stop = entry->stopObserveChecked;
    revoked = a->value.Outcome.LeaseRevoked.State == kStateSucceeded;
    detach_done = a->detachReturned;
    close_done = a->closeReturned;
  }
  std::vector<Error> errs;

  // The input lease.
  if (revoked) {
    if (input) input->Revoke();
  } else {
    Result<uint64_t> id = beginOwned(entry, kKindRevokeLease);
    if (input) input->Revoke();
    if (!id) errs.push_back(id.error());
    else finishOwned(entry, *id, kStateSucceeded, std::nullopt);
  }
  {
    std::lock_guard g(mu_);
    // Input held under a focus lease is released by that lease's revoke above, under the lease's
    // identity; only a canvas that never had a lease is released here.
    const CanvasCompletionFact& released = a->value.Outcome.InputReleased;
    release_input = a->value.FocusBindings.empty() && (released.OperationID == 0 || released.State == kStateFailed);
  }

  // Held input. A release that ran leaves its error on the fact, joined just below; one that
  // could not begin leaves only its own.
  if (release_input) {
    auto [outcome, released] = releaseOwnedInput(entry, {});
    if (!released && outcome.InputReleased.OperationID == 0) errs.push_back(released.error());
  }
  {
    std::lock_guard g(mu_);
    const CanvasCompletionFact& released = a->value.Outcome.InputReleased;
    if (released.Err) errs.push_back(*released.Err);
    // The input authority goes once nothing is left for its lease to release: while a lease's
    // release failed or never ran, a retry revokes the lease again, which runs its release again.
    const bool settled = released.OperationID != 0 && !released.Err &&
                         (released.State == kStateSucceeded || released.State == kStateUnsupported ||
                          released.State == kStateSkipped);
    if (entry->input == input && (settled || a->value.FocusBindings.empty())) entry->input.reset();
  }

  // The geometry observer.
  if (!detach_done) {
    Result<uint64_t> id = beginOwned(entry, kKindDetachObserver);
    if (!id) {
      errs.push_back(id.error());
    } else {
      CanvasCompletionState state = kStateSkipped;
      std::optional<Error> err;
      if (stop) {
        // A plain observer's stop cannot say whether it took effect.
        Status s = stop();
        state = dynamic_cast<CheckedObserverBackend*>(backend_.get()) ? kStateSucceeded : kStateUnsupported;
        if (!s) {
          state = kStateFailed;
          err = s.error();
        }
      }
      if (!err) {
        std::lock_guard g(mu_);
        a->detachReturned = true;
        entry->stopObserveChecked = nullptr;
      }
      finishOwned(entry, *id, state, err);
      if (err) errs.push_back(*err);
    }
  }

  // The surface.
  if (!close_done) {
    Result<uint64_t> id = beginOwned(entry, kKindClose);
    if (!id) {
      errs.push_back(id.error());
    } else {
      CanvasCompletionState state = kStateSkipped;
      std::optional<Error> err;
      if (entry->qualified && surface) {
        if (auto* completion = dynamic_cast<kivsession::CanvasCompletionSurface*>(surface.get())) {
          CanvasOperationSettlement s = completion->CloseCompleted(*id);
          if (s.OperationID == *id && s.Kind == kKindClose) std::tie(state, err) = canvasSettlementState(s);
          else std::tie(state, err) = std::pair{kStateUnknown, std::optional<Error>(OutcomeUnknown())};
          if (state != kStateSucceeded && !err) err = OutcomeUnknown();
        } else {
          err = OutcomeUnsupported();
        }
      } else if (surface) {
        Status s = surface->Close();
        state = kStateUnsupported;
        if (!s) err = s.error();
      }
      if (err) state = kStateFailed;
      if (!err) {
        std::lock_guard g(mu_);
        a->closeReturned = true;
        entry->surface.reset();
      }
      finishOwned(entry, *id, state, err);
      if (err) errs.push_back(*err);
    }
  }

  Status result = joined(std::move(errs));
  if (!result) recordCloseError(result.error());
  std::lock_guard g(mu_);
  a->busy = false;
  return result;
}

Status canvasCoordinator::RetryOwnedCleanup(const Context* ctx, const CanvasDocument& document) {
  if (!ctx || ctx->Err()) return Fail(DocumentAuthorityRevoked());
  std::vector<std::shared_ptr<canvasEntry>> retiring;
  {
    std::lock_guard g(mu_);
    for (const auto& [rid, a] : allocations) {
      if (a->document == document && a->value.Role == kRoleRetiring && a->entry) retiring.push_back(a->entry);
    }
  }
  return dispatch([this, ctx, retiring = std::move(retiring)]() -> Status {
    std::vector<Error> errs;
    for (const auto& e : retiring) {
      if (std::optional<Error> ended = ctx->Err()) {
        errs.push_back(*ended);
        return joined(std::move(errs));
      }
      join(errs, cleanupOwned(e));
    }
    return joined(std::move(errs));
  });
}

Status canvasCoordinator::revoke(const CanvasDocument& document) {
  std::shared_ptr<canvasEntry> entry;
  {
    std::lock_guard g(mu_);
    if (auto it = entries.find(document); it != entries.end()) {
      entry = it->second;
      entries.erase(it);
    }
    highWater.erase(document);
  }
  std::vector<Error> errs;
  if (entry) join(errs, cleanupOwned(entry));
  // Canvases of the document that only the ledger still holds (an attach that lost, an entry a
  // newer one replaced whose cleanup did not finish) are cleaned up too.
  std::vector<std::shared_ptr<canvasEntry>> left;
  {
    std::lock_guard g(mu_);
    left = LedgerEntriesLocked(&document);
  }
  for (const auto& e : left) {
    if (e != entry) join(errs, cleanupOwned(e));
  }
  {
    std::lock_guard g(mu_);
    for (auto it = allocations.begin(); it != allocations.end();) {
      if (it->second->document == document && CleanupReturnedLocked(*it->second)) it = allocations.erase(it);
      else ++it;
    }
    geometry.erase(document);
    geometryRevisions.erase(document);
  }
  return joined(std::move(errs));
}

Status canvasCoordinator::RetireStream(const CanvasDocument& document, const std::string& session, uint64_t generation) {
  return dispatch([this, document, session, generation]() -> Status {
    std::vector<std::shared_ptr<canvasEntry>> gone;
    {
      std::lock_guard g(mu_);
      if (auto it = entries.find(document); it != entries.end() && it->second->sessionID == session && it->second->generation == generation) {
        gone.push_back(it->second);
        entries.erase(it);
      }
      for (const auto& [rid, a] : allocations) {
        const std::shared_ptr<canvasEntry>& e = a->entry;
        if (e && e->workspaceOwned && e->document == document && e->sessionID == session && e->generation == generation &&
            std::find(gone.begin(), gone.end(), e) == gone.end()) {
          gone.push_back(e);
        }
      }
    }
    std::vector<Error> errs;
    for (const auto& e : gone) join(errs, cleanupOwned(e));
    return joined(std::move(errs));
  });
}

bool canvasCoordinator::StreamSurfaceReady(const CanvasDocument& document, const std::string& session, uint64_t generation) {
  std::lock_guard g(mu_);
  for (const auto& [rid, a] : allocations) {
    const std::shared_ptr<canvasEntry>& e = a->entry;
    if (!e || e->document != document || e->sessionID != session || e->generation != generation) continue;
    const CanvasResourceOutcome& o = a->value.Outcome;
    if (a->value.Disposition != kDispositionLive || o.Revealed.State != kStateSucceeded || !o.HasGeometry || !o.Geometry.Visible) continue;
    if (a->registration && a->registration->presentedFrame.load() > 0 && a->registration->state.load() == 2) return true;
  }
  return false;
}

Status canvasCoordinator::AdmitNativeWindow(uintptr_t window) {
  if (!window || !backend_) return Fail(CanvasUnavailable());
  return backend_->Dispatch([this, window]() -> Status {
    {
      mu_.ReadLock();
      bool was_closed = closed;
      mu_.ReadUnlock();
      if (was_closed) return Fail(CanvasUnavailable());
    }
    Result<canvasGeometry> g = backend_->Geometry(window);
    auto usable = [](double v) { return std::isfinite(v) && v > 0; };
    if (!g || !usable(g->contentWidth) || !usable(g->contentHeight) || !usable(g->backingScale)) return Fail(CanvasUnavailable());
    return Ok();
  });
}

Status canvasCoordinator::applyEvent(const sessions::Event& event) {
  if (runtime_) runtime_->TaskSessionEvent(event);
  const std::string& session_id = event.Snapshot.ID;
  std::vector<std::shared_ptr<canvasEntry>> gone;
  {
    std::lock_guard g(mu_);
    for (auto it = entries.begin(); it != entries.end();) {
      const std::shared_ptr<canvasEntry>& e = it->second;
      if (e->sessionID == session_id && !(runtime_ && runtime_->rdpCanvasGenerationCurrent(it->first, e->sessionID, e->generation))) {
        gone.push_back(e);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<Error> errs;
  for (const auto& e : gone) join(errs, cleanupOwned(e));
  Status result = joined(std::move(errs));
  if (!result) recordCloseError(result.error());
  return result;
}

Status canvasCoordinator::close() {
  std::map<CanvasDocument, std::shared_ptr<canvasEntry>> taken;
  std::function<void()> cancel;
  {
    std::lock_guard g(mu_);
    if (closed) {
      if (closeErr) return Fail(*closeErr);
      return Ok();
    }
    closed = true;
    cancel = std::move(cancelSub);
    cancelSub = nullptr;
    taken.swap(entries);
  }
  if (cancel) cancel();
  for (const auto& [doc, e] : taken) {
    Status s = cleanupOwned(e);
    if (!s) recordCloseError(s.error());
  }
  std::vector<std::shared_ptr<canvasEntry>> left;
  {
    std::lock_guard g(mu_);
    left = LedgerEntriesLocked(nullptr);
  }
  for (const auto& e : left) {
    bool cleaned = std::any_of(taken.begin(), taken.end(), [&](const auto& kv) { return kv.second == e; });
    if (cleaned) continue;
    Status s = cleanupOwned(e);
    if (!s) recordCloseError(s.error());
  }
  return CloseError();
}

canvasCoordinator::Held canvasCoordinator::held() {
  mu_.ReadLock();
  Held h;
  h.entries = entries.size();
  std::vector<canvasEntry*> seen;
  auto count = [&](canvasEntry* e) {
    if (!e || std::find(seen.begin(), seen.end(), e) != seen.end()) return;
    seen.push_back(e);
    h.surfaces += e->surface != nullptr;
    h.observers += static_cast<bool>(e->stopObserveChecked);
    h.inputs += e->input != nullptr;
  };
  for (const auto& [d, e] : entries) count(e.get());
  for (const auto& [r, a] : allocations) count(a->entry.get());
  mu_.ReadUnlock();
  return h;
}

}  // namespace kiv::clients::canvas
