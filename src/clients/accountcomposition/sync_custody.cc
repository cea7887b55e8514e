#include "clients/accountcomposition/sync_custody.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/record.h"
#include "clients/accountgraph/author.h"
#include "clients/accountgraph/devicegraph.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/records.h"
#include "clients/devicelibrary/editor.h"
#include "clients/devicelibrary/model.h"
#include "clients/identity/requests.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/accountcomposition/request_credential.h"

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrSyncAuthenticationRequired, "sync authentication required")
KIV_DEFINE_SENTINEL(ErrActorRebindUnsupported, "sync actor rebind unsupported by managed vault")
KIV_DEFINE_SENTINEL(ErrLibraryImportPending, "Library import pending")

namespace {

namespace pf = vault::privatefile;
namespace fs = std::filesystem;

Error Unavailable() { return accountgraph::ErrUnavailable(); }
tl::unexpected<Error> Staged(std::string_view code, const Error& cause) { return Fail(syncStageError(code, cause)); }

struct ActorFile {
  std::int64_t v = 0;
  std::string account_key;
  std::string scope_key;
  std::string actor_id;
  std::uint64_t credential_epoch = 0;
  std::string public_key_digest;
  static const json::Table<ActorFile>& JsonTable() {
    static const json::Table<ActorFile> table{{
        json::Required("v", &ActorFile::v),
        json::Required("accountKey", &ActorFile::account_key),
        json::Required("scopeKey", &ActorFile::scope_key),
        json::Required("actorId", &ActorFile::actor_id),
        json::Required("credentialEpoch", &ActorFile::credential_epoch),
        json::Required("publicKeyDigest", &ActorFile::public_key_digest),
    }};
    return table;
  }
};

std::string KeyDigest(ByteView public_key) {
  crypto::Sha256Digest digest = crypto::Sha256(public_key);
  return encoding::Base64UrlEncode(ByteView(digest.data(), digest.size()));
}

Result<std::string> EncodeActor(const syncActorRecord& record) {
  ActorFile file{record.v, record.account_key, record.scope_key, record.actor_id, record.credential_epoch,
                 record.public_key_digest};
  return json::EncodeRecord(file, json::WriteOptions{});
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ValidEpoch(std::uint64_t epoch) { return epoch >= 1 && epoch <= kMaxSafeInteger; }

ByteView TextBytes(std::string_view text) { return ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()); }

}  // namespace

SyncCustodyOptions DefaultSyncCustodyOptions() {
  return SyncCustodyOptions{std::string(identity::kConfiguredTenantID), accountgraph::ManagedOptions{}};
}

// ---- the request credential ----------------------------------------------------------------------

Result<Bytes> syncRequestCredential::PublicKey(const Context&) {
  std::lock_guard lock(mu_);
  if (private_.size() != crypto::kEd25519SecretKeySize) return Fail(ErrSyncAuthenticationRequired());
  ByteView whole = private_.View();
  return Bytes(whole.begin() + crypto::kEd25519SeedSize, whole.end());
}

Result<Bytes> syncRequestCredential::Sign(const Context&, ByteView message) {
  std::lock_guard lock(mu_);
  if (private_.size() != crypto::kEd25519SecretKeySize) return Fail(ErrSyncAuthenticationRequired());
  Result<crypto::Ed25519Signature> signature = crypto::Ed25519Sign(private_, message);
  if (!signature) return Fail(ErrSyncAuthenticationRequired());
  return Bytes(signature->begin(), signature->end());
}

void syncRequestCredential::close() {
  std::lock_guard lock(mu_);
  private_.Wipe();
}

// ---- actor files -------------------------------------------------------------------------------

bool canonicalSyncActorID(std::string_view text) {
  Result<Bytes> decoded = encoding::Base64UrlDecode(text);
  if (!decoded || decoded->size() != 16) return false;
  return encoding::Base64UrlEncode(*decoded) == text;
}

Result<syncActorRecord> readSyncActor(const std::string& path, const std::string& account_key,
                                      const std::string& scope_key, syncRequestCredential& credential) {
  Result<Secret> bytes = pf::ReadPrivateFile(path, kActorFileLimit);
  if (!bytes) {
    if (Is(bytes.error(), pf::ErrNotFound())) return Fail(bytes.error());
    return Fail(Unavailable());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const json::Limits limits(static_cast<std::size_t>(kActorFileLimit), 1,
                            json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  Result<ActorFile> file = json::DecodeRecord<ActorFile>(text, limits);
  bytes->Wipe();
  if (!file) return Fail(Unavailable());
  const Context ctx = Context::Background();
  Result<Bytes> public_key = credential.PublicKey(ctx);
  if (!public_key) return Fail(Unavailable());
  if (file->v != 1 || file->account_key != account_key || file->scope_key != scope_key ||
      !canonicalSyncActorID(file->actor_id) || !ValidEpoch(file->credential_epoch) ||
      file->public_key_digest != KeyDigest(*public_key)) {
    return Fail(Unavailable());
  }
  return syncActorRecord{1, file->account_key, file->scope_key, file->actor_id, file->credential_epoch,
                         file->public_key_digest};
}

// ---- accounts ----------------------------------------------------------------------------------

std::optional<syncActorRecord> syncAccount::actorRecord() const {
  std::lock_guard lock(mu_);
  return actor_;
}

Status syncAccount::Close() {
  std::unique_lock<kiv::sync::RankedMutex> custody_lock;
  if (custody_) {
    custody_lock = std::unique_lock(custody_->mu_);
    custody_->live_.erase(ScopeKey);
  }
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  if (credential_) credential_->close();
  if (Access.Store) return Access.Store->Close();
  return Ok();
}

// ---- the custody -------------------------------------------------------------------------------

syncAccountCustody::syncAccountCustody(std::string root, std::shared_ptr<deviceAuthority> device,
                                       std::shared_ptr<identity::SyncSecretStore> secrets,
                                       SyncCustodyOptions options)
    : root_(std::move(root)), device_(std::move(device)), secrets_(std::move(secrets)), options_(std::move(options)) {
  // The device library reads the graphs it imports through the account graph store's services.
  static std::once_flag installed;
  std::call_once(installed, [] { accountgraph::InstallDeviceGraphAdapter(); });
}

syncAccountCustody::~syncAccountCustody() { closeDeviceMetadata(); }

Result<std::shared_ptr<syncAccountCustody>> newSyncAccountCustody(const std::string& data_root,
                                                                  std::shared_ptr<identity::SyncSecretStore> secrets,
                                                                  SyncCustodyOptions options) {
  if (data_root.empty() || !fs::path(data_root).is_absolute()) return Fail(Unavailable());
  auto authority = newDeviceAuthority(data_root, [secrets] { return secrets; });
  if (!authority) return Fail(authority.error());
  std::string root = (*authority)->dataDir() + "/store-v2";
  return std::shared_ptr<syncAccountCustody>(
      new syncAccountCustody(std::move(root), std::move(*authority), std::move(secrets), std::move(options)));
}

Result<std::shared_ptr<syncAccountCustody>> newSharedSyncAccountCustody(
    const std::string& data_root, std::shared_ptr<deviceAuthority> authority,
    std::shared_ptr<identity::SyncSecretStore> secrets, SyncCustodyOptions options) {
  if (!authority || data_root.empty() || !fs::path(data_root).is_absolute()) return Fail(Unavailable());
  auto cleaned = newDeviceAuthority(data_root, nullptr);
  if (!cleaned || (*cleaned)->dataDir() != authority->dataDir()) return Fail(Unavailable());
  std::string root = authority->dataDir() + "/store-v2";
  return std::shared_ptr<syncAccountCustody>(
      new syncAccountCustody(std::move(root), std::move(authority), std::move(secrets), std::move(options)));
}

std::string syncAccountCustody::ActorPath(const std::string& scope_key) const {
  return root_ + "/actors/" + scope_key.substr(0, 32) + ".json";
}

syncAccountCustody::GraphOpened syncAccountCustody::openOrCreateGraph(const kiv::Context& ctx,
                                                                      const accountgraph::ScopeContext& scope) {
  const std::string key_name = "graph-" + scope.ScopeKey().substr(0, 32);
  Result<Secret> key = secrets_->LoadOrCreate(&ctx, key_name, kNamedSecretSize);
  if (!key || key->size() != kNamedSecretSize) {
    if (key) key->Wipe();
    return {"SYNC_OPEN_GRAPH_SECRET_FAILED", Fail(Unavailable())};
  }
  GraphOpened out{"", Fail(Unavailable())};
  std::error_code ec;
  fs::file_status status = fs::symlink_status(scope.Path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    out = {"SYNC_OPEN_GRAPH_STAT_FAILED", Fail(Unavailable())};
  } else if (!fs::exists(status)) {
    Result<accountgraph::Access> created =
        accountgraph::CreateManagedGraph(scope, key->View(), accountgraph::EmptyGraph(scope.ScopeKey()), options_.managed);
    out = {"SYNC_OPEN_GRAPH_CREATE_FAILED", std::move(created)};
  } else {
    Result<accountgraph::Access> opened = accountgraph::OpenManagedGraph(scope, key->View(), options_.managed);
    std::string stage = "SYNC_OPEN_GRAPH_OPEN_FAILED";
    if (!opened && Is(opened.error(), pf::ErrOpenOrRecovery())) stage = "SYNC_OPEN_GRAPH_BUSY";
    out = {std::move(stage), std::move(opened)};
  }
  key->Wipe();
  if (out.access) out.stage.clear();
  return out;
}

Result<accountgraph::Access> syncAccountCustody::OpenLocal(const kiv::Context& ctx) {
  if (!secrets_ || ctx.Done()) return Fail(Unavailable());
  std::lock_guard lock(mu_);
  Result<Secret> install = secrets_->LoadOrCreate(&ctx, kInstallScopeSecret, kNamedSecretSize);
  if (!install) return Fail(Unavailable());
  const std::string data_root = fs::path(root_).parent_path().string();
  Result<accountgraph::LocalContext> scope = accountgraph::NewLocalContext(data_root, install->View());
  install->Wipe();
  if (!scope) return Fail(Unavailable());
  GraphOpened graph = openOrCreateGraph(ctx, *scope);
  if (graph.access) live_[scope->ScopeKey()] = *graph.access;
  return std::move(graph.access);
}

Result<std::shared_ptr<syncAccount>> syncAccountCustody::OpenAccount(const kiv::Context& ctx,
                                                                     std::string_view tenant_id,
                                                                     std::string_view object_id,
                                                                     std::uint64_t epoch) {
  const std::string tenant = Lower(tenant_id);
  const std::string object = Lower(object_id);
  if (tenant.size() != 36 || tenant != Lower(options_.tenant_id)) {
    return Staged("SYNC_OPEN_TENANT_MISMATCH", Unavailable());
  }
  if (!secrets_ || ctx.Done() || object.empty() || !ValidEpoch(epoch)) {
    return Staged("SYNC_OPEN_ACCOUNT_PRECONDITION", Unavailable());
  }
  std::unique_lock lock(mu_);
  Result<Secret> install = secrets_->LoadOrCreate(&ctx, kInstallScopeSecret, kNamedSecretSize);
  if (!install) return Staged("SYNC_OPEN_INSTALL_SECRET_FAILED", Unavailable());
  const std::string data_root = fs::path(root_).parent_path().string();
  Result<accountgraph::AccountContext> scope =
      accountgraph::NewAccountContext(data_root, install->View(), tenant, object, epoch);
  install->Wipe();
  if (!scope) return Staged("SYNC_OPEN_ACCOUNT_CONTEXT_FAILED", Unavailable());

  GraphOpened graph = openOrCreateGraph(ctx, *scope);
  if (!graph.access) return Staged(graph.stage, graph.access.error());
  accountgraph::Access access = *graph.access;
  auto close_store = [&] {
    if (access.Store) (void)access.Store->Close();
  };

  const std::string scope_key = scope->ScopeKey();
  Result<Secret> seed = secrets_->LoadOrCreate(&ctx, "actor-" + scope_key.substr(0, 32), kNamedSecretSize);
  if (!seed || seed->size() != crypto::kEd25519SeedSize) {
    if (seed) seed->Wipe();
    close_store();
    return Staged("SYNC_OPEN_ACTOR_SECRET_FAILED", Unavailable());
  }
  Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(*seed);
  seed->Wipe();
  if (!pair) {
    close_store();
    return Staged("SYNC_OPEN_ACTOR_SECRET_FAILED", Unavailable());
  }

  auto account = std::make_shared<syncAccount>();
  account->Context = *scope;
  account->Access = access;
  account->TenantID = tenant;
  account->ObjectID = object;
  account->ScopeKey = scope_key;
  account->Epoch = epoch;
  account->credential_ = std::make_shared<syncRequestCredential>(std::move(pair->secret_key));
  // Closing before the custody is set leaves `live` alone; the caller holds mu_.
  auto fail_closed = [&](Error err) -> tl::unexpected<Error> {
    (void)account->Close();
    return Fail(std::move(err));
  };

  const std::string actor_path = ActorPath(scope_key);
  Result<syncActorRecord> main = readSyncActor(actor_path, account->AccountKey(), scope_key, *account->credential_);
  if (!main && !Is(main.error(), pf::ErrNotFound())) {
    return fail_closed(syncStageError("SYNC_OPEN_ACTOR_RECORD_FAILED", Unavailable()));
  }
  if (main) {
    syncActorRecord chosen = *main;
    const std::string recovery_path = actor_path + ".recovery";
    Result<syncActorRecord> recovery =
        readSyncActor(recovery_path, account->AccountKey(), scope_key, *account->credential_);
    if (!recovery && !Is(recovery.error(), pf::ErrNotFound())) return fail_closed(Unavailable());
    if (recovery) {
      Result<std::string> registered = accountgraph::ManagedRegisteredAuthor(access);
      if (registered && *registered == recovery->actor_id) {
        Result<std::string> encoded = EncodeActor(*recovery);
        if (!encoded) return fail_closed(Unavailable());
        if (Status written = pf::WritePrivateFile(actor_path, TextBytes(*encoded)); !written) {
          return fail_closed(written.error());
        }
        chosen = *recovery;
        (void)pf::RemovePrivateFile(recovery_path);
      }
    }
    if (Status bound = accountgraph::BindManagedAccessAuthor(chosen.actor_id, access); !bound) {
      return fail_closed(syncStageError("SYNC_OPEN_AUTHOR_BIND_FAILED", Unavailable()));
    }
    std::lock_guard account_lock(account->mu_);
    account->actor_ = std::move(chosen);
  }
  account->custody_ = this;
  live_[scope_key] = access;
  return account;
}

Status syncAccountCustody::InstallActor(const kiv::Context& ctx, syncAccount& account, const std::string& actor_id,
                                        std::uint64_t credential_epoch) {
  if (ctx.Done() || !canonicalSyncActorID(actor_id) || !ValidEpoch(credential_epoch)) return Fail(Unavailable());
  std::lock_guard lock(mu_);
  std::lock_guard account_lock(account.mu_);
  if (account.closed_ || !account.credential_) return Fail(Unavailable());
  if (account.actor_ && account.actor_->actor_id == actor_id && account.actor_->credential_epoch == credential_epoch) {
    return Ok();
  }
  Result<Bytes> public_key = account.credential_->PublicKey(ctx);
  if (!public_key) return Fail(Unavailable());
  syncActorRecord record{1, account.AccountKey(), account.ScopeKey, actor_id, credential_epoch, KeyDigest(*public_key)};
  if (account.actor_ && account.actor_->actor_id != actor_id) {
    if (Status accepted = accountgraph::BindManagedAccessAuthor(actor_id, account.Access); !accepted) {
      return Fail(ErrActorRebindUnsupported());
    }
  }
  Result<std::string> encoded = EncodeActor(record);
  if (!encoded) return Fail(Unavailable());
  const std::string path = ActorPath(account.ScopeKey);
  if (Status prepared = pf::PreparePrivateDirectory(root_ + "/actors"); !prepared) return prepared;
  if (Status written = pf::WritePrivateFile(path, TextBytes(*encoded)); !written) return written;
  if (Status bound = accountgraph::BindManagedAccessAuthor(actor_id, account.Access); !bound) {
    return Fail(Unavailable());
  }
  account.actor_ = std::move(record);
  return Ok();
}

// ---- device metadata -----------------------------------------------------------------------------

Status syncAccountCustody::withDeviceMetadata(const kiv::Context& ctx, const DeviceOperation& operation) {
  Status result = device_ ? device_->with(ctx, operation) : Status(Fail(devicelibrary::ErrInvalidState()));
  setDeviceError(result ? std::nullopt : std::optional<Error>(result.error()));
  return result;
}

void syncAccountCustody::setDeviceError(std::optional<Error> err) {
  std::lock_guard lock(statusMu_);
  deviceImportError_ = std::move(err);
}

std::optional<Error> syncAccountCustody::DeviceMetadataError() const {
  std::lock_guard lock(statusMu_);
  return deviceImportError_;
}

void syncAccountCustody::enqueueMetadata(MetadataJob job) {
  std::unique_lock lock(workMu_);
  if (workClosed_) return;
  if (!workStarted_) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    work_context_.emplace(std::move(ctx));
    workCancel_.emplace(std::move(cancel));
    workStarted_ = true;
    worker_ = std::thread([this] { WorkLoop(); });
  }
  if (workQueue_.size() >= kMetadataQueueLimit) {
    // workMu_ is a leaf: the status lock is taken once it is released.
    lock.unlock();
    setDeviceError(ErrLibraryImportPending());
    return;
  }
  workQueue_.push_back(std::move(job));
  work_wake_ = true;
  workSignal_.notify_one();
}

void syncAccountCustody::WorkLoop() {
  kiv::Context ctx = Context::Background();
  {
    std::lock_guard lock(workMu_);
    ctx = *work_context_;
  }
  for (;;) {
    MetadataJob job;
    {
      std::unique_lock lock(workMu_);
      if (!workSignal_.wait(lock, ctx.StopToken(), [&] { return work_wake_ || !workQueue_.empty(); })) break;
      if (workQueue_.empty()) {
        work_wake_ = false;
        continue;
      }
      job = std::move(workQueue_.front());
      workQueue_.pop_front();
    }
    if (ctx.Done()) break;
    Status result = job(ctx);
    setDeviceError(result ? std::nullopt : std::optional<Error>(result.error()));
  }
  workDone_->Fire();
}

void syncAccountCustody::closeDeviceMetadata() {
  bool started = false;
  {
    std::lock_guard lock(workMu_);
    workClosed_ = true;
    started = workStarted_;
    if (workCancel_) (*workCancel_)();
  }
  if (started) {
    (void)workDone_->Wait(Context::Background());
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(workMu_);
    workQueue_.clear();
  }
  if (device_) device_->retireUnlessAdopted();
}

Status syncAccountCustody::importIntoRepository(const kiv::Context& ctx, devicelibrary::DeviceRepository& repo,
                                                const devicelibrary::DeviceCurrentness& currentness,
                                                const std::string& principal, const std::string& scope,
                                                const std::string& kind,
                                                std::optional<devicelibrary::MetadataSnapshot> managed,
                                                std::optional<devicelibrary::LegacyMetadata> legacy) {
  devicelibrary::DeviceImport source;
  source.Principal = principal;
  source.Scope = scope;
  source.SourceKind = kind;
  if (managed) source.Managed = json::Field<devicelibrary::MetadataSnapshot>(std::move(*managed));
  if (legacy) source.Legacy = json::Field<devicelibrary::LegacyMetadata>(std::move(*legacy));
  Status imported = repo.ImportGuarded(ctx, currentness, source);
  if (imported) return imported;
  retainImportFallback(source);
  const std::string message = Is(imported.error(), devicelibrary::ErrFull()) ? std::string("Device library full")
                                                                              : std::string(devicelibrary::kImportUnavailable);
  (void)repo.RecordImportFailureMessage(ctx, principal, scope, message);
  return imported;
}

void syncAccountCustody::retainImportFallback(const devicelibrary::DeviceImport& source) {
  Result<profile::LibrarySnapshot> projected = devicelibrary::ProjectDeviceImportLibrary(source);
  if (!projected) return;
  deviceReadOnlyFallback fallback;
  fallback.principal = source.Principal;
  fallback.value = std::move(*projected);
  if (source.Managed.has_value()) {
    fallback.generation = source.Managed.value().Graph.GraphGeneration;
  } else if (source.Legacy.has_value()) {
    fallback.generation = source.Legacy.value().Generation;
  }
  std::lock_guard lock(statusMu_);
  deviceFallback_ = std::move(fallback);
}

std::optional<deviceReadOnlyFallback> syncAccountCustody::importFallback(const std::string& principal) const {
  std::lock_guard lock(statusMu_);
  if (!deviceFallback_ || deviceFallback_->principal != principal) return std::nullopt;
  return deviceFallback_;
}

std::optional<deviceReadOnlyFallback> syncAccountCustody::current_import_fallback() const {
  std::lock_guard lock(statusMu_);
  return deviceFallback_;
}

Result<deviceReadOnlyFallback::LibraryCopy> deviceReadOnlyFallback::Library() const {
  return LibraryCopy{generation, value};
}

// ---- imports -----------------------------------------------------------------------------------

Result<devicelibrary::MetadataSnapshot> DeviceMetadataOf(const accountgraph::MetadataSnapshot& source) {
  devicelibrary::MetadataSnapshot out;
  Result<std::string> graph = accountgraph::Encode(source.Graph.ScopeKey, source.Graph);
  if (!graph) return Fail(Unavailable());
  Result<devicelibrary::GraphV2> device_graph = json::DecodeLenient<devicelibrary::GraphV2>(*graph);
  if (!device_graph) return Fail(Unavailable());
  out.Graph = std::move(*device_graph);
  out.Sync.GraphGeneration = source.Sync.GraphGeneration;
  out.Sync.PendingThrough = source.Sync.PendingThrough;
  out.Sync.RescanRequired = source.Sync.RescanRequired;
  std::vector<devicelibrary::SyncPendingSummary> pending;
  for (const accountgraph::SyncPendingSummary& p : source.Sync.Pending) {
    pending.push_back({p.Sequence, p.GraphGeneration, p.ID, p.RecordType, p.Operation, p.UpdatedAt});
  }
  out.Sync.Pending = devicelibrary::List<devicelibrary::SyncPendingSummary>(std::move(pending));
  if (source.Sync.Baseline) {
    const accountgraph::NativeBaselineInstall& b = *source.Sync.Baseline;
    out.Sync.Baseline = json::Field<devicelibrary::NativeBaselineInstall>(
        devicelibrary::NativeBaselineInstall{b.ETag, b.Generation, b.ConfigEpoch, b.Empty, b.Body});
  }
  out.PendingRecords = source.PendingRecords;
  for (const accountgraph::CloneRuri& link : source.CloneLinks) {
    devicelibrary::CloneRuri copy;
    copy.OperationID = link.OperationID;
    copy.RequestDigest = link.RequestDigest;
    copy.SourceScope = link.SourceScope;
    copy.DestinationScope = link.DestinationScope;
    copy.SourceGeneration = link.SourceGeneration;
    copy.DestinationGeneration = link.DestinationGeneration;
    copy.SourceDigest = link.SourceDigest;
    copy.DestinationDigest = link.DestinationDigest;
    std::vector<devicelibrary::CloneMapping> mappings;
    for (const accountgraph::CloneMapping& m : link.Mappings) mappings.push_back({m.Kind, m.SourceID, m.DestinationID});
    copy.Mappings = devicelibrary::List<devicelibrary::CloneMapping>(std::move(mappings));
    out.CloneLinks.push_back(std::move(copy));
  }
  return out;
}

Result<devicelibrary::LegacyMetadata> DeviceLegacyOf(const accountgraph::LegacyMetadata& source) {
  Result<std::string> text = json::EncodeCanonical(source);
  if (!text) return Fail(Unavailable());
  Result<devicelibrary::LegacyMetadata> out = json::DecodeLenient<devicelibrary::LegacyMetadata>(*text);
  if (!out) return Fail(Unavailable());
  return out;
}

std::string PermissionsOnlyScope(const std::string& data_root) {
  std::string input("KIV-PERMISSIONS-ONLY-LOCAL-V1");
  input.push_back('\0');
  input += data_root;
  crypto::Sha256Digest digest = crypto::Sha256(TextBytes(input));
  return encoding::HexEncode(ByteView(digest.data(), digest.size()));
}

namespace {

struct MigrationMarker {
  std::int64_t V = 0;
  std::int64_t Profiles = 0;
  std::string Scope;
  static const json::Table<MigrationMarker>& JsonTable() {
    static const json::Table<MigrationMarker> table{
        {
            json::Required("V", &MigrationMarker::V),
            json::Required("Profiles", &MigrationMarker::Profiles),
            json::Required("Scope", &MigrationMarker::Scope),
        },
        json::UnknownMembers::kRefuse,
        json::NameMatch::kAsciiCaseInsensitive};
    return table;
  }
};

}  // namespace

bool ValidMigrationMarker(std::string_view text, const std::string& local_scope_key) {
  const json::Limits limits(static_cast<std::size_t>(kMigrationMarkerLimit), 1,
                            json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  Result<MigrationMarker> marker = json::DecodeRecord<MigrationMarker>(text, limits);
  return marker && marker->V == 1 && marker->Profiles >= 0 && marker->Scope == local_scope_key;
}

Result<accountgraph::MetadataSnapshot> syncAccountCustody::readMetadataLocked(const accountgraph::ScopeContext& scope,
                                                                             ByteView graph_key) {
  auto open = live_.find(scope.ScopeKey());
  if (open != live_.end()) {
    if (open->second.Store && open->second.Store->Graph()) return accountgraph::CaptureManagedMetadata(open->second);
    live_.erase(open);
  }
  return accountgraph::ReadManagedMetadata(scope, graph_key, options_.managed.vault);
}

Status syncAccountCustody::importOpenMetadata(const kiv::Context& ctx, const std::string& principal,
                                              const std::string& kind, const accountgraph::Access& access) {
  Status result = [&]() -> Status {
    if (kind == "account") {
      Status adopted = withDeviceMetadata(ctx, [&](const auto& repo) {
        return repo->RecordAdoptionGuarded(ctx, principal, nullptr);
      });
      if (!adopted) return adopted;
    }
    Result<accountgraph::MetadataSnapshot> captured = accountgraph::CaptureManagedMetadata(access);
    if (!captured) return Fail(captured.error());
    Result<devicelibrary::MetadataSnapshot> snapshot = DeviceMetadataOf(*captured);
    if (!snapshot) return Fail(snapshot.error());
    const std::string scope = captured->Graph.ScopeKey;
    return withDeviceMetadata(ctx, [&](const auto& repo) {
      return importIntoRepository(ctx, *repo, nullptr, principal, scope, kind, *snapshot, std::nullopt);
    });
  }();
  if (device_) device_->notifyRetentionChanged();
  return result;
}

Status syncAccountCustody::importLocalMetadata(const kiv::Context& ctx, const accountgraph::LegacyReader* legacy) {
  bool attempted = false;
  Status result = [&]() -> Status {
    std::lock_guard lock(mu_);
    const std::string data_root = fs::path(root_).parent_path().string();
    auto import_legacy = [&](const std::string& scope) -> Status {
      attempted = true;
      Result<accountgraph::LegacyMetadata> captured = accountgraph::CaptureLegacyMetadata(*legacy);
      if (!captured) return Fail(captured.error());
      Result<devicelibrary::LegacyMetadata> metadata = DeviceLegacyOf(*captured);
      if (!metadata) return Fail(metadata.error());
      return withDeviceMetadata(ctx, [&](const auto& repo) {
        return importIntoRepository(ctx, *repo, nullptr, std::string(devicelibrary::kUnassigned), scope, "legacy",
                                    std::nullopt, *metadata);
      });
    };
    if (!secrets_) {
      if (!legacy || !*legacy) return Ok();
      return import_legacy(PermissionsOnlyScope(data_root));
    }
    Secret install;
    if (legacy && *legacy) {
      Result<Secret> made = secrets_->LoadOrCreate(&ctx, kInstallScopeSecret, kNamedSecretSize);
      if (!made) return Fail(Unavailable());
      install = std::move(*made);
    } else {
      Result<identity::SecretLookup> existing = secrets_->LoadExisting(&ctx, kInstallScopeSecret, kNamedSecretSize);
      if (!existing || !existing->found) return Fail(Unavailable());
      install = std::move(existing->secret);
    }
    Result<accountgraph::LocalContext> scope = accountgraph::NewLocalContext(data_root, install.View());
    install.Wipe();
    if (!scope) return Fail(scope.error());
    Result<Secret> marker = pf::ReadPrivateFile(root_ + "/local.migrated", kMigrationMarkerLimit);
    if (!marker) {
      if (!Is(marker.error(), pf::ErrNotFound())) return Fail(marker.error());
      if (!legacy || !*legacy) return Ok();
      return import_legacy(scope->ScopeKey());
    }
    const bool valid = ValidMigrationMarker(
        std::string_view(reinterpret_cast<const char*>(marker->data()), marker->size()), scope->ScopeKey());
    marker->Wipe();
    if (!valid) return Fail(Unavailable());
    Result<identity::SecretLookup> key =
        secrets_->LoadExisting(&ctx, "graph-" + scope->ScopeKey().substr(0, 32), kNamedSecretSize);
    if (!key || !key->found) {
      if (key) key->secret.Wipe();
      return Fail(Unavailable());
    }
    attempted = true;
    Result<accountgraph::MetadataSnapshot> captured = readMetadataLocked(*scope, key->secret.View());
    key->secret.Wipe();
    if (!captured) return Fail(captured.error());
    Result<devicelibrary::MetadataSnapshot> snapshot = DeviceMetadataOf(*captured);
    if (!snapshot) return Fail(snapshot.error());
    return withDeviceMetadata(ctx, [&](const auto& repo) {
      return importIntoRepository(ctx, *repo, nullptr, std::string(devicelibrary::kUnassigned), scope->ScopeKey(),
                                  "local", *snapshot, std::nullopt);
    });
  }();
  if (attempted && device_) device_->notifyRetentionChanged();
  return result;
}

Status syncAccountCustody::installRecoveredActor(const kiv::Context& ctx, syncAccount& account,
                                                 const std::string& actor_id, std::uint64_t credential_epoch,
                                                 const std::shared_ptr<accountgraph::RetiredActorTransition>& transition) {
  if (Status imported = importOpenMetadata(ctx, account.AccountKey(), "account", account.Access); !imported) {
    return imported;
  }
  if (!account.credential_) return Fail(Unavailable());
  Result<Bytes> public_key = account.credential_->PublicKey(ctx);
  if (!public_key) return Fail(public_key.error());
  syncActorRecord record{1, account.AccountKey(), account.ScopeKey, actor_id, credential_epoch, KeyDigest(*public_key)};
  Result<std::string> encoded = EncodeActor(record);
  if (!encoded) return Fail(Unavailable());
  const std::string path = ActorPath(account.ScopeKey);
  if (Status prepared = pf::PreparePrivateDirectory(root_ + "/actors"); !prepared) return prepared;
  if (Status written = pf::WritePrivateFile(path + ".recovery", TextBytes(*encoded)); !written) return written;
  if (Status switched = accountgraph::TransitionRetiredManagedAuthor(transition, account.Access); !switched) {
    return switched;
  }
  if (Status written = pf::WritePrivateFile(path, TextBytes(*encoded)); !written) return written;
  {
    std::lock_guard lock(account.mu_);
    account.actor_ = std::move(record);
  }
  return pf::RemovePrivateFile(path + ".recovery");
}

}  // namespace kiv::clients::accountcomposition
