// Owned snapshots, the retirement access of a former owner and the input retirement of a connected
// session: views of the retirement records on behalf of one owner. They read and write under the
// state lock only and begin no change of their own (the closes they start do).
#include <algorithm>
#include <mutex>
#include <set>

#include "clients/sessions/manager_internal.h"

namespace kiv::clients::sessions {

bool Manager::ownerCheck(const std::string& document_id, const std::function<bool()>& valid) const {
  return !document_id.empty() && valid && valid();
}

OwnedSnapshot Manager::ownedSnapshotLocked(const std::string& document_id, uint64_t epoch, bool retired_only) {
  sessions::OwnedSnapshot out;
  out.DocumentID = document_id;
  out.DocumentEpoch = epoch;
  out.InventoryRevision = inventoryRevision;
  out.RetirementRevision = retirementRevision;
  out.ResourceIDExhausted = resourceIDExhausted;
  const bool spent = resourceIDExhausted || countersExhausted;
  out.CoverageComplete = !spent;
  out.BookkeepingComplete = !spent;
  auto owned = [&](const std::string& doc, uint64_t ep) { return doc == document_id && ep == epoch; };
  // An unidentified cleanup reached through its record and through the outstanding list is
  // named once.
  std::set<const UnidentifiedHandleCleanup*> named;
  auto name_cleanup = [&](const UnidentifiedHandleCleanup& c) {
    if (named.insert(&c).second) out.UnidentifiedCleanup.push_back(c.identity);
    out.CoverageComplete = false;
  };
  for (const auto& [id, record] : sessions) {
    const Record& r = *record;
    if (!owned(r.owner.DocumentID, r.owner.Epoch)) continue;
    const bool finished = r.snapshot.State == kClosed || r.snapshot.State == kFailed;
    if (!retired_only || finished) out.Sessions.push_back(r.snapshot);
    if (r.unidentifiedCleanup) name_cleanup(*r.unidentifiedCleanup);
    if (retired_only) continue;
    if (r.snapshot.State == kConnected) {
      if (!r.handle || r.handleResource == 0) {
        out.CoverageComplete = false;
        out.BookkeepingComplete = false;
        continue;
      }
      out.ActiveHandles.push_back(
          ResourceIdentity{r.owner.DocumentID, r.owner.Epoch, id, r.snapshot.Generation, r.handleResource});
      if (retiredHandles.count(r.handleResource) != 0) {
        out.CoverageComplete = false;
        out.BookkeepingComplete = false;
      }
    } else if (r.handle || r.handleResource != 0) {
      auto it = retiredHandles.find(r.handleResource);
      const ResourceIdentity mine{r.owner.DocumentID, r.owner.Epoch, id, r.snapshot.Generation, r.handleResource};
      if (it == retiredHandles.end() || !(it->second->Identity == mine)) {
        out.CoverageComplete = false;
        if (!r.unidentifiedCleanup) out.BookkeepingComplete = false;
      }
    }
  }
  for (const auto& r : retiredUnidentified) {
    if (!owned(r->owner.DocumentID, r->owner.Epoch)) continue;
    if (r->unidentifiedCleanup) {
      name_cleanup(*r->unidentifiedCleanup);
    } else {
      out.CoverageComplete = false;
    }
  }
  for (const auto& [resource, open] : pendingOpens) {
    if (!owned(open.Identity.Document, open.Identity.DocumentEpoch)) continue;
    if (retired_only && !open.retiring) continue;
    out.PendingOpens.push_back(sessions::OpenOperation{open.Identity, open.State});
  }
  for (const auto& [resource, rec] : retiredHandles) {
    if (owned(rec->Identity.Document, rec->Identity.DocumentEpoch)) out.RetiredHandles.push_back(rec->View());
  }
  std::sort(out.Sessions.begin(), out.Sessions.end(),
            [](const sessions::Snapshot& a, const sessions::Snapshot& b) { return a.ID < b.ID; });
  auto by_resource = [](const ResourceIdentity& a, const ResourceIdentity& b) { return a.ResourceID < b.ResourceID; };
  std::sort(out.ActiveHandles.begin(), out.ActiveHandles.end(), by_resource);
  std::sort(out.UnidentifiedCleanup.begin(), out.UnidentifiedCleanup.end(), by_resource);
  // Both maps are ordered by resource number already.
  return out;
}

Result<OwnedSnapshot> Manager::OwnedSnapshot(const std::string& document_id, uint64_t epoch,
                                             const std::function<bool()>& valid) {
  if (!ownerCheck(document_id, valid)) return kiv::Fail(ErrOwnerNotCurrent());
  std::lock_guard lock(mu);
  if (closed || !valid()) return kiv::Fail(ErrOwnerNotCurrent());
  return ownedSnapshotLocked(document_id, epoch, false);
}

Result<std::shared_ptr<RetirementAccess>> Manager::CaptureRetirementAccess(const std::string& document_id,
                                                                           uint64_t epoch,
                                                                           const std::function<bool()>& valid) {
  if (!ownerCheck(document_id, valid)) return kiv::Fail(ErrOwnerNotCurrent());
  {
    std::lock_guard lock(mu);
    if (closed || !valid()) return kiv::Fail(ErrOwnerNotCurrent());
  }
  auto access = std::make_shared<RetirementAccess>();
  access->manager = lifeline;
  access->owner = Owner{document_id, epoch, nullptr};
  access->original = access.get();
  return access;
}

bool RetirementAccess::valid() const { return original == this && manager && !owner.DocumentID.empty(); }

Result<OwnedSnapshot> RetirementAccess::Snapshot() const {
  const Result<sessions::OwnedSnapshot> refused = kiv::Fail(ErrOwnerNotCurrent());
  if (!valid()) return refused;
  return Manager::Visit(manager, refused, [&](Manager& m) -> Result<sessions::OwnedSnapshot> {
    std::lock_guard lock(m.mu);
    return m.ownedSnapshotLocked(owner.DocumentID, owner.Epoch, true);
  });
}

Status RetirementAccess::RetryClose(const Context& ctx) const {
  const Status refused = kiv::Fail(ErrOwnerNotCurrent());
  if (!valid() || ctx.Done()) return refused;
  return Manager::Visit(manager, refused,
                        [&](Manager& m) { return m.retryClose(ctx, owner.DocumentID, owner.Epoch); });
}

Status Manager::retryClose(const Context& ctx, const std::string& document_id, uint64_t epoch) {
  auto [cleanup, cancel] = cleanupContext(ctx);
  std::vector<std::pair<uint64_t, std::shared_ptr<RetiredHandleRecord>>> handles;
  std::vector<std::pair<std::shared_ptr<Record>, std::shared_ptr<UnidentifiedHandleCleanup>>> unidentified;
  {
    std::lock_guard lock(mu);
    for (const auto& [resource, rec] : retiredHandles) {
      if (rec->Identity.Document == document_id && rec->Identity.DocumentEpoch == epoch &&
          rec->cleanup.Close.State != CompletionState::kSucceeded) {
        handles.emplace_back(resource, rec);
      }
    }
    for (const auto& r : retiredUnidentified) {
      if (r->owner.DocumentID == document_id && r->owner.Epoch == epoch && r->unidentifiedCleanup &&
          r->unidentifiedCleanup->cleanup.Close.State != CompletionState::kSucceeded) {
        unidentified.emplace_back(r, r->unidentifiedCleanup);
      }
    }
  }
  std::vector<Error> errors;
  auto joined = [&]() -> Status {
    if (errors.empty()) return Ok();
    return kiv::Fail(Error::Join(errors));
  };
  for (const auto& [resource, rec] : handles) {
    if (cleanup.Done()) {
      errors.push_back(*cleanup.Err());
      return joined();
    }
    if (Status s = closeRetiredContext(cleanup, resource, rec, nullptr); !s) errors.push_back(s.error());
  }
  for (const auto& [record, c] : unidentified) {
    if (cleanup.Done()) {
      errors.push_back(*cleanup.Err());
      return joined();
    }
    if (Status s = closeUnidentifiedContext(cleanup, record, c, nullptr); !s) errors.push_back(s.error());
  }
  return joined();
}

Status Manager::RetryRetirement(const Context& ctx, const std::string& document_id, uint64_t epoch,
                                const std::function<bool()>& valid, const ResourceIdentity& identity) {
  if (ctx.Done() || !ownerCheck(document_id, valid)) return kiv::Fail(ErrOwnerNotCurrent());
  std::shared_ptr<RetiredHandleRecord> rec;
  std::shared_ptr<engine::Handle> handle;
  {
    std::lock_guard lock(mu);
    if (closed) return kiv::Fail(ErrOwnerNotCurrent());
    auto it = retiredHandles.find(identity.ResourceID);
    if (it == retiredHandles.end() || !(it->second->Identity == identity) || identity.Document != document_id ||
        identity.DocumentEpoch != epoch) {
      return kiv::Fail(ErrOwnerNotCurrent());
    }
    rec = it->second;
    if (rec->cleanup.Close.State == CompletionState::kSucceeded) return Ok();
    if (rec->cleanup.closeInProgress) return kiv::Fail(ErrControlQueueFull());
    handle = rec->cleanup.handle;
  }
  return closeRetiredContext(ctx, identity.ResourceID, rec, handle);
}

Result<InputRetirement> Manager::CaptureInputRetirement(const std::string& document_id, uint64_t epoch,
                                                        const std::function<bool()>& valid, const std::string& id,
                                                        uint64_t generation) {
  if (!ownerCheck(document_id, valid)) return kiv::Fail(ErrOwnerNotCurrent());
  std::lock_guard lock(mu);
  auto it = sessions.find(id);
  if (closed || it == sessions.end()) return kiv::Fail(ErrGenerationNotCurrent());
  const Record& r = *it->second;
  if (r.owner.DocumentID != document_id || r.owner.Epoch != epoch || r.snapshot.Generation != generation ||
      !r.handle || r.handleResource == 0) {
    return kiv::Fail(ErrGenerationNotCurrent());
  }
  // Registering the retired handle moves this signal into its record, which fires it once the
  // handle's outcome is observed.
  std::shared_ptr<sync::Signal>& signal = inputTerminals[r.handleResource];
  if (!signal) signal = std::make_shared<sync::Signal>();
  InputRetirement out;
  out.Done = signal;
  out.terminate = [handle = r.handle] { return handle->Close(); };
  return out;
}

Status InputRetirement::Terminate() const {
  if (!terminate) return kiv::Fail(ErrNotFound());
  return terminate();
}

}  // namespace kiv::clients::sessions
