// The sign-in coordinator: the one in-process authority over the user's sign-in for a data
// root. It holds the signed-in account, the current ID token, the login epoch and the state the
// user interface shows; it alone talks to the identity provider; and it admits every piece of
// work done for the account (backend calls, sync exchanges, account writes) against that same
// state, so that a sign-out, an account switch or a lost custody key stops all of it at once.
//
// Locks: the recovery lock (`recoveryMu_`) before the state lock (`mu_`); the lifecycle lock
// (`lifecycleMu_`) never together with the state lock; the state lock before the effect
// tracker's. No lock is held across a provider call, a journal call, a custody inspection or a
// wait for effects. Library observers and account-write retirers run with the state lock held
// and must not call back into the coordinator.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/identity/coordinator_ports.h"
#include "clients/identity/journal.h"
#include "clients/signin/records.h"

namespace kiv::clients::identity {

using signin::AttemptID;
using signin::NativeIDResult;

// The coordinator's own error values beside the sign-in errors (signin/errors.h) and the
// journal's ErrJournalBlocked().
const Error& ErrExplicitSwitchRequired();  // "explicit account switch required"
const Error& ErrSignInRefreshNeeded();     // "signInRefreshNeeded"

// What the user interface shows of the sign-in.
struct LoginStatus {
  std::string State;  // "signedOut", "signedIn" or "refreshRequired"
  uint64_t AccountEpoch = 0;
  std::string DisplayLabel;
  bool Authorized = false;
  friend bool operator==(const LoginStatus&, const LoginStatus&) = default;
};

inline constexpr std::string_view kSignedOut = "signedOut";
inline constexpr std::string_view kSignedIn = "signedIn";
inline constexpr std::string_view kRefreshRequired = "refreshRequired";
inline constexpr std::string_view kUnassignedPrincipal = "unassigned";

// The current ID token; replaced, never changed in place.
struct idTokenLease {
  Secret token;
  std::string tenantID;
  std::string objectID;
  Time expiresAt;
  signin::Epoch epoch;
  uint64_t generation = 0;  // custody generation the token was acquired under
};

// The one live provider attempt.
struct liveAttempt {
  AttemptID id{};
  signin::Epoch epoch;
  acquisitionMode mode = 0;
  sealedAccountHandle expectedAccount;
  uint64_t sessionVersion = 0;
  std::shared_ptr<sync::Signal> done;
};

// Everything the state lock guards.
struct SessionState {
  signin::Epoch epoch;
  LoginStatus status;
  sealedAccountHandle account;
  sealedAccountHandle libraryRecoveredAccount;
  uint64_t librarySelectionGeneration = 0;
  bool libraryRecoveryComplete = false;
  std::shared_ptr<const idTokenLease> lease;
  std::optional<liveAttempt> attempt;
  std::map<AttemptID, std::shared_ptr<sync::Signal>> providerCalls;
  bool fenced = false;
  bool retiring = false;
  revocationFence pendingFence;
  sealedAccountHandle pendingAccount;
  bool pendingRetirement = false;
  signin::Epoch retirementEpoch;
  bool retirementFenceOnly = false;
  uint64_t accountWriteGeneration = 0;
  std::map<uint64_t, std::function<void()>> accountWriteRetirers;
  uint64_t nextAccountWriteRetirer = 0;
  std::map<uint64_t, std::function<void(const std::string&)>> libraryObservers;
  uint64_t nextLibraryObserver = 0;
  uint64_t sessionVersion = 0;
  uint8_t silentRecoveryFailures = 0;
  uint64_t ordinaryLeasedEffects = 0;
  bool offlineCacheRetired = false;
};

// A lease on the account the journal recorded at the last sign-in, handed to a reader of the
// offline account cache for the duration of its callback. `active` is guarded by the owner's
// state lock.
class SignInCoordinator;
struct OfflineAccountCacheLease {
  SignInCoordinator* owner = nullptr;
  Context ctx = Context::Background();
  sealedAccountHandle account;
  signin::Epoch epoch;
  uint64_t generation = 0;         // accountWriteGeneration at issue
  uint64_t custodyGeneration = 0;  // custody CacheGeneration at issue
  bool active = false;
};

// One piece of work admitted against the current ID token lease.
struct leasedEffect {
  Context context = Context::Background();
  std::function<void()> release;  // once-only
  Secret token;
  std::string principal;
  uint64_t epoch_generation = 0;
  std::shared_ptr<const idTokenLease> lease;
  sealedAccountHandle account;
};

// A call to the online service's backend with the ID token as bearer credential.
class BackendDispatcher {
 public:
  virtual ~BackendDispatcher() = default;
  virtual kiv::Status Dispatch(const Context& ctx, const std::string& authorization, const std::string& principal) = 0;
};

// One session of exchanges with the sync service: (effect context, ID token, principal, epoch
// generation). The token is valid only while the callback runs.
using SyncCallback =
    std::function<kiv::Status(const Context& ctx, std::string_view token, const std::string& principal,
                              uint64_t epoch_generation)>;

struct CoordinatorOptions {
  std::shared_ptr<signin::AuthProvider> provider;
  std::shared_ptr<custodyGate> custody;
  // The session journal; it may also keep account checkpoints (accountCheckpointStore).
  std::shared_ptr<fenceStore> fences;
  std::shared_ptr<effectPort> effects;  // null: a trackedEffects of its own
  CoordinatorRules rules;
  SessionBindings* bindings = nullptr;  // null: none issued
  Clock* clock = nullptr;               // null: the system clock
  signin::Epoch epoch;                  // what the journal's RecoverEpoch returned at construction
  std::string configuredTenantID;
  // Fills an attempt id; null draws from the system's secure generator.
  std::function<kiv::Status(std::span<std::byte>)> random;
  clientdiagnostics::BoundaryRows* rows = nullptr;  // null: the process's rows
  Duration interactiveTimeout = std::chrono::seconds(600);
  Duration silentTimeout = std::chrono::seconds(10);
};

class SignInCoordinator {
 public:
  explicit SignInCoordinator(CoordinatorOptions options);
  SignInCoordinator(const SignInCoordinator&) = delete;
  SignInCoordinator& operator=(const SignInCoordinator&) = delete;
  // Waits for provider calls still running on tasks of their own.
  ~SignInCoordinator();

  // ---- Sign-in (provider attempts) -------------------------------------------------------------
  kiv::Status BeginInteractive(const Context& ctx);
  kiv::Status AcquireSilent(const Context& ctx);
  kiv::Status Restore(const Context& ctx);
  LoginStatus Status();
  kiv::Status refreshExpiringSession(const Context& ctx);
  kiv::Status acquireSilentPolicy(const Context& ctx, Duration lead, acquisitionMode mode, bool force);

  // ---- Sign-out, account switch, retirement ----------------------------------------------------
  kiv::Status SignOut(const Context& ctx);
  kiv::Status SwitchAccount(const Context& ctx);
  kiv::Status RecoverStartup(const Context& ctx);
  kiv::Status retireAuthority(const Context& ctx);
  kiv::Status close(const Context& ctx);
  using RetireFunction = std::function<kiv::Status(const Context&)>;
  Result<RetireFunction> beginDocumentRetirement();

  // ---- Leased effects --------------------------------------------------------------------------
  kiv::Status DispatchBackend(const Context& ctx, BackendDispatcher* dispatcher);
  kiv::Status DispatchSync(const Context& ctx, const SyncCallback& callback);

  // ---- Offline account cache -------------------------------------------------------------------
  kiv::Status ReadOfflineAccountCache(
      const Context& ctx, const std::function<kiv::Status(const std::shared_ptr<OfflineAccountCacheLease>&)>& callback);

  // ---- What the account permits, leases and tasks use ------------------------------------------
  // Admission of one public operation: its context and the done function to call at its end.
  struct operation {
    Context ctx;
    std::function<void()> done;
  };
  Result<operation> beginOperation(const Context* ctx);
  kiv::Status ensureFenceState(const Context& ctx);
  Result<custodyInspection> inspectCustody(const Context& ctx);
  // Lapses the session and cancels every leased effect; waits for all of them but the one
  // `ctx` runs under.
  void revokeForCustodyFailure(const Context& ctx);

  // The state lock and the state it guards.
  class LockedSession {
   public:
    SessionState& state() { return owner_->state_; }
    SignInCoordinator& owner() { return *owner_; }

   private:
    friend class SignInCoordinator;
    explicit LockedSession(SignInCoordinator* owner) : owner_(owner), hold_(owner->mu_) {}
    SignInCoordinator* owner_;
    std::unique_lock<sync::RankedMutex> hold_;
  };
  LockedSession lockSession() { return LockedSession(this); }

  // With the state lock held:
  void lapseLocked();
  void retireAccountWritesLocked();
  std::string libraryPrincipalLocked() const;
  void admissionDiagnosticLocked(const Context& ctx, uint8_t stage, uint8_t cause, bool epoch_changed);
  uint8_t leaseDiagnosticCauseLocked(uint64_t custody_generation) const;

  // Registrations: each returns its unregister function (calling it twice is harmless).
  std::function<void()> OnAccountWriteRetired(std::function<void()> callback);
  std::function<void()> OnLibrarySelection(std::function<void(const std::string&)> observer);

  // What the account bindings issued beside the coordinator (permits.h: account permits,
  // signalling token leases, AI task effects) use: the state lock itself and the state it guards,
  // provider attempts, the provider, the effect port and the diagnostic rows.
  sync::RankedMutex& StateMutex() const { return mu_; }
  SessionState& StateLocked() { return state_; }
  Result<std::pair<AttemptID, signin::Epoch>> beginAttempt(acquisitionMode mode, const sealedAccountHandle& expected);
  // One silent acquisition from the provider for `account`: a new attempt, the request, and the
  // wait for its answer within the silent time-out.
  kiv::Status SilentProviderAttempt(const Context& ctx, acquisitionMode mode, const sealedAccountHandle& account,
                                    bool force_refresh, bool restore, uint64_t cache_generation);
  void retireAttempt(const AttemptID& id);
  void finishProviderCall(const AttemptID& id, const std::shared_ptr<sync::Signal>& signal);
  void RecordRow(const Context& ctx, clientdiagnostics::Row row) const;
  signin::AuthProvider* provider() const { return provider_.get(); }
  Duration silentTimeout() const { return silentTimeout_; }
  effectPort& effects() const { return *effects_; }

  Clock& clock() const { return clock_; }
  fenceStore* fences() const { return fences_.get(); }
  accountCheckpointStore* checkpoints() const { return checkpoints_; }
  const std::string& configuredTenantID() const { return configuredTenantID_; }

 private:
  struct resultBox;

  // Provider attempts.
  kiv::Status beginInteractive(const Context& ctx);
  using ProviderCall = std::function<Result<NativeIDResult>(const Context&)>;
  kiv::Status awaitProvider(const Context& ctx, acquisitionMode mode, uint64_t permit, ProviderCall call,
                            const signin::Epoch& epoch, const AttemptID& id);
  kiv::Status acceptResult(const Context& ctx, acquisitionMode mode, uint64_t permit, const AttemptID& id,
                           const NativeIDResult& result);
  bool currentLocked(acquisitionMode mode, const AttemptID& id, const NativeIDResult& result) const;
  void rejectResult(const Context* ctx, acquisitionMode mode, const AttemptID& id);
  kiv::Status providerFailure(const Context* ctx, const Error& err, acquisitionMode mode, const AttemptID& id);
  kiv::Status restore(const Context& ctx);

  // Sign-out and retirement.
  kiv::Status enterRetirement(bool closing);
  void finishRetirement();
  void EnterRetirementStateLocked();
  void cancelAndJoinOperations();
  void cancelAndJoinAuthority(const signin::Epoch& epoch, const Context* caller);
  kiv::Status signOutExclusive(const Context& ctx);
  kiv::Status retireAuthorityExclusive(const Context& ctx);

  // Leased effects.
  Result<leasedEffect> beginLeasedEffect(const Context& ctx, bool reset_authorized);
  kiv::Status confirmLeasedEffect(bool mark_authorized, const Context& ctx, const leasedEffect& effect);
  kiv::Status dispatchBackend(const Context& ctx, BackendDispatcher* dispatcher);

  void finishNoAccountLibraryRecovery(const signin::Epoch& epoch);
  bool UsableRecordedAccount(const sealedAccountHandle& account) const;
  Context NewTrace(uint8_t operation) const;

  // Set at construction.
  const std::shared_ptr<signin::AuthProvider> provider_;
  const std::shared_ptr<custodyGate> custody_;
  const std::shared_ptr<fenceStore> fences_;
  accountCheckpointStore* const checkpoints_;
  const std::shared_ptr<effectPort> effects_;
  const CoordinatorRules rules_;
  SessionBindings* const bindings_;
  Clock& clock_;
  const std::string configuredTenantID_;
  const std::function<kiv::Status(std::span<std::byte>)> random_;
  clientdiagnostics::BoundaryRows* const rows_;
  const Duration interactiveTimeout_;
  const Duration silentTimeout_;

  // The lifecycle group.
  std::mutex lifecycleMu_;
  std::condition_variable lifecycleCond_;
  std::map<uint64_t, std::shared_ptr<Canceler>> operations_;
  uint64_t nextOperation_ = 0;
  uint64_t operationWG_ = 0;
  bool retirement_ = false;
  bool closed_ = false;

  sync::RankedMutex recoveryMu_{kRecoveryLockRank, "identity.recovery"};
  bool recovered_ = false;  // guarded by recoveryMu_
  mutable sync::RankedMutex mu_{kSessionLockRank, "identity.session"};
  SessionState state_;

  sync::WorkerGroup tasks_;  // provider calls and acceptances; last, so joined first
};

}  // namespace kiv::clients::identity
