#include "clients/accountcomposition/sync_owner_runtime.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "clients/accountcomposition/sync_session.h"
#include "clients/identity/permits.h"

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrRuntimeClosed, "runtime closed")

namespace {

std::string CleanedFolder(const std::string& folder) {
  std::string cleaned = std::filesystem::path(folder).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

// The library scopes' attachment of an opened account: the metadata job that imports the local
// library, records the account's adoption, imports the account's recovered library and then
// signals a local write, and the account's access handed to the scopes. With a sign-in that is
// an account write source the attachment runs inside the account write permit of the opened
// principal and epoch; without that permit nothing is attached.
Status AttachAccount(identity::LoginIdentity* identity, const std::shared_ptr<syncAccountCustody>& custody,
                     syncLibraryScopes& scopes, const Context& ctx, const syncOwnerRouter::syncAccountRuntime& runtime) {
  auto* adapted = dynamic_cast<CustodySyncAccount*>(runtime.account.get());
  if (adapted == nullptr) return Fail(ErrLandingUnavailable());
  const std::string principal = runtime.account->Principal();
  std::weak_ptr<sync::Scheduler> scheduler = runtime.scheduler;
  auto local_write = [scheduler] {
    if (std::shared_ptr<sync::Scheduler> s = scheduler.lock()) (void)s->LocalWrite();
  };
  auto attach = [&]() -> Status {
    std::weak_ptr<syncAccountCustody> weak = custody;
    custody->enqueueMetadata([weak, identity, principal, local_write](const Context& job) -> Status {
      std::shared_ptr<syncAccountCustody> c = weak.lock();
      if (!c) return Ok();
      (void)c->importLocalMetadata(job, nullptr);
      Status adopted = c->withDeviceMetadata(job, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& repo) {
        return repo->RecordAdoption(job, principal);
      });
      if (!adopted) return adopted;
      // A sign-in without an offline account cache has no recovered library to import.
      if (dynamic_cast<identity::OfflineAccountCacheReader*>(identity) != nullptr) {
        if (Status recovered = c->importRecoveredMetadataFor(job, identity, principal); !recovered) return recovered;
      }
      local_write();
      return Ok();
    });
    scopes.setAccountForLogin(principal, runtime.epoch, local_write, adapted->account().Access);
    return Ok();
  };
  auto* writes = dynamic_cast<identity::AccountWriteSource*>(identity);
  if (writes == nullptr) return attach();
  identity::PreparedAccountWrite prepared = writes->PrepareAccountWrite(&ctx);
  if (!prepared.status) return prepared.status;
  if (!prepared.permit || prepared.permit->Principal() != principal ||
      prepared.permit->AccountEpoch() != runtime.epoch) {
    return Fail(ErrLandingUnavailable());
  }
  return prepared.permit->Commit(&ctx, attach);
}

}  // namespace

syncOwner::~syncOwner() { (void)Close(); }

Status syncOwner::Close() {
  if (closed_.exchange(true)) return Ok();
  if (releaseLibrarySelection_) std::exchange(releaseLibrarySelection_, nullptr)();
  if (router_) (void)router_->Close();
  if (ports_) ports_->custody()->closeDeviceMetadata();
  return Ok();
}

Result<std::unique_ptr<syncOwner>> NewSyncOwner(identity::LoginIdentity* identity, const std::string& data_folder,
                                                std::shared_ptr<identity::SyncSecretStore> secrets,
                                                desktopstate::Runtime* runtime, SyncOwnerOptions options) {
  if (identity == nullptr || dynamic_cast<identity::SyncSessionDispatcher*>(identity) == nullptr || !secrets) {
    return Fail(ErrLandingUnavailable());
  }
  // 1. The device authority: the Runtime's when it serves this data folder, else a new one.
  std::unique_lock<kiv::sync::RankedMutex> install;
  std::shared_ptr<deviceAuthority> authority;
  bool made = false;
  if (runtime != nullptr) {
    install = std::unique_lock(runtime->deviceInstallMu);
    std::shared_ptr<desktopstate::DeviceAuthority> held;
    bool closed = false;
    {
      std::lock_guard lock(runtime->mu);
      held = runtime->device;
      closed = runtime->closed;
    }
    if (closed) return Fail(ErrRuntimeClosed());
    auto existing = std::dynamic_pointer_cast<deviceAuthority>(held);
    if (existing && existing->dataDir() == CleanedFolder(data_folder)) {
      authority = std::move(existing);
    } else {
      Result<std::shared_ptr<deviceAuthority>> fresh =
          newDeviceAuthority(data_folder, [secrets] { return secrets; });
      if (!fresh) return Fail(fresh.error());
      authority = std::move(*fresh);
      made = true;
    }
  }
  auto abandon = [&] {
    if (made) authority->retire();
  };

  // 2. The custody, the scopes and the routing.
  Result<std::shared_ptr<syncAccountCustody>> custody =
      authority ? newSharedSyncAccountCustody(data_folder, authority, secrets, options.custody)
                : newSyncAccountCustody(data_folder, secrets, options.custody);
  if (!custody) {
    abandon();
    return Fail(custody.error());
  }
  std::unique_ptr<syncOwner> owner(new syncOwner());
  owner->ports_ = std::make_unique<CustodySyncPorts>(*custody);
  auto* affiliation = dynamic_cast<identity::LibraryAffiliationSource*>(identity);
  owner->scopes_ = std::make_shared<syncLibraryScopes>(
      *custody, affiliation != nullptr
                    ? std::shared_ptr<identity::LibraryAffiliationSource>(std::shared_ptr<void>(), affiliation)
                    : nullptr);
  syncOwnerRouter::Parts parts;
  parts.identity = identity;
  parts.custody = owner->ports_.get();
  parts.baseURL = options.baseURL;
  parts.client = std::move(options.client);
  parts.clock = options.clock;
  std::shared_ptr<syncAccountCustody> shared_custody = *custody;
  syncLibraryScopes* scopes = owner->scopes_.get();
  parts.attach = [identity, shared_custody, scopes](const Context& ctx,
                                                    const syncOwnerRouter::syncAccountRuntime& opened) {
    return AttachAccount(identity, shared_custody, *scopes, ctx, opened);
  };
  parts.detach = [scopes] { scopes->clearAccount(); };
  parts.device_principal = [scopes](const Context& ctx) -> std::optional<std::string> {
    Result<DeviceAccess> access = scopes->deviceAccess(ctx);
    if (!access) return std::nullopt;
    const DeviceLibraryRoles* roles = DeviceRolesOf(access->access);
    if (roles == nullptr) return std::nullopt;
    return roles->editor().Principal;
  };
  Result<std::unique_ptr<syncOwnerRouter>> router = syncOwnerRouter::newSyncOwnerRouter(std::move(parts));
  if (!router) {
    owner.reset();
    abandon();
    return Fail(router.error());
  }
  owner->router_ = std::move(*router);
  // Every library the sign-in selects is recorded as adopted, on the custody's worker.
  if (auto* observed = dynamic_cast<identity::LibrarySelectionObserver*>(identity)) {
    std::weak_ptr<syncAccountCustody> weak = shared_custody;
    owner->releaseLibrarySelection_ = observed->OnLibrarySelection([weak](const std::string& principal) {
      std::shared_ptr<syncAccountCustody> c = weak.lock();
      if (!c) return;
      c->enqueueMetadata([weak, principal](const Context& ctx) -> Status {
        std::shared_ptr<syncAccountCustody> held = weak.lock();
        if (!held) return Ok();
        return held->withDeviceMetadata(ctx, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& repo) {
          return repo->RecordAdoptionGuarded(ctx, principal, nullptr);
        });
      });
    });
  }

  // 3. The Runtime's selector and authority.
  if (runtime != nullptr) {
    if (!made) {
      if (Status rekeyed = authority->rekey(secrets); !rekeyed) {
        (void)owner->Close();
        return Fail(rekeyed.error());
      }
    }
    std::shared_ptr<desktopstate::DeviceAuthority> previous;
    std::shared_ptr<desktopstate::DevicePurgeWorker> purge;
    bool closed = false;
    {
      std::lock_guard lock(runtime->mu);
      closed = runtime->closed;
      if (!closed) {
        previous = runtime->device;
        runtime->device = authority;
        runtime->libraryScopes = owner->scopes_;
        purge = runtime->devicePurge;
      }
    }
    if (closed) {
      (void)owner->Close();
      abandon();
      return Fail(ErrRuntimeClosed());
    }
    if (previous && previous != authority) previous->retire();
    std::weak_ptr<desktopstate::DevicePurgeWorker> weak_purge = purge;
    auto wake = [weak_purge] {
      if (std::shared_ptr<desktopstate::DevicePurgeWorker> w = weak_purge.lock()) w->kick();
    };
    authority->adopt(wake, wake);
    if (purge) purge->kick();
  }

  // 4. The signed-out library, imported on the custody's worker.
  std::weak_ptr<syncAccountCustody> weak = shared_custody;
  shared_custody->enqueueMetadata([weak, identity](const Context& ctx) -> Status {
    std::shared_ptr<syncAccountCustody> c = weak.lock();
    if (!c) return Ok();
    (void)c->importLocalMetadata(ctx, nullptr);
    if (dynamic_cast<identity::OfflineAccountCacheReader*>(identity) == nullptr) return Ok();
    return c->importRecoveredMetadataFor(ctx, identity, std::string());
  });
  return owner;
}

}  // namespace kiv::clients::accountcomposition
