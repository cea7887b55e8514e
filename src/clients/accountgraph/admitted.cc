#include "clients/accountgraph/admitted.h"

#include "base/encoding/encoding.h"
#include "clients/accountgraph/bindings.h"
#include "clients/accountgraph/local.h"

namespace kiv::clients::accountgraph {

struct managedAdmittedOperation {
  const managedGraphStore* store = nullptr;
  std::uint64_t epoch = 0;
  NativeAdmittedRequest request;
  std::vector<managedPendingV2> capturedPending;
  std::uint64_t acknowledgeThrough = 0;
  GraphV2 capturedGraph;
  std::optional<NativeBaselineInstall> capturedBaseline;
  bool captured_rescan = false;
};

struct verifiedManagedAdmittedPlan {
  const managedGraphStore* store = nullptr;
  std::uint64_t epoch = 0;
  std::shared_ptr<managedAdmittedOperation> operation;
  cloneRecordFingerprint beforeGraph, beforeRepository, beforeBaseline, beforeIndex;
  std::string graphRaw;
  std::string repositoryRaw;
  std::optional<std::string> baselineRaw;
  std::optional<std::string> indexRaw;
  RetiredSecrets retiredSecrets;
};

namespace {
const NativeAdmittedRequest kNoRequest{};
const std::vector<managedPendingV2> kNoPending{};
const GraphV2 kNoGraph{};
const std::optional<NativeBaselineInstall> kNoBaseline{};

std::string_view AsText(const kiv::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
}  // namespace

const NativeAdmittedRequest& NativeAdmittedOperation::Request() const { return op_ ? op_->request : kNoRequest; }
const std::vector<managedPendingV2>& NativeAdmittedOperation::CapturedPending() const {
  return op_ ? op_->capturedPending : kNoPending;
}
const GraphV2& NativeAdmittedOperation::CapturedGraph() const { return op_ ? op_->capturedGraph : kNoGraph; }
const std::optional<NativeBaselineInstall>& NativeAdmittedOperation::CapturedBaseline() const {
  return op_ ? op_->capturedBaseline : kNoBaseline;
}
std::uint64_t NativeAdmittedOperation::AcknowledgeThrough() const { return op_ ? op_->acknowledgeThrough : 0; }
void NativeAdmittedOperation::SetAcknowledgeThrough(std::uint64_t sequence) {
  if (op_) op_->acknowledgeThrough = sequence;
}
bool NativeAdmittedOperation::CapturedRescan() const { return op_ && op_->captured_rescan; }
bool NativeAdmittedOperation::BelongsTo(const managedGraphStore& store) const { return op_ && op_->store == &store; }
std::uint64_t NativeAdmittedOperation::Epoch() const { return op_ ? op_->epoch : 0; }

Result<NativeAdmittedOperation> beginManagedAdmitted(managedGraphStore& store, std::uint64_t expected_graph_generation,
                                                     std::uint64_t pending_through) {
  if (!store.store) return Fail(ErrUnavailable());
  auto op = std::make_shared<managedAdmittedOperation>();
  Status s = store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (Status w = purposeWritableLocked(store, hold); !w) return w;
    vault::Records records = CopyRecords(hold.records());
    struct Wipe {
      vault::Records& records;
      ~Wipe() { vault::WipeRecords(records); }
    } wipe{records};
    std::optional<std::string> graph_bytes = RecordBytes(records, kGraphKey);
    Result<GraphV2> graph = graph_bytes ? Decode(*graph_bytes, store.scopeKey) : Result<GraphV2>(Fail(ErrUnavailable()));
    WipeText(graph_bytes);
    if (!graph || graph->GraphGeneration != expected_graph_generation) return Fail(ErrUnavailable());
    std::optional<std::string> stored = RecordBytes(records, kRepositoryKey);
    std::optional<std::string> body = RecordBytes(records, kBaselineBodyKey);
    if (!stored) return Fail(ErrUnavailable());
    Result<managedRepositoryV2> repo = decodeManagedRepository(*stored, body, store.scopeKey);
    if (!repo || repo->NextSequence < pending_through) return Fail(ErrUnavailable());
    for (const managedPendingV2& p : repo->Pending) {
      if (p.Sequence <= pending_through) op->capturedPending.push_back(p);
    }
    if (repo->Baseline) {
      NativeBaselineInstall b;
      b.ETag = repo->Baseline->Etag;
      b.Generation = repo->Baseline->Generation;
      b.ConfigEpoch = repo->Baseline->ConfigEpoch;
      b.Empty = repo->Baseline->Empty;
      if (body) b.Body.assign(reinterpret_cast<const std::byte*>(body->data()),
                              reinterpret_cast<const std::byte*>(body->data()) + body->size());
      op->capturedBaseline = std::move(b);
    }
    op->store = &store;
    op->epoch = store.epoch;
    op->request = {expected_graph_generation, pending_through};
    op->acknowledgeThrough = pending_through;
    op->capturedGraph = std::move(*graph);
    op->captured_rescan = repo->RescanRequired;
    return Ok();
  });
  if (!s) return Fail(s.error());
  NativeAdmittedOperation out;
  out.op_ = std::move(op);
  return out;
}

Result<VerifiedAdmittedSnapshot> prepareManagedAdmitted(managedGraphStore& store, const NativeAdmittedOperation& operation,
                                                        const NativeAdmittedSnapshot& snapshot) {
  std::shared_ptr<managedAdmittedOperation> op = operation.op_;
  if (!op || op->store != &store) return Fail(ErrUnavailable());
  Result<std::string> admitted = Encode(store.scopeKey, snapshot.Graph);
  const NativeBaselineInstall& baseline = snapshot.Baseline;
  if (!admitted || baseline.ETag.empty() || baseline.Generation > kMaxJsonInteger ||
      baseline.ConfigEpoch > kMaxJsonInteger || (baseline.Empty ? !baseline.Body.empty() : baseline.Body.empty())) {
    return Fail(ErrUnavailable());
  }
  auto plan = std::make_shared<verifiedManagedAdmittedPlan>();
  Status s = store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (op->epoch != store.epoch) return Fail(ErrUnavailable());
    if (Status w = purposeWritableLocked(store, hold); !w) return w;
    vault::Records records = CopyRecords(hold.records());
    struct Wipe {
      vault::Records& records;
      ~Wipe() { vault::WipeRecords(records); }
    } wipe{records};
    std::optional<std::string> stored = RecordBytes(records, kRepositoryKey);
    if (!stored) return Fail(ErrUnavailable());
    Result<managedRepositoryV2> repo =
        decodeManagedRepository(*stored, RecordBytes(records, kBaselineBodyKey), store.scopeKey);
    if (!repo) return Fail(repo.error());
    const std::uint64_t through = op->request.PendingThrough;
    std::vector<managedPendingV2> exchanged, queue;
    for (const managedPendingV2& p : repo->Pending) {
      if (p.Sequence <= through) exchanged.push_back(p);
      if (p.Sequence > op->acknowledgeThrough) queue.push_back(p);
    }
    if (!(exchanged == op->capturedPending)) return Fail(ErrUnavailable());
    if (repo->RescanRequired && repo->GraphGeneration != op->request.ExpectedGraphGeneration) {
      return Fail(ErrUnavailable());
    }
    if (repo->Baseline &&
        (baseline.Generation < repo->Baseline->Generation || baseline.ConfigEpoch < repo->Baseline->ConfigEpoch)) {
      return Fail(ErrUnavailable());
    }
    repo->Pending = queue;
    std::optional<std::string> local_bytes = RecordBytes(records, kGraphKey);
    Result<GraphV2> local = local_bytes ? Decode(*local_bytes, store.scopeKey) : Result<GraphV2>(Fail(ErrUnavailable()));
    WipeText(local_bytes);
    Result<GraphV2> next = Decode(*admitted, store.scopeKey);
    if (!local || !next) return Fail(ErrUnavailable());
    for (const managedPendingV2& p : queue) {
      if (p.Sequence <= through) continue;
      Result<profile::SyncRecord> record = StrictDecodeSyncRecord(p.Record);
      if (!record) return Fail(ErrUnavailable());
      Result<RecordFields> fields = syncRecordFields(*record);
      if (!fields) return Fail(ErrUnavailable());
      FoundRecord held = recordAt(fields->kind, fields->fields->ID, *local);
      if (!held.found) return Fail(ErrUnavailable());
      putRecord(next->Records, fields->kind, fields->fields->ID, held.record);
    }
    if (local->Records.CredentialMetadata) {
      for (const auto& [id, record] : *local->Records.CredentialMetadata) {
        if (!record.Deleted || !next->Records.CredentialMetadata) continue;
        auto it = next->Records.CredentialMetadata->find(id);
        if (it != next->Records.CredentialMetadata->end() && !it->second.Deleted) return Fail(ErrUnavailable());
      }
    }
    next->GraphGeneration = std::max(next->GraphGeneration, local->GraphGeneration);
    Result<std::string> graph_bytes = Encode(store.scopeKey, *next);
    if (!graph_bytes) return Fail(ErrUnavailable());
    repo->GraphGeneration = next->GraphGeneration;
    crypto::Sha256Digest digest = crypto::Sha256(ByteView(baseline.Body));
    repo->Baseline = managedBaselineV2{baseline.ETag,
                                       baseline.Generation,
                                       baseline.ConfigEpoch,
                                       encoding::HexEncode(ByteView(digest)),
                                       baseline.Empty,
                                       op->acknowledgeThrough};
    // A push the service acknowledged through the last sequence ever queued has carried every
    // local change, those the full queue could not list included: the rescan is done.
    if (repo->RescanRequired && op->acknowledgeThrough == repo->NextSequence) repo->RescanRequired = false;
    std::string repository_bytes = EncodeRepository(*repo);
    std::optional<std::string> body;
    if (!baseline.Empty) body = std::string(AsText(baseline.Body));
    Result<managedRepositoryV2> check = decodeManagedRepository(repository_bytes, body, store.scopeKey);
    if (!check) return Fail(check.error());
    Result<InvalidatedBindings> bindings = invalidatedBindingState(store, records, *graph_bytes);
    if (!bindings) return Fail(bindings.error());
    plan->store = &store;
    plan->epoch = store.epoch;
    plan->operation = op;
    plan->beforeGraph = Fingerprint(records, kGraphKey);
    plan->beforeRepository = Fingerprint(records, kRepositoryKey);
    plan->beforeBaseline = Fingerprint(records, kBaselineBodyKey);
    plan->beforeIndex = Fingerprint(records, kBindingIndexKey);
    plan->graphRaw = std::move(*graph_bytes);
    plan->repositoryRaw = std::move(repository_bytes);
    plan->baselineRaw = std::move(body);
    plan->indexRaw = std::move(bindings->index);
    plan->retiredSecrets = std::move(bindings->retired);
    return Ok();
  });
  WipeText(*admitted);
  if (!s) return Fail(s.error());
  VerifiedAdmittedSnapshot out;
  out.plan_ = std::move(plan);
  return out;
}

Status applyManagedAdmitted(managedGraphStore& store, const VerifiedAdmittedSnapshot& snapshot) {
  verifiedManagedAdmittedPlan* plan = snapshot.plan_.get();
  if (!plan || plan->store != &store || !plan->operation || plan->operation->store != &store) {
    return Fail(ErrUnavailable());
  }
  struct Zero {
    verifiedManagedAdmittedPlan& plan;
    ~Zero() {
      WipeText(plan.graphRaw);
      WipeText(plan.repositoryRaw);
      WipeText(plan.baselineRaw);
      WipeText(plan.indexRaw);
    }
  } zero{*plan};
  return store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed() || plan->epoch != store.epoch) return Fail(ErrUnavailable());
    return updateLocked(store, hold, plan->epoch, false, [&](vault::Records& records) -> Status {
      if (Fingerprint(records, kGraphKey) != plan->beforeGraph ||
          Fingerprint(records, kRepositoryKey) != plan->beforeRepository ||
          Fingerprint(records, kBaselineBodyKey) != plan->beforeBaseline ||
          Fingerprint(records, kBindingIndexKey) != plan->beforeIndex) {
        return Fail(ErrUnavailable());
      }
      for (const auto& [key, fp] : plan->retiredSecrets) {
        if (Fingerprint(records, key) != fp) return Fail(ErrUnavailable());
      }
      PutRecordBytes(records, kGraphKey, plan->graphRaw);
      PutRecordBytes(records, kRepositoryKey, plan->repositoryRaw);
      if (plan->baselineRaw) {
        PutRecordBytes(records, kBaselineBodyKey, *plan->baselineRaw);
      } else {
        EraseRecord(records, kBaselineBodyKey);
      }
      if (plan->indexRaw) PutRecordBytes(records, kBindingIndexKey, *plan->indexRaw);
      for (const auto& [key, fp] : plan->retiredSecrets) EraseRecord(records, key);
      return Ok();
    });
  });
}

namespace {

class ManagedAdmittedTx final : public AdmittedTx {
 public:
  explicit ManagedAdmittedTx(std::shared_ptr<managedGraphStore> store) : store_(std::move(store)) {}
  Status Apply(const VerifiedAdmittedSnapshot& snapshot) override { return applyManagedAdmitted(*store_, snapshot); }
  const managedGraphStore* store() const { return store_.get(); }

 private:
  std::shared_ptr<managedGraphStore> store_;
};

}  // namespace

std::shared_ptr<AdmittedTx> NewManagedAdmittedTx(std::shared_ptr<managedGraphStore> store) {
  return std::make_shared<ManagedAdmittedTx>(std::move(store));
}

bool OwnAdmittedTx(const AdmittedTx* role, const managedGraphStore* store) {
  const auto* own = dynamic_cast<const ManagedAdmittedTx*>(role);
  return own && own->store() == store;
}

}  // namespace kiv::clients::accountgraph
