#include "cmd/desktop/custody.h"

namespace kiv::cmd::desktop {

namespace {

namespace ds = clients::desktopstate;

struct NoAutoUnlock final : ds::VaultAutoRuntime {
  std::shared_ptr<sync::Signal> Retire() override { return nullptr; }
};
struct LocalAuthority final : ds::DeviceAuthority {
  void retire() override {}
};
struct LocalAccount final : ds::SyncAccountCustody {
  void closeDeviceMetadata() override {}
};
// Nothing to purge: cancelling finishes it at once.
class NoPurge final : public ds::DevicePurgeWorker {
 public:
  void cancel() override { done_->Fire(); }
  std::shared_ptr<sync::Signal> done() override { return done_; }
  void kick() override {}

 private:
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
};

}  // namespace

Result<std::shared_ptr<ds::VaultAutoRuntime>> UnsyncedCustody::NewVaultAuto(ds::Runtime&, std::shared_ptr<void>) {
  return std::make_shared<NoAutoUnlock>();
}
Result<std::shared_ptr<ds::LocalVaultCustody>> UnsyncedCustody::newLocalVaultCustody(const std::string&,
                                                                                      std::shared_ptr<void>) {
  return std::make_shared<ds::LocalVaultCustody>();
}
std::shared_ptr<ds::DeviceMetadataSecrets> UnsyncedCustody::DeviceMetadataSecretsFor(const std::string&) {
  return std::make_shared<ds::DeviceMetadataSecrets>();
}
Result<std::shared_ptr<ds::DeviceAuthority>> UnsyncedCustody::newDeviceAuthority(
    const std::string&, std::shared_ptr<ds::DeviceMetadataSecrets>) {
  return std::make_shared<LocalAuthority>();
}
Result<std::shared_ptr<ds::SyncAccountCustody>> UnsyncedCustody::newSharedSyncAccountCustody(
    const std::string&, std::shared_ptr<ds::DeviceAuthority>, std::shared_ptr<ds::DeviceMetadataSecrets>) {
  return std::make_shared<LocalAccount>();
}
std::shared_ptr<ds::DevicePurgeWorker> UnsyncedCustody::newDevicePurgeWorker(ds::Runtime&) {
  return std::make_shared<NoPurge>();
}
Result<std::shared_ptr<ds::LibraryScopes>> UnsyncedCustody::NewLibraryScopes(std::shared_ptr<ds::SyncAccountCustody>,
                                                                             std::shared_ptr<ds::DeviceAuthority>) {
  return std::make_shared<ds::LibraryScopes>();
}
Status UnsyncedCustody::lockRuzOzarVault(ds::Runtime&) { return Ok(); }

}  // namespace kiv::cmd::desktop
