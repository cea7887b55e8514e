#include "clients/identity/coordinator.h"

#include <atomic>
#include <vector>

#include "base/crypto/crypto.h"
#include "clients/identity/effects.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity {

KIV_DEFINE_SENTINEL(ErrExplicitSwitchRequired, "explicit account switch required")
KIV_DEFINE_SENTINEL(ErrSignInRefreshNeeded, "signInRefreshNeeded")

namespace {

constexpr std::string_view kProductNamespace = "com.brimwater.connect";
constexpr std::string_view kAccessGroupSuffix = ".com.brimwater.connect";

bool ValidInspection(const custodyInspection& in) {
  return in.Available && !in.Locked && in.ProductNamespace == kProductNamespace &&
         in.AccessGroup.size() > kProductNamespace.size() && in.AccessGroup.ends_with(kAccessGroupSuffix) &&
         in.DataProtection && !in.Synchronizable && in.DeviceOnly && !in.FileFallback && !in.Exportable &&
         !in.SharedWithLegacy && in.SDKAccessibility == "AfterFirstUnlockThisDeviceOnly" &&
         in.KivAccessibility == "WhenUnlockedThisDeviceOnly" && !in.SecondTokenJournal && in.CacheGeneration != 0;
}

kiv::Status SystemRandom(std::span<std::byte> out) {
  crypto::RandomFill(out);
  return Ok();
}

}  // namespace

SignInCoordinator::SignInCoordinator(CoordinatorOptions options)
    : provider_(std::move(options.provider)),
      custody_(std::move(options.custody)),
      fences_(std::move(options.fences)),
      checkpoints_(dynamic_cast<accountCheckpointStore*>(fences_.get())),
      effects_(options.effects ? std::move(options.effects) : std::make_shared<trackedEffects>()),
      rules_(std::move(options.rules)),
      bindings_(options.bindings),
      clock_(options.clock ? *options.clock : SystemClock()),
      configuredTenantID_(std::move(options.configuredTenantID)),
      random_(options.random ? std::move(options.random) : SystemRandom),
      rows_(options.rows),
      interactiveTimeout_(options.interactiveTimeout),
      silentTimeout_(options.silentTimeout),
      tasks_(Context::Background(clock_)) {
  state_.epoch = options.epoch;
  state_.status.State = std::string(kSignedOut);
  state_.status.AccountEpoch = options.epoch.Generation;
}

SignInCoordinator::~SignInCoordinator() { tasks_.Close(); }

// ---- Diagnostics --------------------------------------------------------------------------------

void SignInCoordinator::RecordRow(const Context& ctx, clientdiagnostics::Row row) const {
  if (rows_) {
    rows_->Record(&ctx, row);
  } else {
    clientdiagnostics::Record(&ctx, row);
  }
}

Context SignInCoordinator::NewTrace(uint8_t operation) const {
  if (rows_) return rows_->With(nullptr, operation);
  return clientdiagnostics::With(nullptr, operation);
}

void SignInCoordinator::admissionDiagnosticLocked(const Context& ctx, uint8_t stage, uint8_t cause,
                                                  bool epoch_changed) {
  clientdiagnostics::Row row;
  row.Stage = stage;
  row.Cause = cause;
  row.Error = cause == 0 ? 0 : 7;
  row.EpochChanged = epoch_changed;
  row.Expiry = state_.lease ? clientdiagnostics::ExpiryBucket(clock_.Now(), state_.lease->expiresAt) : 1;
  RecordRow(ctx, row);
}

uint8_t SignInCoordinator::leaseDiagnosticCauseLocked(uint64_t custody_generation) const {
  const SessionState& s = state_;
  if (s.fenced || s.retiring) return 25;
  if (!s.lease) return 19;
  if (s.status.State != kSignedIn) return 26;
  if (s.lease->epoch == s.epoch) {
    if (s.lease->generation != custody_generation) return 21;
    if (!(clock_.Now() < s.lease->expiresAt)) return 18;
    if (s.account.tenantID == s.lease->tenantID && s.account.objectID == s.lease->objectID) return 0;
  }
  return 20;
}

// ---- Admission ----------------------------------------------------------------------------------

Result<SignInCoordinator::operation> SignInCoordinator::beginOperation(const Context* ctx) {
  if (!ctx) return Fail(signin::ErrContractUnavailable());
  std::lock_guard<std::mutex> hold(lifecycleMu_);
  if (closed_ || retirement_) return Fail(signin::ErrContractUnavailable());
  auto child = WithCancel(*ctx);
  uint64_t number = ++nextOperation_;
  operations_.emplace(number, std::make_shared<Canceler>(std::move(child.second)));
  ++operationWG_;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> done = [this, number, ended] {
    if (ended->exchange(true)) return;
    std::shared_ptr<Canceler> cancel;
    {
      std::lock_guard<std::mutex> hold(lifecycleMu_);
      if (auto it = operations_.find(number); it != operations_.end()) {
        cancel = std::move(it->second);
        operations_.erase(it);
      }
      --operationWG_;
      lifecycleCond_.notify_all();
    }
    if (cancel) (*cancel)();
  };
  return operation{child.first, std::move(done)};
}

kiv::Status SignInCoordinator::ensureFenceState(const Context& ctx) {
  std::lock_guard<sync::RankedMutex> recovery(recoveryMu_);
  if (!recovered_) {
    auto fence_fails = [this] {
      std::lock_guard<sync::RankedMutex> hold(mu_);
      state_.fenced = true;
      return Fail(signin::ErrPurgePending());
    };
    if (!fences_) return fence_fails();
    signin::Epoch current;
    {
      std::lock_guard<sync::RankedMutex> hold(mu_);
      current = state_.epoch;
    }
    Result<signin::Epoch> epoch = fences_->RecoverEpoch(ctx, current);
    if (!epoch) return fence_fails();
    Result<FenceRecovery> fence = fences_->RecoverFence(ctx, *epoch);
    if (!fence) return fence_fails();
    std::lock_guard<sync::RankedMutex> hold(mu_);
    state_.epoch = *epoch;
    state_.status.AccountEpoch = epoch->Generation;
    recovered_ = true;
    if (fence->pending) {
      state_.fenced = true;
      state_.pendingFence = fence->fence;
      state_.pendingAccount = fence->account;
      lapseLocked();
    }
  }
  std::lock_guard<sync::RankedMutex> hold(mu_);
  if (state_.fenced) return Fail(signin::ErrPurgePending());
  return Ok();
}

Result<custodyInspection> SignInCoordinator::inspectCustody(const Context& ctx) {
  if (!custody_) return Fail(signin::ErrCustodyUnavailable());
  Result<custodyInspection> inspection = custody_->Inspect(ctx);
  if (!inspection || !ValidInspection(*inspection)) return Fail(signin::ErrCustodyUnavailable());
  return inspection;
}

// ---- Shared state changes -----------------------------------------------------------------------

void SignInCoordinator::retireAccountWritesLocked() {
  if (bindings_) bindings_->RetireSignalLeasesLocked();
  ++state_.accountWriteGeneration;
  for (auto& [number, retirer] : state_.accountWriteRetirers) retirer();
}

void SignInCoordinator::lapseLocked() {
  if (bindings_) bindings_->cancelTasksLocked(20);
  retireAccountWritesLocked();
  state_.lease.reset();
  state_.status.Authorized = false;
  if (state_.status.State == kSignedIn) state_.status.State = std::string(kRefreshRequired);
  ++state_.sessionVersion;
}

void SignInCoordinator::revokeForCustodyFailure(const Context& ctx) {
  signin::Epoch epoch;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    admissionDiagnosticLocked(NewTrace(5), 31, 22, false);
    state_.attempt.reset();
    lapseLocked();
    epoch = state_.epoch;
  }
  effects_->CancelAndJoin(epoch, &ctx);
}

std::string SignInCoordinator::libraryPrincipalLocked() const {
  const sealedAccountHandle* taken = &state_.account;
  if (taken->tenantID.empty() && !state_.offlineCacheRetired) taken = &state_.libraryRecoveredAccount;
  if (!taken->tenantID.empty() && !taken->objectID.empty()) return taken->tenantID + ":" + taken->objectID;
  if (state_.status.State == kSignedOut && !state_.fenced) return std::string(kUnassignedPrincipal);
  return {};
}

LoginStatus SignInCoordinator::Status() {
  std::lock_guard<sync::RankedMutex> hold(mu_);
  if (state_.lease && !(state_.lease->expiresAt > clock_.Now())) state_.status.Authorized = false;
  return state_.status;
}

std::function<void()> SignInCoordinator::OnAccountWriteRetired(std::function<void()> callback) {
  if (!callback) return [] {};
  uint64_t id = 0;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    id = ++state_.nextAccountWriteRetirer;
    state_.accountWriteRetirers.emplace(id, std::move(callback));
  }
  return [this, id] {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    state_.accountWriteRetirers.erase(id);
  };
}

std::function<void()> SignInCoordinator::OnLibrarySelection(std::function<void(const std::string&)> observer) {
  // Observers run at every acceptance with the state lock held: an empty one would throw there.
  if (!observer) return [] {};
  uint64_t id = 0;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    id = ++state_.nextLibraryObserver;
    state_.libraryObservers.emplace(id, std::move(observer));
  }
  return [this, id] {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    state_.libraryObservers.erase(id);
  };
}

}  // namespace kiv::clients::identity
