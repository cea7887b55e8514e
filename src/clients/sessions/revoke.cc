// Owner revocation: detach every session of an owner at once, then finish the slow part.
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "clients/sessions/manager_internal.h"

namespace kiv::clients::sessions {

std::shared_ptr<Manager::OwnerWorkers> Manager::ownerWorkersLocked(const std::string& document_id, uint64_t epoch) {
  std::shared_ptr<OwnerWorkers>& gate = workers[Key(document_id, epoch, "")];
  if (!gate) gate = std::make_shared<OwnerWorkers>();
  return gate;
}

std::function<Status()> Manager::RevokeOwner(const std::string& document_id, uint64_t epoch,
                                             std::function<bool()> /*valid*/) {
  std::vector<Outgoing> outgoing;
  std::vector<std::shared_ptr<Canceler>> cancels;
  std::shared_ptr<OwnerWorkers> gate;
  {
    ChangeScope change(currentness);
    std::unique_lock effect(effectMu);
    std::unique_lock lock(mu);
    gate = ownerWorkersLocked(document_id, epoch);
    gate->seal();
    for (auto& [id, record] : sessions) {
      Record& r = *record;
      if (r.owner.DocumentID != document_id || r.owner.Epoch != epoch) continue;
      markOpenRetiringLocked(r);
      if (r.cancel) cancels.push_back(r.cancel);
      if (Outgoing out = retireLiveHandleLocked(record, r.snapshot.Generation, kDispositionOwnerRevoked); out.handle) {
        outgoing.push_back(std::move(out));
      }
      r.openResource = 0;
      endGenerationLocked(r.snapshot);
      r.snapshot.State = std::string(kClosed);
      r.snapshot.Outcome = Cancelled();
      publishLocked(r.snapshot);
    }
    bumpInventoryLocked();
  }
  for (auto& cancel : cancels) (*cancel)();
  for (const Outgoing& out : outgoing) watchOutgoing(out);
  const std::string key = Key(document_id, epoch, "");
  return [life = lifeline, outgoing = std::move(outgoing), gate, key] {
    return Visit(life, Status(kiv::Fail(ErrNotFound())),
                 [&](Manager& m) { return m.finishRevocation(outgoing, gate, key); });
  };
}

Status Manager::finishRevocation(const std::vector<Outgoing>& outgoing, const std::shared_ptr<OwnerWorkers>& gate,
                                 const std::string& key) {
  // One deadline for every close, every wait for an outcome and the wait for the open tasks. It
  // hangs off the workers' context, so the manager's destruction ends it too.
  auto [cleanup, cancel] = cleanupContext(tasks.context());
  std::vector<Error> errors;
  auto join = [&](Status s) {
    if (!s) errors.push_back(s.error());
  };
  for (const Outgoing& out : outgoing) {
    if (out.unidentified) {
      join(closeUnidentifiedContext(cleanup, out.record, out.unidentified, out.handle));
      join(waitCleanupDone(cleanup, *out.unidentified->cleanup.doneSignal));
    } else {
      join(closeRetiredContext(cleanup, out.resource, out.retired, out.handle));
      join(waitCleanupDone(cleanup, *out.retired->cleanup.doneSignal));
    }
  }
  Status drained = waitCleanupDone(cleanup, gate->done);
  if (drained) {
    std::lock_guard lock(mu);
    if (auto it = workers.find(key); it != workers.end() && it->second == gate) workers.erase(it);
  } else {
    join(drained);  // the gate stays sealed under the owner's key
  }
  if (errors.empty()) return Ok();
  return kiv::Fail(Error::Join(std::move(errors)));
}

}  // namespace kiv::clients::sessions
