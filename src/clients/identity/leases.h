// Signalling token leases: an access token for the signalling service's scope, issued by the
// provider to the signed-in account, checked against the current sign-in and handed out wrapped in
// a lease. The lease dies at the token's expiry, when account writes are retired, when another
// account signs in, or when its holder closes it; the holder learns of it through Retired(). Its
// ReadBinding lets the holder commit what it learned under the token only while the same account
// is still signed in.
//
// Lock order: the coordinator's mu before a lease's own; Close releases the lease's lock before it
// takes the coordinator's, and the expiry timer takes only the lease's.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "base/secret/secret.h"
#include "base/secret/secret_text.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "clients/identity/permits.h"

namespace kiv::clients::identity {

const Error& ErrSignalTokenLeaseNotSerializable();  // "SignalTokenLease is not serializable"

class SignalTokenLease {
 public:
  SignalTokenLease(std::weak_ptr<AccountAuthority> owner, Secret bearer, std::string principal, Time expires_at,
                   Epoch login_epoch);
  SignalTokenLease(const SignalTokenLease&) = delete;
  SignalTokenLease& operator=(const SignalTokenLease&) = delete;
  ~SignalTokenLease();

  // The token, or empty once the lease has died; its copy is wiped when it goes.
  SecretText Bearer() const;
  const std::string& Principal() const { return principal_; }
  Time ExpiresAt() const { return expiresAt_; }
  // Fires once, when the lease dies.
  const sync::Signal& Retired() const { return *retired_; }
  // None once dead or from expiresAt on.
  std::optional<AccountReadBinding> ReadBinding() const;
  // Retires the lease, wipes the token, stops the timer and leaves the coordinator's set.
  void Close();
  // Marks the lease dead and fires Retired; later calls do nothing.
  void retire();

  Result<std::string> MarshalJSON() const { return Fail(ErrSignalTokenLeaseNotSerializable()); }
  KIV_REDACTED(SignalTokenLease)

 private:
  friend Result<std::shared_ptr<SignalTokenLease>> LeaseSignalToken(const std::shared_ptr<AccountAuthority>&,
                                                                    const Context&);
  mutable sync::RankedMutex mu_{kSignalLeaseLockRank, "identity.signal-lease"};
  const std::weak_ptr<AccountAuthority> owner_;
  Secret bearer_;  // guarded by mu_
  const std::string principal_;
  const Time expiresAt_;
  const Epoch loginEpoch_;
  const std::shared_ptr<sync::Signal> retired_ = std::make_shared<sync::Signal>();
  bool dead_ = false;              // guarded by mu_
  std::shared_ptr<Timer> timer_;   // guarded by mu_
};

// Obtains a signalling token for the signed-in account from the provider's ResourceTokenProvider
// side and leases it. The provider is given the coordinator's silent time-out; a late answer is
// discarded (its token wiped) and the attempt cancelled at the provider.
Result<std::shared_ptr<SignalTokenLease>> LeaseSignalToken(const std::shared_ptr<AccountAuthority>& owner,
                                                           const Context& ctx);

}  // namespace kiv::clients::identity
