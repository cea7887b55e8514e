// Leased effects: work done with the current ID token (a backend call, a sync session), admitted
// against an unexpired lease of the signed-in account, run under a context that a sign-out or
// retirement cancels, and confirmed afterwards against the lease then current.
#include <atomic>

#include "clients/identity/coordinator.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity {

namespace {

struct OperationEnd {
  std::function<void()> done;
  ~OperationEnd() {
    if (done) done();
  }
};

std::string_view TokenText(const Secret& token) {
  return std::string_view(reinterpret_cast<const char*>(token.data()), token.size());
}

}  // namespace

Result<leasedEffect> SignInCoordinator::beginLeasedEffect(const Context& ctx, bool reset_authorized) {
  if (kiv::Status refreshed = refreshExpiringSession(ctx); !refreshed) return Fail(refreshed.error());
  if (kiv::Status fence = ensureFenceState(ctx); !fence) {
    clientdiagnostics::Row row;
    row.Stage = 25;
    row.Cause = rules_.AdmissionDiagnosticCause ? rules_.AdmissionDiagnosticCause(fence.error()) : 27;
    row.Error = 7;
    RecordRow(ctx, row);
    return Fail(fence.error());
  }
  Result<custodyInspection> inspection = inspectCustody(ctx);
  if (!inspection) {
    clientdiagnostics::Row row;
    row.Stage = 25;
    row.Cause = 22;
    row.Error = 7;
    RecordRow(ctx, row);
    revokeForCustodyFailure(ctx);
    return Fail(inspection.error());
  }
  const uint64_t generation = inspection->CacheGeneration;

  std::unique_lock<sync::RankedMutex> hold(mu_);
  SessionState& s = state_;
  const Time now = clock_.Now();
  const bool bound = !s.fenced && !s.retiring && s.status.State == kSignedIn && s.lease &&
                     s.lease->epoch == s.epoch && s.lease->generation == generation &&
                     s.lease->tenantID == s.account.tenantID && s.lease->objectID == s.account.objectID;
  if (bound && !(s.lease->expiresAt > now)) {
    s.status.Authorized = false;
    return Fail(signin::ErrProviderUnavailable());
  }
  if (!bound) {
    admissionDiagnosticLocked(ctx, 25, leaseDiagnosticCauseLocked(generation),
                              s.lease && !(s.lease->epoch == s.epoch));
    lapseLocked();
    signin::Epoch epoch = s.epoch;
    hold.unlock();
    effects_->CancelAndJoin(epoch, &ctx);
    return Fail(signin::ErrSessionLapsed());
  }
  if (s.attempt && s.attempt->mode == taskRefreshMode) {
    admissionDiagnosticLocked(ctx, 25, 24, false);
    return Fail(signin::ErrProviderUnavailable());
  }
  admissionDiagnosticLocked(ctx, 25, 0, false);
  leasedEffect effect;
  effect.token = s.lease->token.Clone();
  effect.principal = s.lease->tenantID + ":" + s.lease->objectID;
  effect.epoch_generation = s.epoch.Generation;
  effect.lease = s.lease;
  effect.account = s.account;
  if (reset_authorized) s.status.Authorized = false;
  EffectBegun begun = effects_->Begin(ctx, s.epoch);
  ++s.ordinaryLeasedEffects;
  effect.context = begun.ctx;
  auto released = std::make_shared<std::atomic<bool>>(false);
  effect.release = [this, released, tracker_release = std::move(begun.release)] {
    if (released->exchange(true)) return;
    {
      std::lock_guard<sync::RankedMutex> hold(mu_);
      --state_.ordinaryLeasedEffects;
    }
    tracker_release();
  };
  return effect;
}

kiv::Status SignInCoordinator::confirmLeasedEffect(bool mark_authorized, const Context& ctx,
                                                   const leasedEffect& effect) {
  std::lock_guard<sync::RankedMutex> hold(mu_);
  SessionState& s = state_;
  const Time now = clock_.Now();
  const idTokenLease& used = *effect.lease;
  const bool bound = !s.fenced && !s.retiring && s.status.State == kSignedIn && used.epoch == s.epoch &&
                     effect.account == s.account && used.tenantID == s.account.tenantID &&
                     used.objectID == s.account.objectID;
  if (bound && !s.lease) return Fail(signin::ErrProviderUnavailable());
  const bool same_lease = bound && s.lease->epoch == used.epoch && s.lease->generation == used.generation &&
                          s.lease->tenantID == used.tenantID && s.lease->objectID == used.objectID;
  if (same_lease) {
    const bool current_expired = !(s.lease->expiresAt > now);
    const bool stale = !(s.lease->token.size() == effect.token.size() && s.lease->token.Equals(effect.token.View())) ||
                       current_expired || !(used.expiresAt > now);
    if (stale) {
      if (current_expired) s.status.Authorized = false;
      return Fail(signin::ErrProviderUnavailable());
    }
    if (mark_authorized) s.status.Authorized = true;
    return Ok();
  }
  uint8_t cause = 0;
  if (s.fenced || s.retiring) {
    cause = 25;
  } else if (!s.lease) {
    cause = 19;
  } else if (s.lease->expiresAt > now) {
    cause = 20;
  } else {
    cause = 18;
  }
  admissionDiagnosticLocked(ctx, 25, cause, s.lease && !(s.lease->epoch == s.epoch));
  lapseLocked();
  return Fail(signin::ErrSessionLapsed());
}

kiv::Status SignInCoordinator::DispatchBackend(const Context& ctx, BackendDispatcher* dispatcher) {
  Result<operation> op = beginOperation(&ctx);
  if (!op) return Fail(op.error());
  OperationEnd end{op->done};
  return dispatchBackend(op->ctx, dispatcher);
}

kiv::Status SignInCoordinator::dispatchBackend(const Context& ctx, BackendDispatcher* dispatcher) {
  if (!dispatcher) return Fail(signin::ErrRecoveryRequired());
  Result<leasedEffect> effect = beginLeasedEffect(ctx, true);
  if (!effect) return Fail(effect.error());
  std::string authorization = "Bearer ";
  authorization.append(TokenText(effect->token));
  kiv::Status dispatched = dispatcher->Dispatch(effect->context, authorization, effect->principal);
  Wipe(authorization);
  if (!dispatched) {
    effect->release();
    return Fail(signin::ErrRecoveryRequired());
  }
  kiv::Status confirmed = confirmLeasedEffect(true, ctx, *effect);
  effect->release();
  return confirmed;
}

kiv::Status SignInCoordinator::DispatchSync(const Context& ctx, const SyncCallback& callback) {
  Result<operation> op = beginOperation(&ctx);
  if (!op) return Fail(op.error());
  OperationEnd end{op->done};
  if (!callback) return Fail(signin::ErrRecoveryRequired());
  Result<leasedEffect> effect = beginLeasedEffect(op->ctx, false);
  if (!effect) return Fail(effect.error());
  kiv::Status called =
      callback(effect->context, TokenText(effect->token), effect->principal, effect->epoch_generation);
  kiv::Status confirmed = confirmLeasedEffect(false, op->ctx, *effect);
  effect->release();
  if (!confirmed) return confirmed;
  return called;
}

}  // namespace kiv::clients::identity
