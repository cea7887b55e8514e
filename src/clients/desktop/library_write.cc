#include "clients/desktop/library_write.h"

#include "clients/accountgraph/library.h"
#include "clients/accountgraph/records.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/credentials/records.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/session_runtime.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::desktop {

namespace {

// The write side of one selector; the caller holds no lock.
std::shared_ptr<LibraryWriteScopes> WriteSideOf(
    const std::shared_ptr<desktopstate::LibraryScopes>& selector,
    const std::function<std::shared_ptr<desktopstate::LibraryScopes>(const std::shared_ptr<desktopstate::LibraryScopes>&)>& side) {
  if (auto own = std::dynamic_pointer_cast<LibraryWriteScopes>(selector)) return own;
  if (!selector || !side) return nullptr;
  return std::dynamic_pointer_cast<LibraryWriteScopes>(side(selector));
}

}  // namespace

std::shared_ptr<LibraryWriteScopes> WriteScopes(Runtime& runtime) {
  runtime.mu.ReadLock();
  std::shared_ptr<desktopstate::LibraryScopes> selector = runtime.libraryScopes;
  auto side = runtime.library_write_side;
  runtime.mu.ReadUnlock();
  return WriteSideOf(selector, side);
}

void legacyUnlocked(Runtime& runtime, const Context& ctx) {
  std::shared_ptr<LibraryWriteScopes> scopes = WriteScopes(runtime);
  if (!scopes || ctx.Done() || !runtime.Vault) return;
  const vault::ServiceState state = runtime.Vault->State();
  if (!state.Unlocked) return;
  const std::uint64_t epoch = state.Epoch;
  vault::Service* service = runtime.Vault.get();
  accountgraph::LegacyReader reader = [service, &ctx, epoch](const std::function<Status(vault::Store&)>& fn) -> Status {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    return service->Read(epoch, fn);
  };
  const bool newly = scopes->LegacyUnlocked(ctx, epoch, reader);
  // Once per unlock epoch: the first reader to move the mark on runs the recovery.
  std::uint64_t recovered = runtime.purge_recovered_epoch.load();
  bool first = false;
  while (recovered != epoch && !first) first = runtime.purge_recovered_epoch.compare_exchange_weak(recovered, epoch);
  if (first || newly) (void)scopes->RecoverPurgeIntents(ctx);
}

void SetLibraryWriteSide(Runtime& runtime, LibraryWriteSide side) {
  auto erased = [side = std::move(side)](const std::shared_ptr<desktopstate::LibraryScopes>& selector)
      -> std::shared_ptr<desktopstate::LibraryScopes> { return side ? side(selector) : nullptr; };
  runtime.mu.Lock();
  runtime.library_write_side = std::move(erased);
  runtime.mu.Unlock();
}

void SetLoginWriteAuthority(Runtime& runtime, const std::shared_ptr<LoginWriteIdentity>& identity) {
  const bool writes = identity && identity->OffersAccountWrites();
  std::shared_ptr<desktopstate::LibraryScopes> selector;
  runtime.mu.Lock();
  runtime.loginWriteRequired = true;
  runtime.loginWriteSource = writes ? identity : nullptr;
  runtime.libraryIdentity = identity ? identity->LibraryIdentity() : std::string();
  selector = runtime.libraryScopes;
  auto side = runtime.library_write_side;
  runtime.mu.Unlock();
  if (std::shared_ptr<LibraryWriteScopes> scopes = WriteSideOf(selector, side)) scopes->SetIdentity(identity);
  if (!writes) return;
  // The selector is held weakly; its write side may be made afresh for each use.
  std::weak_ptr<desktopstate::LibraryScopes> weak = selector;
  std::function<void()> cancel = identity->OnAccountWriteRetired([weak, side] {
    if (auto held = weak.lock()) {
      if (std::shared_ptr<LibraryWriteScopes> scopes = WriteSideOf(held, side)) scopes->ForgetAccount();
    }
  });
  runtime.mu.Lock();
  runtime.retireLoginWrites = std::move(cancel);
  runtime.mu.Unlock();
}

bool requiresLoginWrite(Runtime& runtime) {
  runtime.mu.ReadLock();
  const bool required = runtime.loginWriteRequired;
  runtime.mu.ReadUnlock();
  return required;
}

std::shared_ptr<uiprocessor::LibraryWritePermit> CommandWritePermit(const Context& ctx) {
  std::shared_ptr<uiprocessor::MutationContinuation> c = uiprocessor::ExecutionContinuation(ctx);
  return c ? c->WritePermit() : nullptr;
}

Result<profile::CredentialMetadata> graphSaveCredential(Runtime& runtime, const std::string& credential_id) {
  if (credential_id.empty()) return profile::CredentialMetadata{};
  if (std::shared_ptr<LibraryWriteScopes> scopes = WriteScopes(runtime)) {
    Result<std::optional<profile::CredentialMetadata>> device = scopes->DeviceCredentialMetadata(credential_id);
    if (device && *device) return std::move(**device);
  }
  if (!runtime.Vault) return Fail(vault::ErrLocked());
  profile::CredentialMetadata out;
  Status read = runtime.Vault->Read(runtime.Vault->State().Epoch, [&](vault::Store& store) {
    return credentials::Use(&store, credential_id, [&](const credentials::Material&, const profile::CredentialMetadata& m) {
      out = m;
      return Ok();
    });
  });
  if (!read) return Fail(read.error());
  return out;
}

Status commitLibraryWrite(Runtime& runtime, const std::shared_ptr<Document>& document,
                          const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                          const std::string& credential_id, const LibraryWriteFunction& write) {
  const bool required = requiresLoginWrite(runtime);
  const auto pinned = std::dynamic_pointer_cast<PinnedLibraryWrite>(permit);
  if (required && !pinned) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  std::shared_ptr<LibraryWriteScopes> scopes = WriteScopes(runtime);
  bool purge = false;
  Status committed = document->Commit([&]() -> Status {
    Result<profile::CredentialMetadata> credential = graphSaveCredential(runtime, credential_id);
    if (!credential) return Fail(credential.error());
    std::optional<accountgraph::Access> used;
    Status wrote = Ok();
    if (required) {
      wrote = pinned->Commit([&]() -> Status {
        return pinned->withPinnedAccess([&](const accountgraph::Access& access) -> Status {
          purge = scopes && scopes->EditsDeviceLibrary(access);
          used = access;
          return write(access, *credential);
        });
      });
    } else {
      if (!scopes) return Fail(ErrLegacyMigrationRefused());
      Result<std::optional<accountgraph::Access>> access = scopes->LibraryAccess(document->Context());
      if (!access) return Fail(access.error());
      if (!*access) return Fail(ErrLegacyMigrationRefused());
      purge = scopes->EditsDeviceLibrary(**access);
      used = **access;
      wrote = write(**access, *credential);
    }
    if (wrote && scopes && used) scopes->ReportLocalWrite(*used);
    return wrote;
  });
  if (purge) {
    runtime.mu.ReadLock();
    std::shared_ptr<desktopstate::DevicePurgeWorker> worker = runtime.devicePurge;
    runtime.mu.ReadUnlock();
    if (worker) worker->kick();
  }
  return committed;
}

Result<std::shared_ptr<uiprocessor::LibraryWritePermit>> PrepareLibraryWrite(
    DomainHost& host, const Context& ctx, const std::shared_ptr<uiprocessor::NativeDocument>& native) {
  const std::uint64_t attempt = clientdiagnostics::Attempt(&ctx);
  auto prepared = [&]() -> Result<std::shared_ptr<uiprocessor::LibraryWritePermit>> {
    Result<std::shared_ptr<Document>> document = host.document(native);
    if (!document) return Fail(document.error());
    std::shared_ptr<LibraryWriteScopes> scopes = WriteScopes(host.runtime());
    if (!scopes) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    Result<std::shared_ptr<PinnedLibraryWrite>> permit = scopes->PrepareWrite((*document)->Context(), *document, attempt);
    if (!permit) return Fail(permit.error());
    return std::shared_ptr<uiprocessor::LibraryWritePermit>(std::move(*permit));
  }();
  if (attempt != 0) {
    clientdiagnostics::Row row;
    row.Stage = 3;
    row.Error = prepared ? 0 : 2;
    clientdiagnostics::Record(&ctx, row);
  }
  return prepared;
}

}  // namespace kiv::clients::desktop
