// What the sync composition needs of the account custody: one opened account (its principal,
// scope key, actor record and request credential) and the custody that installs actors and owns
// the device-library access. The custody itself lives beside this file; the sync code sees it
// only through these two interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/devicelibrary/repository.h"
// Before any header of the sync client: the sign-in headers name the base library's `sync`
// from inside `kiv::clients`, which the sync client's namespace would shadow.
#include "clients/identity/owner.h"
#include "clients/sync/transport.h"

namespace kiv::clients::accountcomposition {

// The actor the service registered for an account's request credential.
struct SyncActorPort {
  std::string ActorID;
  std::uint64_t CredentialEpoch = 0;
};

class SyncAccountPort {
 public:
  virtual ~SyncAccountPort() = default;
  virtual const std::string& TenantID() const = 0;
  virtual const std::string& ObjectID() const = 0;
  // 64 lower-case hex digits.
  virtual const std::string& ScopeKey() const = 0;
  virtual std::optional<SyncActorPort> Actor() const = 0;
  virtual std::shared_ptr<sync::RequestCredential> RequestCredential() const = 0;
  // The account's task-local store, when it has one.
  virtual std::shared_ptr<void> TaskLocal() const { return nullptr; }
  virtual void Close() = 0;
  // TenantID ":" ObjectID.
  std::string Principal() const { return TenantID() + ":" + ObjectID(); }
};

class SyncCustodyPort {
 public:
  using DeviceWork = std::function<Status(devicelibrary::DeviceRepository& repository)>;
  virtual ~SyncCustodyPort() = default;
  // The folder the account files lie under ("prefs" among them).
  virtual const std::string& Root() const = 0;
  virtual Result<std::shared_ptr<SyncAccountPort>> OpenAccount(const Context& ctx, const std::string& tenant_id,
                                                           const std::string& object_id, std::uint64_t version) = 0;
  virtual Status InstallActor(const Context& ctx, SyncAccountPort& account, const std::string& actor_id,
                              std::uint64_t credential_epoch) = 0;
  virtual Status installRecoveredActor(const Context& ctx, SyncAccountPort& account, const std::string& actor_id,
                                       std::uint64_t credential_epoch,
                                       const std::shared_ptr<sync::RetiredActorTransition>& recovery) = 0;
  // Runs work on the device library under the custody's serialisation; its outcome also becomes
  // the custody's device-metadata error.
  virtual Status withDeviceMetadata(const Context& ctx, const DeviceWork& work) = 0;
  // The device authority's note that retained credentials may have changed.
  virtual void notifyRetentionChanged() = 0;
  // The error of the last device-metadata job, none when it succeeded.
  virtual std::optional<Error> DeviceMetadataError() const = 0;
  // Whether the custody holds a read-only copy of the principal's library, kept when the device
  // library could not import it.
  virtual bool HasImportFallback(const std::string& principal) const = 0;
};

}  // namespace kiv::clients::accountcomposition
