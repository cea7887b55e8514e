#include "cmd/desktop/custody.h"

namespace kiv::cmd::desktop {

namespace {

namespace ds = clients::desktopstate;

struct noAutoUnlock final : ds::VaultAutoRuntime {
  std::shared_ptr<sync::Signal> Retire() override { return nullptr; }
};
struct localAuthority final : ds::DeviceAuthority {
  void retire() override {}
};
struct localAccount final : ds::SyncAccountCustody {
  void closeDeviceMetadata() override {}
};
// Nothing to purge: cancelling finishes it at once.
struct noPurge final : ds::DevicePurgeWorker {
  void cancel() override { done_->Fire(); }
  std::shared_ptr<sync::Signal> done() override { return done_; }
  void kick() override {}
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
};

}  // namespace

Result<std::shared_ptr<ds::VaultAutoRuntime>> unsyncedCustody::NewVaultAuto(std::shared_ptr<void>) {
  return std::make_shared<noAutoUnlock>();
}
Result<std::shared_ptr<ds::LocalVaultCustody>> unsyncedCustody::newLocalVaultCustody(const std::string&,
                                                                                      std::shared_ptr<void>) {
  return std::make_shared<ds::LocalVaultCustody>();
}
std::shared_ptr<ds::DeviceMetadataSecrets> unsyncedCustody::DeviceMetadataSecretsFor(const std::string&) {
  return std::make_shared<ds::DeviceMetadataSecrets>();
}
Result<std::shared_ptr<ds::DeviceAuthority>> unsyncedCustody::newDeviceAuthority(
    const std::string&, std::shared_ptr<ds::DeviceMetadataSecrets>) {
  return std::make_shared<localAuthority>();
}
Result<std::shared_ptr<ds::SyncAccountCustody>> unsyncedCustody::newSharedSyncAccountCustody(
    const std::string&, std::shared_ptr<ds::DeviceAuthority>, std::shared_ptr<ds::DeviceMetadataSecrets>) {
  return std::make_shared<localAccount>();
}
std::shared_ptr<ds::DevicePurgeWorker> unsyncedCustody::newDevicePurgeWorker(ds::Runtime&) {
  return std::make_shared<noPurge>();
}
Result<std::shared_ptr<ds::LibraryScopes>> unsyncedCustody::NewLibraryScopes(std::shared_ptr<ds::SyncAccountCustody>,
                                                                             std::shared_ptr<ds::DeviceAuthority>) {
  return std::make_shared<ds::LibraryScopes>();
}
Status unsyncedCustody::lockRuzOzarVault(ds::Runtime&) { return Ok(); }

}  // namespace kiv::cmd::desktop
