#include "clients/accountcomposition/library_write.h"

#include <utility>

#include "clients/accountgraph/records.h"
#include "clients/credentials/errors.h"
#include "clients/credentials/lease.h"
#include "clients/credentials/records.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::accountcomposition {

namespace {

constexpr std::uint64_t kRevisionCeiling = std::uint64_t{1} << 63;

// The Runtime's selector when it is the device-library one.
std::shared_ptr<syncLibraryScopes> DeviceScopes(desktopstate::Runtime& runtime) {
  runtime.mu.ReadLock();
  std::shared_ptr<desktopstate::LibraryScopes> scopes = runtime.libraryScopes;
  runtime.mu.ReadUnlock();
  return std::dynamic_pointer_cast<syncLibraryScopes>(scopes);
}

bool CredentialIDAllowed(const std::string& id) {
  if (id.empty() || id.size() > 255) return false;
  auto word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!word(id[0])) return false;
  for (char c : id) {
    if (!word(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

library::GraphSaveResult Bounded(library::GraphSaveResult result) {
  if (!result.status && Is(result.status.error(), accountgraph::ErrGenerationChanged())) {
    result.status = Fail(library::ErrRevisionConflict());
  }
  if (result.generation > kMaxSafeInteger) return {profile::ConnectionProfile{}, 0, Fail(library::ErrRevisionConflict())};
  return result;
}

library::GraphSaveResult Refused() { return {profile::ConnectionProfile{}, 0, Fail(accountgraph::ErrUnavailable())}; }

}  // namespace

Status deviceLibraryWrite::Commit(const std::function<Status()>& fn) {
  if (!document_ || !document_->Current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  // A write prepared under one selector never lands in the library of the next one (another
  // principal's or another data folder's device library). The selector is read under the
  // Runtime's source lock, which ranks before the sign-in's lock, so it is asked before the
  // affiliation's commit takes that lock; the source lock was never held across fn either.
  if (scope_ && !scope_()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  if (!affiliation_) return fn();
  const Context ctx = document_->Context();
  return affiliation_->Commit(&ctx, fn);
}

Status deviceLibraryWrite::withPinnedAccess(const std::function<Status(const accountgraph::Access&)>& fn) const {
  if (!document_ || !document_->Current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  const DeviceLibraryRoles* roles = DeviceRolesOf(access_);
  if (!roles) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  devicelibrary::DeviceEditor pinned = roles->editor();
  pinned.Current = nullptr;
  auto held = std::make_shared<DeviceLibraryRoles>(std::move(pinned), roles->repository());
  accountgraph::Access access;
  access.Store = held;
  access.LibraryView = held;
  access.GraphEditor = held;
  return fn(access);
}

Result<std::shared_ptr<deviceLibraryWrite>> PrepareDeviceLibraryWrite(
    desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::Document>& document,
    std::uint64_t diagnostic_attempt) {
  std::shared_ptr<syncLibraryScopes> scopes = DeviceScopes(runtime);
  if (!scopes || !document) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  Result<DeviceAccess> access = scopes->deviceAccess(document->Context());
  if (!access) return Fail(access.error());
  // The Runtime outlives the commands that hold its writes.
  std::weak_ptr<syncLibraryScopes> prepared = scopes;
  auto current = [&runtime, prepared] {
    std::shared_ptr<syncLibraryScopes> installed = DeviceScopes(runtime);
    return installed && installed == prepared.lock();
  };
  return std::make_shared<deviceLibraryWrite>(diagnostic_attempt, document, std::move(access->permit),
                                              std::move(access->access), std::move(current));
}

std::string deviceCredential(desktopstate::Runtime& runtime, const Context& ctx, const std::string& credential_id) {
  std::shared_ptr<syncLibraryScopes> scopes = DeviceScopes(runtime);
  if (!scopes) return credential_id;
  Result<DeviceAccess> access = scopes->deviceAccess(ctx);
  if (!access) return {};
  const DeviceLibraryRoles* roles = DeviceRolesOf(access->access);
  if (!roles) return {};
  return roles->editor().DeviceCredential(credential_id);
}

Result<CredentialDeleted> DeleteCredential(desktopstate::Runtime& runtime, CredentialGuards& guards,
                                           const std::shared_ptr<desktopstate::Document>& document,
                                           const std::string& credential_id, std::uint64_t expected_device_epoch,
                                           std::uint64_t expected_device_revision) {
  if (!CredentialIDAllowed(credential_id) || expected_device_epoch == 0 || expected_device_epoch > kMaxSafeInteger ||
      expected_device_revision >= kMaxSafeInteger) {
    return Fail(credentials::ErrInvalidCredential());
  }
  if (Status admitted = runtime.admit(document); !admitted) return Fail(admitted.error());
  std::function<void()> unlock = guards.lockCredential(credential_id);
  struct Release {
    std::function<void()>& fn;
    ~Release() {
      if (fn) fn();
    }
  } release{unlock};
  if (!runtime.Vault) return Fail(vault::ErrLocked());
  vault::Service* service = runtime.Vault.get();
  Status done = document->Commit([&]() -> Status {
    return service->Update(expected_device_epoch, [&](vault::Tx& tx) -> Status {
      Result<std::uint64_t> revision = credentials::RevisionInTransaction(&tx);
      if (!revision) return Fail(revision.error());
      if (*revision != expected_device_revision) return Fail(Error::New("device credential revision changed"));
      if (Status deleted = credentials::DeleteInTransaction(&tx, credential_id); !deleted) return deleted;
      credentials::Retire(service, credential_id);
      return Ok();
    });
  });
  if (!done) return Fail(done.error());
  return CredentialDeleted{credential_id, expected_device_epoch, expected_device_revision + 1, "deleted"};
}

library::GraphSaveResult graphSaveSSH(const accountgraph::Access& access, const std::string& profile_id,
                                      std::uint64_t expected, const profile::CredentialMetadata& credential,
                                      const library::SSHProfileDraft& draft) {
  if (!access.GraphEditor || expected >= kRevisionCeiling) return Refused();
  return Bounded(library::SaveSSHGraph(access.GraphEditor.get(), profile_id, expected, credential, draft));
}

library::GraphSaveResult graphSaveRDP(const accountgraph::Access& access, const std::string& profile_id,
                                      std::uint64_t expected, const profile::CredentialMetadata& credential,
                                      const library::RDPProfileDraft& draft) {
  if (!access.GraphEditor || expected >= kRevisionCeiling) return Refused();
  return Bounded(library::SaveRDPGraph(access.GraphEditor.get(), profile_id, expected, credential, draft));
}

library::GraphSaveResult graphSaveVNC(const accountgraph::Access& access, const std::string& profile_id,
                                      std::uint64_t expected, const profile::CredentialMetadata& credential,
                                      const library::VNCProfileDraft& draft) {
  if (!access.GraphEditor || expected >= kRevisionCeiling) return Refused();
  return Bounded(library::SaveVNCGraph(access.GraphEditor.get(), profile_id, expected, credential, draft));
}

Result<accountgraph::LibraryRead> graphLibrary(const accountgraph::Access& access) {
  if (!access.LibraryView) return Fail(accountgraph::ErrUnavailable());
  Result<accountgraph::LibraryRead> read = access.LibraryView->Library();
  if (!read) return Fail(read.error());
  if (read->Generation > kMaxSafeInteger) return Fail(library::ErrRevisionConflict());
  return read;
}

}  // namespace kiv::clients::accountcomposition
