#include "clients/accountgraph/author.h"


namespace kiv::clients::accountgraph {

std::shared_ptr<RetiredActorTransition> MakeRetiredActorTransition(std::string retired, std::string replacement) {
  return std::shared_ptr<RetiredActorTransition>(new RetiredActorTransition(std::move(retired), std::move(replacement)));
}

namespace {

// Persists a copy of the records with one record replaced, and keeps the copy (no read-back).
Status WriteOne(managedGraphStore& store, vault::ManagedHold& hold, std::string_view key, const std::string& bytes,
                bool capacity_check) {
  // This write is not validated: the next purpose check validates the records again.
  store.records_validated = false;
  vault::Records copy = CopyRecords(hold.records());
  PutRecordBytes(copy, key, bytes);
  Status s = capacity_check ? validateManagedCapacity(copy, false) : Ok();
  if (s) s = hold.Persist(copy);
  if (!s) {
    vault::WipeRecords(copy);
    return s;
  }
  hold.Replace(vault::RecordSet::FromRecords(copy));
  vault::WipeRecords(copy);
  return Ok();
}

Status ValidLocked(const managedGraphStore& store, vault::ManagedHold& hold) {
  if (hold.closed()) return Fail(ErrUnavailable());
  vault::Records records = CopyRecords(hold.records());
  Status s = validate(store, records, store.epoch);
  vault::WipeRecords(records);
  return s ? Ok() : Status(Fail(ErrUnavailable()));
}

}  // namespace

Status BindManagedAccessAuthor(std::string_view actor_id, const Access& access) {
  Result<std::shared_ptr<managedGraphStore>> found = managedStoreForAccess(access);
  if (!found || !ValidActorId(actor_id)) return Fail(ErrUnavailable());
  managedGraphStore& store = **found;
  return store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (Status v = ValidLocked(store, hold); !v) return v;
    if (store.authorBound) return store.authorID == actor_id ? Ok() : Status(Fail(ErrUnavailable()));
    vault::Records records = CopyRecords(hold.records());
    std::optional<std::string> stored = RecordBytes(records, kRepositoryKey);
    std::optional<std::string> body = RecordBytes(records, kBaselineBodyKey);
    vault::WipeRecords(records);
    if (stored) {
      Result<managedRepositoryV2> repo = decodeManagedRepository(*stored, body, store.scopeKey);
      if (!repo || repo->ActorId != actor_id) return Fail(ErrUnavailable());
    } else {
      managedRepositoryV2 first;
      first.V = 2;
      first.Scope = store.scopeKey;
      first.ActorId = std::string(actor_id);
      if (!WriteOne(store, hold, kRepositoryKey, EncodeRepository(first), true)) return Fail(ErrUnavailable());
    }
    store.authorID = std::string(actor_id);
    store.authorBound = true;
    return Ok();
  });
}

Result<std::string> ManagedRegisteredAuthor(const Access& access) {
  Result<std::shared_ptr<managedGraphStore>> found = managedStoreForAccess(access);
  if (!found) return Fail(ErrUnavailable());
  managedGraphStore& store = **found;
  std::string out;
  Status s = store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (Status v = ValidLocked(store, hold); !v) return v;
    vault::Records records = CopyRecords(hold.records());
    std::optional<std::string> stored = RecordBytes(records, kRepositoryKey);
    std::optional<std::string> body = RecordBytes(records, kBaselineBodyKey);
    vault::WipeRecords(records);
    if (!stored) {
      out = store.authorID;
      return Ok();
    }
    Result<managedRepositoryV2> repo = decodeManagedRepository(*stored, body, store.scopeKey);
    if (!repo) return Fail(repo.error());
    out = repo->ActorId;
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Status TransitionRetiredManagedAuthor(const std::shared_ptr<RetiredActorTransition>& transition, const Access& access) {
  if (!transition || !transition->Spend()) return Fail(ErrUnavailable());
  Result<std::shared_ptr<managedGraphStore>> found = managedStoreForAccess(access);
  if (!found || transition->Retired() == transition->Replacement() || !ValidActorId(transition->Replacement())) {
    return Fail(ErrUnavailable());
  }
  managedGraphStore& store = **found;
  return store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed() || !store.authorBound || store.authorID != transition->Retired()) return Fail(ErrUnavailable());
    if (Status v = ValidLocked(store, hold); !v) return v;
    vault::Records records = CopyRecords(hold.records());
    Result<managedRepositoryV2> repo = currentManagedRepository(records, store.scopeKey, transition->Retired());
    vault::WipeRecords(records);
    if (!repo) return Fail(repo.error());
    // The retired actor's queue is dropped; the changes in it are still in the graph, and the
    // rescan finds them for the successor's first push.
    const bool dropped = !repo->Pending.empty() || repo->RescanRequired;
    repo->ActorId = transition->Replacement();
    repo->Clock = managedClockV2{};
    repo->Pending.clear();
    repo->RescanRequired = dropped;
    if (Status s = WriteOne(store, hold, kRepositoryKey, EncodeRepository(*repo), false); !s) return s;
    store.authorID = transition->Replacement();
    return Ok();
  });
}

}  // namespace kiv::clients::accountgraph
