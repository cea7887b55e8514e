// The account composition's services as the Runtime opens them at start-up: the automatic-unlock
// state over the Runtime's vault, local vault custody, the data folder's sync secret store, the
// device-library authority, the shared sync-account custody, the device purge worker over the
// device library and the library scopes; and the link vault lock at close.
//
// The Runtime's options carry the automatic-unlock protection and the local vault key untyped:
// here they are a vault::autounlock::Protection and a LocalVaultKey.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/accountcomposition/device_purge_pass.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/identity/secrets.h"

namespace kiv::clients::accountcomposition {

// The sync secret store of a data folder; its store is none where the folder has none (device
// metadata then runs without secrets, in the permissions-only mode).
class FolderSyncSecrets final : public desktopstate::DeviceMetadataSecrets {
 public:
  explicit FolderSyncSecrets(std::shared_ptr<identity::SyncSecretStore> store) : store_(std::move(store)) {}
  const std::shared_ptr<identity::SyncSecretStore>& store() const { return store_; }

 private:
  std::shared_ptr<identity::SyncSecretStore> store_;
};

struct AccountCustodyOptions {
  // The sync secret store of a data folder; none, or a failure, leaves the folder without one.
  std::function<Result<std::shared_ptr<identity::SyncSecretStore>>(const std::string& directory)> secrets;
  SyncCustodyOptions custody = DefaultSyncCustodyOptions();
  // The staged link forgets the purge worker resumes; none without a link runtime.
  DeviceForgetRecovery forgets;
  Clock* clock = nullptr;  // none: the system clock
};

class AccountCustodyServices final : public desktopstate::CustodyServices {
 public:
  explicit AccountCustodyServices(AccountCustodyOptions options) : options_(std::move(options)) {}

  Result<std::shared_ptr<desktopstate::VaultAutoRuntime>> NewVaultAuto(desktopstate::Runtime& runtime,
                                                                        std::shared_ptr<void> protection) override;
  Result<std::shared_ptr<desktopstate::LocalVaultCustody>> newLocalVaultCustody(const std::string& vault_path,
                                                                               std::shared_ptr<void> keys) override;
  std::shared_ptr<desktopstate::DeviceMetadataSecrets> DeviceMetadataSecretsFor(const std::string& directory) override;
  Result<std::shared_ptr<desktopstate::DeviceAuthority>> newDeviceAuthority(
      const std::string& directory, std::shared_ptr<desktopstate::DeviceMetadataSecrets> secrets) override;
  Result<std::shared_ptr<desktopstate::SyncAccountCustody>> newSharedSyncAccountCustody(
      const std::string& directory, std::shared_ptr<desktopstate::DeviceAuthority> authority,
      std::shared_ptr<desktopstate::DeviceMetadataSecrets> secrets) override;
  std::shared_ptr<desktopstate::DevicePurgeWorker> newDevicePurgeWorker(desktopstate::Runtime& runtime) override;
  Result<std::shared_ptr<desktopstate::LibraryScopes>> NewLibraryScopes(
      std::shared_ptr<desktopstate::SyncAccountCustody> custody,
      std::shared_ptr<desktopstate::DeviceAuthority> authority) override;
  // Under the link vault lock: retires automatic unlock (waiting for a running attempt), then
  // locks the vault.
  Status lockRuzOzarVault(desktopstate::Runtime& runtime) override;

 private:
  Clock& clock() const { return options_.clock ? *options_.clock : SystemClock(); }
  AccountCustodyOptions options_;
};

}  // namespace kiv::clients::accountcomposition
