#include "clients/identity/owner.h"

#include <map>

#include "base/crypto/crypto.h"
#include "clients/signin/errors.h"
#include "platform/roots/roots.h"

namespace kiv::clients::identity {

namespace se = signin;

KIV_DEFINE_SENTINEL(ErrIdentityOwnerExists, "identity owner already exists")
KIV_DEFINE_SENTINEL(ErrGraphRuntimeUnavailable, "sync graph runtime unavailable in login-only owner")

namespace {

// The owner registry: at most one owner per namespace.
std::mutex registry_mu;
std::map<std::string, identityOwner*>& Registry() {
  static auto* owners = new std::map<std::string, identityOwner*>();
  return *owners;
}

Status Unavailable() { return Fail(se::ErrContractUnavailable()); }

std::string JoinPath(const std::string& root, std::string_view name) {
  return (root == "/" ? "" : root) + "/" + std::string(name);
}

}  // namespace

// ---- The coordinator with its bindings ----------------------------------------------------------------

namespace {

class CoordinatorCore final : public SignInCore, public SessionBindings {
 public:
  explicit CoordinatorCore(CoordinatorParts parts) {
    CoordinatorOptions o;
    o.provider = std::move(parts.provider);
    o.custody = parts.custody;
    o.fences = std::move(parts.journal);
    o.rules.classifyNativeFailure = [](const Error& err, acquisitionMode mode) {
      return classifyNativeFailure(err, mode);
    };
    o.rules.AdmissionDiagnosticCause = AdmissionDiagnosticCause;
    o.bindings = this;
    o.clock = parts.clock;
    o.epoch = parts.epoch;
    o.configuredTenantID = std::move(parts.configuredTenantID);
    o.interactiveTimeout = parts.interactiveTimeout;
    o.silentTimeout = parts.silentTimeout;
    coordinator_ = std::make_unique<SignInCoordinator>(std::move(o));
  }

  // SessionBindings: called by the coordinator with its state lock held.
  void cancelTasksLocked(uint8_t cause) override { identity::cancelTasksLocked(bindings_, cause); }
  void RetireSignalLeasesLocked() override {
    for (const std::shared_ptr<SignalTokenLease>& lease : bindings_.signalLeases) lease->retire();
    bindings_.signalLeases.clear();
  }

  // AccountAuthority.
  sync::RankedMutex& mu() override { return coordinator_->StateMutex(); }
  SessionState& StateLocked() override { return coordinator_->StateLocked(); }
  AccountBindingsState& BindingsLocked() override { return bindings_; }
  Clock& clock() override { return coordinator_->clock(); }
  std::string libraryPrincipalLocked() override { return coordinator_->libraryPrincipalLocked(); }
  uint8_t leaseDiagnosticCauseLocked(uint64_t g) override { return coordinator_->leaseDiagnosticCauseLocked(g); }
  void admissionDiagnosticLocked(const Context& ctx, uint8_t stage, uint8_t cause, bool changed) override {
    coordinator_->admissionDiagnosticLocked(ctx, stage, cause, changed);
  }
  Result<custodyInspection> inspectCustody(const Context& ctx) override { return coordinator_->inspectCustody(ctx); }
  void revokeForCustodyFailure(const Context& ctx) override { coordinator_->revokeForCustodyFailure(ctx); }
  accountCheckpointStore* AccountCheckpoints() override { return coordinator_->checkpoints(); }
  void RecordBoundary(const Context& ctx, const clientdiagnostics::Row& row) override {
    coordinator_->RecordRow(ctx, row);
  }
  kiv::Status DispatchSync(const Context& ctx, const SyncCallback& fn) override {
    return coordinator_->DispatchSync(ctx, fn);
  }
  Result<operation> beginOperation(const Context& ctx) override { return coordinator_->beginOperation(&ctx); }
  kiv::Status ensureFenceState(const Context& ctx) override { return coordinator_->ensureFenceState(ctx); }
  kiv::Status refreshExpiringSession(const Context& ctx) override { return coordinator_->refreshExpiringSession(ctx); }
  kiv::Status acquireSilentPolicy(const Context& ctx, Duration lead, acquisitionMode mode, bool force) override {
    return coordinator_->acquireSilentPolicy(ctx, lead, mode, force);
  }
  Result<attempt> beginAttempt(acquisitionMode mode, const sealedAccountHandle& expected) override {
    auto begun = coordinator_->beginAttempt(mode, expected);
    if (!begun) return Fail(begun.error());
    return attempt{begun->first, begun->second};
  }
  void retireAttempt(const AttemptID& id) override { coordinator_->retireAttempt(id); }
  void finishProviderCall(const AttemptID& id) override {
    std::shared_ptr<sync::Signal> signal;
    {
      std::lock_guard<sync::RankedMutex> hold(coordinator_->StateMutex());
      auto& calls = coordinator_->StateLocked().providerCalls;
      if (auto it = calls.find(id); it != calls.end()) signal = it->second;
    }
    if (signal) coordinator_->finishProviderCall(id, signal);
  }
  se::AuthProvider* provider() override { return coordinator_->provider(); }
  Duration silentTimeout() override { return coordinator_->silentTimeout(); }
  std::string configuredTenantID() override { return coordinator_->configuredTenantID(); }
  trackedEffect BeginEffectLocked(const Context& ctx, const Epoch& epoch) override {
    return coordinator_->effects().Begin(ctx, epoch);
  }

  // SignInCore.
  kiv::Status BeginInteractive(const Context& ctx) override { return coordinator_->BeginInteractive(ctx); }
  kiv::Status AcquireSilent(const Context& ctx) override { return coordinator_->AcquireSilent(ctx); }
  kiv::Status DispatchBackend(const Context& ctx, BackendDispatcher* dispatcher) override {
    return coordinator_->DispatchBackend(ctx, dispatcher);
  }
  kiv::Status SwitchAccount(const Context& ctx) override { return coordinator_->SwitchAccount(ctx); }
  kiv::Status SignOut(const Context& ctx) override { return coordinator_->SignOut(ctx); }
  kiv::Status RetireAuthority(const Context& ctx) override { return coordinator_->retireAuthority(ctx); }
  Result<RetireFunction> BeginDocumentRetirement() override { return coordinator_->beginDocumentRetirement(); }
  LoginStatus Status() override { return coordinator_->Status(); }
  kiv::Status Restore(const Context& ctx) override { return coordinator_->Restore(ctx); }
  kiv::Status RecoverStartup(const Context& ctx) override { return coordinator_->RecoverStartup(ctx); }
  kiv::Status ReadOfflineAccountCache(const Context& ctx, const OfflineCacheReader& reader) override {
    return coordinator_->ReadOfflineAccountCache(ctx, reader);
  }
  kiv::Status Close(const Context& ctx) override { return coordinator_->close(ctx); }
  std::function<void()> OnAccountWriteRetired(std::function<void()> callback) override {
    return coordinator_->OnAccountWriteRetired(std::move(callback));
  }
  std::function<void()> OnLibrarySelection(std::function<void(const std::string&)> observer) override {
    return coordinator_->OnLibrarySelection(std::move(observer));
  }

 private:
  AccountBindingsState bindings_;  // guarded by the coordinator's state lock
  std::unique_ptr<SignInCoordinator> coordinator_;  // destroyed first: it holds this as its bindings
};

}  // namespace

Result<std::shared_ptr<SignInCore>> NewSignInCore(CoordinatorParts parts) {
  if (!parts.provider || !parts.custody || !parts.journal || !parts.clock) return Fail(se::ErrContractUnavailable());
  return std::shared_ptr<SignInCore>(std::make_shared<CoordinatorCore>(std::move(parts)));
}

Result<std::shared_ptr<LoginIdentity>> NewPlatformIdentityOwner(std::string_view product_namespace,
                                                                const std::string& data_root,
                                                                std::shared_ptr<se::AuthProvider> provider) {
  Result<std::shared_ptr<identityOwner>> owner =
      NewIdentityOwner(product_namespace, data_root, std::move(provider), OwnerOptions{});
  if (!owner) return Fail(owner.error());
  return std::shared_ptr<LoginIdentity>(*owner);
}

Result<std::shared_ptr<identityOwner>> NewIdentityOwner(std::string_view product_namespace,
                                                        const std::string& data_root,
                                                        std::shared_ptr<se::AuthProvider> provider,
                                                        OwnerOptions options) {
  if (product_namespace != kProductNamespace || data_root.empty() || data_root.front() != '/' || !provider ||
      !options.make_coordinator || !options.clock) {
    return Fail(se::ErrContractUnavailable());
  }
  if (!options.protection) {
    const Result<platform::Roots>& roots = platform::ProcessRoots();
    if (!roots) return Fail(se::ErrContractUnavailable().Because(roots.error()));
    options.protection.emplace(*roots);
  }
  // The custody lies under the data root of the environment, not under data_root.
  Result<std::shared_ptr<WindowsInternalCustody>> custody =
      newPlatformInternalCustody(product_namespace, kSDKAccessibility, *options.protection);
  if (!custody) return Fail(custody.error());
  Result<std::unique_ptr<sessionJournal>> journal =
      sessionJournal::newSessionJournal(JoinPath(data_root, kJournalFolder), *custody, options.configured_tenant);
  if (!journal) return Fail(journal.error());
  std::shared_ptr<sessionJournal> shared_journal = std::move(*journal);

  Epoch proposed;
  proposed.Generation = static_cast<uint64_t>(options.clock->Now().UnixMillis());
  crypto::RandomFill(std::span<std::byte>(proposed.ProcessIncarnation.data(), proposed.ProcessIncarnation.size()));
  Result<Epoch> epoch = shared_journal->RecoverEpoch(Context::Background(*options.clock), proposed);
  if (!epoch) return Fail(epoch.error());

  CoordinatorParts parts;
  parts.provider = provider;
  parts.configuredTenantID = options.configured_tenant;
  parts.custody = *custody;
  parts.journal = shared_journal;
  parts.clock = options.clock;
  parts.epoch = *epoch;
  parts.status = LoginStatus{"signedOut", epoch->Generation, "", false};
  Result<std::shared_ptr<SignInCore>> core = options.make_coordinator(std::move(parts));
  if (!core) return Fail(core.error());
  if (!*core || !(*core)->provider() || !(*core)->AccountCheckpoints()) return Fail(se::ErrContractUnavailable());

  std::shared_ptr<identityOwner> owner(new identityOwner(std::string(product_namespace), *core, *options.clock));
  {
    std::lock_guard hold(registry_mu);
    auto [it, inserted] = Registry().emplace(owner->namespace_, owner.get());
    if (!inserted) return Fail(ErrIdentityOwnerExists());
  }
  // The refresh task runs under a context of its own, never a caller's.
  auto refresh = WithCancel(Context::Background(*options.clock));
  {
    std::lock_guard hold(owner->mu_);
    owner->refreshCancel_.emplace(std::move(refresh.second));
  }
  owner->refresh_ = std::thread([o = owner.get(), ctx = refresh.first] { o->RunRefresh(ctx); });
  return owner;
}

identityOwner::~identityOwner() {
  (void)Close(Context::Background());
  if (refresh_.joinable()) refresh_.join();
}

void identityOwner::RunRefresh(const Context& ctx) {
  // A tick every 60 seconds, the first 60 seconds after construction.
  while (ctx.Sleep(kMaintenanceInterval)) (void)MaintainSession(ctx);
  refreshDone_->Fire();
}

std::shared_ptr<SignInCore> identityOwner::available() {
  std::lock_guard hold(mu_);
  if (closed_ || !core_) return nullptr;
  return core_;
}

kiv::Status identityOwner::Close(const Context& ctx) {
  std::optional<Canceler> cancel;
  {
    std::lock_guard hold(mu_);
    if (closed_) return Ok();
    closed_ = true;
    cancel = std::move(refreshCancel_);
    refreshCancel_.reset();
  }
  if (cancel) (*cancel)();
  kiv::Status closed = core_ ? core_->Close(ctx) : Ok();
  if (cancel) (void)refreshDone_->Wait(Context::Background());
  if (refresh_.joinable() && refresh_.get_id() != std::this_thread::get_id()) refresh_.join();
  {
    std::lock_guard hold(registry_mu);
    auto it = Registry().find(namespace_);
    if (it != Registry().end() && it->second == this) Registry().erase(it);
  }
  return closed;
}

LoginStatus identityOwner::Status() {
  std::shared_ptr<SignInCore> core = available();
  if (!core) return LoginStatus{"signedOut", 0, "", false};
  return core->Status();
}

kiv::Status identityOwner::BeginInteractive(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->BeginInteractive(ctx) : Unavailable();
}

kiv::Status identityOwner::AcquireSilent(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->AcquireSilent(ctx) : Unavailable();
}

kiv::Status identityOwner::DispatchBackend(const Context& ctx, BackendDispatcher* dispatcher) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->DispatchBackend(ctx, dispatcher) : Unavailable();
}

kiv::Status identityOwner::DispatchSync(const Context& ctx, const SyncCallback& fn) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->DispatchSync(ctx, fn) : Unavailable();
}

kiv::Status identityOwner::SwitchAccount(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->SwitchAccount(ctx) : Unavailable();
}

kiv::Status identityOwner::SignOut(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->SignOut(ctx) : Unavailable();
}

kiv::Status identityOwner::Suspend(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->RetireAuthority(ctx) : Unavailable();
}

kiv::Status identityOwner::DocumentClosed(const Context& ctx) { return Suspend(ctx); }

Result<SignInCore::RetireFunction> identityOwner::BeginDocumentRetirement() {
  std::shared_ptr<SignInCore> core = available();
  if (!core) return Fail(se::ErrContractUnavailable());
  return core->BeginDocumentRetirement();
}

kiv::Status identityOwner::Restore(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->Restore(ctx) : Unavailable();
}

kiv::Status identityOwner::RecoverStartup(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->RecoverStartup(ctx) : Unavailable();
}

kiv::Status identityOwner::DispatchTask(const Context& ctx, uint64_t expected_generation, const TaskBody& body) {
  std::shared_ptr<SignInCore> core = available();
  return core ? identity::DispatchTask(core, ctx, expected_generation, body) : Unavailable();
}

Result<AccountWritePermit> identityOwner::PrepareTaskLocal(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  if (!core) return Fail(se::ErrContractUnavailable());
  return identity::PrepareTaskLocal(core, ctx);
}

kiv::Status identityOwner::ReadOfflineAccountCache(const Context& ctx, const SignInCore::OfflineCacheReader& reader) {
  std::shared_ptr<SignInCore> core = available();
  return core ? core->ReadOfflineAccountCache(ctx, reader) : Unavailable();
}

PreparedAccountWrite identityOwner::PrepareAccountWrite(const Context* ctx) {
  std::shared_ptr<SignInCore> core = available();
  if (!core) return PreparedAccountWrite{std::nullopt, Unavailable()};
  return identity::PrepareAccountWrite(core, ctx);
}

// These three forward whether or not the owner is open.
std::function<void()> identityOwner::OnAccountWriteRetired(std::function<void()> callback) {
  return core_->OnAccountWriteRetired(std::move(callback));
}
Result<LibraryAffiliationPermit> identityOwner::PrepareLibraryAffiliation(const Context* ctx) {
  return identity::PrepareLibraryAffiliation(core_, ctx);
}
std::function<void()> identityOwner::OnLibrarySelection(std::function<void(const std::string&)> observer) {
  return core_->OnLibrarySelection(std::move(observer));
}

Result<std::shared_ptr<SignalTokenLease>> identityOwner::LeaseSignalToken(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  if (!core) return Fail(se::ErrTokenProviderUnavailable());
  return identity::LeaseSignalToken(core, ctx);
}

kiv::Status identityOwner::MaintainSession(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  if (!core) return Unavailable();
  bool restore = false;
  {
    std::lock_guard<sync::RankedMutex> hold(core->mu());
    const SessionState& s = core->StateLocked();
    restore = s.status.State == "signedOut" && !s.libraryRecoveredAccount.sdkIdentifier.empty() && !s.fenced &&
              !s.retiring;
  }
  if (restore) return core->Restore(ctx);
  Result<AccountAuthority::operation> op = core->beginOperation(ctx);
  if (!op) return Fail(op.error());
  kiv::Status refreshed = core->refreshExpiringSession(op->ctx);
  op->done();
  return refreshed;
}

kiv::Status identityOwner::RefreshAfterRejection(const Context& ctx) {
  std::shared_ptr<SignInCore> core = available();
  if (!core) return Unavailable();
  Result<AccountAuthority::operation> op = core->beginOperation(ctx);
  if (!op) return Fail(op.error());
  kiv::Status acquired = core->acquireSilentPolicy(op->ctx, kAcquireLead, silentMode, true);
  op->done();
  return acquired;
}

}  // namespace kiv::clients::identity
