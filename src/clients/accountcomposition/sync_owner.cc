#include "clients/accountcomposition/sync_owner.h"

#include <string_view>
#include <utility>

#include "clients/devicelibrary/model.h"
#include "clients/identity/owner.h"

namespace kiv::clients::accountcomposition {

namespace {

constexpr std::string_view kSignedIn = "signedIn";

Error refused() { return ErrLandingUnavailable(); }

constexpr std::string_view kImportUnavailableCode = "LIBRARY_IMPORT_UNAVAILABLE";

// What keeps a compartment's library from syncing, as a status failure code; empty when nothing
// does. A hold on the clock decides at once; a delivery hold outranks a credential hold.
std::string CompartmentFailureCode(const devicelibrary::DeviceCompartment& compartment) {
  std::string code;
  if (!compartment.ImportError.empty()) code = kImportUnavailableCode;
  if (compartment.CloudCapacityReached) code = "ACCOUNT_SYNC_CAPACITY_REACHED";
  for (const auto& [identity, hold] : compartment.Holds.value()) {
    const std::string_view text = hold;
    if (text.starts_with("Clock")) {
      code = "CLOCK_NEEDS_CORRECTION";
      break;
    }
    if (text.starts_with("Sync delivery")) {
      code = "SYNC_DELIVERY_UNRESOLVED";
    } else if (text.starts_with("Credential") && code != "SYNC_DELIVERY_UNRESOLVED") {
      code = "CREDENTIAL_METADATA_UNAVAILABLE";
    }
  }
  return code;
}

}  // namespace

syncOwnerRouter::syncOwnerRouter(Parts parts)
    : parts_(std::move(parts)),
      sessions_(dynamic_cast<identity::SyncSessionDispatcher*>(parts_.identity)),
      lifetime_(WithCancel(Context::Background())) {}

syncOwnerRouter::~syncOwnerRouter() { (void)Close(); }

Result<std::unique_ptr<syncOwnerRouter>> syncOwnerRouter::newSyncOwnerRouter(Parts parts) {
  if (parts.identity == nullptr || dynamic_cast<identity::SyncSessionDispatcher*>(parts.identity) == nullptr ||
      parts.custody == nullptr) {
    return Fail(refused());
  }
  return std::unique_ptr<syncOwnerRouter>(new syncOwnerRouter(std::move(parts)));
}

Result<syncOwnerRouter::Routed> syncOwnerRouter::account(const Context& ctx) {
  std::uint64_t epoch = 0;
  return route(ctx, epoch);
}

Result<syncOwnerRouter::Routed> syncOwnerRouter::route(const Context& ctx, std::uint64_t& epoch) {
  const identity::LoginStatus status = parts_.identity->Status();
  epoch = status.AccountEpoch;
  std::lock_guard hold(mu_);
  if (closed_) return Fail(refused());
  if (status.State == kSignedIn && status.AccountEpoch != 0) {
    if (current_ && current_->epoch == status.AccountEpoch && (!parts_.attached || parts_.attached())) {
      return Routed{current_, status.AccountEpoch};
    }
    closeCurrentLocked();
    Result<std::shared_ptr<syncAccountRuntime>> opened = openLocked(ctx, status.AccountEpoch);
    if (!opened) return Fail(opened.error());
    current_ = *opened;
    return Routed{current_, status.AccountEpoch};
  }
  closeCurrentLocked();
  return Routed{nullptr, status.AccountEpoch};
}

Result<std::shared_ptr<syncOwnerRouter::syncAccountRuntime>> syncOwnerRouter::signedIn(const Context& ctx) {
  Result<Routed> routed = account(ctx);
  if (!routed) return Fail(routed.error());
  if (!routed->runtime) return Fail(refused());
  return routed->runtime;
}

Result<std::shared_ptr<syncOwnerRouter::syncAccountRuntime>> syncOwnerRouter::openLocked(const Context& ctx,
                                                                                        std::uint64_t epoch) {
  identity::LoginIdentity* login = parts_.identity;
  SyncRefresh refresh = [login](const Context& c) { return login->AcquireSilent(c); };
  // 1. The principal of the session.
  std::string principal;
  Status leased = withRefreshedSyncSession(sessions_, refresh, ctx, [&](const Context& c) -> Status {
    std::optional<syncSessionLease> lease = syncSessionFrom(c);
    if (!lease) return Fail(sync::ErrAuthenticationRequired());
    principal = lease->account;
    return Ok();
  });
  if (!leased) {
    const bool lease_incomplete = Is(leased.error(), sync::ErrAuthenticationRequired());
    return Fail(syncStageError(lease_incomplete ? "SYNC_OPEN_SESSION_LEASE_INCOMPLETE" : "SYNC_OPEN_SESSION_FAILED",
                               leased.error()));
  }
  // 2. Tenant and object id.
  const std::size_t colon = principal.find(':');
  if (colon == std::string::npos) return Fail(syncStageError("SYNC_OPEN_PRINCIPAL_FORMAT", refused()));
  // 3. The account.
  Result<std::shared_ptr<SyncAccountPort>> account =
      parts_.custody->OpenAccount(ctx, principal.substr(0, colon), principal.substr(colon + 1), 1);
  if (!account) return Fail(account.error());
  auto runtime = std::make_shared<syncAccountRuntime>();
  runtime->epoch = epoch;
  runtime->account = *account;
  // 4. The cycle.
  syncCycle::Parts cycle_parts;
  cycle_parts.dispatcher = sessions_;
  cycle_parts.custody = parts_.custody;
  cycle_parts.account = runtime->account;
  cycle_parts.refresh = refresh;
  cycle_parts.baseURL = parts_.baseURL;
  cycle_parts.client = parts_.client;
  Result<syncCycle::Built> built = syncCycle::newSyncCycle(std::move(cycle_parts));
  if (!built) {
    runtime->account->Close();
    return Fail(syncStageError("SYNC_OPEN_CYCLE_FAILED", built.error()));
  }
  runtime->cycle = built->cycle;
  runtime->coordinator = built->coordinator;
  // 5. The landing; a settled conflict signals the scheduler, which exists by then.
  std::weak_ptr<syncAccountRuntime> weak = runtime;
  auto reader = std::make_shared<deviceSyncReader>(parts_.custody, runtime->account->Principal());
  SyncLandingRuntime::Parts landing;
  landing.account = [login] {
    identity::LoginStatus s = login->Status();
    return std::make_pair(s.State, s.AccountEpoch);
  };
  landing.graph = reader;
  landing.conflicts = reader;
  landing.cycle = runtime->coordinator;
  landing.preference = runtime->cycle->SharedPreference();
  landing.state = runtime->cycle->SharedState();
  landing.actions = std::make_shared<syncActionAuthority>(runtime->account, parts_.custody, [weak] {
    if (std::shared_ptr<syncAccountRuntime> r = weak.lock(); r && r->scheduler) (void)r->scheduler->LocalWrite();
  });
  runtime->landing = std::make_shared<SyncLandingRuntime>(std::move(landing));
  // 6. The scheduler, and its first run at once: a push burst.
  Result<std::shared_ptr<sync::Scheduler>> scheduler =
      pool_.Start(&lifetime_.first, runtime->account->ScopeKey(), parts_.clock, runtime->coordinator);
  if (!scheduler) {
    runtime->account->Close();
    return Fail(syncStageError("SYNC_OPEN_SCHEDULER_FAILED", scheduler.error()));
  }
  runtime->scheduler = *scheduler;
  (void)runtime->scheduler->LocalWrite();
  (void)runtime->scheduler->Foreground();
  // 7. The library scopes' attachment.
  if (parts_.attach) {
    if (Status attached = parts_.attach(ctx, *runtime); !attached) {
      (void)pool_.CloseAccount(runtime->account->ScopeKey());
      runtime->account->Close();
      return Fail(attached.error());
    }
  }
  return runtime;
}

bool syncOwnerRouter::IsClosed() {
  std::lock_guard hold(mu_);
  return closed_;
}

void syncOwnerRouter::closeCurrentLocked() {
  if (!current_) return;
  if (parts_.detach) parts_.detach();
  (void)pool_.CloseAccount(current_->account->ScopeKey());
  current_->account->Close();
  current_.reset();
}

void syncOwnerRouter::Foreground() {
  std::lock_guard hold(mu_);
  if (current_) (void)current_->scheduler->Foreground();
}

void syncOwnerRouter::Background() {
  std::lock_guard hold(mu_);
  if (!current_) return;
  (void)current_->scheduler->Background();
  current_->cycle->transport().DiscardClock();
}

Status syncOwnerRouter::Close() {
  {
    std::lock_guard hold(mu_);
    if (closed_) return Ok();
    closed_ = true;
    lifetime_.second();
  }
  std::lock_guard hold(mu_);
  closeCurrentLocked();
  return Ok();
}

Status syncOwnerRouter::WithTaskLocal(const Context& ctx, std::uint64_t epoch, const std::function<Status(void*)>& fn) {
  if (!fn || epoch == 0 || ctx.Done()) return Fail(refused());
  auto current = [&] {
    identity::LoginStatus s = parts_.identity->Status();
    return s.State == kSignedIn && s.AccountEpoch == epoch;
  };
  if (!current()) return Fail(refused());
  Status result;
  {
    std::lock_guard hold(mu_);
    if (closed_ || !current_ || current_->epoch != epoch) return Fail(refused());
    std::shared_ptr<void> store = current_->account->TaskLocal();
    if (!store) return Fail(refused());
    result = fn(store.get());
  }
  if (!current()) return Fail(refused());
  return result;
}

Result<SyncV3Status> syncOwnerRouter::SyncStatus(const Context& ctx) {
  Result<SyncV3Status> status = RoutedStatus(ctx);
  if (status) EnrichStatus(ctx, *status);
  return status;
}

Result<SyncV3Status> syncOwnerRouter::RoutedStatus(const Context& ctx) {
  std::uint64_t epoch = 0;
  Result<Routed> routed = route(ctx, epoch);
  if (!routed) {
    // The account could not open, but the library the sign-in affiliates is readable from the
    // copy kept when its import failed: the UI shows sync offline rather than an error. A closed
    // owner stays closed.
    auto* affiliation = dynamic_cast<identity::LibraryAffiliationSource*>(parts_.identity);
    if (affiliation != nullptr && !IsClosed()) {
      Result<identity::LibraryAffiliationPermit> permit = affiliation->PrepareLibraryAffiliation(&ctx);
      if (permit && parts_.custody->HasImportFallback(permit->Principal())) {
        return SyncV3Status{epoch, "offline", false, 0, 0, 1, std::nullopt, std::string(kImportUnavailableCode)};
      }
    }
    return Fail(routed.error());
  }
  if (!routed->runtime) return SyncV3Status{routed->epoch, "signedOut", false, 0, 0, 1, std::nullopt, std::nullopt};
  const std::shared_ptr<syncAccountRuntime>& r = routed->runtime;
  Result<SyncV3Status> status = r->landing->SyncStatus(ctx);
  if (status) return status;
  Result<bool> enabled = r->cycle->preference().Enabled();
  if (!enabled) return Fail(status.error());
  SyncV3Status fallback{routed->epoch, "disabled", *enabled, 0, 0, 1, std::nullopt, std::nullopt};
  if (*enabled) {
    Result<SyncStateView> view = r->cycle->state().State();
    if (!view) return Fail(status.error());
    fallback.State = view->state;
    fallback.LastSuccessAt = view->lastSuccessAt;
    fallback.FailureCode = view->failureCode;
  }
  return fallback;
}

void syncOwnerRouter::EnrichStatus(const Context& ctx, SyncV3Status& status) {
  if (std::optional<Error> err = parts_.custody->DeviceMetadataError(); err && Is(*err, devicelibrary::ErrFull())) {
    status.FailureCode = "DEVICE_LIBRARY_FULL";
  }
  std::string principal(devicelibrary::kUnassigned);
  if (parts_.device_principal) {
    if (std::optional<std::string> editor = parts_.device_principal(ctx)) principal = std::move(*editor);
  }
  Result<devicelibrary::DeviceSnapshot> snapshot = deviceSnapshot(parts_.custody, principal);
  if (!snapshot) return;
  const bool everyone = principal == devicelibrary::kUnassigned;
  for (const auto& [key, compartment] : snapshot->Compartments.value()) {
    if (!everyone && compartment.Principal != principal && compartment.Principal != devicelibrary::kUnassigned) {
      continue;
    }
    if (std::string code = CompartmentFailureCode(compartment); !code.empty()) status.FailureCode = std::move(code);
  }
}

Result<SyncV3Page> syncOwnerRouter::SyncPage(const Context& ctx, const std::string& kind, const std::string& cursor,
                                             std::uint64_t snapshot_generation) {
  Result<std::shared_ptr<syncAccountRuntime>> r = signedIn(ctx);
  if (!r) return Fail(r.error());
  return (*r)->landing->SyncPage(ctx, kind, cursor, snapshot_generation);
}

Result<SyncV3PreparedIntent> syncOwnerRouter::SyncPrepare(const Context& ctx, const std::string& action,
                                                          const std::vector<std::string>& selection) {
  Result<std::shared_ptr<syncAccountRuntime>> r = signedIn(ctx);
  if (!r) return Fail(r.error());
  return (*r)->landing->SyncPrepare(ctx, action, selection);
}

Result<SyncV3SettleOutcome> syncOwnerRouter::SyncSettle(const Context& ctx, const std::string& intent_id,
                                                        const std::string& action, const std::string& decision) {
  Result<std::shared_ptr<syncAccountRuntime>> r = signedIn(ctx);
  if (!r) return Fail(r.error());
  return (*r)->landing->SyncSettle(ctx, intent_id, action, decision);
}

Result<SyncV3Status> syncOwnerRouter::SyncNow(const Context& ctx) {
  Result<std::shared_ptr<syncAccountRuntime>> r = signedIn(ctx);
  if (!r) return Fail(r.error());
  return (*r)->landing->SyncNow(ctx);
}

Result<SyncV3DeletionStatus> syncOwnerRouter::AccountDeletionStatus(const Context& ctx) {
  Result<std::shared_ptr<syncAccountRuntime>> r = signedIn(ctx);
  if (!r) return Fail(r.error());
  return (*r)->landing->AccountDeletionStatus(ctx);
}

Status syncOwnerRouter::RequestLocalSecret(const Context& ctx, const std::string& name) {
  Result<std::shared_ptr<syncAccountRuntime>> r = signedIn(ctx);
  if (!r) return Fail(r.error());
  return (*r)->landing->RequestLocalSecret(ctx, name);
}

}  // namespace kiv::clients::accountcomposition
