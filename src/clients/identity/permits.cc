#include "clients/identity/permits.h"

#include <vector>

#include "clients/identity/leases.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity {

using signin::ErrSessionLapsed;

namespace {

constexpr std::string_view kUnassigned = kUnassignedPrincipal;

const int kTaskAuthorityKey = 0;

Status Refused() { return Fail(ErrSessionLapsed()); }

bool Usable(const Context* ctx) { return ctx && !ctx->Done(); }

void RecordRow(AccountAuthority& owner, const Context* ctx, uint8_t stage, uint8_t cause, uint8_t error) {
  if (!ctx) return;
  clientdiagnostics::Row row;
  row.Stage = stage;
  row.Cause = cause;
  row.Error = error;
  owner.RecordBoundary(*ctx, row);
}

}  // namespace

std::string PrincipalOf(const sealedAccountHandle& account) { return account.tenantID + ":" + account.objectID; }
std::string PrincipalOf(const idTokenLease& lease) { return lease.tenantID + ":" + lease.objectID; }

Context WithTaskAuthority(const Context& ctx, TaskAuthority authority) {
  return WithValue(ctx, &kTaskAuthorityKey, std::make_shared<TaskAuthority>(std::move(authority)));
}

std::shared_ptr<const TaskAuthority> TaskAuthorityFromContext(const Context& ctx) {
  return std::static_pointer_cast<const TaskAuthority>(ctx.Value(&kTaskAuthorityKey));
}

// ---- Account writes ------------------------------------------------------------------------------------

PreparedAccountWrite PrepareAccountWrite(const std::shared_ptr<AccountAuthority>& owner, const Context* ctx) {
  if (!owner || !ctx) return PreparedAccountWrite{std::nullopt, Refused()};
  std::optional<AccountWritePermit> issued;
  Status dispatched = owner->DispatchSync(
      *ctx, [&](const Context&, std::string_view, const std::string& principal, uint64_t epoch_generation) -> Status {
        std::lock_guard<sync::RankedMutex> hold(owner->mu());
        const SessionState& s = owner->StateLocked();
        if (s.retiring || s.fenced || !s.lease || s.status.State != kSignedIn ||
            epoch_generation != s.epoch.Generation) {
          return Refused();
        }
        issued.emplace(owner, principal, s.epoch, s.accountWriteGeneration);
        return Ok();
      });
  if (dispatched) {
    RecordRow(*owner, ctx, 3, 0, 0);
  } else {
    RecordRow(*owner, ctx, 3, AdmissionDiagnosticCause(dispatched.error()), 7);
  }
  return PreparedAccountWrite{std::move(issued), std::move(dispatched)};
}

bool AccountWritePermit::currentLocked(const kiv::Context& ctx, uint64_t custody_generation) const {
  const SessionState& s = owner_->StateLocked();
  return !ctx.Done() && !s.retiring && !s.fenced && s.status.State == kSignedIn && s.lease && epoch_ == s.epoch &&
         epoch_ == s.lease->epoch && s.accountWriteGeneration == generation_ &&
         s.lease->generation == custody_generation && owner_->clock().Now() < s.lease->expiresAt &&
         PrincipalOf(*s.lease) == principal_ && PrincipalOf(s.account) == principal_;
}

Status AccountWritePermit::Current(const kiv::Context* ctx) const {
  if (!owner_ || !Usable(ctx)) return Refused();
  Result<custodyInspection> inspection = owner_->inspectCustody(*ctx);
  if (!inspection) return Fail(inspection.error());
  std::lock_guard<sync::RankedMutex> hold(owner_->mu());
  if (!currentLocked(*ctx, inspection->CacheGeneration)) return Refused();
  return Ok();
}

Result<kiv::Context> AccountWritePermit::Context(const kiv::Context* ctx) const {
  if (Status s = Current(ctx); !s) return Fail(s.error());
  AccountWritePermit self = *this;
  kiv::Context bound = *ctx;
  return WithTaskAuthority(*ctx, TaskAuthority{principal_, [self, bound] { return self.Current(&bound); }});
}

Status AccountWritePermit::Commit(const kiv::Context* ctx, const CommitFn& fn) const {
  if (!owner_) return Refused();
  if (!Usable(ctx) || !fn) {
    RecordRow(*owner_, ctx, 4, 25, 2);
    return Refused();
  }
  Result<custodyInspection> inspection = owner_->inspectCustody(*ctx);
  if (!inspection) {
    {
      std::lock_guard<sync::RankedMutex> hold(owner_->mu());
      owner_->admissionDiagnosticLocked(*ctx, 4, 22, false);
    }
    owner_->revokeForCustodyFailure(*ctx);
    return Fail(inspection.error());
  }
  std::lock_guard<sync::RankedMutex> hold(owner_->mu());
  const SessionState& s = owner_->StateLocked();
  if (!currentLocked(*ctx, inspection->CacheGeneration)) {
    const uint8_t lease_cause = owner_->leaseDiagnosticCauseLocked(inspection->CacheGeneration);
    const bool epoch_changed = !(epoch_ == s.epoch);
    uint8_t cause = lease_cause;
    if (ctx->Done()) {
      cause = 25;
    } else if (epoch_changed || s.accountWriteGeneration != generation_ || lease_cause == 0) {
      cause = 20;
    }
    owner_->admissionDiagnosticLocked(*ctx, 4, cause, epoch_changed);
    return Refused();
  }
  owner_->admissionDiagnosticLocked(*ctx, 4, 0, false);
  return fn();
}

// ---- Read bindings ------------------------------------------------------------------------------------

Status AccountReadBinding::Commit(const Context* ctx, const CommitFn& fn) const {
  if (!owner_ || !Usable(ctx) || !fn) return Refused();
  Result<custodyInspection> inspection = owner_->inspectCustody(*ctx);
  if (!inspection) return Fail(inspection.error());
  std::lock_guard<sync::RankedMutex> hold(owner_->mu());
  const SessionState& s = owner_->StateLocked();
  if (ctx->Done() || s.retiring || s.fenced || s.status.State != kSignedIn || !(epoch_ == s.epoch) ||
      PrincipalOf(s.account) != principal_ || !s.lease || s.lease->generation != inspection->CacheGeneration) {
    return Refused();
  }
  return fn();
}

// ---- Library affiliation ------------------------------------------------------------------------------

Result<LibraryAffiliationPermit> PrepareLibraryAffiliation(const std::shared_ptr<AccountAuthority>& owner,
                                                           const Context* ctx) {
  if (!owner || !Usable(ctx)) return Fail(ErrSessionLapsed());
  std::lock_guard<sync::RankedMutex> hold(owner->mu());
  const SessionState& s = owner->StateLocked();
  if (s.retiring) return Fail(ErrSessionLapsed());
  if (s.fenced && s.account.tenantID.empty() &&
      (s.libraryRecoveredAccount.tenantID.empty() || s.offlineCacheRetired)) {
    return Fail(ErrSessionLapsed());
  }
  std::string principal = owner->libraryPrincipalLocked();
  if (principal.empty()) return Fail(ErrSessionLapsed());
  const bool recovering =
      !s.libraryRecoveryComplete && s.account.tenantID.empty() && s.libraryRecoveredAccount.tenantID.empty();
  return LibraryAffiliationPermit(owner, std::move(principal), s.epoch, s.librarySelectionGeneration, recovering);
}

bool LibraryAffiliationPermit::currentLocked() const {
  const SessionState& s = owner_->StateLocked();
  if (s.retiring) return false;
  if (s.fenced && principal_ == kUnassigned) return false;
  if (!(epoch_ == s.epoch) || s.librarySelectionGeneration != generation_) return false;
  const std::string now = owner_->libraryPrincipalLocked();
  return !now.empty() && now == principal_;
}

Status LibraryAffiliationPermit::Current(const Context* ctx) const {
  if (!owner_ || !Usable(ctx)) return Refused();
  std::lock_guard<sync::RankedMutex> hold(owner_->mu());
  return currentLocked() ? Ok() : Refused();
}

Status LibraryAffiliationPermit::Commit(const Context* ctx, const CommitFn& fn) const {
  if (!owner_ || !Usable(ctx) || !fn) return Refused();
  std::lock_guard<sync::RankedMutex> hold(owner_->mu());
  if (!currentLocked()) return Refused();
  return fn();
}

// ---- Offline account cache ----------------------------------------------------------------------------

namespace {
bool OfflineLiveLocked(const OfflineAccountCacheLease& lease, const SessionState& s, const Context& ctx) {
  return lease.active && !s.fenced && !s.retiring && !s.offlineCacheRetired && lease.epoch == s.epoch &&
         s.accountWriteGeneration == lease.generation && !ctx.Done() && !lease.ctx.Done();
}
}  // namespace

std::string OfflineCachePrincipal(const OfflineAccountCacheLease& lease) { return PrincipalOf(lease.account); }

Status OfflineCacheCurrent(const OfflineAccountCacheLease* lease, const Context* ctx) {
  if (!lease || !lease->owner || !Usable(ctx) || lease->ctx.Done()) return Refused();
  SignInCoordinator& owner = *lease->owner;
  {
    auto session = owner.lockSession();
    if (!OfflineLiveLocked(*lease, session.state(), *ctx)) return Refused();
  }
  Result<custodyInspection> inspection = owner.inspectCustody(*ctx);
  if (!inspection) return Fail(inspection.error());
  accountCheckpointStore* checkpoints = owner.checkpoints();
  if (!checkpoints) return Refused();
  Result<std::optional<sealedAccountHandle>> recorded = checkpoints->RecoverAccount(*ctx, lease->epoch);
  if (!recorded || !recorded->has_value() || !(**recorded == lease->account)) return Refused();
  if (inspection->CacheGeneration != lease->custodyGeneration) return Refused();
  auto session = owner.lockSession();
  return OfflineLiveLocked(*lease, session.state(), *ctx) ? Ok() : Refused();
}

Status OfflineCachePublish(const OfflineAccountCacheLease* lease, const Context* ctx, const CommitFn& fn) {
  if (!fn) return Refused();
  if (Status s = OfflineCacheCurrent(lease, ctx); !s) return s;
  if (Status s = fn(); !s) return s;
  return OfflineCacheCurrent(lease, ctx);
}

}  // namespace kiv::clients::identity
