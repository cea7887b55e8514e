// The identity owner: the process's one holder of the sign-in state for the product namespace. It
// assembles the sign-in coordinator over the session journal ("<data root>/identity-session") and
// the custody key (the custody file lies under the data root of KIV_REMOTE_DATA_DIR or the local
// application data, signin::KivConnectWindowsRoot, whatever data root the caller names), keeps
// the session fresh with a maintenance pass every 60 seconds, forwards every sign-in operation to
// the coordinator while it is open and closes everything in a fixed order.
//
// At most one owner exists per namespace in a process; Close frees the namespace again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/identity/coordinator.h"
#include "clients/identity/custodykey.h"
#include "clients/identity/journal.h"
#include "clients/identity/leases.h"
#include "clients/identity/permits.h"
#include "clients/identity/tasks.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::identity {

const Error& ErrIdentityOwnerExists();       // "identity owner already exists"
const Error& ErrGraphRuntimeUnavailable();   // "sync graph runtime unavailable in login-only owner"

inline constexpr std::string_view kJournalFolder = "identity-session";
inline constexpr Duration kMaintenanceInterval = std::chrono::seconds(60);
inline constexpr Duration kInteractiveTimeout = std::chrono::seconds(600);
inline constexpr Duration kSilentTimeout = std::chrono::seconds(10);
inline constexpr Duration kAcquireLead = std::chrono::seconds(300);

// The operations of the sign-in coordinator the owner forwards, beyond what the permits, leases
// and task effects use of it (AccountAuthority).
class SignInCore : public AccountAuthority {
 public:
  using OfflineCacheReader = std::function<kiv::Status(const std::shared_ptr<OfflineAccountCacheLease>& lease)>;
  using RetireFunction = std::function<kiv::Status(const Context& ctx)>;

  virtual kiv::Status BeginInteractive(const Context& ctx) = 0;
  // Silent acquisition with the 300-second lead, not forced.
  virtual kiv::Status AcquireSilent(const Context& ctx) = 0;
  virtual kiv::Status DispatchBackend(const Context& ctx, BackendDispatcher* dispatcher) = 0;
  virtual kiv::Status SwitchAccount(const Context& ctx) = 0;
  virtual kiv::Status SignOut(const Context& ctx) = 0;
  // Authority retirement (Suspend and DocumentClosed).
  virtual kiv::Status RetireAuthority(const Context& ctx) = 0;
  virtual Result<RetireFunction> BeginDocumentRetirement() = 0;
  virtual LoginStatus Status() = 0;
  virtual kiv::Status Restore(const Context& ctx) = 0;
  virtual kiv::Status RecoverStartup(const Context& ctx) = 0;
  virtual kiv::Status ReadOfflineAccountCache(const Context& ctx, const OfflineCacheReader& reader) = 0;
  virtual kiv::Status Close(const Context& ctx) = 0;
  virtual std::function<void()> OnAccountWriteRetired(std::function<void()> callback) = 0;
  virtual std::function<void()> OnLibrarySelection(std::function<void(const std::string&)> observer) = 0;
};

// What the coordinator is made from (the owner's construction steps 2 to 6).
struct CoordinatorParts {
  std::shared_ptr<signin::AuthProvider> provider;
  std::shared_ptr<WindowsInternalCustody> custody;  // the custody gate
  std::shared_ptr<sessionJournal> journal;          // the fence store and account checkpoints
  Clock* clock = nullptr;
  Epoch epoch;
  LoginStatus status;
  std::string configuredTenantID;
  Duration interactiveTimeout = kInteractiveTimeout;
  Duration silentTimeout = kSilentTimeout;
};
using CoordinatorFactory = std::function<Result<std::shared_ptr<SignInCore>>(CoordinatorParts parts)>;

// The sign-in coordinator (coordinator.h) with the permits, leases and task effects as its
// bindings.
Result<std::shared_ptr<SignInCore>> NewSignInCore(CoordinatorParts parts);

struct OwnerOptions {
  CoordinatorFactory make_coordinator = NewSignInCore;
  Clock* clock = &SystemClock();
  std::optional<platform::DataProtection> protection;  // default: the process roots' user scope
  std::string configured_tenant{kConfiguredTenantID};   // the tenant every recorded account carries
};

// The interfaces consumers see the owner through.
class LoginIdentity {
 public:
  virtual ~LoginIdentity() = default;
  virtual kiv::Status AcquireSilent(const Context& ctx) = 0;
  virtual kiv::Status BeginInteractive(const Context& ctx) = 0;
  virtual kiv::Status Close(const Context& ctx) = 0;
  virtual kiv::Status DispatchBackend(const Context& ctx, BackendDispatcher* dispatcher) = 0;
  virtual kiv::Status SignOut(const Context& ctx) = 0;
  virtual LoginStatus Status() = 0;
};
class IdentityRestorer {
 public:
  virtual ~IdentityRestorer() = default;
  virtual kiv::Status Restore(const Context& ctx) = 0;
};
class IdentityStartupRecoverer {
 public:
  virtual ~IdentityStartupRecoverer() = default;
  virtual kiv::Status RecoverStartup(const Context& ctx) = 0;
};
class IdentityDocumentRetirer {
 public:
  virtual ~IdentityDocumentRetirer() = default;
  virtual Result<SignInCore::RetireFunction> BeginDocumentRetirement() = 0;
};
class SyncSessionDispatcher {
 public:
  virtual ~SyncSessionDispatcher() = default;
  virtual kiv::Status DispatchSync(const Context& ctx, const SyncCallback& fn) = 0;
};
class TaskSessionDispatcher {
 public:
  virtual ~TaskSessionDispatcher() = default;
  virtual kiv::Status DispatchTask(const Context& ctx, uint64_t expected_generation, const TaskBody& body) = 0;
};
class TaskLocalAuthorizer {
 public:
  virtual ~TaskLocalAuthorizer() = default;
  virtual Result<AccountWritePermit> PrepareTaskLocal(const Context& ctx) = 0;
};
class OfflineAccountCacheReader {
 public:
  virtual ~OfflineAccountCacheReader() = default;
  virtual kiv::Status ReadOfflineAccountCache(const Context& ctx, const SignInCore::OfflineCacheReader& reader) = 0;
};
class AccountWriteSource {
 public:
  virtual ~AccountWriteSource() = default;
  virtual PreparedAccountWrite PrepareAccountWrite(const Context* ctx) = 0;
  virtual std::function<void()> OnAccountWriteRetired(std::function<void()> callback) = 0;
};
class LibraryAffiliationSource {
 public:
  virtual ~LibraryAffiliationSource() = default;
  virtual Result<LibraryAffiliationPermit> PrepareLibraryAffiliation(const Context* ctx) = 0;
};
class LibrarySelectionObserver {
 public:
  virtual ~LibrarySelectionObserver() = default;
  virtual std::function<void()> OnLibrarySelection(std::function<void(const std::string&)> observer) = 0;
};
class SignalTokenSource {
 public:
  virtual ~SignalTokenSource() = default;
  virtual Result<std::shared_ptr<SignalTokenLease>> LeaseSignalToken(const Context& ctx) = 0;
};

class identityOwner final : public LoginIdentity,
                            public IdentityRestorer,
                            public IdentityStartupRecoverer,
                            public IdentityDocumentRetirer,
                            public SyncSessionDispatcher,
                            public TaskSessionDispatcher,
                            public TaskLocalAuthorizer,
                            public OfflineAccountCacheReader,
                            public AccountWriteSource,
                            public LibraryAffiliationSource,
                            public LibrarySelectionObserver,
                            public SignalTokenSource {
 public:
  ~identityOwner() override;

  // LoginIdentity.
  kiv::Status AcquireSilent(const Context& ctx) override;
  kiv::Status BeginInteractive(const Context& ctx) override;
  kiv::Status Close(const Context& ctx) override;
  kiv::Status DispatchBackend(const Context& ctx, BackendDispatcher* dispatcher) override;
  kiv::Status SignOut(const Context& ctx) override;
  LoginStatus Status() override;

  kiv::Status Restore(const Context& ctx) override;
  kiv::Status RecoverStartup(const Context& ctx) override;
  Result<SignInCore::RetireFunction> BeginDocumentRetirement() override;
  kiv::Status DispatchSync(const Context& ctx, const SyncCallback& fn) override;
  kiv::Status DispatchTask(const Context& ctx, uint64_t expected_generation, const TaskBody& body) override;
  Result<AccountWritePermit> PrepareTaskLocal(const Context& ctx) override;
  kiv::Status ReadOfflineAccountCache(const Context& ctx, const SignInCore::OfflineCacheReader& reader) override;
  PreparedAccountWrite PrepareAccountWrite(const Context* ctx) override;
  std::function<void()> OnAccountWriteRetired(std::function<void()> callback) override;
  Result<LibraryAffiliationPermit> PrepareLibraryAffiliation(const Context* ctx) override;
  std::function<void()> OnLibrarySelection(std::function<void(const std::string&)> observer) override;
  Result<std::shared_ptr<SignalTokenLease>> LeaseSignalToken(const Context& ctx) override;

  kiv::Status SwitchAccount(const Context& ctx);
  kiv::Status Suspend(const Context& ctx);
  kiv::Status DocumentClosed(const Context& ctx);
  kiv::Status MaintainSession(const Context& ctx);
  kiv::Status RefreshAfterRejection(const Context& ctx);
  template <class T>
  kiv::Status AttachGraphRuntime(const T&) {
    return Fail(ErrGraphRuntimeUnavailable());
  }

 private:
  friend Result<std::shared_ptr<identityOwner>> NewIdentityOwner(std::string_view, const std::string&,
                                                                 std::shared_ptr<signin::AuthProvider>, OwnerOptions);
  identityOwner(std::string product_namespace, std::shared_ptr<SignInCore> core, Clock& clock)
      : namespace_(std::move(product_namespace)), core_(std::move(core)), clock_(clock) {}
  // The coordinator while the owner is open, else null.
  std::shared_ptr<SignInCore> available();
  void RunRefresh(const Context& ctx);

  std::mutex mu_;
  const std::string namespace_;
  const std::shared_ptr<SignInCore> core_;
  Clock& clock_;
  bool closed_ = false;                         // guarded by mu_
  std::optional<Canceler> refreshCancel_;       // guarded by mu_
  std::shared_ptr<sync::Signal> refreshDone_ = std::make_shared<sync::Signal>();
  std::thread refresh_;
};

// The owner for the namespace (exactly "com.brimwater.connect"), the absolute data root and the
// provider; the coordinator is made by options.make_coordinator.
Result<std::shared_ptr<identityOwner>> NewIdentityOwner(std::string_view product_namespace,
                                                        const std::string& data_root,
                                                        std::shared_ptr<signin::AuthProvider> provider,
                                                        OwnerOptions options);
// The same with the process's defaults: the system clock, the user scope of the process roots and
// the configured tenant.
Result<std::shared_ptr<LoginIdentity>> NewPlatformIdentityOwner(std::string_view product_namespace,
                                                                const std::string& data_root,
                                                                std::shared_ptr<signin::AuthProvider> provider);

}  // namespace kiv::clients::identity
