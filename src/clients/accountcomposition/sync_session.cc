#include "clients/accountcomposition/sync_session.h"

#include "clients/accountcomposition/sync_stage.h"

#include <string_view>

#include "clients/signin/errors.h"
#include "clients/sync/errors.h"

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrSyncDisabled, "sync disabled by preference")
KIV_DEFINE_SENTINEL(ErrGraphUnavailable, "managed account graph unavailable")
KIV_DEFINE_SENTINEL(ErrLandingUnavailable, "sync landing runtime unavailable")
const Error& ErrStageFailed() { return ErrSyncStageFailed(); }

namespace {

// The key the lease is stored under in a context.
const char syncSessionKey = 0;

Status AuthRequired() { return Fail(sync::ErrAuthenticationRequired()); }

}  // namespace

Status withSyncSession(identity::SyncSessionDispatcher* dispatcher, const Context& ctx, const SyncWork& fn) {
  if (dispatcher == nullptr || !fn) return AuthRequired();
  return dispatcher->DispatchSync(
      ctx, [&](const Context& inner, std::string_view bearer, const std::string& account, uint64_t epoch) -> Status {
        if (bearer.empty() || account.empty() || epoch == 0) return AuthRequired();
        auto lease = std::make_shared<syncSessionLease>(syncSessionLease{SecretText(bearer), account, epoch});
        return fn(WithValue(inner, &syncSessionKey, std::move(lease)));
      });
}

Status withRefreshedSyncSession(identity::SyncSessionDispatcher* dispatcher, const SyncRefresh& refresh,
                                const Context& ctx, const SyncWork& fn) {
  bool entered = false;
  SyncWork noted;
  if (fn) {
    noted = [&](const Context& inner) {
      entered = true;
      return fn(inner);
    };
  }
  Status result = withSyncSession(dispatcher, ctx, noted);
  if (result) return result;
  const Error err = result.error();
  if (entered && Is(err, sync::ErrAuthenticationRequired())) {
    auto* refresher = dynamic_cast<SyncRejectionRefresher*>(dispatcher);
    auto* owner = dynamic_cast<identity::identityOwner*>(dispatcher);
    if (refresher == nullptr && owner == nullptr) return result;
    Status refreshed = refresher != nullptr ? refresher->RefreshAfterRejection(ctx) : owner->RefreshAfterRejection(ctx);
    if (!refreshed && Is(refreshed.error(), signin::ErrSessionLapsed())) return AuthRequired();
    return Fail(sync::ErrTransportUnavailable());
  }
  if (!entered && refresh && Is(err, signin::ErrSessionLapsed())) {
    if (!refresh(ctx)) return result;
    return withSyncSession(dispatcher, ctx, fn);
  }
  return result;
}

std::optional<syncSessionLease> syncSessionFrom(const Context& ctx) {
  std::shared_ptr<void> value = ctx.Value(&syncSessionKey);
  if (!value) return std::nullopt;
  return *static_cast<const syncSessionLease*>(value.get());
}

Result<syncSessionLease> syncIdentity::lease(const Context& ctx) const {
  std::optional<syncSessionLease> lease = syncSessionFrom(ctx);
  if (!lease || ctx.Done() || !account_ || audience_.empty()) return Fail(sync::ErrAuthenticationRequired());
  if (lease->account != account_->Principal()) return Fail(sync::ErrAuthenticationRequired());
  return *lease;
}

Result<sync::ActorSession> syncIdentity::GetActorSession(const Context& ctx) {
  Result<syncSessionLease> granted = lease(ctx);
  if (!granted) return Fail(granted.error());
  std::optional<SyncActorPort> actor = account_->Actor();
  if (!actor) return Fail(sync::ErrAuthenticationRequired());
  sync::ActorSession session;
  session.Token = granted->bearer;
  session.AccountID = granted->account;
  session.LoginEpoch = std::to_string(granted->loginEpoch);
  session.Audience = audience_;
  session.ActorID = actor->ActorID;
  session.CredentialEpoch = actor->CredentialEpoch;
  session.Credential = account_->RequestCredential();
  return session;
}

Result<sync::EnrollmentSession> syncIdentity::GetEnrollmentSession(const Context& ctx) {
  Result<syncSessionLease> granted = lease(ctx);
  if (!granted) return Fail(granted.error());
  sync::EnrollmentSession session;
  session.Token = granted->bearer;
  session.AccountID = granted->account;
  session.LoginEpoch = std::to_string(granted->loginEpoch);
  session.Audience = audience_;
  session.Credential = account_->RequestCredential();
  return session;
}

Status syncIdentity::EnrollmentValidated(const Context& ctx, const sync::ActorEnrollmentResult& result,
                                         const std::shared_ptr<sync::ValidatedEnrollmentCompletion>& completion) {
  if (!lease(ctx) || custody_ == nullptr) return AuthRequired();
  std::optional<SyncActorPort> record = account_->Actor();
  if (record && record->ActorID != result.ActorID) {
    std::shared_ptr<sync::RetiredActorTransition> recovery =
        sync::ConsumeRecoveryEnrollment(result, completion, record->ActorID);
    if (recovery) return custody_->installRecoveredActor(ctx, *account_, result.ActorID, result.CredentialEpoch, recovery);
    return AuthRequired();
  }
  if (sync::ConsumeEnrollmentCompletion(result, completion)) {
    return custody_->InstallActor(ctx, *account_, result.ActorID, result.CredentialEpoch);
  }
  return AuthRequired();
}

}  // namespace kiv::clients::accountcomposition
