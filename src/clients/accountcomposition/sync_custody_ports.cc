#include "clients/accountcomposition/sync_custody_ports.h"

#include <utility>

#include "clients/accountcomposition/request_credential.h"
#include "clients/accountgraph/author.h"
#include "clients/accountgraph/records.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/repository.h"

namespace kiv::clients::accountcomposition {

custodySyncAccount::custodySyncAccount(std::shared_ptr<syncAccount> account) : account_(std::move(account)) {}

std::optional<SyncActorPort> custodySyncAccount::Actor() const {
  std::optional<syncActorRecord> record = account_->actorRecord();
  if (!record) return std::nullopt;
  return SyncActorPort{record->actor_id, record->credential_epoch};
}

std::shared_ptr<sync::RequestCredential> custodySyncAccount::RequestCredential() const {
  return account_->credential();
}

void custodySyncAccount::Close() { (void)account_->Close(); }

custodySyncPorts::custodySyncPorts(std::shared_ptr<syncAccountCustody> custody) : custody_(std::move(custody)) {}

Result<std::shared_ptr<SyncAccountPort>> custodySyncPorts::OpenAccount(const Context& ctx, const std::string& tenant_id,
                                                                   const std::string& object_id,
                                                                   std::uint64_t version) {
  Result<std::shared_ptr<syncAccount>> opened = custody_->OpenAccount(ctx, tenant_id, object_id, version);
  if (!opened) return Fail(opened.error());
  return std::shared_ptr<SyncAccountPort>(std::make_shared<custodySyncAccount>(std::move(*opened)));
}

namespace {
// Every account the sync code holds came from OpenAccount above.
syncAccount* accountOf(SyncAccountPort& port) {
  auto* adapted = dynamic_cast<custodySyncAccount*>(&port);
  return adapted != nullptr ? &adapted->account() : nullptr;
}
}  // namespace

Status custodySyncPorts::InstallActor(const Context& ctx, SyncAccountPort& account, const std::string& actor_id,
                                      std::uint64_t credential_epoch) {
  syncAccount* opened = accountOf(account);
  if (opened == nullptr) return Fail(accountgraph::ErrUnavailable());
  return custody_->InstallActor(ctx, *opened, actor_id, credential_epoch);
}

Status custodySyncPorts::installRecoveredActor(const Context& ctx, SyncAccountPort& account,
                                               const std::string& actor_id, std::uint64_t credential_epoch,
                                               const std::shared_ptr<sync::RetiredActorTransition>& recovery) {
  syncAccount* opened = accountOf(account);
  if (opened == nullptr || !recovery || recovery->Replacement() != actor_id || !recovery->Use()) {
    return Fail(accountgraph::ErrUnavailable());
  }
  return custody_->installRecoveredActor(
      ctx, *opened, actor_id, credential_epoch,
      accountgraph::MakeRetiredActorTransition(recovery->Retired(), recovery->Replacement()));
}

Status custodySyncPorts::withDeviceMetadata(const Context& ctx, const DeviceWork& work) {
  return custody_->withDeviceMetadata(
      ctx, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& repository) -> Status {
        if (!repository) return Fail(devicelibrary::ErrInvalidState());
        return work(*repository);
      });
}

void custodySyncPorts::notifyRetentionChanged() {
  if (custody_->device()) custody_->device()->notifyRetentionChanged();
}

}  // namespace kiv::clients::accountcomposition
