// Sync sessions of the current sign-in and the actor identity the sync transport asks for.
//
// Every call to the sync service runs inside one dispatch of the sign-in owner, which hands the
// bearer token, the account principal and the login epoch; the lease of that dispatch travels in
// the context. A session the service rejected is refreshed once and not retried; a sign-in that
// refused to grant a session is refreshed silently and the work runs once more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret_text.h"
#include "clients/accountcomposition/sync_account.h"
#include "clients/identity/owner.h"
#include "clients/sync/transport.h"

namespace kiv::clients::accountcomposition {

// The sync refusals of the composition.
const Error& ErrSyncDisabled();          // "sync disabled by preference"
const Error& ErrGraphUnavailable();      // "managed account graph unavailable"
const Error& ErrLandingUnavailable();    // "sync landing runtime unavailable"
const Error& ErrStageFailed();           // "sync stage failed"

// The session granted for one dispatch. The bearer is a secret: it is handed to the transport
// and never logged, shown or stored, and every copy of it is wiped when it goes.
struct syncSessionLease {
  SecretText bearer;
  std::string account;
  std::uint64_t loginEpoch = 0;
};

// A dispatcher that can refresh the sign-in after the service rejected its session.
class SyncRejectionRefresher {
 public:
  virtual ~SyncRejectionRefresher() = default;
  virtual Status RefreshAfterRejection(const Context& ctx) = 0;
};

using SyncWork = std::function<Status(const Context& ctx)>;
using SyncRefresh = std::function<Status(const Context& ctx)>;

Status withSyncSession(identity::SyncSessionDispatcher* dispatcher, const Context& ctx, const SyncWork& fn);
// `refresh` may be empty.
Status withRefreshedSyncSession(identity::SyncSessionDispatcher* dispatcher, const SyncRefresh& refresh,
                                const Context& ctx, const SyncWork& fn);
std::optional<syncSessionLease> syncSessionFrom(const Context& ctx);

// The actor identity of one opened account, as the sync transport asks for it.
class syncIdentity final : public sync::ActorIdentity,
                           public sync::EnrollmentIdentity,
                           public sync::EnrollmentCompletionSink {
 public:
  syncIdentity(std::shared_ptr<SyncAccountPort> account, std::string audience, SyncCustodyPort* custody)
      : account_(std::move(account)), audience_(std::move(audience)), custody_(custody) {}

  Result<syncSessionLease> lease(const Context& ctx) const;
  Result<sync::ActorSession> GetActorSession(const Context& ctx) override;
  Result<sync::EnrollmentSession> GetEnrollmentSession(const Context& ctx) override;
  Status EnrollmentValidated(const Context& ctx, const sync::ActorEnrollmentResult& result,
                             const std::shared_ptr<sync::ValidatedEnrollmentCompletion>& completion) override;

  const std::string& audience() const { return audience_; }

 private:
  const std::shared_ptr<SyncAccountPort> account_;
  const std::string audience_;
  SyncCustodyPort* const custody_;
};

}  // namespace kiv::clients::accountcomposition
