// The sync-account custody as the sync code sees it: `CustodySyncPorts` hands the custody's
// opened accounts to the sync cycle, the landing and the owner as `SyncAccountPort`s and the
// custody itself as their `SyncCustodyPort`.
//
// An account's actor is read from the custody's record on every call (the sync identity installs
// it through the custody). The sync client's single-use recovery proof is spent here and handed
// on as the account graph's own proof of the same retired actor and successor; a proof already
// spent is "managed account graph unavailable" and nothing is written.
#pragma once

#include <memory>
#include <string>

// The custody's headers name the base library's `sync` from inside `kiv::clients`: before the
// sync client's namespace exists.
#include "clients/accountcomposition/sync_custody.h"
#include "clients/accountcomposition/sync_account.h"

namespace kiv::clients::accountcomposition {

class CustodySyncAccount final : public SyncAccountPort {
 public:
  explicit CustodySyncAccount(std::shared_ptr<syncAccount> account);
  const std::string& TenantID() const override { return account_->TenantID; }
  const std::string& ObjectID() const override { return account_->ObjectID; }
  const std::string& ScopeKey() const override { return account_->ScopeKey; }
  std::optional<SyncActorPort> Actor() const override;
  std::shared_ptr<sync::RequestCredential> RequestCredential() const override;
  std::shared_ptr<void> TaskLocal() const override { return account_->Access.TaskLocal; }
  // Closes the account (its graph and its request credential) once.
  void Close() override;

  syncAccount& account() const { return *account_; }

 private:
  const std::shared_ptr<syncAccount> account_;
};

class CustodySyncPorts final : public SyncCustodyPort {
 public:
  explicit CustodySyncPorts(std::shared_ptr<syncAccountCustody> custody);
  // The custody's store-v2 folder.
  const std::string& Root() const override { return custody_->root(); }
  Result<std::shared_ptr<SyncAccountPort>> OpenAccount(const Context& ctx, const std::string& tenant_id,
                                                   const std::string& object_id, std::uint64_t version) override;
  Status InstallActor(const Context& ctx, SyncAccountPort& account, const std::string& actor_id,
                      std::uint64_t credential_epoch) override;
  Status installRecoveredActor(const Context& ctx, SyncAccountPort& account, const std::string& actor_id,
                               std::uint64_t credential_epoch,
                               const std::shared_ptr<sync::RetiredActorTransition>& recovery) override;
  Status withDeviceMetadata(const Context& ctx, const DeviceWork& work) override;
  void notifyRetentionChanged() override;
  std::optional<Error> DeviceMetadataError() const override { return custody_->DeviceMetadataError(); }
  bool HasImportFallback(const std::string& principal) const override {
    return custody_->importFallback(principal).has_value();
  }

  const std::shared_ptr<syncAccountCustody>& custody() const { return custody_; }

 private:
  const std::shared_ptr<syncAccountCustody> custody_;
};

}  // namespace kiv::clients::accountcomposition
