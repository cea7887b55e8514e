#include "clients/accountgraph/store.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/accountgraph/clonerecords.h"
#include "clients/accountgraph/coordinator.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/migration.h"
#include "clients/accountgraph/tasks.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/pinned/pinned.h"

namespace kiv::clients::accountgraph {

KIV_DEFINE_SENTINEL(ErrInvalidLifecycleTransition, "invalid managed account lifecycle transition")

const json::Table<managedScopeRecord>& managedScopeRecord::JsonTable() {
  static const json::Table<managedScopeRecord> table = [] {
    json::Table<managedScopeRecord> t;
    t.fields = {json::Optional("kind", &managedScopeRecord::Kind),
                json::Optional("scopeKey", &managedScopeRecord::ScopeKey),
                json::Optional("archiveId", &managedScopeRecord::ArchiveId, json::kOmitEmpty)};
    t.names = json::NameMatch::kAsciiCaseInsensitive;
    return t;
  }();
  return table;
}

const json::Table<DeletionIntent>& DeletionIntent::JsonTable() {
  static const json::Table<DeletionIntent> table = [] {
    json::Table<DeletionIntent> t;
    t.fields = {json::Optional("operationId", &DeletionIntent::OperationID),
                json::Optional("accountScopeKey", &DeletionIntent::AccountScopeKey),
                json::Optional("epoch", &DeletionIntent::Epoch),
                json::Optional("requestDigest", &DeletionIntent::RequestDigest),
                json::Optional("state", &DeletionIntent::State)};
    t.names = json::NameMatch::kAsciiCaseInsensitive;
    return t;
  }();
  return table;
}

namespace {

std::string_view View(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

bool Hex64(std::string_view s) { return ValidScopeKey(s); }

// The store-v2 folder nearest the vault file.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The Store role, which also answers the sync snapshot.
class ManagedStoreRole final : public accountgraph::Store, public SyncReader {
 public:
  explicit ManagedStoreRole(std::shared_ptr<managedGraphStore> store) : store_(std::move(store)) {}
  Status Close() override;
  Result<DeletionFound> Deletion() override;
  Result<GraphV2> Graph() override;
  Result<accountgraph::SyncSnapshot> SyncSnapshot() override;
  const std::shared_ptr<managedGraphStore>& store() const { return store_; }

 private:
  std::shared_ptr<managedGraphStore> store_;
};

Result<std::shared_ptr<managedGraphStore>> contextStore(const ScopeContext& context, const ManagedOptions& options) {
  const scopeContext& c = context.fields();
  if (c.path.empty() || c.scopeKey.empty() || !vault::ManagedPath(c.path)) return Fail(ErrInvalidScopeContext());
  auto store = std::make_shared<managedGraphStore>();
  kiv::Bytes id = crypto::RandomBytes(16);
  if (id.size() != 16) return Fail(ErrUnavailable());
  store->instanceID = encoding::Base64UrlEncode(id);
  store->kind = c.kind;
  store->scopeKey = c.scopeKey;
  store->archiveID = c.archiveID;
  store->graphDigest = c.graphDigest;
  store->epoch = c.epoch;
  if (dynamic_cast<const AccountContext*>(&context)) store->accountPrincipal = c.accountPrincipal;
  store->now = options.clock ? options.clock : &SystemClock();
  store->authorID = LocalAuthorID(c.scopeKey);
  return store;
}

Access BuildAccess(const std::shared_ptr<managedGraphStore>& store) {
  Access access;
  access.Store = std::make_shared<ManagedStoreRole>(store);
  access.Lifecycle = NewManagedLifecycle(store);
  access.Local = NewManagedLocalTx(store);
  access.Binding = NewManagedBindingTx(store);
  access.Admitted = NewManagedAdmittedTx(store);
  access.TaskLocal = NewManagedTaskLocal(store);
  access.Purpose = NewManagedPurposeCoordinator(store);
  access.Clone = NewManagedCloneTx(store);
  access.Migration = NewManagedMigrationTx(store);
  std::shared_ptr<ManagedLibraryRole> library = NewManagedLibraryRole(store);
  access.LibraryView = library;
  access.GraphEditor = library;
  return access;
}

// The nearest folder named "store-v2" (in any letter case) above a vault path.
Result<std::string> StoreRootOf(const std::string& path) {
  std::string clean = platform::CleanPath(path);
  std::size_t end = clean.rfind('/');
  while (end != std::string::npos && end > 0) {
    std::size_t slash = clean.rfind('/', end - 1);
    if (slash == std::string::npos) break;
    std::string element = clean.substr(slash + 1, end - slash - 1);
    std::transform(element.begin(), element.end(), element.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (element == "store-v2") return clean.substr(0, end);
    end = slash;
  }
  return Fail(vault::privatefile::ErrStorageFailure());
}

// The folders from root down to folder (both included), root first.
std::vector<std::string> FoldersBetween(const std::string& root, const std::string& folder) {
  std::vector<std::string> out{root};
  std::size_t at = root.size();
  while (at < folder.size()) {
    std::size_t next = folder.find('/', at + 1);
    if (next == std::string::npos) next = folder.size();
    out.push_back(folder.substr(0, next));
    at = next;
  }
  return out;
}

// The migration control vault beside a managed graph vault: "migration.vault" in the folder of the
// scope key in "migrations" of the nearest "store-v2" folder.
Result<std::string> migrationControlPath(const managedGraphStore& store, const std::string& path) {
  Result<std::string> root = StoreRootOf(path);
  if (!root) return Fail(root.error());
  return *root + "/migrations/" + store.scopeKey + "/migration.vault";
}

}  // namespace

std::string LocalAuthorID(std::string_view scope_key) {
  static constexpr char kTag[] = "KIV-MANAGED-LOCAL-AUTHOR-V1";  // with its zero byte
  std::string input(kTag, sizeof(kTag));
  input += scope_key;
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(input));
  return encoding::Base64UrlEncode(ByteView(d));
}

Status managedGraphStore::Hold(const std::function<Status(vault::ManagedHold&)>& fn) {
  if (!store) return Fail(vault::ErrLocked());
  return store->WithManaged(fn);
}

// ---- categories and capacity ----

bool validManagedServiceID(std::string_view text) {
  if (text.size() != 22) return false;
  Result<kiv::Bytes> decoded = encoding::Base64UrlDecode(text);
  return decoded && decoded->size() == 16 && encoding::Base64UrlEncode(*decoded) == text;
}

ManagedKeyCategory managedOrdinaryKeyCategory(std::string_view key) {
  struct Row {
    std::string_view key, category;
    std::size_t cap;
  };
  static constexpr Row kRows[] = {
      {"graph/v2", kCategoryGraphLocalSecrets, 0},
      {"local/v2/state", kCategoryGraphLocalSecrets, 0},
      {"bindings/v2/index", kCategoryGraphLocalSecrets, 0},
      {"local/v2/secret-staging", kCategoryGraphLocalSecrets, 65536},
      {"sync/v1/repository", kCategoryPending, 1048576},
      {"sync/v1/baseline-body", kCategoryBaseline, 1048576},
      {"meta/mode", kCategoryLifecycle, 65536},
      {"archive/v2/catalog", kCategoryLifecycle, 65536},
      {"local/v2/deletion-intent", kCategoryLifecycle, 65536},
      {"meta/scope", kCategoryMigrationControl, 0},
      {"meta/format", kCategoryMigrationControl, 0},
      {"clone/v1/receipts", kCategoryMigrationControl, 262144},
      {"clone/v2/provenance", kCategoryMigrationControl, 524288},
      {"local/v2/ai-task-definitions", kCategoryTaskDefinitions, 524288},
      {"local/v2/ai-task-history", kCategoryTaskHistory, 65536},
  };
  for (const Row& row : kRows) {
    if (row.key == key) return {std::string(row.category), row.cap, true};
  }
  if (key.substr(0, kSecretPrefix.size()) == kSecretPrefix && validManagedServiceID(key.substr(kSecretPrefix.size()))) {
    return {std::string(kCategoryGraphLocalSecrets), 0, true};
  }
  // "sync/v2/conflicts" belongs to the conflict budget but is never admitted in a vault.
  return {};
}

ManagedKeyCategory managedMigrationKeyCategory(std::string_view key) {
  static constexpr std::pair<std::string_view, std::size_t> kRows[] = {
      {"migration/v2/journal", 1048576},         {"migration/v2/source-index", 1048576},
      {"migration/v2/normalizations", 262144},   {"migration/v2/proof-key", 256},
      {"migration/v2/binding-receipt", 262144},  {"migration/v2/state-receipt", 262144},
  };
  for (const auto& [name, cap] : kRows) {
    if (name == key) return {std::string(kCategoryMigrationControl), cap, true};
  }
  return {};
}

namespace {
std::size_t CategoryBudget(std::string_view category) {
  static constexpr std::pair<std::string_view, std::size_t> kBudgets[] = {
      {kCategoryGraphLocalSecrets, 6291456}, {kCategoryBaseline, 1048576},        {kCategoryPending, 1048576},
      {kCategoryConflict, 2097152},          {kCategoryMigrationControl, 1048576}, {kCategoryLifecycle, 65536},
      {kCategoryTaskDefinitions, 524288},    {kCategoryTaskHistory, 65536},
  };
  for (const auto& [name, budget] : kBudgets) {
    if (name == category) return budget;
  }
  return 0;
}
}  // namespace

Status validateManagedCategorySet(const vault::Records& records,
                                  const std::function<ManagedKeyCategory(std::string_view)>& categorize) {
  std::map<std::string, std::size_t> totals;
  for (const auto& [key, value] : records) {
    ManagedKeyCategory c = categorize(key);
    if (!c.admitted) return Fail(ErrMalformed());
    std::size_t size = value.bytes.size();
    if (size > vault::kMaxValueSize || (c.cap != 0 && size > c.cap)) return Fail(vault::privatefile::ErrStorageFailure());
    totals[c.category] += size;
  }
  for (const auto& [category, total] : totals) {
    if (total > CategoryBudget(category)) return Fail(vault::privatefile::ErrStorageFailure());
  }
  return Ok();
}

Status validateManagedCategories(const vault::Records& records) {
  if (std::optional<std::string> provenance = RecordBytes(records, kCloneProvenanceKey)) {
    std::optional<std::string> scope_bytes = RecordBytes(records, kScopeRecordKey);
    Result<managedScopeRecord> scope = scope_bytes ? strictDecode<managedScopeRecord>(*scope_bytes)
                                                   : Result<managedScopeRecord>(Fail(ErrMalformed()));
    if (!scope) return Fail(ErrMalformed());
    if (Result<managedCloneProvenance> p = decodeCloneProvenance(provenance, scope->ScopeKey); !p) return Fail(p.error());
  }
  return validateManagedCategorySet(records, managedOrdinaryKeyCategory);
}

Status validateManagedCapacity(const vault::Records& records, bool lifecycle_reserve) {
  for (const auto& [key, value] : records) {
    if (value.bytes.size() > vault::kMaxValueSize) return Fail(vault::privatefile::ErrStorageFailure());
  }
  std::size_t limit = lifecycle_reserve ? kManagedRecordSetMax : kManagedRecordSetMax - kManagedLifecycleReserve;
  if (vault::RecordDocumentSize(records) > limit) return Fail(vault::privatefile::ErrStorageFailure());
  return Ok();
}

// ---- validation ----

bool validDeletionRequest(std::string_view operation_id, std::string_view request_digest) {
  return validManagedServiceID(operation_id) && Hex64(request_digest);
}

bool nextDeletionState(std::string_view current, std::string_view target) {
  for (std::size_t i = 0; i + 1 < std::size(kDeletionStates); ++i) {
    if (kDeletionStates[i] == current) return kDeletionStates[i + 1] == target;
  }
  return false;
}

std::string DecodedGraphDigestOf(std::string_view graph) {
  return encoding::HexEncode(ByteView(crypto::Sha256(AsBytes(graph))));
}

std::string DecodedRepositoryDigestOf(std::string_view repository, const std::optional<std::string>& body) {
  // The body's digest, or "-" for none, after the repository's: one text per pair.
  return DecodedGraphDigestOf(repository) + (body ? DecodedGraphDigestOf(*body) : std::string("-"));
}

namespace {

// The digest the store already holds for exactly these bytes of the graph or repository.
std::optional<cloneRecordFingerprint> KeptFingerprint(const managedGraphStore& store, std::string_view key,
                                                      std::string_view bytes) {
  if (key == kGraphKey) {
    if (store.checked_graph && store.checked_graph->bytes == bytes) {
      return cloneRecordFingerprint{true, store.checked_graph->digest};
    }
    if (store.previous_graph && store.previous_graph->bytes == bytes) {
      return cloneRecordFingerprint{true, store.previous_graph->digest};
    }
  }
  if (key == kRepositoryKey) {
    if (store.checked_repository && store.checked_repository->bytes == bytes) {
      return cloneRecordFingerprint{true, store.checked_repository->digest};
    }
    if (store.previous_repository && store.previous_repository->bytes == bytes) {
      return cloneRecordFingerprint{true, store.previous_repository->digest};
    }
  }
  return std::nullopt;
}

}  // namespace

cloneRecordFingerprint KnownFingerprint(const managedGraphStore& store, const vault::RecordSet& set,
                                        std::string_view key) {
  const vault::RecordSet::Entry* entry = set.Find(key);
  if (entry != nullptr && !entry->null) {
    if (std::optional<cloneRecordFingerprint> kept = KeptFingerprint(store, key, AsText(set.ValueOf(*entry)))) {
      return *kept;
    }
  }
  return Fingerprint(set, key);
}

cloneRecordFingerprint KnownFingerprint(const managedGraphStore& store, const vault::Records& records,
                                        std::string_view key) {
  auto it = records.find(std::string(key));
  if (it != records.end() && !it->second.null) {
    if (std::optional<cloneRecordFingerprint> kept = KeptFingerprint(store, key, AsText(it->second.bytes.View()))) {
      return *kept;
    }
  }
  return Fingerprint(records, key);
}

Status validate(const managedGraphStore& store, const vault::Records& records, std::uint64_t epoch) {
  std::optional<std::string> format = RecordBytes(records, kFormatKey);
  if (!format || *format != kManagedFormat) return Fail(ErrMalformed());
  if (Status s = validateManagedCategories(records); !s) return s;

  std::optional<std::string> scope_bytes = RecordBytes(records, kScopeRecordKey);
  if (!scope_bytes) return Fail(ErrInvalidScopeContext());
  Result<managedScopeRecord> scope = strictDecode<managedScopeRecord>(*scope_bytes);
  if (!scope || scope->Kind != store.kind || scope->ScopeKey != store.scopeKey || scope->ArchiveId != store.archiveID) {
    return Fail(ErrInvalidScopeContext());
  }
  std::optional<std::string> mode_bytes = RecordBytes(records, kModeKey);
  if (!mode_bytes) return Fail(ErrInvalidScopeContext());
  Result<managedModeRecord> mode = strictDecode<managedModeRecord>(*mode_bytes);
  if (!mode || mode->LifecycleEpoch != epoch || mode->LifecycleEpoch > kMaxJsonInteger) {
    return Fail(ErrInvalidScopeContext());
  }
  bool mode_fits = (store.kind == kScopeLocal && mode->Mode == kModeWritable) ||
                   (store.kind == kScopeAccount && (mode->Mode == kModeWritable || mode->Mode == kModeDeleting)) ||
                   (store.kind == kScopeRetained && mode->Mode == kModeRetained);
  if (!mode_fits) return Fail(ErrInvalidScopeContext());

  std::optional<std::string> intent_bytes = RecordBytes(records, kDeletionIntentKey);
  if (mode->Mode != kModeDeleting) {
    if (intent_bytes) return Fail(ErrInvalidLifecycleTransition());
  } else {
    if (store.kind != kScopeAccount || !intent_bytes) return Fail(ErrInvalidLifecycleTransition());
    Result<DeletionIntent> intent = strictDecode<DeletionIntent>(*intent_bytes);
    bool state_known = false;
    if (intent) {
      for (std::string_view s : kDeletionStates) state_known = state_known || intent->State == s;
    }
    if (!intent || !validDeletionRequest(intent->OperationID, intent->RequestDigest) ||
        intent->AccountScopeKey != store.scopeKey || intent->Epoch != mode->LifecycleEpoch || !state_known) {
      return Fail(ErrInvalidLifecycleTransition());
    }
  }

  if (Status s = validateManagedTasks(records, store.kind, store.scopeKey, epoch); !s) return s;

  std::optional<std::string_view> graph = RecordView(records, kGraphKey);
  if (!graph) return Fail(ErrUnavailable());
  const bool checked_graph = store.checked_graph && store.checked_graph->bytes == *graph;
  if (!checked_graph &&
      (store.decoded_graph_digest.empty() || DecodedGraphDigestOf(*graph) != store.decoded_graph_digest)) {
    if (!Decode(*graph, store.scopeKey)) return Fail(ErrUnavailable());
  }

  std::optional<std::string_view> repository = RecordView(records, kRepositoryKey);
  std::optional<std::string> body = RecordBytes(records, kBaselineBodyKey);
  if (repository) {
    const bool checked_repository = store.checked_repository && store.checked_repository->bytes == *repository &&
                                    store.checked_repository->body == body;
    if (!checked_repository && (store.decoded_repository_digest.empty() ||
                                DecodedRepositoryDigestOf(*repository, body) != store.decoded_repository_digest)) {
      Result<managedRepositoryV2> repo = decodeManagedRepository(*repository, body, store.scopeKey);
      if (!repo) return Fail(repo.error());
    }
  } else if (body) {
    return Fail(ErrMalformed());
  }
  if (store.kind != kScopeRetained) {
    if (std::optional<std::string> receipts = RecordBytes(records, kCloneReceiptsKey)) {
      if (Result<std::vector<json::Value>> r = decodeManagedCloneReceipts(*receipts, store.scopeKey); !r) {
        return Fail(r.error());
      }
    }
  }
  if (std::optional<std::string> index = RecordBytes(records, kBindingIndexKey)) {
    if (Result<managedBindingIndexV2> decoded = decodeManagedBindingIndex(*index, store.scopeKey); !decoded) {
      return Fail(decoded.error());
    }
  }
  if (store.kind == kScopeRetained) {
    crypto::Sha256Digest d = crypto::Sha256(AsBytes(*graph));
    if (!Hex64(store.graphDigest) || store.graphDigest != encoding::HexEncode(ByteView(d))) {
      return Fail(ErrInvalidScopeContext());
    }
  }
  return Ok();
}

// ---- writes ----

Status updateLocked(managedGraphStore& store, vault::ManagedHold& hold, std::uint64_t epoch, bool lifecycle,
                    const Mutation& mutation) {
  return updateLocked(store, hold, epoch, lifecycle, {}, mutation);
}

Status updateLocked(managedGraphStore& store, vault::ManagedHold& hold, std::uint64_t epoch, bool lifecycle,
                    std::span<const std::string_view> replaced, const Mutation& mutation) {
  if (hold.closed() || !mutation) return Fail(vault::ErrLocked());
  if (!lifecycle && store.migration && !store.migrationVerified) return Fail(ErrReadOnly());
  vault::Records working = CopyRecordsExcept(hold.records(), replaced);
  struct Wipe {
    vault::Records& records;
    ~Wipe() { vault::WipeRecords(records); }
  } wipe{working};
  if (Status s = mutation(working); !s) return s;
  for (std::string_view key : replaced) {
    if (working.find(std::string(key)) == working.end()) return Fail(ErrUnavailable());
  }
  if (Status s = validateManagedCapacity(working, lifecycle); !s) return s;
  if (Status s = validate(store, working, epoch); !s) return s;
  if (Status s = hold.Persist(working); !s) return s;
  Result<vault::RecordSet> back = hold.ReadBack();
  if (!back) {
    hold.MarkClosed();
    store.records_validated = false;
    return Fail(back.error());
  }
  bool same = back->size() == working.size();
  for (const auto& [key, value] : working) {
    if (!same) break;
    const vault::RecordSet::Entry* entry = back->Find(key);
    same = entry && entry->null == value.null && entry->size == value.bytes.size() &&
           std::memcmp(back->ValueOf(*entry).data(), value.bytes.View().data(), entry->size) == 0;
  }
  if (!same) {
    back->Wipe();
    hold.MarkClosed();
    store.records_validated = false;
    return Fail(vault::privatefile::ErrStorageFailure());
  }
  // What was read back holds exactly the working records (same keys, null marks and bytes): it
  // becomes the vault's records as it stands instead of a copy of the working map.
  hold.Replace(std::move(*back));
  store.epoch = epoch;
  store.records_validated = true;
  return Ok();
}

Status update(managedGraphStore& store, std::uint64_t epoch, bool lifecycle, const Mutation& mutation) {
  return store.Hold([&](vault::ManagedHold& hold) { return updateLocked(store, hold, epoch, lifecycle, mutation); });
}

Status purposeWritableLocked(const managedGraphStore& store, vault::ManagedHold& hold) {
  if (!store.store || hold.closed()) return Fail(ErrUnavailable());
  if (store.kind == kScopeRetained) return Fail(ErrUnavailable());
  if (!store.records_validated) {
    vault::Records records = CopyRecords(hold.records());
    Status valid = validate(store, records, store.epoch);
    vault::WipeRecords(records);
    if (!valid) return Fail(ErrUnavailable());
  }
  if (store.migration && !store.migrationVerified) return Fail(ErrReadOnly());
  const vault::RecordSet::Entry* mode_entry = hold.records().Find(kModeKey);
  Result<managedModeRecord> mode = mode_entry && !mode_entry->null
                                       ? strictDecode<managedModeRecord>(AsText(hold.records().ValueOf(*mode_entry)))
                                       : Result<managedModeRecord>(Fail(ErrReadOnly()));
  if (!mode || mode->Mode != kModeWritable) return Fail(ErrReadOnly());
  return Ok();
}

// ---- create and open ----

Result<Access> CreateManagedGraph(const ScopeContext& context, ByteView passphrase, const GraphV2& initial,
                                  const ManagedOptions& options) {
  Result<std::shared_ptr<managedGraphStore>> made = contextStore(context, options);
  if (!made || context.Kind() == kScopeRetained) return Fail(ErrInvalidScopeContext());
  std::shared_ptr<managedGraphStore> store = *made;
  std::string path = context.Path();
  // Every folder from "store-v2" down is private: a folder made only as the parent of another
  // (store-v2 when the first vault is an account's) would otherwise refuse the vault placed in it
  // later (the local one).
  Result<std::string> root = StoreRootOf(path);
  if (!root) return Fail(ErrInvalidScopeContext());
  for (const std::string& folder : FoldersBetween(*root, FolderOf(path))) {
    if (Status s = vault::privatefile::PreparePrivateDirectory(folder); !s) return Fail(s.error());
  }
  Result<std::unique_ptr<vault::Store>> vault_store =
      vault::Store::PrepareCreateWithMode(path, passphrase, true, options.vault);
  if (!vault_store) return Fail(vault_store.error());
  store->store = std::move(*vault_store);
  Result<std::string> graph = Encode(store->scopeKey, initial);
  if (!graph) {
    store->store->Close();
    return Fail(ErrUnavailable());
  }
  vault::Records records;
  PutRecordBytes(records, kFormatKey, kManagedFormat);
  managedScopeRecord scope{store->kind, store->scopeKey, {}};
  PutRecordBytes(records, kScopeRecordKey, json::EncodeRecord(scope, kRecordWrite));
  managedModeRecord mode{std::string(kModeWritable), store->epoch};
  PutRecordBytes(records, kModeKey, json::EncodeRecord(mode, kRecordWrite));
  PutRecordBytes(records, kGraphKey, *graph);
  std::fill(graph->begin(), graph->end(), '\0');
  Status written = store->Hold([&](vault::ManagedHold& hold) -> Status {
    if (Status s = validate(*store, records, store->epoch); !s) return s;
    if (Status s = validateManagedCapacity(records, false); !s) return s;
    if (Status s = hold.Persist(records); !s) return s;
    hold.Replace(vault::RecordSet::FromRecords(records));
    return Ok();
  });
  vault::WipeRecords(records);
  if (!written) {
    store->store->Close();
    return Fail(written.error());
  }
  return BuildAccess(store);
}

namespace {

// The control vault beside the graph vault at path, when its file exists (the caller has just
// opened the graph and holds a copy of its key). A control vault already open is kept.
Status openMigrationControlLocked(managedGraphStore& store, const std::string& path, const Secret& graph_key) {
  if (store.migration) return Ok();
  Result<std::string> control = migrationControlPath(store, path);
  if (!control) return Fail(control.error());
  Result<bool> exists = durable::EntryExists(*control);
  if (!exists) return Fail(vault::privatefile::ErrStorageFailure());
  if (!*exists) return Ok();
  if (Status s = vault::privatefile::PreparePrivateDirectory(FolderOf(*control)); !s) return Fail(s.error());
  Secret key = MigrationControlKey(graph_key, store.scopeKey);
  Result<std::unique_ptr<vault::Store>> opened = openMigrationControlWithKey(*control, key);
  key.Wipe();
  if (!opened) {
    // A control file removed since it was found leaves nothing to gate on: nothing was written.
    if (Result<bool> still = durable::EntryExists(*control); still && !*still) return Ok();
    return Fail(opened.error());
  }
  store.migration = std::move(*opened);
  store.migrationVerified = false;
  (void)vault::privatefile::RemoveLeftoverTemps(FolderOf(*control), *control + ".lock");
  return Ok();
}

}  // namespace

Result<Access> OpenManagedGraph(const ScopeContext& context, ByteView passphrase, const ManagedOptions& options) {
  Result<std::shared_ptr<managedGraphStore>> made = contextStore(context, options);
  if (!made) return Fail(made.error());
  std::shared_ptr<managedGraphStore> store = *made;
  std::string path = context.Path();
  if (passphrase.empty() || passphrase.size() > 4096) return Fail(vault::ErrUnlockFailed());
  // The vault's key is kept here only for as long as the open runs, to derive the control vault's.
  Secret graph_key;
  const crypto::Argon2idParams kdf = options.vault.kdf;
  Result<std::unique_ptr<vault::Store>> vault_store =
      vault::Store::OpenAuthenticated(path, true, [&](ByteView salt) -> Result<Secret> {
        Result<Secret> key = crypto::Argon2id(passphrase, salt, kdf);
        if (!key) return Fail(vault::ErrUnlockFailed());
        graph_key = key->Clone();
        return key;
      });
  if (!vault_store) return Fail(vault_store.error());
  store->store = std::move(*vault_store);
  // Temporaries a writer ended before their rename left beside the vault go, under the vault's
  // lock, while no other vault of the folder is open.
  (void)vault::privatefile::RemoveLeftoverTemps(FolderOf(path), path + ".lock");
  Status valid = store->Hold([&](vault::ManagedHold& hold) -> Status {
    vault::Records records = CopyRecords(hold.records());
    Status s = validate(*store, records, store->epoch);
    vault::WipeRecords(records);
    store->records_validated = s.has_value();
    if (!s) return s;
    return openMigrationControlLocked(*store, path, graph_key);
  });
  graph_key.Wipe();
  if (!valid) {
    store->store->Close();
    return Fail(valid.error());
  }
  return BuildAccess(store);
}

// ---- the Store role ----

Status ManagedStoreRole::Close() {
  if (!store_->store) return Ok();
  Status migration = Ok();
  if (store_->migration) {
    migration = store_->migration->Close();
    store_->migration.reset();
  }
  // What the store kept of its graph and repository goes before it closes.
  Status dropped = store_->Hold([&](vault::ManagedHold&) -> Status {
    store_->checked_graph.reset();
    store_->checked_repository.reset();
    store_->previous_graph.reset();
    store_->previous_repository.reset();
    return Ok();
  });
  (void)dropped;  // a vault closed already (a failed read-back) keeps them until the store goes
  Status vault_closed = store_->store->Close();
  return migration ? vault_closed : migration;
}

Result<GraphV2> ManagedStoreRole::Graph() {
  Result<GraphV2> out = Fail(vault::ErrLocked());
  Status s = store_->Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(vault::ErrLocked());
    const vault::RecordSet::Entry* entry = hold.records().Find(kGraphKey);
    if (!entry) return Fail(ErrUnavailable());
    out = Decode(View(hold.records().ValueOf(*entry)), store_->scopeKey);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<DeletionFound> ManagedStoreRole::Deletion() {
  Result<DeletionFound> out = DeletionFound{};
  Status s = store_->Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(vault::ErrLocked());
    vault::Records records = CopyRecords(hold.records());
    out = deletionLocked(*store_, records);
    vault::WipeRecords(records);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<ManagedSyncState> SyncStateOf(const vault::Records& records, std::string_view scope_key) {
  ManagedSyncState out;
  std::optional<std::string> stored = RecordBytes(records, kRepositoryKey);
  if (!stored) return out;
  std::optional<std::string> body = RecordBytes(records, kBaselineBodyKey);
  Result<managedRepositoryV2> repo = decodeManagedRepository(*stored, body, scope_key);
  if (!repo) return Fail(repo.error());
  out.sync.GraphGeneration = repo->GraphGeneration;
  out.sync.PendingThrough = repo->NextSequence;
  out.sync.RescanRequired = repo->RescanRequired;
  if (repo->Baseline) {
    NativeBaselineInstall b;
    b.ETag = repo->Baseline->Etag;
    b.Generation = repo->Baseline->Generation;
    b.ConfigEpoch = repo->Baseline->ConfigEpoch;
    b.Empty = repo->Baseline->Empty;
    if (body) b.Body = kiv::Bytes(AsBytes(*body).begin(), AsBytes(*body).end());
    out.sync.Baseline = std::move(b);
  }
  for (const managedPendingV2& p : repo->Pending) {
    Result<profile::SyncRecord> decoded = StrictDecodeSyncRecord(p.Record);
    if (!decoded) return Fail(ErrMalformed());
    Result<RecordFields> fields = syncRecordFields(*decoded);
    if (!fields) return Fail(fields.error());
    SyncPendingSummary summary;
    summary.Sequence = p.Sequence;
    summary.GraphGeneration = p.GraphGeneration;
    summary.ID = fields->fields->ID;
    summary.RecordType = std::string(fields->kind);
    summary.Operation = fields->fields->Deleted ? "delete" : "upsert";
    summary.UpdatedAt = fields->fields->Revision.WallTime;
    out.sync.Pending.push_back(std::move(summary));
    out.pending_records.push_back(std::move(*decoded));
  }
  return out;
}

Result<accountgraph::SyncSnapshot> ManagedStoreRole::SyncSnapshot() {
  if (!store_->store) return Fail(ErrUnavailable());
  accountgraph::SyncSnapshot snapshot;
  Status s = store_->Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(ErrUnavailable());
    vault::Records records = CopyRecords(hold.records());
    struct Wipe {
      vault::Records& records;
      ~Wipe() { vault::WipeRecords(records); }
    } wipe{records};
    if (!validate(*store_, records, store_->epoch)) return Fail(ErrUnavailable());
    Result<ManagedSyncState> state = SyncStateOf(records, store_->scopeKey);
    if (!state) return Fail(ErrUnavailable());
    for (const SyncPendingSummary& p : state->sync.Pending) {
      if (p.UpdatedAt.empty()) return Fail(ErrUnavailable());
    }
    snapshot = std::move(state->sync);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return snapshot;
}

// ---- the Access ----

Result<std::shared_ptr<managedGraphStore>> managedStoreForAccess(const Access& access) {
  const auto* role = dynamic_cast<const ManagedStoreRole*>(access.Store.get());
  if (!role || !role->store() || !role->store()->store) return Fail(ErrUnavailable());
  const managedGraphStore* store = role->store().get();
  if (!OwnLifecycle(access.Lifecycle.get(), store) || !OwnLocalTx(access.Local.get(), store) ||
      !OwnBindingTx(access.Binding.get(), store) || !OwnAdmittedTx(access.Admitted.get(), store) ||
      !OwnPurposeCoordinator(access.Purpose.get(), store) || !OwnCloneTx(access.Clone.get(), store) ||
      !OwnMigrationTx(access.Migration.get(), store)) {
    return Fail(ErrUnavailable());
  }
  return role->store();
}

Result<ManagedAccessDescription> DescribeManagedAccess(const Access& access) {
  Result<std::shared_ptr<managedGraphStore>> store = managedStoreForAccess(access);
  if (!store) return Fail(store.error());
  ManagedAccessDescription d;
  Status s = (*store)->Hold([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(ErrUnavailable());
    vault::Records records = CopyRecords(hold.records());
    Status valid = validate(**store, records, (*store)->epoch);
    vault::WipeRecords(records);
    if (!valid) return Fail(ErrUnavailable());
    d.InstanceID = (*store)->instanceID;
    d.Kind = (*store)->kind;
    d.ScopeKey = (*store)->scopeKey;
    d.Path = hold.path();
    d.LifecycleEpoch = (*store)->epoch;
    return Ok();
  });
  if (!s) return Fail(ErrUnavailable());
  return d;
}

}  // namespace kiv::clients::accountgraph
