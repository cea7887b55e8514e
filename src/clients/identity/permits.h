// Account permits and bindings: the capability values through which the rest of the client
// proves, at the moment its work lands, that the sign-in it started under is still the one in
// force. Each captures a snapshot of the sign-in coordinator's state when it is issued and checks
// it again, under the coordinator's state lock, whenever it is used; none is ever revived.
//
//   AccountWritePermit        write on behalf of the signed-in account
//   AccountReadBinding        act on what was read under a signalling token (leases.h)
//   LibraryAffiliationPermit  the device library's tie to its principal ("unassigned" signed out)
//   OfflineAccountCacheLease  publish what the offline account cache recovered at start
//
// Every refusal is signin::ErrSessionLapsed(). The Commit of a write permit, read binding or
// affiliation runs its function with the coordinator's state lock held, so no lapse, sign-in,
// retirement or fence change interleaves with the write: the function must not call into the
// coordinator and should be short.
//
// This file also holds what the permits, the signalling token leases and the task effects need of
// the coordinator (`AccountAuthority`): its state lock, the part of its state they read and
// change (its SessionState and the bindings' own, guarded by that lock), its custody inspection,
// and its operation, attempt and effect admission. The identity owner's core (owner.cc) implements
// it over the SignInCoordinator, whose SessionBindings it also is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "base/secret/secret.h"
#include "base/sync/ranked_mutex.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/identity/coordinator.h"
#include "clients/identity/custodykey.h"
#include "clients/identity/journal.h"
#include "clients/identity/requests.h"
#include "clients/signin/records.h"

namespace kiv::clients::identity {

using signin::AttemptID;

class SignalTokenLease;
struct taskEffectState;

// The bindings issued beside the coordinator, guarded by its state lock: the live signalling
// token leases and the running AI task effects with their cancel functions.
struct AccountBindingsState {
  std::set<std::shared_ptr<SignalTokenLease>> signalLeases;
  std::map<std::shared_ptr<taskEffectState>, std::function<void()>> taskEffects;
};

// tenant id ":" object id.
std::string PrincipalOf(const sealedAccountHandle& account);
std::string PrincipalOf(const idTokenLease& lease);

// What the permits, leases and task effects need of the sign-in coordinator.
class AccountAuthority {
 public:
  virtual ~AccountAuthority() = default;

  // The state lock, the coordinator's state and the bindings' state it guards (only with it held).
  virtual sync::RankedMutex& mu() = 0;
  virtual SessionState& StateLocked() = 0;
  virtual AccountBindingsState& BindingsLocked() = 0;
  virtual Clock& clock() = 0;
  // With mu held: the library principal, the cause of a lease refusal, the admission row.
  virtual std::string libraryPrincipalLocked() = 0;
  virtual uint8_t leaseDiagnosticCauseLocked(uint64_t custody_generation) = 0;
  virtual void admissionDiagnosticLocked(const Context& ctx, uint8_t stage, uint8_t cause, bool epoch_changed) = 0;

  // The qualifying custody inspection; its errors are the coordinator's (never under mu).
  virtual Result<custodyInspection> inspectCustody(const Context& ctx) = 0;
  // Drops the lease, lapses the session and cancels and joins the epoch's leased effects, all but
  // the caller's own when ctx is the context of one (never under mu).
  virtual void revokeForCustodyFailure(const Context& ctx) = 0;
  // The fence store's account checkpoints, or null when it offers none.
  virtual accountCheckpointStore* AccountCheckpoints() = 0;
  // Records a boundary diagnostic row on ctx (kept only when ctx carries a trace).
  virtual void RecordBoundary(const Context& ctx, const clientdiagnostics::Row& row) = 0;

  // The leased sync dispatch (coordinator.h's SyncCallback).
  virtual Status DispatchSync(const Context& ctx, const SyncCallback& fn) = 0;

  // Admission of one public operation: its context, and the function that ends it.
  using operation = SignInCoordinator::operation;
  virtual Result<operation> beginOperation(const Context& ctx) = 0;
  virtual Status ensureFenceState(const Context& ctx) = 0;
  virtual Status refreshExpiringSession(const Context& ctx) = 0;
  virtual Status acquireSilentPolicy(const Context& ctx, Duration lead, acquisitionMode mode, bool force) = 0;

  // The single live provider attempt.
  struct attempt {
    AttemptID id{};
    Epoch epoch;
  };
  virtual Result<attempt> beginAttempt(acquisitionMode mode, const sealedAccountHandle& expected) = 0;
  virtual void retireAttempt(const AttemptID& id) = 0;
  // Reports the attempt's provider call as finished (its providerCalls signal).
  virtual void finishProviderCall(const AttemptID& id) = 0;
  virtual signin::AuthProvider* provider() = 0;
  virtual Duration silentTimeout() = 0;
  // The tenant id every accepted token must carry.
  virtual std::string configuredTenantID() = 0;

  // With mu held: a tracked effect of the epoch on the coordinator's effect port.
  using trackedEffect = EffectBegun;
  virtual trackedEffect BeginEffectLocked(const Context& ctx, const Epoch& epoch) = 0;
};

// The task authority value a task's context carries: the principal it writes for and the check of
// whether it still may.
struct TaskAuthority {
  std::string principal;
  std::function<Status()> current;
};
Context WithTaskAuthority(const Context& ctx, TaskAuthority authority);
std::shared_ptr<const TaskAuthority> TaskAuthorityFromContext(const Context& ctx);

// ---- The records ------------------------------------------------------------------------------------

using CommitFn = std::function<Status()>;

class AccountWritePermit {
 public:
  AccountWritePermit() = default;
  AccountWritePermit(std::shared_ptr<AccountAuthority> owner, std::string principal, Epoch epoch, uint64_t generation)
      : owner_(std::move(owner)), principal_(std::move(principal)), epoch_(epoch), generation_(generation) {}

  const std::string& Principal() const { return principal_; }
  uint64_t AccountEpoch() const { return epoch_.Generation; }
  Status Current(const kiv::Context* ctx) const;
  // ctx carrying the task authority of this permit (currentness: Current with the same ctx).
  Result<kiv::Context> Context(const kiv::Context* ctx) const;
  Status Commit(const kiv::Context* ctx, const CommitFn& fn) const;

 private:
  // The checks of Current under mu; false refuses.
  bool currentLocked(const kiv::Context& ctx, uint64_t custody_generation) const;
  std::shared_ptr<AccountAuthority> owner_;
  std::string principal_;
  Epoch epoch_;
  uint64_t generation_ = 0;
};

class AccountReadBinding {
 public:
  AccountReadBinding() = default;
  AccountReadBinding(std::shared_ptr<AccountAuthority> owner, Epoch epoch, std::string principal)
      : owner_(std::move(owner)), epoch_(epoch), principal_(std::move(principal)) {}
  const std::string& Principal() const { return principal_; }
  Status Commit(const Context* ctx, const CommitFn& fn) const;

 private:
  std::shared_ptr<AccountAuthority> owner_;
  Epoch epoch_;
  std::string principal_;
};

class LibraryAffiliationPermit {
 public:
  LibraryAffiliationPermit() = default;
  LibraryAffiliationPermit(std::shared_ptr<AccountAuthority> owner, std::string principal, Epoch epoch,
                           uint64_t generation, bool recovering)
      : owner_(std::move(owner)),
        principal_(std::move(principal)),
        epoch_(epoch),
        generation_(generation),
        recovering_(recovering) {}
  bool Recovering() const { return recovering_; }
  const std::string& Principal() const { return principal_; }
  uint64_t AccountEpoch() const { return epoch_.Generation; }
  Status Current(const Context* ctx) const;
  Status Commit(const Context* ctx, const CommitFn& fn) const;

 private:
  bool currentLocked() const;
  std::shared_ptr<AccountAuthority> owner_;
  std::string principal_;
  Epoch epoch_;
  uint64_t generation_ = 0;
  bool recovering_ = false;
};

// Current and Publish of the coordinator's offline account cache lease (coordinator.h), issued to
// a reader of the offline account cache for the duration of its callback.
std::string OfflineCachePrincipal(const OfflineAccountCacheLease& lease);
Status OfflineCacheCurrent(const OfflineAccountCacheLease* lease, const Context* ctx);
// Refuses an absent fn; Current, fn with no lock held, then Current again.
Status OfflineCachePublish(const OfflineAccountCacheLease* lease, const Context* ctx, const CommitFn& fn);

// ---- Coordinator operations ---------------------------------------------------------------------------

struct PreparedAccountWrite {
  std::optional<AccountWritePermit> permit;
  Status status;
};
PreparedAccountWrite PrepareAccountWrite(const std::shared_ptr<AccountAuthority>& owner, const Context* ctx);
Result<LibraryAffiliationPermit> PrepareLibraryAffiliation(const std::shared_ptr<AccountAuthority>& owner,
                                                           const Context* ctx);

}  // namespace kiv::clients::identity
