#include "clients/accountgraph/local.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/accountgraph/bindings.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {

struct verifiedManagedLocalPlan {
  const managedGraphStore* store = nullptr;
  std::uint64_t epoch = 0;
  cloneRecordFingerprint beforeGraph;
  cloneRecordFingerprint beforeRepository;
  cloneRecordFingerprint beforeIndex;
  std::string graphRaw;
  std::optional<std::string> repositoryRaw;
  std::optional<std::string> indexRaw;
  RetiredSecrets retiredSecrets;
  bool noOp = false;
};

bool VerifiedLocalChangeSet::NoOp() const { return plan_ && plan_->noOp; }

void WipeText(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}
void WipeText(std::optional<std::string>& text) {
  if (text) WipeText(*text);
}

namespace {

struct Prepared {
  profile::SyncRecord record;
  std::string kind;
  std::string id;
};

bool ZeroRevision(const profile::Revision& r) { return r.WallTime.empty() && r.Counter == 0 && r.ActorID.empty(); }

}  // namespace

namespace {

template <class Held>
Result<LocalTransition> BuildLocalTransitionOf(managedGraphStore& store, const Held& records,
                                               const std::vector<profile::SyncRecord>& input) {
  if (!ValidActorId(store.authorID) || input.empty() || input.size() > kMaxLocalRecords) return Fail(ErrUnavailable());
  // Read where the records hold them (the caller's copy of the record map, or the vault's own
  // records under its lock).
  std::optional<std::string_view> graph_bytes = RecordView(records, kGraphKey);
  if (!graph_bytes) return Fail(ErrUnavailable());
  // The stored graph as Decode gives it: what the last prepared change wrote, when these are
  // still its bytes, or read now.
  std::shared_ptr<CheckedGraph> known = store.checked_graph;
  if (!known || known->bytes != *graph_bytes) {
    Result<CheckedGraph> read = DecodeChecked(*graph_bytes, store.scopeKey);
    if (!read) return Fail(ErrUnavailable());
    known = std::make_shared<CheckedGraph>(std::move(*read));
    store.checked_graph = known;
  }
  // The repository likewise: decoding it is a function of its bytes, its baseline body's and the
  // scope alone.
  std::optional<std::string_view> stored_repository = RecordView(records, kRepositoryKey);
  const std::optional<std::string> body = RecordBytes(records, kBaselineBodyKey);
  Result<managedRepositoryV2> repository = Fail(ErrUnavailable());
  std::shared_ptr<CheckedRepository> known_repository;
  if (stored_repository && store.checked_repository && store.checked_repository->bytes == *stored_repository &&
      store.checked_repository->body == body) {
    known_repository = store.checked_repository;
    if (known_repository->repository.ActorId != store.authorID) return Fail(ErrUnavailable());
  } else {
    repository = currentManagedRepository(records, store.scopeKey, store.authorID);
  }
  if (!known_repository && !repository) return Fail(repository.error());
  // The change takes what the store kept over to the graph and repository it builds, instead of
  // copying them: the graph, and the repository's pending entries (the kept repository holds the
  // rest). They go on into what the store keeps of the change's result; a change that fails or
  // changes nothing leaves the store keeping nothing, or gives them back.
  struct Taken {
    managedGraphStore& store;
    bool kept = false;
    ~Taken() {
      if (kept) return;
      store.checked_graph.reset();
      store.checked_repository.reset();
    }
  } taken{store};
  Result<GraphV2> graph = std::move(known->graph);
  if (known_repository) {
    managedRepositoryV2& from = known_repository->repository;
    std::vector<managedPendingV2> pending = std::move(from.Pending);
    from.Pending.clear();
    repository = from;
    repository->Pending = std::move(pending);
  }

  std::vector<Prepared> kept;
  std::set<std::string> seen;
  for (const profile::SyncRecord& in : input) {
    Result<profile::SyncRecord> copy = cloneSyncRecord(in);
    if (!copy) return Fail(ErrUnavailable());
    Result<RecordFields> fields = syncRecordFields(*copy);
    if (!fields) return Fail(ErrUnavailable());
    if (!ZeroRevision(fields->fields->Revision) || fields->fields->Restore.present()) return Fail(ErrUnavailable());
    std::string key = std::string(fields->kind) + std::string(1, '\0') + fields->fields->ID;
    if (!seen.insert(key).second) return Fail(ErrUnavailable());
    if (Status s = setRecordUpdatedAt(*copy, ""); !s) return Fail(s.error());
    std::string kind(fields->kind);
    std::string id = fields->fields->ID;
    FoundRecord stored = recordAt(kind, id, *graph);
    if (stored.found) {
      Result<RecordFields> stored_fields = syncRecordFields(stored.record);
      if (!stored_fields) return Fail(ErrUnavailable());
      if (stored_fields->fields->Deleted && !fields->fields->Deleted) return Fail(ErrUnavailable());
      Result<profile::SyncRecord> bare = recordWithoutRevision(stored.record);
      if (!bare) return Fail(bare.error());
      if (*bare == *copy) continue;
    }
    kept.push_back({std::move(*copy), std::move(kind), std::move(id)});
  }
  if (kept.empty()) {
    known->graph = std::move(*graph);
    if (known_repository) known_repository->repository.Pending = std::move(repository->Pending);
    taken.kept = true;
    LocalTransition out;
    out.graph = std::string(*graph_bytes);
    out.repository = RecordBytes(records, kRepositoryKey);
    out.noOp = true;
    return out;
  }
  if (graph->GraphGeneration >= kMaxJsonInteger) return Fail(ErrUnavailable());
  std::uint64_t generation = graph->GraphGeneration + 1;
  graph->GraphGeneration = generation;
  Result<profile::Revision> revision = nextManagedRevision(*repository, store.authorID, store.now->Now());
  if (!revision) return Fail(revision.error());
  for (Prepared& p : kept) {
    Result<RecordFields> fields = syncRecordFields(p.record);
    if (!fields) return Fail(ErrUnavailable());
    fields->fields->Revision = *revision;
    if (Status s = setRecordUpdatedAt(p.record, revision->WallTime); !s) return Fail(s.error());
    putRecord(graph->Records, p.kind, p.id, p.record);
    Result<std::string> json = EncodeSyncRecord(p.record);
    if (!json) return Fail(ErrUnavailable());
    if (repository->NextSequence >= kMaxJsonInteger) return Fail(ErrUnavailable());
    repository->NextSequence += 1;
    if (repository->Pending.size() >= kMaxPending) {
      repository->RescanRequired = true;
    } else {
      Result<json::Value> value = contract::validation::DecodeJSONValue(*json);
      if (!value) return Fail(ErrUnavailable());
      repository->Pending.push_back({repository->NextSequence, generation, std::move(*value)});
    }
    WipeText(*json);
  }
  repository->GraphGeneration = generation;
  // Encode with its check, which reads again only the entries whose bytes the stored graph does
  // not hold (the changed ones).
  // The records not changed here are the ones the store kept, so their bytes are the stored ones.
  std::set<std::pair<std::string, std::string>> changed;
  for (const Prepared& p : kept) changed.emplace(p.kind, p.id);
  Result<EncodedGraph> encoded = EncodeChecked(store.scopeKey, std::move(*graph), known.get(), &changed, false);
  if (!encoded) return Fail(Error::Wrap("managed local graph (" + encoded.error().Text() + "): ", ErrUnavailable()));
  // The repository with its check, which reads again only the entries queued now.
  Result<CheckedRepository> check = EncodeCheckedRepository(std::move(*repository), body, store.scopeKey,
                                                            known_repository.get(), known_repository != nullptr, false);
  if (!check) return Fail(Error::Wrap("managed local repository: ", check.error()));
  // Both digests (the next change's fingerprints of what this one writes) in one pass.
  std::tie(encoded->checked.digest, check->digest) =
      crypto::Sha256Pair(AsBytes(encoded->checked.bytes), AsBytes(check->bytes));
  std::string repository_bytes = check->bytes;
  // Both were just checked as Decode and the repository check would (the graph by Encode's own
  // check): the write's validation of these same bytes need not decode them again, and the next
  // change starts from what they decode to.
  auto checked_repository = std::make_shared<CheckedRepository>(std::move(*check));
  store.decoded_graph_digest = encoding::HexEncode(ByteView(encoded->checked.digest));
  store.decoded_repository_digest =
      encoding::HexEncode(ByteView(checked_repository->digest)) +
      (body ? encoding::HexEncode(ByteView(crypto::Sha256(AsBytes(*body)))) : std::string("-"));
  // What the change started from is still stored until it applies: its bytes and digests stay.
  store.previous_graph = std::make_shared<const managedGraphStore::CheckedBytes>(
      managedGraphStore::CheckedBytes{std::move(known->bytes), known->digest});
  store.previous_repository.reset();
  if (store.checked_repository) {
    store.previous_repository = std::make_shared<const managedGraphStore::CheckedBytes>(
        managedGraphStore::CheckedBytes{std::move(store.checked_repository->bytes), store.checked_repository->digest});
  }
  store.checked_graph = std::make_shared<CheckedGraph>(std::move(encoded->checked));
  store.checked_repository = std::move(checked_repository);
  taken.kept = true;
  LocalTransition out;
  out.graph = std::move(encoded->bytes);
  out.repository = std::move(repository_bytes);
  return out;
}

}  // namespace

Result<LocalTransition> buildLocalTransition(managedGraphStore& store, const vault::Records& records,
                                             const std::vector<profile::SyncRecord>& input) {
  return BuildLocalTransitionOf(store, records, input);
}

Result<LocalTransition> buildLocalTransition(managedGraphStore& store, const vault::RecordSet& records,
                                             const std::vector<profile::SyncRecord>& input) {
  return BuildLocalTransitionOf(store, records, input);
}

Result<VerifiedLocalChangeSet> prepareManagedLocal(managedGraphStore& store, const std::vector<profile::SyncRecord>& input,
                                                   std::optional<std::uint64_t> expected_generation) {
  if (!store.store) return Fail(ErrUnavailable());
  auto plan = std::make_shared<verifiedManagedLocalPlan>();
  Status s = store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (Status w = purposeWritableLocked(store, hold); !w) return w;
    // Read where the vault holds them: nothing changes them while the lock is held.
    const vault::RecordSet& records = hold.records();
    if (expected_generation) {
      std::optional<std::string> bytes = RecordBytes(records, kGraphKey);
      std::optional<std::uint64_t> generation;
      if (bytes && store.checked_graph && store.checked_graph->bytes == *bytes) {
        generation = store.checked_graph->graph.GraphGeneration;
      } else if (bytes) {
        if (Result<GraphV2> graph = Decode(*bytes, store.scopeKey)) generation = graph->GraphGeneration;
      }
      WipeText(bytes);
      if (!generation) return Fail(ErrUnavailable());
      if (*generation != *expected_generation) return Fail(ErrGenerationChanged());
    }
    // What the change replaces, taken before building it.
    plan->beforeGraph = KnownFingerprint(store, records, kGraphKey);
    plan->beforeRepository = KnownFingerprint(store, records, kRepositoryKey);
    plan->beforeIndex = Fingerprint(records, kBindingIndexKey);
    Result<LocalTransition> built = buildLocalTransition(store, records, input);
    if (!built) return Fail(built.error());
    Result<InvalidatedBindings> bindings = invalidatedBindingState(store, records, built->graph);
    if (!bindings) {
      WipeText(built->graph);
      WipeText(built->repository);
      return Fail(bindings.error());
    }
    plan->store = &store;
    plan->epoch = store.epoch;
    plan->graphRaw = std::move(built->graph);
    plan->repositoryRaw = std::move(built->repository);
    plan->indexRaw = std::move(bindings->index);
    plan->retiredSecrets = std::move(bindings->retired);
    plan->noOp = built->noOp;
    return Ok();
  });
  if (!s) return Fail(s.error());
  VerifiedLocalChangeSet out;
  out.plan_ = std::move(plan);
  return out;
}

namespace {

bool FingerprintsMatch(const managedGraphStore& store, const verifiedManagedLocalPlan& plan,
                       const vault::RecordSet& records) {
  if (KnownFingerprint(store, records, kGraphKey) != plan.beforeGraph) return false;
  if (KnownFingerprint(store, records, kRepositoryKey) != plan.beforeRepository) return false;
  if (Fingerprint(records, kBindingIndexKey) != plan.beforeIndex) return false;
  for (const auto& [key, fp] : plan.retiredSecrets) {
    if (Fingerprint(records, key) != fp) return false;
  }
  return true;
}

}  // namespace

Status applyManagedLocal(managedGraphStore& store, const VerifiedLocalChangeSet& change) {
  verifiedManagedLocalPlan* plan = change.plan_.get();
  if (!plan || plan->store != &store) return Fail(ErrUnavailable());
  struct Zero {
    verifiedManagedLocalPlan& plan;
    ~Zero() {
      WipeText(plan.graphRaw);
      WipeText(plan.repositoryRaw);
      WipeText(plan.indexRaw);
    }
  };
  Zero zero{*plan};
  return store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed() || plan->epoch != store.epoch) return Fail(ErrUnavailable());
    if (plan->noOp) {
      if (Status w = purposeWritableLocked(store, hold); !w) return w;
      return FingerprintsMatch(store, *plan, hold.records()) ? Ok() : Status(Fail(ErrUnavailable()));
    }
    // The records the change started from, as they stand under this hold: the write's copy of them
    // leaves out what the change puts anew (a store read-only for a migration refuses first).
    if (store.migration && !store.migrationVerified) return Fail(ErrReadOnly());
    if (!FingerprintsMatch(store, *plan, hold.records())) return Fail(ErrUnavailable());
    std::vector<std::string_view> replaced = {kGraphKey};
    if (plan->repositoryRaw) replaced.push_back(kRepositoryKey);
    if (plan->indexRaw) replaced.push_back(kBindingIndexKey);
    return updateLocked(store, hold, plan->epoch, false, replaced, [&](vault::Records& records) -> Status {
      PutRecordBytes(records, kGraphKey, plan->graphRaw);
      if (plan->repositoryRaw) PutRecordBytes(records, kRepositoryKey, *plan->repositoryRaw);
      if (plan->indexRaw) PutRecordBytes(records, kBindingIndexKey, *plan->indexRaw);
      for (const auto& [key, fp] : plan->retiredSecrets) EraseRecord(records, key);
      return Ok();
    });
  });
}

// ---- the local transaction role ----

namespace {

class ManagedLocalTx final : public LocalTx {
 public:
  explicit ManagedLocalTx(std::shared_ptr<managedGraphStore> store) : store_(std::move(store)) {}
  Status Apply(const VerifiedLocalChangeSet& change) override { return applyManagedLocal(*store_, change); }
  const managedGraphStore* store() const { return store_.get(); }

 private:
  std::shared_ptr<managedGraphStore> store_;
};

}  // namespace

std::shared_ptr<LocalTx> NewManagedLocalTx(std::shared_ptr<managedGraphStore> store) {
  return std::make_shared<ManagedLocalTx>(std::move(store));
}

bool OwnLocalTx(const LocalTx* role, const managedGraphStore* store) {
  const auto* own = dynamic_cast<const ManagedLocalTx*>(role);
  return own && own->store() == store;
}

}  // namespace kiv::clients::accountgraph
