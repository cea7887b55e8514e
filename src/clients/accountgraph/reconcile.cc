#include "clients/accountgraph/reconcile.h"

#include <set>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/json/lenient.h"
#include "clients/accountgraph/local.h"

namespace kiv::clients::accountgraph {

// The captured exchange inside a service operation.
struct serviceAccess {
  static const NativeAdmittedOperation& Of(const NativeServiceOperation& op) { return op.admitted_; }
};

namespace {

std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string Identity(std::string_view family, std::string_view id) {
  std::string out(family);
  out.push_back('\0');
  out += id;
  return out;
}

struct Identified {
  profile::SyncRecord record;
  std::string family;
  std::string id;
};

Result<Identified> IdentifyPending(const managedPendingV2& pending) {
  Result<profile::SyncRecord> record = StrictDecodeSyncRecord(pending.Record);
  if (!record) return Fail(ErrUnavailable());
  Result<RecordFields> fields = syncRecordFields(*record);
  if (!fields) return Fail(ErrUnavailable());
  Identified out{{}, std::string(fields->kind), fields->fields->ID};
  out.record = std::move(*record);
  return out;
}

// Every (family, id) a graph holds, in document order.
std::vector<std::pair<std::string, std::string>> GraphIdentities(const GraphV2& graph) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](std::string_view family, const auto& map) {
    if (!map) return;
    for (const auto& [id, record] : *map) out.emplace_back(std::string(family), id);
  };
  const accountgraph::Records& r = graph.Records;
  add("profile", r.Profiles);
  add("folder", r.Folders);
  add("tag", r.Tags);
  add("favorite", r.Favorites);
  add("template", r.Templates);
  add("broker", r.Brokers);
  add("credentialMetadata", r.CredentialMetadata);
  add("providerFolderOverlay", r.ProviderFolderOverlays);
  return out;
}

// A deep copy through the graph codec.
Result<GraphV2> CopyGraph(const GraphV2& graph, std::string_view scope_key) {
  Result<std::string> bytes = Encode(scope_key, graph);
  if (!bytes) return Fail(ErrUnavailable());
  Result<GraphV2> copy = Decode(*bytes, scope_key);
  WipeText(*bytes);
  if (!copy) return Fail(ErrUnavailable());
  return copy;
}

const profile::SyncRecord* Present(const FoundRecord& found) { return found.found ? &found.record : nullptr; }

std::string_view FoldedName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kMembers[] = {
      {"v", "v"}, {"generatedat", "generatedAt"}, {"deviceid", "deviceId"},
      {"libraryversion", "libraryVersion"}, {"records", "records"}};
  std::string folded = json::internal::FoldKey(name);
  for (const auto& [key, member] : kMembers) {
    if (folded == key) return member;
  }
  return {};
}

// Steps 1-4 of binding a response to the exchange: the operation is this store's, of its current
// epoch; the response is consumed by the caller; the authority is this account's and its actor's.
Status OperationOfStore(managedGraphStore& store, const NativeServiceOperation& operation) {
  const NativeAdmittedOperation& captured = serviceAccess::Of(operation);
  if (!captured.BelongsTo(store)) return Fail(ErrUnavailable());
  bool current = false;
  Status held = store.Hold([&](vault::ManagedHold& hold) -> Status {
    current = !hold.closed() && captured.Epoch() == store.epoch;
    return Ok();
  });
  if (!held || !current) return Fail(ErrUnavailable());
  return Ok();
}

Status AuthorityOfStore(managedGraphStore& store, const ServiceAuthority& authority) {
  if (store.kind != kScopeAccount || store.accountPrincipal.empty() || store.accountPrincipal != authority.AccountID) {
    return Fail(ErrUnavailable());
  }
  bool bound = false;
  std::string author;
  Status held = store.Hold([&](vault::ManagedHold&) -> Status {
    bound = store.authorBound;
    author = store.authorID;
    return Ok();
  });
  if (!held || !bound || author != authority.ActorID || authority.CredentialEpoch == 0) return Fail(ErrUnavailable());
  return Ok();
}

NativeBaselineInstall InstallOf(const ServiceSnapshot& snapshot) {
  NativeBaselineInstall b;
  b.ETag = snapshot.ETag;
  b.Generation = snapshot.Generation;
  b.ConfigEpoch = snapshot.ConfigEpoch;
  b.Empty = snapshot.Empty;
  b.Body = snapshot.Blob;
  return b;
}

void WipeBytes(kiv::Bytes& bytes) {
  std::fill(bytes.begin(), bytes.end(), std::byte{0});
  bytes.clear();
}

}  // namespace

Result<NativeServiceOperation> BeginManagedService(managedGraphStore& store, const NativeAdmittedRequest& request) {
  Result<NativeAdmittedOperation> captured =
      beginManagedAdmitted(store, request.ExpectedGraphGeneration, request.PendingThrough);
  if (!captured) return Fail(captured.error());
  NativeServiceOperation out;
  out.admitted_ = std::move(*captured);
  return out;
}

GraphV2 EmptyServiceGraph(std::string_view scope_key) { return EmptyGraph(scope_key); }

Result<GraphV2> decodeManagedServiceGraph(ByteView blob, std::string_view scope_key) {
  std::string_view text = AsText(blob);
  Result<json::Value> value = StrictRecordValue(text);
  if (!value || !value->if_object()) return Fail(ErrUnavailable());
  struct WipeValue {
    json::Value& value;
    ~WipeValue() { json::WipeTexts(value); }
  } wipe_value{*value};
  const json::Value* records = nullptr;
  for (const json::Member& m : *value->if_object()) {
    std::string_view member = FoldedName(m.name);
    if (member.empty()) return Fail(ErrUnavailable());
    if (member == "records") records = &m.value;
  }
  profile::SyncBlobV1 typed;
  if (!json::DecodeLenient(text, typed) || typed.V != 1 || static_cast<std::uint64_t>(typed.LibraryVersion) > kMaxJsonInteger) {
    return Fail(ErrUnavailable());
  }
  GraphV2 graph = EmptyGraph(scope_key);
  graph.GraphGeneration = static_cast<std::uint64_t>(typed.LibraryVersion);
  if (records) {
    const json::Array* list = records->if_array();
    if (!list) return Fail(ErrUnavailable());
    for (const json::Value& element : *list) {
      Result<profile::SyncRecord> record = StrictDecodeSyncRecord(element);
      if (!record) return Fail(ErrUnavailable());
      Result<RecordFields> fields = syncRecordFields(*record);
      if (!fields) return Fail(ErrUnavailable());
      if (recordAt(fields->kind, fields->fields->ID, graph).found) return Fail(ErrUnavailable());
      putRecord(graph.Records, fields->kind, fields->fields->ID, *record);
    }
  }
  Result<std::string> bytes = Encode(scope_key, graph);
  if (!bytes) return Fail(bytes.error());
  Result<GraphV2> checked = Decode(*bytes, scope_key);
  WipeText(*bytes);
  if (!checked) return Fail(checked.error());
  return checked;
}

bool sameSyncRecord(const profile::SyncRecord* a, const profile::SyncRecord* b) {
  if (!a || !b) return !a && !b;
  Result<std::string> left = EncodeSyncRecord(*a);
  Result<std::string> right = EncodeSyncRecord(*b);
  bool same = left && right && *left == *right;
  if (left) WipeText(*left);
  if (right) WipeText(*right);
  return same;
}

Result<NativeReconciliationCandidate> reconciliationCandidate(const profile::SyncRecord& record,
                                                              std::string_view family, std::string_view id) {
  Result<profile::SyncRecord> copy = cloneSyncRecord(record);
  if (!copy) return Fail(ErrUnavailable());
  Result<RecordFields> fields = syncRecordFields(*copy);
  if (!fields || fields->kind != family || fields->fields->ID != id) return Fail(ErrUnavailable());
  Result<std::string> document = EncodeSyncRecord(*copy);
  if (!document) return Fail(ErrUnavailable());
  NativeReconciliationCandidate out;
  out.Revision = fields->fields->Revision;
  out.Deleted = fields->fields->Deleted;
  out.Incarnation = Identity(family, id);
  out.Document = std::move(*document);
  return out;
}

int compareManagedServiceRevision(const profile::Revision& a, const profile::Revision& b) {
  if (int c = std::string_view(a.WallTime).compare(b.WallTime); c != 0) return c < 0 ? -1 : 1;
  if (a.Counter != b.Counter) return a.Counter < b.Counter ? -1 : 1;
  if (int c = std::string_view(a.ActorID).compare(b.ActorID); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

std::optional<NativeReconciliationCandidate> managedServiceWinner(const NativeReconciliationCandidate& left,
                                                                  const NativeReconciliationCandidate& right) {
  if (left.Incarnation.empty() || left.Incarnation != right.Incarnation) return std::nullopt;
  int order = compareManagedServiceRevision(left.Revision, right.Revision);
  if (order == 0) return std::nullopt;
  static const std::string kCredentialPrefix = Identity("credentialMetadata", "");
  if (left.Deleted != right.Deleted && left.Incarnation.compare(0, kCredentialPrefix.size(), kCredentialPrefix) == 0) {
    return left.Deleted ? left : right;
  }
  return order < 0 ? right : left;
}

Result<Reconciled> reconcileManagedServicePull(const NativeAdmittedOperation& operation, const GraphV2& service,
                                               std::string_view scope_key, bool rescan) {
  GraphV2 base = EmptyGraph(scope_key);
  const std::optional<NativeBaselineInstall>& baseline = operation.CapturedBaseline();
  if (baseline && !baseline->Empty) {
    Result<GraphV2> decoded = decodeManagedServiceGraph(ByteView(baseline->Body), scope_key);
    if (!decoded) return Fail(decoded.error());
    base = std::move(*decoded);
  }
  Result<GraphV2> result = CopyGraph(service, scope_key);
  if (!result) return Fail(result.error());
  const GraphV2& local = operation.CapturedGraph();

  // The local changes: the queued entries in queue order, each record once; during a rescan also
  // every record the captured graph holds otherwise than the base.
  std::vector<std::pair<std::string, std::string>> changed;
  std::set<std::string> seen;
  for (const managedPendingV2& pending : operation.CapturedPending()) {
    Result<Identified> entry = IdentifyPending(pending);
    if (!entry) return Fail(entry.error());
    if (!seen.insert(Identity(entry->family, entry->id)).second) continue;
    changed.emplace_back(entry->family, entry->id);
  }
  if (rescan) {
    // Records are never removed locally (a deletion is a tombstone), so the captured graph
    // names every record a local change can have touched.
    for (const auto& [family, id] : GraphIdentities(local)) {
      if (seen.count(Identity(family, id))) continue;
      FoundRecord held = recordAt(family, id, local);
      FoundRecord before = recordAt(family, id, base);
      if (sameSyncRecord(Present(held), Present(before))) continue;
      seen.insert(Identity(family, id));
      changed.emplace_back(family, id);
    }
  }

  Reconciled out;
  for (const auto& [family, id] : changed) {
    FoundRecord mine = recordAt(family, id, local);
    if (!mine.found) return Fail(ErrUnavailable());
    FoundRecord before = recordAt(family, id, base);
    FoundRecord theirs = recordAt(family, id, service);
    if (sameSyncRecord(Present(theirs), Present(before)) || sameSyncRecord(&mine.record, Present(theirs))) {
      putRecord(result->Records, family, id, mine.record);
      continue;
    }
    if (sameSyncRecord(&mine.record, Present(before))) continue;  // the service's record stays
    if (!theirs.found) return Fail(ErrUnavailable());
    Result<NativeReconciliationCandidate> left = reconciliationCandidate(mine.record, family, id);
    Result<NativeReconciliationCandidate> right = reconciliationCandidate(theirs.record, family, id);
    if (!left || !right) return Fail(ErrUnavailable());
    std::optional<NativeReconciliationCandidate> winner = managedServiceWinner(*left, *right);
    if (!winner) return Fail(ErrUnavailable());
    if (winner->Document == left->Document) putRecord(result->Records, family, id, mine.record);
    WipeText(winner->Document);
    out.conflicts.push_back({id, family, id, std::move(*left), std::move(*right)});
  }
  result->GraphGeneration = std::max(result->GraphGeneration, local.GraphGeneration);
  out.graph = std::move(*result);
  return out;
}

PulledSnapshot prepareManagedVerifiedPull(managedGraphStore& store, const NativeServiceOperation& operation,
                                          const std::shared_ptr<ServicePullResponse>& response) {
  PulledSnapshot out;
  out.snapshot = Fail(ErrUnavailable());
  if (!OperationOfStore(store, operation) || !response) return out;
  std::optional<ConsumedServicePull> consumed = response->Consume();
  if (!consumed) return out;
  struct Wipe {
    kiv::Bytes& blob;
    ~Wipe() { WipeBytes(blob); }
  } wipe{consumed->Snapshot.Blob};
  if (!AuthorityOfStore(store, consumed->Authority)) return out;
  // A copy of the handle: it shares the captured exchange, whose acknowledgement is set here.
  NativeAdmittedOperation captured = serviceAccess::Of(operation);
  const ServiceSnapshot& snapshot = consumed->Snapshot;
  if (snapshot.NotModified) return out;
  const std::optional<NativeBaselineInstall>& baseline = captured.CapturedBaseline();
  if (consumed->BaseETag != (baseline ? baseline->ETag : std::string())) return out;
  GraphV2 service = EmptyGraph(store.scopeKey);
  if (!snapshot.Empty) {
    Result<GraphV2> decoded = decodeManagedServiceGraph(ByteView(snapshot.Blob), store.scopeKey);
    if (!decoded) {
      out.snapshot = Fail(decoded.error());
      return out;
    }
    service = std::move(*decoded);
  }
  Result<Reconciled> merged = reconcileManagedServicePull(captured, service, store.scopeKey, captured.CapturedRescan());
  if (!merged) {
    out.snapshot = Fail(merged.error());
    return out;
  }
  out.conflicts = std::move(merged->conflicts);
  captured.SetAcknowledgeThrough(0);
  NativeAdmittedSnapshot admitted{std::move(merged->graph), InstallOf(snapshot)};
  out.snapshot = prepareManagedAdmitted(store, captured, admitted);
  WipeBytes(admitted.Baseline.Body);
  return out;
}

Result<VerifiedAdmittedSnapshot> prepareManagedVerifiedPush(managedGraphStore& store,
                                                            const NativeServiceOperation& operation,
                                                            const std::shared_ptr<ServiceMutationResponse>& response,
                                                            ByteView pushed_body) {
  if (!OperationOfStore(store, operation) || !response) return Fail(ErrUnavailable());
  std::optional<ConsumedServiceMutation> consumed = response->Consume();
  if (!consumed) return Fail(ErrUnavailable());
  struct Wipe {
    kiv::Bytes& blob;
    ~Wipe() { WipeBytes(blob); }
  } wipe{consumed->Head.Blob};
  if (!AuthorityOfStore(store, consumed->Authority)) return Fail(ErrUnavailable());
  // A copy of the handle: it shares the captured exchange, whose acknowledgement is set here.
  NativeAdmittedOperation captured = serviceAccess::Of(operation);
  crypto::Sha256Digest digest = crypto::Sha256(pushed_body);
  if (!std::equal(digest.begin(), digest.end(), consumed->BodyDigest.begin(), consumed->BodyDigest.end())) {
    return Fail(ErrUnavailable());
  }
  const std::optional<NativeBaselineInstall>& baseline = captured.CapturedBaseline();
  if (!baseline || consumed->BaseGeneration != baseline->Generation || consumed->BaseETag != baseline->ETag) {
    return Fail(ErrUnavailable());
  }
  Result<GraphV2> pushed = decodeManagedServiceGraph(pushed_body, store.scopeKey);
  if (!pushed) return Fail(pushed.error());
  Result<std::string> pushed_bytes = Encode(store.scopeKey, *pushed);
  Result<std::string> captured_bytes = Encode(store.scopeKey, captured.CapturedGraph());
  bool same = pushed_bytes && captured_bytes && *pushed_bytes == *captured_bytes;
  if (pushed_bytes) WipeText(*pushed_bytes);
  if (captured_bytes) WipeText(*captured_bytes);
  if (!same) return Fail(ErrUnavailable());
  const ServiceSnapshot& head = consumed->Head;
  if (head.NotModified || head.Generation < consumed->Generation || head.ETag.empty()) return Fail(ErrUnavailable());
  GraphV2 held = EmptyGraph(store.scopeKey);
  if (!head.Empty) {
    Result<GraphV2> decoded = decodeManagedServiceGraph(ByteView(head.Blob), store.scopeKey);
    if (!decoded) return Fail(decoded.error());
    held = std::move(*decoded);
  }
  for (const managedPendingV2& pending : captured.CapturedPending()) {
    Result<profile::SyncRecord> record = StrictDecodeSyncRecord(pending.Record);
    if (!record) return Fail(ErrUnavailable());
    Result<RecordFields> fields = syncRecordFields(*record);
    if (!fields) return Fail(fields.error());
    FoundRecord at_head = recordAt(fields->kind, fields->fields->ID, held);
    if (!at_head.found) return Fail(ErrUnavailable());
    Result<RecordFields> head_fields = syncRecordFields(at_head.record);
    if (!head_fields) return Fail(ErrUnavailable());
    if (head_fields->fields->Revision == fields->fields->Revision && !sameSyncRecord(&at_head.record, &*record)) {
      return Fail(ErrUnavailable());
    }
  }
  captured.SetAcknowledgeThrough(captured.Request().PendingThrough);
  NativeAdmittedSnapshot admitted{std::move(held), InstallOf(head)};
  Result<VerifiedAdmittedSnapshot> plan = prepareManagedAdmitted(store, captured, admitted);
  WipeBytes(admitted.Baseline.Body);
  return plan;
}

}  // namespace kiv::clients::accountgraph
