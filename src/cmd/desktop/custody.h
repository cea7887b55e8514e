// The account services of a desktop client without account sync: the Runtime opens them at
// start-up, and here they hold nothing. There is no automatic unlock state to retire, no local
// custody record beyond the vault file itself, no device-library authority or sync-account
// custody to close, no purge work and one library scope (the local library). The desktop program
// uses this until the account composition's services are in the build.
#pragma once

#include <memory>
#include <string>

#include "clients/desktopstate/neighbours.h"

namespace kiv::cmd::desktop {

class UnsyncedCustody final : public clients::desktopstate::CustodyServices {
 public:
  Result<std::shared_ptr<clients::desktopstate::VaultAutoRuntime>> NewVaultAuto(
      clients::desktopstate::Runtime& runtime, std::shared_ptr<void> protection) override;
  Result<std::shared_ptr<clients::desktopstate::LocalVaultCustody>> newLocalVaultCustody(
      const std::string& vault_path, std::shared_ptr<void> keys) override;
  std::shared_ptr<clients::desktopstate::DeviceMetadataSecrets> DeviceMetadataSecretsFor(const std::string& directory) override;
  Result<std::shared_ptr<clients::desktopstate::DeviceAuthority>> newDeviceAuthority(
      const std::string& directory, std::shared_ptr<clients::desktopstate::DeviceMetadataSecrets> secrets) override;
  Result<std::shared_ptr<clients::desktopstate::SyncAccountCustody>> newSharedSyncAccountCustody(
      const std::string& directory, std::shared_ptr<clients::desktopstate::DeviceAuthority> authority,
      std::shared_ptr<clients::desktopstate::DeviceMetadataSecrets> secrets) override;
  std::shared_ptr<clients::desktopstate::DevicePurgeWorker> newDevicePurgeWorker(
      clients::desktopstate::Runtime& runtime) override;
  Result<std::shared_ptr<clients::desktopstate::LibraryScopes>> NewLibraryScopes(
      std::shared_ptr<clients::desktopstate::SyncAccountCustody> custody,
      std::shared_ptr<clients::desktopstate::DeviceAuthority> authority) override;
  Status lockRuzOzarVault(clients::desktopstate::Runtime& runtime) override;
};

}  // namespace kiv::cmd::desktop
