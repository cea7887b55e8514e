#include "clients/accountgraph/metadata.h"

#include <memory>

#include "platform/pinned/pinned.h"

namespace kiv::clients::accountgraph {

Result<MetadataSnapshot> metadataSnapshotLocked(const managedGraphStore& store, vault::ManagedHold& hold) {
  if (hold.closed()) return Fail(ErrMalformed());
  vault::Records records = CopyRecords(hold.records());
  struct Wipe {
    vault::Records& records;
    ~Wipe() { vault::WipeRecords(records); }
  } wipe{records};
  if (!validate(store, records, store.epoch)) return Fail(ErrMalformed());
  std::optional<std::string> graph_bytes = RecordBytes(records, kGraphKey);
  if (!graph_bytes) return Fail(ErrMalformed());
  Result<GraphV2> graph = Decode(*graph_bytes, store.scopeKey);
  if (!graph) return Fail(graph.error());
  Result<std::string> provenance = cloneProvenance(records, store.scopeKey, {}, *graph);
  if (!provenance) return Fail(provenance.error());
  Result<managedCloneProvenance> links = decodeCloneProvenance(*provenance, store.scopeKey);
  if (!links) return Fail(links.error());
  Result<ManagedSyncState> sync = SyncStateOf(records, store.scopeKey);
  if (!sync) return Fail(sync.error());
  MetadataSnapshot out;
  out.Graph = std::move(*graph);
  out.Sync = std::move(sync->sync);
  out.PendingRecords = std::move(sync->pending_records);
  out.CloneLinks = std::move(links->links);
  return out;
}

Result<MetadataSnapshot> CaptureManagedMetadata(const Access& access) {
  Result<std::shared_ptr<managedGraphStore>> store = managedStoreForAccess(access);
  if (!store) return Fail(store.error());
  Result<MetadataSnapshot> out = Fail(ErrMalformed());
  Status s = (*store)->Hold([&](vault::ManagedHold& hold) -> Status {
    out = metadataSnapshotLocked(**store, hold);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

namespace {

// The snapshot of a vault opened for the call by a transient store of that kind, scope key and
// epoch; the vault is closed on every way out. `admit` checks the opened records first.
Result<MetadataSnapshot> SnapshotOfOpened(const std::string& path, ByteView passphrase, const vault::StoreOptions& options,
                                          const ScopeKind& kind, std::string_view scope_key,
                                          const std::function<Result<std::uint64_t>(const vault::Records&)>& admit) {
  Result<std::unique_ptr<vault::Store>> opened = vault::Store::OpenWithMode(path, passphrase, true, options);
  if (!opened) return Fail(opened.error());
  managedGraphStore store;
  store.store = std::move(*opened);
  store.kind = kind;
  store.scopeKey = std::string(scope_key);
  Result<MetadataSnapshot> out = Fail(ErrMalformed());
  Status s = store.Hold([&](vault::ManagedHold& hold) -> Status {
    vault::Records records = CopyRecords(hold.records());
    Result<std::uint64_t> epoch = admit(records);
    vault::WipeRecords(records);
    if (!epoch) return Fail(epoch.error());
    store.epoch = *epoch;
    out = metadataSnapshotLocked(store, hold);
    return Ok();
  });
  store.store->Close();
  if (!s) return Fail(s.error());
  return out;
}

bool Absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<managedModeRecord> ModeOf(const vault::Records& records) {
  std::optional<std::string> bytes = RecordBytes(records, kModeKey);
  Result<managedModeRecord> mode = bytes ? strictDecode<managedModeRecord>(*bytes) : Result<managedModeRecord>(Fail(ErrMalformed()));
  if (!mode) return Fail(ErrMalformed());
  return mode;
}

}  // namespace

Result<MetadataSnapshot> ReadManagedMetadata(const ScopeContext& context, ByteView passphrase,
                                             const vault::StoreOptions& options) {
  const ScopeKind kind = context.Kind();
  if ((kind != kScopeLocal && kind != kScopeAccount) || !Absolute(context.Path()) || !ValidScopeKey(context.ScopeKey()) ||
      passphrase.empty()) {
    return Fail(ErrMalformed());
  }
  const std::uint64_t epoch = context.LifecycleEpoch();
  return SnapshotOfOpened(context.Path(), passphrase, options, kind, context.ScopeKey(),
                          [&](const vault::Records& records) -> Result<std::uint64_t> {
                            Result<managedModeRecord> mode = ModeOf(records);
                            if (!mode || mode->Mode != kModeWritable || mode->LifecycleEpoch != epoch) {
                              return Fail(ErrMalformed());
                            }
                            return mode->LifecycleEpoch;
                          });
}

Result<MetadataSnapshot> ReadManagedMetadataAt(std::string_view path, std::string_view scope_key, std::string_view kind,
                                               ByteView passphrase, const vault::StoreOptions& options) {
  if (!Absolute(path) || !ValidScopeKey(scope_key) || passphrase.empty()) return Fail(ErrMalformed());
  const std::string clean = platform::CleanPath(std::string(path));
  const std::size_t slash = clean.rfind('/');
  const std::string name = clean.substr(slash + 1);
  const std::string folder = clean.substr(0, slash);
  const std::string parent = folder.substr(folder.rfind('/') + 1);
  if (kind == kScopeLocal) {
    if (name != "local.vault") return Fail(ErrMalformed());
  } else if (kind == kScopeAccount) {
    if (name != std::string(scope_key) + ".vault" || parent != "accounts") return Fail(ErrMalformed());
  } else {
    return Fail(ErrMalformed());
  }
  return SnapshotOfOpened(clean, passphrase, options, std::string(kind), scope_key,
                          [&](const vault::Records& records) -> Result<std::uint64_t> {
                            std::optional<std::string> scope_bytes = RecordBytes(records, kScopeRecordKey);
                            Result<managedScopeRecord> scope =
                                scope_bytes ? strictDecode<managedScopeRecord>(*scope_bytes)
                                            : Result<managedScopeRecord>(Fail(ErrMalformed()));
                            Result<managedModeRecord> mode = ModeOf(records);
                            if (!scope || scope->Kind != kind || scope->ScopeKey != scope_key || !scope->ArchiveId.empty() ||
                                !mode || mode->LifecycleEpoch > kMaxJsonInteger ||
                                !(mode->Mode == kModeWritable || (kind == kScopeAccount && mode->Mode == kModeDeleting)) ||
                                !validateManagedCategories(records)) {
                              return Fail(ErrMalformed());
                            }
                            return mode->LifecycleEpoch;
                          });
}

}  // namespace kiv::clients::accountgraph
