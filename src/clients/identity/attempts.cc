// Provider attempts: the single live attempt, interactive and silent acquisition, restore at
// start, and the acceptance, rejection or failure of what the provider returns.
#include <algorithm>
#include <atomic>

#include "clients/identity/coordinator.h"
#include "clients/signin/errors.h"
#include "clients/signin/idtoken.h"

namespace kiv::clients::identity {

namespace {

constexpr Duration kSilentLead = std::chrono::seconds(300);
constexpr Duration kExpiringWithin = std::chrono::minutes(5);

// Calls an operation's done function on every way out.
struct OperationEnd {
  std::function<void()> done;
  ~OperationEnd() {
    if (done) done();
  }
};

std::string PrincipalOf(const sealedAccountHandle& account) { return account.tenantID + ":" + account.objectID; }

}  // namespace

struct SignInCoordinator::resultBox {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<NativeIDResult>> result;
  std::optional<kiv::Status> accepted;
};

Result<std::pair<AttemptID, signin::Epoch>> SignInCoordinator::beginAttempt(acquisitionMode mode,
                                                                              const sealedAccountHandle& expected) {
  std::lock_guard<sync::RankedMutex> hold(mu_);
  SessionState& s = state_;
  if (s.fenced || s.retiring) return Fail(signin::ErrPurgePending());
  if (mode == taskRefreshMode && s.ordinaryLeasedEffects != 0) return Fail(ErrSignInRefreshNeeded());
  if (mode == interactiveMode && (s.status.State == kSignedIn || s.lease)) return Fail(ErrExplicitSwitchRequired());
  if (s.attempt) return Fail(signin::ErrSignInInProgress());
  AttemptID id{};
  if (!random_(id)) return Fail(signin::ErrRecoveryRequired());
  auto done = std::make_shared<sync::Signal>();
  s.attempt = liveAttempt{id, s.epoch, mode, expected, s.sessionVersion, done};
  s.providerCalls[id] = done;
  return std::make_pair(id, s.epoch);
}

kiv::Status SignInCoordinator::BeginInteractive(const Context& ctx) {
  Result<operation> op = beginOperation(&ctx);
  if (!op) return Fail(op.error());
  OperationEnd end{op->done};
  return beginInteractive(op->ctx);
}

kiv::Status SignInCoordinator::beginInteractive(const Context& ctx) {
  if (kiv::Status fence = ensureFenceState(ctx); !fence) return fence;
  Result<custodyInspection> inspection = inspectCustody(ctx);
  if (!inspection) {
    revokeForCustodyFailure(ctx);
    return Fail(signin::ErrCustodyUnavailable());
  }
  auto begun = beginAttempt(interactiveMode, {});
  if (!begun) return Fail(begun.error());
  const auto& [id, epoch] = *begun;
  signin::InteractiveRequest request;
  request.Epoch = epoch;
  request.AttemptID = id;
  request.Deadline = clock_.Now() + interactiveTimeout_;
  request.CustodyPermit.generation = inspection->CacheGeneration;
  auto bounded = WithTimeout(ctx, interactiveTimeout_);
  const Context& timed = bounded.first;
  return awaitProvider(
      timed, interactiveMode, inspection->CacheGeneration,
      [this, request](const Context& call_ctx) { return provider_->BeginInteractive(call_ctx, request); }, epoch,
      id);
}

kiv::Status SignInCoordinator::acquireSilentPolicy(const Context& ctx, Duration lead, acquisitionMode mode,
                                                   bool force) {
  if (kiv::Status fence = ensureFenceState(ctx); !fence) return fence;
  Result<custodyInspection> inspection = inspectCustody(ctx);
  if (!inspection) {
    if (mode != taskRefreshMode) revokeForCustodyFailure(ctx);
    return Fail(signin::ErrCustodyUnavailable());
  }
  sealedAccountHandle expected;
  bool force_refresh = false;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    if (state_.fenced || state_.status.State != kSignedIn) return Fail(signin::ErrSessionLapsed());
    expected = state_.account;
    force_refresh = force || !state_.lease || !(state_.lease->expiresAt > clock_.Now() + lead);
  }
  return SilentProviderAttempt(ctx, mode, expected, force_refresh, false, inspection->CacheGeneration);
}

kiv::Status SignInCoordinator::SilentProviderAttempt(const Context& ctx, acquisitionMode mode,
                                                     const sealedAccountHandle& account, bool force_refresh,
                                                     bool restore, uint64_t cache_generation) {
  auto begun = beginAttempt(mode, account);
  if (!begun) return Fail(begun.error());
  const auto& [id, epoch] = *begun;
  signin::SilentRequest request;
  request.Epoch = epoch;
  request.AttemptID = id;
  request.Deadline = clock_.Now() + silentTimeout_;
  request.Account = account;
  request.ForceRefresh = force_refresh;
  request.Restore = restore;
  request.CustodyPermit.generation = cache_generation;
  auto bounded = WithTimeout(ctx, silentTimeout_);
  const Context& timed = bounded.first;
  return awaitProvider(
      timed, mode, cache_generation,
      [this, request](const Context& call_ctx) { return provider_->AcquireBackendIDToken(call_ctx, request); },
      epoch, id);
}

kiv::Status SignInCoordinator::AcquireSilent(const Context& ctx) {
  Result<operation> op = beginOperation(&ctx);
  if (!op) return Fail(op.error());
  OperationEnd end{op->done};
  return acquireSilentPolicy(op->ctx, kSilentLead, silentMode, false);
}

kiv::Status SignInCoordinator::refreshExpiringSession(const Context& ctx) {
  bool due = false;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    due = !state_.fenced && !state_.retiring && state_.status.State == kSignedIn &&
          (!state_.lease || !(state_.lease->expiresAt > clock_.Now() + kExpiringWithin));
  }
  if (!due) return Ok();
  return acquireSilentPolicy(ctx, kSilentLead, silentMode, false);
}

kiv::Status SignInCoordinator::Restore(const Context& ctx) {
  signin::Epoch noted;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    noted = state_.epoch;
  }
  kiv::Status result = [&]() -> kiv::Status {
    Result<operation> op = beginOperation(&ctx);
    if (!op) return Fail(op.error());
    OperationEnd end{op->done};
    return restore(op->ctx);
  }();
  std::optional<Error> err;
  if (!result) err = result.error();
  uint8_t cause = rules_.AdmissionDiagnosticCause ? rules_.AdmissionDiagnosticCause(err) : (err ? 27 : 0);
  std::lock_guard<sync::RankedMutex> hold(mu_);
  admissionDiagnosticLocked(ctx, 24, cause, !(noted == state_.epoch));
  return result;
}

kiv::Status SignInCoordinator::restore(const Context& ctx) {
  if (kiv::Status fence = ensureFenceState(ctx); !fence) return fence;
  if (!checkpoints_) return Fail(signin::ErrSessionLapsed());
  signin::Epoch epoch;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    epoch = state_.epoch;
  }
  Result<std::optional<sealedAccountHandle>> recorded = checkpoints_->RecoverAccount(ctx, epoch);
  if (!recorded) return Fail(signin::ErrSessionLapsed());
  if (!inspectCustody(ctx)) return Fail(signin::ErrCustodyUnavailable());
  if (!*recorded) {
    clientdiagnostics::Row row;
    row.Stage = 24;
    row.Cause = 19;
    row.Error = 5;
    row.Expiry = 1;
    RecordRow(ctx, row);
    finishNoAccountLibraryRecovery(epoch);
    return Fail(signin::ErrSessionLapsed());
  }
  const sealedAccountHandle account = **recorded;
  if (account.tenantID != configuredTenantID_ || !signin::WellFormedObjectID(account.objectID)) {
    return Fail(signin::ErrSessionLapsed());
  }
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    if (epoch == state_.epoch && !state_.retiring && !state_.fenced) {
      if (libraryPrincipalLocked() != PrincipalOf(account)) ++state_.librarySelectionGeneration;
      state_.libraryRecoveredAccount = account;
      state_.libraryRecoveryComplete = true;
    }
  }
  Result<custodyInspection> inspection = inspectCustody(ctx);
  if (!inspection) return Fail(inspection.error());
  return SilentProviderAttempt(ctx, silentMode, account, false, true, inspection->CacheGeneration);
}

// ---- Running one provider call ------------------------------------------------------------------

void SignInCoordinator::retireAttempt(const AttemptID& id) {
  std::lock_guard<sync::RankedMutex> hold(mu_);
  if (state_.attempt && state_.attempt->id == id) state_.attempt.reset();
}

void SignInCoordinator::finishProviderCall(const AttemptID& id, const std::shared_ptr<sync::Signal>& signal) {
  signal->Fire();
  std::lock_guard<sync::RankedMutex> hold(mu_);
  if (auto it = state_.providerCalls.find(id); it != state_.providerCalls.end() && it->second == signal) {
    state_.providerCalls.erase(it);
  }
}

kiv::Status SignInCoordinator::awaitProvider(const Context& ctx, acquisitionMode mode, uint64_t permit,
                                             ProviderCall call, const signin::Epoch& epoch, const AttemptID& id) {
  auto box = std::make_shared<resultBox>();
  std::shared_ptr<sync::Signal> signal;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    if (auto it = state_.providerCalls.find(id); it != state_.providerCalls.end()) signal = it->second;
  }
  auto run_call = [this, box, call = std::move(call), ctx, id, signal](const Context&) {
    Result<NativeIDResult> result = provider_ ? call(ctx) : Result<NativeIDResult>(Fail(signin::ErrContractUnavailable()));
    {
      std::lock_guard<std::mutex> hold(box->mu);
      box->result.emplace(std::move(result));
    }
    box->cv.notify_all();
    if (signal) finishProviderCall(id, signal);
  };
  if (!tasks_.Go(std::move(run_call))) {
    if (signal) finishProviderCall(id, signal);
    retireAttempt(id);
    return Fail(signin::ErrContractUnavailable());
  }
  auto cancel_at_provider = [this, &epoch, &id] {
    retireAttempt(id);
    if (provider_) (void)provider_->CancelAttempt(Context::Background(clock_), epoch, id);
  };

  std::shared_ptr<NativeIDResult> result;
  {
    std::unique_lock<std::mutex> lock(box->mu);
    kiv::Status waited = ctx.Wait(lock, box->cv, [&] { return box->result.has_value(); });
    if (!waited || ctx.Done()) {
      lock.unlock();
      cancel_at_provider();
      return providerFailure(&ctx, ctx.Err().value_or(Canceled()), mode, id);
    }
    if (!*box->result) {
      Error err = box->result->error();
      lock.unlock();
      return providerFailure(&ctx, err, mode, id);
    }
    result = std::make_shared<NativeIDResult>(std::move(**box->result));
    box->result.reset();
  }

  auto run_acceptance = [this, box, ctx, mode, permit, id, result](const Context&) {
    kiv::Status accepted = acceptResult(ctx, mode, permit, id, *result);
    {
      std::lock_guard<std::mutex> hold(box->mu);
      box->accepted.emplace(std::move(accepted));
    }
    box->cv.notify_all();
  };
  if (!tasks_.Go(std::move(run_acceptance))) {
    retireAttempt(id);
    return Fail(signin::ErrContractUnavailable());
  }
  std::unique_lock<std::mutex> lock(box->mu);
  if (ctx.Wait(lock, box->cv, [&] { return box->accepted.has_value(); })) return *box->accepted;
  lock.unlock();
  cancel_at_provider();
  lock.lock();
  box->cv.wait(lock, [&] { return box->accepted.has_value(); });
  lock.unlock();
  return providerFailure(&ctx, ctx.Err().value_or(Canceled()), mode, id);
}

// ---- Results ------------------------------------------------------------------------------------

bool SignInCoordinator::currentLocked(acquisitionMode mode, const AttemptID& id, const NativeIDResult& result) const {
  const SessionState& s = state_;
  if (s.fenced || s.retiring || !s.attempt) return false;
  const liveAttempt& a = *s.attempt;
  if (a.id != id || a.mode != mode || result.AttemptID != id) return false;
  if (!(a.epoch == result.Epoch) || !(result.Epoch == s.epoch)) return false;
  if (mode != interactiveMode && !(result.Account == a.expectedAccount)) return false;
  return true;
}

void SignInCoordinator::rejectResult(const Context* ctx, acquisitionMode mode, const AttemptID& id) {
  bool lapse = false;
  signin::Epoch epoch;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    SessionState& s = state_;
    if (s.attempt && s.attempt->id == id) {
      lapse = s.attempt->mode == mode && mode == silentMode && s.attempt->sessionVersion == s.sessionVersion;
      s.attempt.reset();
    }
    if (lapse) lapseLocked();
    epoch = s.epoch;
  }
  if (lapse) effects_->CancelAndJoin(epoch, ctx);
}

kiv::Status SignInCoordinator::acceptResult(const Context& ctx, acquisitionMode mode, uint64_t permit,
                                            const AttemptID& id, const NativeIDResult& result) {
  if (ctx.Done()) {
    retireAttempt(id);
    return Fail(signin::ErrAttemptCancelled());
  }
  Result<custodyInspection> inspection = inspectCustody(ctx);
  if (!inspection || inspection->CacheGeneration != permit) {
    retireAttempt(id);
    if (mode != taskRefreshMode) revokeForCustodyFailure(ctx);
    return Fail(signin::ErrCustodyUnavailable());
  }
  Result<signin::IDTokenClaims> claims = signin::parseIDToken(result.IDToken.View(), clock_.Now(), configuredTenantID_);
  if (!claims || claims->tenantID != configuredTenantID_ || result.Account.tenantID != claims->tenantID ||
      result.Account.objectID != claims->objectID || result.Custody.generation != permit) {
    // The provider stored what it redeemed before this check: that much goes again.
    if (provider_) provider_->RefuseResult(ctx, result);
    rejectResult(&ctx, mode, id);
    return Fail(signin::ErrInvalidIDToken());
  }

  signin::Epoch noted;
  bool current = false;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    current = currentLocked(mode, id, result);
    admissionDiagnosticLocked(ctx, 26, current ? 0 : 25, !(result.Epoch == state_.epoch));
    noted = state_.epoch;
  }
  if (!current) {
    rejectResult(&ctx, mode, id);
    return Fail(signin::ErrInvalidIDToken());
  }
  if (!result.Account.sdkIdentifier.empty()) {
    if (!checkpoints_ || !checkpoints_->CheckpointAccount(ctx, noted, result.Account)) {
      rejectResult(&ctx, mode, id);
      return Fail(ErrJournalBlocked());
    }
  }

  std::unique_lock<sync::RankedMutex> hold(mu_);
  SessionState& s = state_;
  if (ctx.Done()) {
    if (s.attempt && s.attempt->id == id) s.attempt.reset();
    return Fail(signin::ErrAttemptCancelled());
  }
  if (!currentLocked(mode, id, result)) {
    bool lapse = false;
    if (s.attempt && s.attempt->id == id) {
      lapse = mode == silentMode && s.attempt->sessionVersion == s.sessionVersion;
      s.attempt.reset();
    }
    if (lapse) lapseLocked();
    signin::Epoch epoch = s.epoch;
    hold.unlock();
    if (lapse) effects_->CancelAndJoin(epoch, &ctx);
    return Fail(signin::ErrInvalidIDToken());
  }
  s.attempt.reset();
  const bool same = s.lease && s.lease->epoch == s.epoch && s.lease->generation == permit &&
                    s.lease->tenantID == claims->tenantID && s.lease->objectID == claims->objectID &&
                    s.lease->token.size() == result.IDToken.size() && s.lease->token.Equals(result.IDToken.View()) &&
                    s.lease->expiresAt == claims->expiry;
  if (!same && bindings_) bindings_->cancelTasksLocked(23);
  const std::string principal = PrincipalOf(result.Account);
  if (libraryPrincipalLocked() != principal) {
    ++s.librarySelectionGeneration;
    retireAccountWritesLocked();
  }
  s.libraryRecoveryComplete = true;
  if (!(s.account == result.Account) && bindings_) bindings_->RetireSignalLeasesLocked();
  s.account = result.Account;
  s.offlineCacheRetired = false;
  if (!same) {
    auto lease = std::make_shared<idTokenLease>();
    lease->token = result.IDToken.Clone();
    lease->tenantID = claims->tenantID;
    lease->objectID = claims->objectID;
    lease->expiresAt = claims->expiry;
    lease->epoch = s.epoch;
    lease->generation = permit;
    s.lease = std::move(lease);
  }
  s.status = LoginStatus{std::string(kSignedIn), s.epoch.Generation, claims->label, false};
  s.silentRecoveryFailures = 0;
  for (auto& [number, observer] : s.libraryObservers) observer(principal);
  ++s.sessionVersion;
  return Ok();
}

kiv::Status SignInCoordinator::providerFailure(const Context* ctx, const Error& err, acquisitionMode mode,
                                               const AttemptID& id) {
  const bool timed_out =
      mode == interactiveMode && (Is(err, DeadlineExceeded()) || Is(err, signin::ErrAttemptTimedOut()));
  const FailureClass cls = rules_.classifyNativeFailure ? rules_.classifyNativeFailure(err, mode) : FailureClass{1};
  uint8_t cause = cls == 2 ? 23 : cls == 3 ? 25 : cls == 5 ? 24 : 27;
  bool lapse = false;
  signin::Epoch epoch;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    SessionState& s = state_;
    const bool current = s.attempt && s.attempt->id == id && s.attempt->mode == mode;
    if (!current && cause != 24) cause = 25;
    admissionDiagnosticLocked(ctx ? *ctx : Context::Background(clock_), 26, cause, false);
    if (current) s.attempt.reset();
    if (current && mode == silentMode) {
      if (cls == 1) {
        s.silentRecoveryFailures = static_cast<uint8_t>(std::min(3, s.silentRecoveryFailures + 1));
      } else {
        s.silentRecoveryFailures = 0;
      }
    }
    if (current && (cls == 1 || cls == 2) && mode != taskRefreshMode) {
      const std::string remembered = s.status.State;
      lapseLocked();
      lapse = true;
      if (cls == 1 && !Is(err, signin::ErrCustodyUnavailable()) && !Is(err, signin::ErrInvalidIDToken()) &&
          (mode != silentMode || s.silentRecoveryFailures < 3)) {
        s.status.State = remembered;
      } else if (mode == silentMode) {
        s.status.State = std::string(kRefreshRequired);
      }
    }
    epoch = s.epoch;
  }
  if (lapse) effects_->CancelAndJoin(epoch, ctx);
  if (timed_out) return Fail(signin::ErrAttemptTimedOut());
  switch (cls) {
    case 2:
      return Fail(signin::ErrSessionLapsed());
    case 3:
      return Fail(signin::ErrAttemptCancelled());
    case 4:
      return Fail(signin::ErrSignInInProgress());
    case 5:
      return Fail(signin::ErrProviderUnavailable());
    default:
      return Fail(signin::ErrRecoveryRequired());
  }
}

}  // namespace kiv::clients::identity
