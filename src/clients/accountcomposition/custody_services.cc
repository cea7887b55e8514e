#include "clients/accountcomposition/custody_services.h"

#include <mutex>
#include <utility>

#include "clients/accountcomposition/device_authority.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/local_vault.h"
#include "clients/accountcomposition/vault_auto.h"
#include "clients/desktopstate/document.h"
#include "clients/streamsessions/ruzozar_authority.h"
#include "clients/vault/autounlock/autounlock.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::accountcomposition {

namespace {

std::shared_ptr<identity::SyncSecretStore> StoreOf(const std::shared_ptr<desktopstate::DeviceMetadataSecrets>& secrets) {
  auto held = std::dynamic_pointer_cast<FolderSyncSecrets>(secrets);
  return held ? held->store() : nullptr;
}

}  // namespace

Result<std::shared_ptr<desktopstate::VaultAutoRuntime>> AccountCustodyServices::NewVaultAuto(
    desktopstate::Runtime& runtime, std::shared_ptr<void> protection) {
  if (!runtime.Vault || !protection) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  auto typed = std::static_pointer_cast<vault::autounlock::Protection>(std::move(protection));
  return std::shared_ptr<desktopstate::VaultAutoRuntime>(
      std::make_shared<vaultAutoRuntime>(*runtime.Vault, std::move(typed), clock()));
}

Result<std::shared_ptr<desktopstate::LocalVaultCustody>> AccountCustodyServices::newLocalVaultCustody(
    const std::string& vault_path, std::shared_ptr<void> keys) {
  if (!keys) return Fail(ErrLocalVaultKeyUnavailable());
  Result<std::shared_ptr<localVaultCustody>> custody = accountcomposition::newLocalVaultCustody(
      vault_path, std::static_pointer_cast<LocalVaultKey>(std::move(keys)));
  if (!custody) return Fail(custody.error());
  return std::shared_ptr<desktopstate::LocalVaultCustody>(*custody);
}

std::shared_ptr<desktopstate::DeviceMetadataSecrets> AccountCustodyServices::DeviceMetadataSecretsFor(
    const std::string& directory) {
  std::shared_ptr<identity::SyncSecretStore> store;
  if (options_.secrets) {
    Result<std::shared_ptr<identity::SyncSecretStore>> made = options_.secrets(directory);
    if (made) store = std::move(*made);
  }
  return std::make_shared<FolderSyncSecrets>(std::move(store));
}

Result<std::shared_ptr<desktopstate::DeviceAuthority>> AccountCustodyServices::newDeviceAuthority(
    const std::string& directory, std::shared_ptr<desktopstate::DeviceMetadataSecrets> secrets) {
  std::shared_ptr<identity::SyncSecretStore> store = StoreOf(secrets);
  Result<std::shared_ptr<deviceAuthority>> authority =
      accountcomposition::newDeviceAuthority(directory, [store] { return store; });
  if (!authority) return Fail(authority.error());
  return std::shared_ptr<desktopstate::DeviceAuthority>(*authority);
}

Result<std::shared_ptr<desktopstate::SyncAccountCustody>> AccountCustodyServices::newSharedSyncAccountCustody(
    const std::string& directory, std::shared_ptr<desktopstate::DeviceAuthority> authority,
    std::shared_ptr<desktopstate::DeviceMetadataSecrets> secrets) {
  auto shared = std::dynamic_pointer_cast<deviceAuthority>(authority);
  if (!shared) return Fail(ErrInvalidDeviceLibraryState());
  Result<std::shared_ptr<syncAccountCustody>> custody =
      accountcomposition::newSharedSyncAccountCustody(directory, shared, StoreOf(secrets), options_.custody);
  if (!custody) return Fail(custody.error());
  return std::shared_ptr<desktopstate::SyncAccountCustody>(*custody);
}

std::shared_ptr<desktopstate::DevicePurgeWorker> AccountCustodyServices::newDevicePurgeWorker(
    desktopstate::Runtime& runtime) {
  return accountcomposition::newDevicePurgeWorker(runtime, options_.forgets, clock());
}

Result<std::shared_ptr<desktopstate::LibraryScopes>> AccountCustodyServices::NewLibraryScopes(
    std::shared_ptr<desktopstate::SyncAccountCustody> custody, std::shared_ptr<desktopstate::DeviceAuthority> authority) {
  auto held = std::dynamic_pointer_cast<syncAccountCustody>(custody);
  if (!held || !authority || held->device() != authority) return Fail(ErrInvalidDeviceLibraryState());
  // Signed out at start-up: the scopes answer the unassigned compartment until the sync owner
  // installs its own.
  return std::shared_ptr<desktopstate::LibraryScopes>(std::make_shared<syncLibraryScopes>(std::move(held), nullptr));
}

// Every pairing still running fails with "vaultLocked" and ends before the vault locks.
Status AccountCustodyServices::lockRuzOzarVault(desktopstate::Runtime& runtime) {
  return streamsessions::lockRuzOzarVault(runtime);
}

}  // namespace kiv::clients::accountcomposition
