#include "clients/accountcomposition/sync_custody_ports.h"

#include <utility>

#include "clients/accountcomposition/request_credential.h"
#include "clients/accountgraph/author.h"
#include "clients/accountgraph/records.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/repository.h"

namespace kiv::clients::accountcomposition {

CustodySyncAccount::CustodySyncAccount(std::shared_ptr<syncAccount> account) : account_(std::move(account)) {}

std::optional<SyncActorPort> CustodySyncAccount::Actor() const {
  std::optional<syncActorRecord> record = account_->actorRecord();
  if (!record) return std::nullopt;
  return SyncActorPort{record->actor_id, record->credential_epoch};
}

std::shared_ptr<sync::RequestCredential> CustodySyncAccount::RequestCredential() const {
  return account_->credential();
}

void CustodySyncAccount::Close() { (void)account_->Close(); }

CustodySyncPorts::CustodySyncPorts(std::shared_ptr<syncAccountCustody> custody) : custody_(std::move(custody)) {}

Result<std::shared_ptr<SyncAccountPort>> CustodySyncPorts::OpenAccount(const Context& ctx, const std::string& tenant_id,
                                                                   const std::string& object_id,
                                                                   std::uint64_t version) {
  Result<std::shared_ptr<syncAccount>> opened = custody_->OpenAccount(ctx, tenant_id, object_id, version);
  if (!opened) return Fail(opened.error());
  return std::shared_ptr<SyncAccountPort>(std::make_shared<CustodySyncAccount>(std::move(*opened)));
}

namespace {
// Every account the sync code holds came from OpenAccount above.
syncAccount* AccountOf(SyncAccountPort& port) {
  auto* adapted = dynamic_cast<CustodySyncAccount*>(&port);
  return adapted != nullptr ? &adapted->account() : nullptr;
}
}  // namespace

Status CustodySyncPorts::InstallActor(const Context& ctx, SyncAccountPort& account, const std::string& actor_id,
                                      std::uint64_t credential_epoch) {
  syncAccount* opened = AccountOf(account);
  if (opened == nullptr) return Fail(accountgraph::ErrUnavailable());
  return custody_->InstallActor(ctx, *opened, actor_id, credential_epoch);
}

Status CustodySyncPorts::installRecoveredActor(const Context& ctx, SyncAccountPort& account,
                                               const std::string& actor_id, std::uint64_t credential_epoch,
                                               const std::shared_ptr<sync::RetiredActorTransition>& recovery) {
  syncAccount* opened = AccountOf(account);
  if (opened == nullptr || !recovery || recovery->Replacement() != actor_id || !recovery->Use()) {
    return Fail(accountgraph::ErrUnavailable());
  }
  return custody_->installRecoveredActor(
      ctx, *opened, actor_id, credential_epoch,
      accountgraph::MakeRetiredActorTransition(recovery->Retired(), recovery->Replacement()));
}

Status CustodySyncPorts::withDeviceMetadata(const Context& ctx, const DeviceWork& work) {
  return custody_->withDeviceMetadata(
      ctx, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& repository) -> Status {
        if (!repository) return Fail(devicelibrary::ErrInvalidState());
        return work(*repository);
      });
}

void CustodySyncPorts::notifyRetentionChanged() {
  if (custody_->device()) custody_->device()->notifyRetentionChanged();
}

}  // namespace kiv::clients::accountcomposition
