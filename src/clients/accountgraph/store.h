// The managed graph vault: one library's encrypted record file of the vault store below a
// "store-v2" folder, holding the graph document and its companion records:
//
//   "meta/format"                the 8 bytes "graph-v2"
//   "meta/scope"                 {"kind","scopeKey","archiveId" (left out when empty)}
//   "meta/mode"                  {"mode": "writable" | "deleting-readOnly" | "retained-readOnly",
//                                 "lifecycleEpoch"}
//   "graph/v2"                   the graph document
//   "sync/v1/repository", "sync/v1/baseline-body"   the sync repository and its baseline body
//   "bindings/v2/index", "secret/<binding id>"      credential bindings and their secrets
//   "local/v2/deletion-intent"   an account deletion under way
//   (and the clone, archive and account-local task records of the other parts of the store)
//
// Every open and every write checks the whole record set against the scope it was opened for
// (validate); a write is validated as a whole, persisted, read back and compared before it
// counts. Creating or opening gives an Access: the role interfaces of one managed graph store.
// Every operation of one vault runs under the vault store's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/bindings.h"
#include "clients/accountgraph/scope.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountgraph {

const Error& ErrInvalidLifecycleTransition();  // "invalid managed account lifecycle transition"

inline constexpr std::string_view kManagedFormat = "graph-v2";
inline constexpr std::string_view kModeWritable = "writable";
inline constexpr std::string_view kModeDeleting = "deleting-readOnly";
inline constexpr std::string_view kModeRetained = "retained-readOnly";
inline constexpr std::string_view kDeletionIntentKey = "local/v2/deletion-intent";

// The encoded record set may take 12 MiB with the lifecycle reserve, 64 KiB less without it.
inline constexpr std::size_t kManagedRecordSetMax = 12u << 20;
inline constexpr std::size_t kManagedLifecycleReserve = 64u << 10;

struct managedScopeRecord {
  std::string Kind;
  std::string ScopeKey;
  std::string ArchiveId;
  static const json::Table<managedScopeRecord>& JsonTable();
};

// ---- account deletion ----

struct DeletionRequest {
  std::string OperationID;
  std::string RequestDigest;
};

using DeletionState = std::string;  // in order:
inline constexpr std::string_view kDeletionStates[] = {"notDispatched", "dispatchStarted", "serverFenced",
                                                       "responseReceived"};

struct DeletionIntent {
  std::string OperationID;
  std::string AccountScopeKey;
  std::uint64_t Epoch = 0;
  std::string RequestDigest;
  DeletionState State;
  bool operator==(const DeletionIntent&) const = default;
  static const json::Table<DeletionIntent>& JsonTable();
};

struct DispatchPermit {
  std::string OperationID;
  std::string RequestDigest;
};

// What Deletion finds: the intent, or nothing.
struct DeletionFound {
  DeletionIntent intent;
  bool found = false;
};

bool validDeletionRequest(std::string_view operation_id, std::string_view request_digest);
bool nextDeletionState(std::string_view current, std::string_view target);

// ---- the sync state ----

struct NativeBaselineInstall {
  std::string ETag;
  std::uint64_t Generation = 0;
  std::uint64_t ConfigEpoch = 0;
  bool Empty = false;
  Bytes Body;
  bool operator==(const NativeBaselineInstall&) const = default;
};

struct SyncPendingSummary {
  std::uint64_t Sequence = 0;
  std::uint64_t GraphGeneration = 0;
  std::string ID;
  std::string RecordType;
  std::string Operation;  // "upsert" or "delete"
  std::string UpdatedAt;
  bool operator==(const SyncPendingSummary&) const = default;
};

struct SyncSnapshot {
  std::uint64_t GraphGeneration = 0;
  std::uint64_t PendingThrough = 0;
  bool RescanRequired = false;
  std::vector<SyncPendingSummary> Pending;
  std::optional<NativeBaselineInstall> Baseline;
};

// ---- the store ----


// One open managed graph vault. Its mutable members are read and changed only under the vault
// store's lock (inside a ManagedHold).
class managedGraphStore {
 public:
  std::unique_ptr<vault::Store> store;
  std::unique_ptr<vault::Store> migration;  // the attached migration control vault, or none
  ScopeKind kind;
  std::string scopeKey;
  std::string archiveID;
  std::string accountPrincipal;
  std::string graphDigest;
  std::uint64_t epoch = 0;
  bool migrationVerified = false;
  const Clock* now = nullptr;
  std::string instanceID;
  std::string authorID;
  bool authorBound = false;
  // The held records passed validate at the current epoch and have not been changed since.
  bool records_validated = false;
  // SHA-256 (hex) of the last graph, and of the last repository with its baseline body, that a
  // prepared local change decoded in full for this scope. Decoding is a function of the bytes and
  // the scope alone, so the whole-set validation of a write holding exactly these bytes does not
  // decode them again. Read and set under the vault store's lock.
  std::string decoded_graph_digest;
  std::string decoded_repository_digest;
  // What those decodes gave, with the bytes they stand for: the graph with where its entries lie,
  // and the repository. A prepared local change starts from them while the stored bytes are still
  // those, and a fingerprint of those bytes is their digest.
  std::shared_ptr<CheckedGraph> checked_graph;
  std::shared_ptr<CheckedRepository> checked_repository;
  // The bytes and digests of the ones before them, which a change prepared from them still finds
  // when it applies (what they decoded to went on into the ones above).
  struct CheckedBytes {
    std::string bytes;
    crypto::Sha256Digest digest{};
  };
  std::shared_ptr<const CheckedBytes> previous_graph;
  std::shared_ptr<const CheckedBytes> previous_repository;

  // Runs fn under the vault store's lock; "vault locked" for a store without a vault.
  Status Hold(const std::function<Status(vault::ManagedHold&)>& fn);
};

// ---- roles ----

class Store {
 public:
  virtual ~Store() = default;
  virtual Status Close() = 0;
  virtual Result<DeletionFound> Deletion() = 0;
  virtual Result<GraphV2> Graph() = 0;
};

class SyncReader {
 public:
  virtual ~SyncReader() = default;
  virtual Result<accountgraph::SyncSnapshot> SyncSnapshot() = 0;
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual Status AdvanceDeletion(std::string_view operation_id, std::string_view target) = 0;
  virtual Result<DeletionIntent> BeginDeletion(const DeletionRequest& request) = 0;
  virtual Result<DispatchPermit> PrepareDispatch(std::string_view operation_id) = 0;
};

class VerifiedLocalChangeSet;
class VerifiedBindingIntent;
class VerifiedAdmittedSnapshot;

class LocalTx {
 public:
  virtual ~LocalTx() = default;
  virtual Status Apply(const VerifiedLocalChangeSet& change) = 0;
};
class BindingTx {
 public:
  virtual ~BindingTx() = default;
  virtual Status Apply(const VerifiedBindingIntent& intent) = 0;
};
class AdmittedTx {
 public:
  virtual ~AdmittedTx() = default;
  virtual Status Apply(const VerifiedAdmittedSnapshot& snapshot) = 0;
};

// Roles built by the store's other parts (the account-local tasks, the library view and editor,
// the purpose coordinator, clones and migrations) are declared with them; until then an Access
// holds none.
class TaskLocalStore;
class LibraryView;
class GraphEditor;
class PurposeCoordinator;
class CloneTx;
class MigrationTx;

struct Access {
  std::shared_ptr<TaskLocalStore> TaskLocal;
  std::shared_ptr<accountgraph::Store> Store;
  std::shared_ptr<accountgraph::LibraryView> LibraryView;
  std::shared_ptr<accountgraph::GraphEditor> GraphEditor;
  std::shared_ptr<accountgraph::Lifecycle> Lifecycle;
  std::shared_ptr<PurposeCoordinator> Purpose;
  std::shared_ptr<LocalTx> Local;
  std::shared_ptr<BindingTx> Binding;
  std::shared_ptr<AdmittedTx> Admitted;
  std::shared_ptr<CloneTx> Clone;
  std::shared_ptr<MigrationTx> Migration;
};

struct ManagedOptions {
  vault::StoreOptions vault;
  const Clock* clock = nullptr;  // the system clock when null
};

Result<Access> CreateManagedGraph(const ScopeContext& context, ByteView passphrase, const GraphV2& initial,
                                  const ManagedOptions& options = {});
Result<Access> OpenManagedGraph(const ScopeContext& context, ByteView passphrase,
                                const ManagedOptions& options = {});

struct ManagedAccessDescription {
  std::string InstanceID;
  ScopeKind Kind;
  std::string ScopeKey;
  std::string Path;
  std::uint64_t LifecycleEpoch = 0;
};
Result<ManagedAccessDescription> DescribeManagedAccess(const Access& access);

// ---- internal steps, shared by the store's parts ----

using Mutation = std::function<Status(vault::Records& records)>;

// The managed graph store behind an Access whose roles are all this vault's own, with an open vault.
Result<std::shared_ptr<managedGraphStore>> managedStoreForAccess(const Access& access);
// The whole record set checked against the store at an epoch.
Status validate(const managedGraphStore& store, const vault::Records& records, std::uint64_t epoch);
// Fingerprint, taking the digest of the graph or repository bytes the store already checked when
// the record holds exactly those bytes.
cloneRecordFingerprint KnownFingerprint(const managedGraphStore& store, const vault::Records& records,
                                        std::string_view key);
cloneRecordFingerprint KnownFingerprint(const managedGraphStore& store, const vault::RecordSet& set,
                                        std::string_view key);

// The digests validate compares with decoded_graph_digest and decoded_repository_digest.
std::string DecodedGraphDigestOf(std::string_view graph);
std::string DecodedRepositoryDigestOf(std::string_view repository, const std::optional<std::string>& body);
// Record-key categories: each admitted key of a vault belongs to a category with a byte budget,
// some with a cap of their own (0: only the general 8 MiB cap of a record).
inline constexpr std::string_view kCategoryGraphLocalSecrets = "graphLocalSecrets";
inline constexpr std::string_view kCategoryBaseline = "baseline";
inline constexpr std::string_view kCategoryPending = "pending";
inline constexpr std::string_view kCategoryConflict = "conflict";
inline constexpr std::string_view kCategoryMigrationControl = "migrationControl";
inline constexpr std::string_view kCategoryLifecycle = "lifecycle";
inline constexpr std::string_view kCategoryTaskDefinitions = "taskDefinitions";
inline constexpr std::string_view kCategoryTaskHistory = "taskHistory";
struct ManagedKeyCategory {
  std::string category;
  std::size_t cap = 0;
  bool admitted = false;
};
// 22 characters of unpadded base64url naming exactly 16 bytes, in canonical form.
bool validManagedServiceID(std::string_view text);
ManagedKeyCategory managedOrdinaryKeyCategory(std::string_view key);
ManagedKeyCategory managedMigrationKeyCategory(std::string_view key);
// ErrMalformed for a key the table does not admit; "vault storage failure" for a record above its
// cap or a category above its budget.
Status validateManagedCategorySet(const vault::Records& records,
                                  const std::function<ManagedKeyCategory(std::string_view)>& categorize);
Status validateManagedCategories(const vault::Records& records);
Status validateManagedCapacity(const vault::Records& records, bool lifecycle_reserve);
// A write transaction: the mutation on a copy, capacity, validation, persist, read-back.
Status update(managedGraphStore& store, std::uint64_t epoch, bool lifecycle, const Mutation& mutation);
Status updateLocked(managedGraphStore& store, vault::ManagedHold& hold, std::uint64_t epoch, bool lifecycle,
                    const Mutation& mutation);
// The same where the mutation puts every record under `replaced`: those are not copied first (a
// mutation that leaves one out fails the write).
Status updateLocked(managedGraphStore& store, vault::ManagedHold& hold, std::uint64_t epoch, bool lifecycle,
                    std::span<const std::string_view> replaced, const Mutation& mutation);
// The local author id of a scope: unpadded base64url of SHA-256("KIV-MANAGED-LOCAL-AUTHOR-V1" 0x00 scope key).
std::string LocalAuthorID(std::string_view scope_key);
// Whether the store may be changed for a purpose now (the caller holds the lock).
Status purposeWritableLocked(const managedGraphStore& store, vault::ManagedHold& hold);
// The sync state of a record map: the repository's summary with the pending records in full
// (a pending record that does not read strictly is ErrMalformed).
struct ManagedSyncState {
  SyncSnapshot sync;
  std::vector<profile::SyncRecord> pending_records;
};
Result<ManagedSyncState> SyncStateOf(const vault::Records& records, std::string_view scope_key);
// The intent of a vault, read under a lock the caller holds.
Result<DeletionFound> deletionLocked(const managedGraphStore& store, const vault::Records& records);

// The role implementations over one store (constructed by create and open).
std::shared_ptr<accountgraph::Lifecycle> NewManagedLifecycle(std::shared_ptr<managedGraphStore> store);
std::shared_ptr<LocalTx> NewManagedLocalTx(std::shared_ptr<managedGraphStore> store);
std::shared_ptr<BindingTx> NewManagedBindingTx(std::shared_ptr<managedGraphStore> store);
std::shared_ptr<AdmittedTx> NewManagedAdmittedTx(std::shared_ptr<managedGraphStore> store);
// Whether a role is that implementation over that store.
bool OwnLifecycle(const accountgraph::Lifecycle* role, const managedGraphStore* store);
bool OwnLocalTx(const LocalTx* role, const managedGraphStore* store);
bool OwnBindingTx(const BindingTx* role, const managedGraphStore* store);
bool OwnAdmittedTx(const AdmittedTx* role, const managedGraphStore* store);

}  // namespace kiv::clients::accountgraph
