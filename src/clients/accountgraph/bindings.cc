#include "clients/accountgraph/bindings.h"

#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store.h"
#include "base/encoding/encoding.h"
#include "contract/validation/registry.h"

#include <algorithm>

namespace kiv::clients::accountgraph {

namespace {

template <class R>
json::Table<R> StrictTable(std::vector<json::FieldSpec<R>> fields) {
  json::Table<R> table;
  table.fields = std::move(fields);
  table.names = json::NameMatch::kAsciiCaseInsensitive;
  return table;
}

}  // namespace

const json::Table<managedBindingEntry>& managedBindingEntry::JsonTable() {
  static const json::Table<managedBindingEntry> table = StrictTable<managedBindingEntry>({
      json::Optional("credentialId", &managedBindingEntry::CredentialId),
      json::Optional("credentialKind", &managedBindingEntry::CredentialKind),
      json::Optional("incarnation", &managedBindingEntry::Incarnation),
      json::Optional("generation", &managedBindingEntry::Generation),
      json::Optional("state", &managedBindingEntry::State),
      json::Optional("updatedAt", &managedBindingEntry::UpdatedAt),
      json::Optional("handle", &managedBindingEntry::Handle, json::kOmitEmpty),
  });
  return table;
}

const json::Table<managedBindingIndexV2>& managedBindingIndexV2::JsonTable() {
  static const json::Table<managedBindingIndexV2> table = StrictTable<managedBindingIndexV2>({
      json::Optional("v", &managedBindingIndexV2::V),
      json::Optional("scopeKey", &managedBindingIndexV2::ScopeKey),
      json::Optional("entries", &managedBindingIndexV2::Entries),
  });
  return table;
}

const json::Table<BindingHandle>& BindingHandle::JsonTable() {
  static const json::Table<BindingHandle> table = StrictTable<BindingHandle>({
      json::Optional("bindingId", &BindingHandle::BindingId),
      json::Optional("kind", &BindingHandle::Kind),
  });
  return table;
}

Result<managedBindingIndexV2> decodeManagedBindingIndex(std::string_view bytes, std::string_view scope_key) {
  if (!ValidScopeKey(scope_key)) return Fail(ErrMalformed());
  managedBindingIndexV2 index;
  if (!decodeManagedEntry(bytes, kBindingIndexSchema, kManagedEntryMaxBytes, &index)) return Fail(ErrMalformed());
  if (index.ScopeKey != scope_key) return Fail(ErrMalformed());
  std::string previous;
  for (const managedBindingEntry& e : index.Entries) {
    if (!(e.CredentialId > previous)) return Fail(ErrMalformed());
    if (e.CredentialKind == "prompt" && e.State == "bound") return Fail(ErrMalformed());
    previous = e.CredentialId;
  }
  return index;
}

std::string EncodeBindingIndex(const managedBindingIndexV2& index) { return json::EncodeRecord(index, kRecordWrite); }

Result<std::string> HandleSecretKey(const json::Value& handle) {
  // Read strictly, as a stored record is: one value, declared members only.
  Result<BindingHandle> h = json::FromValue<BindingHandle>(handle);
  if (!h || h->Kind != "file" || h->BindingId.empty()) return Fail(ErrUnavailable());
  return std::string(kSecretPrefix) + h->BindingId;
}

namespace {

template <class Held>
Result<InvalidatedBindings> InvalidatedBindingsOf(const managedGraphStore& store, const Held& records,
                                                  std::string_view new_graph) {
  InvalidatedBindings out;
  std::optional<std::string> stored = RecordBytes(records, kBindingIndexKey);
  if (!stored) return out;
  // The new graph as Decode gives it; the prepared change that wrote these bytes kept that.
  std::shared_ptr<const CheckedGraph> checked = store.checked_graph;
  std::optional<GraphV2> read;
  const GraphV2* graph = nullptr;
  if (checked && checked->bytes == new_graph) {
    graph = &checked->graph;
  } else {
    Result<GraphV2> decoded = Decode(new_graph, store.scopeKey);
    if (!decoded) return Fail(ErrUnavailable());
    graph = &read.emplace(std::move(*decoded));
  }
  Result<managedBindingIndexV2> index = decodeManagedBindingIndex(*stored, store.scopeKey);
  if (!index) return Fail(index.error());
  managedBindingIndexV2 kept{index->V, index->ScopeKey, {}};
  for (managedBindingEntry& e : index->Entries) {
    bool live = false;
    if (graph->Records.CredentialMetadata) {
      auto it = graph->Records.CredentialMetadata->find(e.CredentialId);
      live = it != graph->Records.CredentialMetadata->end() && !it->second.Deleted && it->second.Doc.has_value() &&
             it->second.Doc.value().Kind == e.CredentialKind;
    }
    if (live) {
      kept.Entries.push_back(std::move(e));
      continue;
    }
    if (!e.Handle.is_null()) {
      Result<std::string> key = HandleSecretKey(e.Handle);
      if (!key) return Fail(ErrUnavailable());
      out.retired[*key] = Fingerprint(records, *key);
    }
  }
  std::string bytes = EncodeBindingIndex(kept);
  if (Result<managedBindingIndexV2> check = decodeManagedBindingIndex(bytes, store.scopeKey); !check) {
    return Fail(check.error());
  }
  out.index = std::move(bytes);
  return out;
}

}  // namespace

Result<InvalidatedBindings> invalidatedBindingState(const managedGraphStore& store, const vault::Records& records,
                                                    std::string_view new_graph) {
  return InvalidatedBindingsOf(store, records, new_graph);
}

Result<InvalidatedBindings> invalidatedBindingState(const managedGraphStore& store, const vault::RecordSet& records,
                                                    std::string_view new_graph) {
  return InvalidatedBindingsOf(store, records, new_graph);
}

}  // namespace kiv::clients::accountgraph

// ---- binding transitions ----

namespace kiv::clients::accountgraph {

struct verifiedManagedBindingPlan {
  const managedGraphStore* store = nullptr;
  std::uint64_t epoch = 0;
  cloneRecordFingerprint beforeGraph, beforeRepository, beforeIndex;
  std::string graphRaw;
  std::optional<std::string> repositoryRaw;
  std::string indexRaw;
  std::string secretKey;
  std::string retiredSecretKey;
  cloneRecordFingerprint beforeSecret, beforeRetiredSecret;
  Secret secretRaw;
};

std::string bindingID(std::string_view scope_key, std::string_view credential_id, std::uint64_t generation) {
  std::string input(scope_key);
  input += '\0';
  input += credential_id;
  input += '\0';
  input += std::to_string(generation);
  crypto::Sha256Digest d = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(input.data()), input.size()));
  return encoding::Base64UrlEncode(ByteView(d).first(16));
}

Result<std::string> bindingIncarnation(const NativeBindingIntent& intent) {
  if (intent.IncarnationKind != "initial" || intent.TombstoneRevision || !intent.GrantID.empty()) {
    return Fail(ErrUnavailable());
  }
  return std::string(R"({"kind":"initial"})");
}

Result<VerifiedBindingIntent> prepareManagedBinding(managedGraphStore& store, const NativeBindingIntent& intent) {
  const bool bound = intent.State == "bound";
  // The author id is checked under the lock below: a retired-actor transition changes it there.
  if (!store.store || intent.CredentialID.empty() || !intent.Metadata ||
      intent.Metadata->ID != intent.CredentialID || intent.Metadata->Kind != intent.CredentialKind ||
      !(bound || intent.State == "unbound" || intent.State == "revoked") ||
      (intent.CredentialKind == "prompt" && bound) || intent.IncarnationKind != "initial") {
    return Fail(ErrUnavailable());
  }
  Result<std::string> incarnation = bindingIncarnation(intent);
  if (!incarnation) return Fail(incarnation.error());
  auto plan = std::make_shared<verifiedManagedBindingPlan>();
  Status s = store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (!ValidActorId(store.authorID)) return Fail(ErrUnavailable());
    if (Status w = purposeWritableLocked(store, hold); !w) return w;
    vault::Records records = CopyRecords(hold.records());
    struct Wipe {
      vault::Records& records;
      ~Wipe() { vault::WipeRecords(records); }
    } wipe{records};
    std::optional<std::string> graph_bytes = RecordBytes(records, kGraphKey);
    Result<GraphV2> graph = graph_bytes ? Decode(*graph_bytes, store.scopeKey) : Result<GraphV2>(Fail(ErrUnavailable()));
    WipeText(graph_bytes);
    if (!graph) return Fail(ErrUnavailable());
    if (graph->Records.CredentialMetadata) {
      auto it = graph->Records.CredentialMetadata->find(intent.CredentialID);
      if (it != graph->Records.CredentialMetadata->end() &&
          (it->second.Deleted || !it->second.Doc.has_value() || it->second.Doc.value().Kind != intent.CredentialKind)) {
        return Fail(ErrUnavailable());
      }
    }
    profile::SyncRecord record;
    profile::CredentialMetadataSyncRecord& m = record.CredentialMetadata.emplace();
    m.Type = "credentialMetadata";
    m.ID = intent.CredentialID;
    m.Doc.Set(*intent.Metadata);
    Result<LocalTransition> local = buildLocalTransition(store, records, {record});
    if (!local) return Fail(local.error());
    plan->graphRaw = std::move(local->graph);
    plan->repositoryRaw = std::move(local->repository);

    managedBindingIndexV2 index{2, store.scopeKey, {}};
    if (std::optional<std::string> stored = RecordBytes(records, kBindingIndexKey)) {
      Result<managedBindingIndexV2> decoded = decodeManagedBindingIndex(*stored, store.scopeKey);
      if (!decoded) return Fail(decoded.error());
      index = std::move(*decoded);
    }
    auto at = std::lower_bound(index.Entries.begin(), index.Entries.end(), intent.CredentialID,
                               [](const managedBindingEntry& e, const std::string& id) { return e.CredentialId < id; });
    std::uint64_t generation = 1;
    if (at != index.Entries.end() && at->CredentialId == intent.CredentialID) {
      if (intent.ExpectedGeneration != at->Generation) return Fail(ErrUnavailable());
      if (!at->Handle.is_null()) {
        Result<std::string> key = HandleSecretKey(at->Handle);
        if (!key) return Fail(ErrUnavailable());
        plan->retiredSecretKey = *key;
      }
      generation = at->Generation + 1;
      at = index.Entries.erase(at);
    } else if (intent.ExpectedGeneration != 0) {
      return Fail(ErrUnavailable());
    }
    if (generation > kMaxJsonInteger) return Fail(ErrUnavailable());
    managedBindingEntry entry;
    entry.CredentialId = intent.CredentialID;
    entry.CredentialKind = intent.CredentialKind;
    Result<json::Value> incarnation_value = contract::validation::DecodeJSONValue(*incarnation);
    if (!incarnation_value) return Fail(ErrUnavailable());
    entry.Incarnation = std::move(*incarnation_value);
    entry.Generation = generation;
    entry.State = intent.State;
    entry.UpdatedAt = MillisecondTimestamp(store.now->Now());
    if (bound) {
      if (intent.Secret.size() < 1 || intent.Secret.size() > kMaxBindingSecret) return Fail(ErrUnavailable());
      std::string id = bindingID(store.scopeKey, intent.CredentialID, generation);
      plan->secretKey = std::string(kSecretPrefix) + id;
      plan->secretRaw = intent.Secret.Clone();
      entry.Handle = json::Object{{"bindingId", id}, {"kind", "file"}};
    } else if (!intent.Secret.empty()) {
      return Fail(ErrUnavailable());
    }
    index.Entries.insert(at, std::move(entry));
    std::string index_bytes = EncodeBindingIndex(index);
    if (Result<managedBindingIndexV2> check = decodeManagedBindingIndex(index_bytes, store.scopeKey); !check) {
      return Fail(check.error());
    }
    plan->indexRaw = std::move(index_bytes);
    plan->store = &store;
    plan->epoch = store.epoch;
    plan->beforeGraph = Fingerprint(records, kGraphKey);
    plan->beforeRepository = Fingerprint(records, kRepositoryKey);
    plan->beforeIndex = Fingerprint(records, kBindingIndexKey);
    plan->beforeSecret = plan->secretKey.empty() ? cloneRecordFingerprint{} : Fingerprint(records, plan->secretKey);
    plan->beforeRetiredSecret =
        plan->retiredSecretKey.empty() ? cloneRecordFingerprint{} : Fingerprint(records, plan->retiredSecretKey);
    return Ok();
  });
  if (!s) {
    WipeText(plan->graphRaw);
    WipeText(plan->repositoryRaw);
    WipeText(plan->indexRaw);
    plan->secretRaw.Wipe();
    return Fail(s.error());
  }
  VerifiedBindingIntent out;
  out.plan_ = std::move(plan);
  return out;
}

Status applyManagedBinding(managedGraphStore& store, const VerifiedBindingIntent& intent) {
  verifiedManagedBindingPlan* plan = intent.plan_.get();
  if (!plan || plan->store != &store) return Fail(ErrUnavailable());
  struct Zero {
    verifiedManagedBindingPlan& plan;
    ~Zero() {
      WipeText(plan.graphRaw);
      WipeText(plan.repositoryRaw);
      WipeText(plan.indexRaw);
      plan.secretRaw.Wipe();
    }
  } zero{*plan};
  return store.Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed() || plan->epoch != store.epoch) return Fail(ErrUnavailable());
    return updateLocked(store, hold, plan->epoch, false, [&](vault::Records& records) -> Status {
      auto fp = [&](const std::string& key) {
        return key.empty() ? cloneRecordFingerprint{} : Fingerprint(records, key);
      };
      if (Fingerprint(records, kGraphKey) != plan->beforeGraph ||
          Fingerprint(records, kRepositoryKey) != plan->beforeRepository ||
          Fingerprint(records, kBindingIndexKey) != plan->beforeIndex || fp(plan->secretKey) != plan->beforeSecret ||
          fp(plan->retiredSecretKey) != plan->beforeRetiredSecret) {
        return Fail(ErrUnavailable());
      }
      PutRecordBytes(records, kGraphKey, plan->graphRaw);
      // A no-op metadata change over a graph without a repository leaves the key absent.
      if (plan->repositoryRaw) PutRecordBytes(records, kRepositoryKey, *plan->repositoryRaw);
      PutRecordBytes(records, kBindingIndexKey, plan->indexRaw);
      if (!plan->secretKey.empty()) {
        vault::RecordValue value{plan->secretRaw.Clone(), false};
        auto it = records.find(plan->secretKey);
        if (it != records.end()) it->second.bytes.Wipe();
        records[plan->secretKey] = std::move(value);
      }
      if (!plan->retiredSecretKey.empty() && plan->retiredSecretKey != plan->secretKey) {
        EraseRecord(records, plan->retiredSecretKey);
      }
      return Ok();
    });
  });
}

namespace {

class ManagedBindingTx final : public BindingTx {
 public:
  explicit ManagedBindingTx(std::shared_ptr<managedGraphStore> store) : store_(std::move(store)) {}
  Status Apply(const VerifiedBindingIntent& intent) override { return applyManagedBinding(*store_, intent); }
  const managedGraphStore* store() const { return store_.get(); }

 private:
  std::shared_ptr<managedGraphStore> store_;
};

}  // namespace

std::shared_ptr<BindingTx> NewManagedBindingTx(std::shared_ptr<managedGraphStore> store) {
  return std::make_shared<ManagedBindingTx>(std::move(store));
}

bool OwnBindingTx(const BindingTx* role, const managedGraphStore* store) {
  const auto* own = dynamic_cast<const ManagedBindingTx*>(role);
  return own && own->store() == store;
}

}  // namespace kiv::clients::accountgraph
