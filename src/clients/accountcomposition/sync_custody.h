// Sync-account custody: where the managed graph vault of each library scope lives under a data
// root (store-v2/local.vault, store-v2/accounts/<scope key>.vault), opening or creating it with
// keys drawn from the sync secret store, and one `syncAccount` per signed-in account: its open
// graph, its Ed25519 request credential (derived from the "actor-" seed) and its registered sync
// actor (store-v2/actors/<prefix>.json, with a ".recovery" successor during actor recovery).
//
// The custody also holds the device-library authority and runs the device-metadata jobs on one
// worker of its own; every device-library operation it runs records its outcome as the
// device-metadata error, which the sync status reads.
//
// Named secrets, 32 bytes each: "install-scope" (keys the scope-key derivation), "graph-" + prefix
// (the vault key of that scope) and "actor-" + prefix (the request key's seed); prefix is the
// first 32 characters of the scope key. Every secret buffer is wiped once it has served.
//
// Lock order: the custody's `mu` (held across secret reads, vault opening and file writes), then
// an account's `mu`, then the request credential's lock; the custody's `mu`, then the authority's
// lock, then `statusMu`. The worker's `workMu` is a leaf and is never held while a job runs.
//
// Errors: a staged failure of OpenAccount is "sync stage failed" with the stage code as its stage,
// wrapping its cause ("managed account graph unavailable" unless the stage says otherwise).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "clients/accountcomposition/safe_integer.h"
#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "clients/accountcomposition/device_authority.h"
#include "clients/accountgraph/author.h"
#include "clients/accountgraph/legacy.h"
#include "clients/accountgraph/metadata.h"
#include "clients/accountgraph/scope.h"
#include "clients/accountgraph/store.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/devicelibrary/import.h"
#include "clients/devicelibrary/repository.h"
#include "clients/identity/owner.h"
#include "clients/identity/secrets.h"
#include "clients/profile/library.h"
#include "clients/accountcomposition/sync_stage.h"

namespace kiv::clients::accountcomposition {

const Error& ErrSyncAuthenticationRequired();    // "sync authentication required"
const Error& ErrActorRebindUnsupported();        // "sync actor rebind unsupported by managed vault"
const Error& ErrLibraryImportPending();          // "Library import pending"


inline constexpr std::int64_t kActorFileLimit = 4096;
inline constexpr std::size_t kMetadataQueueLimit = 1024;
inline constexpr int kCustodyWorkLockRank = 2900;
inline constexpr std::int64_t kMigrationMarkerLimit = 1024;

// The account graph store's metadata in the device library's own types (for an import or an
// audit); "managed account graph unavailable" when it does not convert.
Result<devicelibrary::MetadataSnapshot> DeviceMetadataOf(const accountgraph::MetadataSnapshot& source);
Result<devicelibrary::LegacyMetadata> DeviceLegacyOf(const accountgraph::LegacyMetadata& source);
// The scope the legacy library is imported under without a secret store: lower-case hex SHA-256
// of "KIV-PERMISSIONS-ONLY-LOCAL-V1", one zero byte and the data root's path.
std::string PermissionsOnlyScope(const std::string& data_root);
// Whether the local migration marker's bytes are a valid record for the local scope key.
bool ValidMigrationMarker(std::string_view text, const std::string& local_scope_key);

// The account's actor file, written as compact JSON in this member order.
struct syncActorRecord {
  std::int64_t v = 1;
  std::string account_key;
  std::string scope_key;
  std::string actor_id;
  std::uint64_t credential_epoch = 0;
  std::string public_key_digest;
  bool operator==(const syncActorRecord&) const = default;
};

class syncRequestCredential;  // request_credential.h

// Whether text is unpadded base64url of exactly 16 bytes that encodes back to itself.
bool canonicalSyncActorID(std::string_view text);
// Reads and checks an actor file: the file-not-found error when absent, "managed account graph
// unavailable" for anything else that is not a valid record of that account, scope and key.
Result<syncActorRecord> readSyncActor(const std::string& path, const std::string& account_key,
                                      const std::string& scope_key, syncRequestCredential& credential);

class syncAccountCustody;

class syncAccount {
 public:
  accountgraph::AccountContext Context;
  accountgraph::Access Access;
  std::string TenantID;
  std::string ObjectID;
  std::string ScopeKey;
  std::uint64_t Epoch = 0;

  std::string AccountKey() const { return TenantID + ":" + ObjectID; }
  std::optional<syncActorRecord> actorRecord() const;
  std::shared_ptr<syncRequestCredential> credential() const { return credential_; }
  // Idempotent: the graph's store is closed once.
  Status Close();

 private:
  friend class syncAccountCustody;
  std::shared_ptr<syncRequestCredential> credential_;
  syncAccountCustody* custody_ = nullptr;
  mutable kiv::sync::RankedMutex mu_{kSyncAccountLockRank, "accountcomposition.sync-account"};
  std::optional<syncActorRecord> actor_;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
};

// The read-only copy of a principal's library kept after its import failed.
struct deviceReadOnlyFallback {
  std::string principal;
  profile::LibrarySnapshot value;
  std::uint64_t generation = 0;

  struct LibraryCopy {
    std::uint64_t generation = 0;
    profile::LibrarySnapshot snapshot;
  };
  Result<LibraryCopy> Library() const;
};

struct SyncCustodyOptions {
  // The configured identity-provider tenant id (lower-case GUID text).
  std::string tenant_id;
  // How the managed graph vaults are opened and created (the vault's key derivation among them).
  accountgraph::ManagedOptions managed;
};
SyncCustodyOptions DefaultSyncCustodyOptions();

class syncAccountCustody final : public desktopstate::SyncAccountCustody {
 public:
  ~syncAccountCustody() override;

  Result<std::shared_ptr<syncAccount>> OpenAccount(const kiv::Context& ctx, std::string_view tenant_id,
                                                   std::string_view object_id, std::uint64_t epoch);
  Result<accountgraph::Access> OpenLocal(const kiv::Context& ctx);
  Status InstallActor(const kiv::Context& ctx, syncAccount& account, const std::string& actor_id,
                      std::uint64_t credential_epoch);
  // After the sync service enrolled a successor for a retired actor: the ".recovery" record first,
  // then the vault's switch, then the actor file.
  Status installRecoveredActor(const kiv::Context& ctx, syncAccount& account, const std::string& actor_id,
                               std::uint64_t credential_epoch,
                               const std::shared_ptr<accountgraph::RetiredActorTransition>& transition);

  // ---- device metadata ----
  using DeviceOperation = std::function<Status(const std::shared_ptr<devicelibrary::DeviceRepository>&)>;
  using MetadataJob = std::function<Status(const kiv::Context&)>;
  Status withDeviceMetadata(const kiv::Context& ctx, const DeviceOperation& operation);
  void setDeviceError(std::optional<Error> err);
  std::optional<Error> DeviceMetadataError() const;
  void enqueueMetadata(MetadataJob job);
  void closeDeviceMetadata() override;
  Status importIntoRepository(const kiv::Context& ctx, devicelibrary::DeviceRepository& repo,
                              const devicelibrary::DeviceCurrentness& currentness, const std::string& principal,
                              const std::string& scope, const std::string& kind,
                              std::optional<devicelibrary::MetadataSnapshot> managed,
                              std::optional<devicelibrary::LegacyMetadata> legacy);
  void retainImportFallback(const devicelibrary::DeviceImport& source);
  // The signed-out library: from the local managed graph while store-v2/local.migrated exists,
  // otherwise from the legacy vault through the reader (nothing without one).
  Status importLocalMetadata(const kiv::Context& ctx, const accountgraph::LegacyReader* legacy);
  Status importOpenMetadata(const kiv::Context& ctx, const std::string& principal, const std::string& kind,
                            const accountgraph::Access& access);
  // The library of the account whose offline account cache is current (of that principal when
  // one is given), imported while the cache stays current; the result is also the device-metadata
  // error.
  Status importRecoveredMetadataFor(const kiv::Context& ctx, identity::LoginIdentity* identity,
                                    const std::string& principal);
  // The caller holds mu().
  Result<accountgraph::MetadataSnapshot> readMetadataLocked(const accountgraph::ScopeContext& scope,
                                                            ByteView graph_key);
  std::optional<deviceReadOnlyFallback> importFallback(const std::string& principal) const;
  // A copy of the fallback the custody holds, whatever its principal.
  std::optional<deviceReadOnlyFallback> current_import_fallback() const;

  const std::string& root() const { return root_; }
  const std::shared_ptr<deviceAuthority>& device() const { return device_; }
  const std::shared_ptr<identity::SyncSecretStore>& secrets() const { return secrets_; }
  const accountgraph::ManagedOptions& managed_options() const { return options_.managed; }
  // The custody's lock (the credential audit takes it without waiting) and its open graphs.
  kiv::sync::RankedMutex& mu() { return mu_; }
  std::map<std::string, accountgraph::Access>& liveLocked() { return live_; }

 private:
  friend Result<std::shared_ptr<syncAccountCustody>> newSyncAccountCustody(
      const std::string&, std::shared_ptr<identity::SyncSecretStore>, SyncCustodyOptions);
  friend Result<std::shared_ptr<syncAccountCustody>> newSharedSyncAccountCustody(
      const std::string&, std::shared_ptr<deviceAuthority>, std::shared_ptr<identity::SyncSecretStore>,
      SyncCustodyOptions);
  friend class syncAccount;

  struct GraphOpened {
    std::string stage;  // counts only with an error
    Result<accountgraph::Access> access;
  };
  syncAccountCustody(std::string root, std::shared_ptr<deviceAuthority> device,
                     std::shared_ptr<identity::SyncSecretStore> secrets, SyncCustodyOptions options);
  GraphOpened openOrCreateGraph(const kiv::Context& ctx, const accountgraph::ScopeContext& scope);
  std::string ActorPath(const std::string& scope_key) const;
  void WorkLoop();

  const std::string root_;
  const std::shared_ptr<deviceAuthority> device_;
  const std::shared_ptr<identity::SyncSecretStore> secrets_;
  const SyncCustodyOptions options_;

  kiv::sync::RankedMutex mu_{kCustodyLockRank, "accountcomposition.custody"};
  std::map<std::string, accountgraph::Access> live_;  // guarded by mu_

  mutable kiv::sync::RankedMutex statusMu_{kCustodyStatusLockRank, "accountcomposition.custody-status"};
  std::optional<Error> deviceImportError_;             // guarded by statusMu_
  std::optional<deviceReadOnlyFallback> deviceFallback_;  // guarded by statusMu_

  kiv::sync::RankedMutex workMu_{kCustodyWorkLockRank, "accountcomposition.custody-work"};
  std::condition_variable_any workSignal_;
  bool workStarted_ = false;                // guarded by workMu_
  bool workClosed_ = false;                 // guarded by workMu_
  bool work_wake_ = false;                   // guarded by workMu_
  std::deque<MetadataJob> workQueue_;       // guarded by workMu_
  std::optional<kiv::Context> work_context_;  // guarded by workMu_
  std::optional<Canceler> workCancel_;      // guarded by workMu_
  std::shared_ptr<kiv::sync::Signal> workDone_ = std::make_shared<kiv::sync::Signal>();
  std::thread worker_;
};

// A private custody with an authority of its own over the data root.
Result<std::shared_ptr<syncAccountCustody>> newSyncAccountCustody(
    const std::string& data_root, std::shared_ptr<identity::SyncSecretStore> secrets,
    SyncCustodyOptions options = DefaultSyncCustodyOptions());
// A custody sharing an existing authority of the same (cleaned) data root. Nothing is opened.
Result<std::shared_ptr<syncAccountCustody>> newSharedSyncAccountCustody(
    const std::string& data_root, std::shared_ptr<deviceAuthority> authority,
    std::shared_ptr<identity::SyncSecretStore> secrets, SyncCustodyOptions options = DefaultSyncCustodyOptions());

}  // namespace kiv::clients::accountcomposition
