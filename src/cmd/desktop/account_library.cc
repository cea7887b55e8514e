#include "cmd/desktop/account_library.h"

#include <map>
#include <string>
#include <utility>

#include "clients/accountcomposition/library_write.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/credentials/records.h"
#include "clients/profile/metadata.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store.h"
#include "clients/devicelibrary/editor.h"
// The sync client's headers last (see sync_owner_runtime.h).
#include "clients/accountcomposition/library_scopes.h"

namespace kiv::cmd::desktop {

namespace {

namespace ac = clients::accountcomposition;
namespace cd = clients::desktop;
namespace ds = clients::desktopstate;

std::shared_ptr<ac::syncLibraryScopes> AccountScopes(ds::Runtime& runtime) {
  runtime.mu.Lock();
  std::shared_ptr<ds::LibraryScopes> scopes = runtime.libraryScopes;
  runtime.mu.Unlock();
  return std::dynamic_pointer_cast<ac::syncLibraryScopes>(scopes);
}

// The credential metadata a graph save attaches: the device library's record of the credential,
// else the vault's at its current epoch ("vault locked" while it is not open).
Result<clients::profile::CredentialMetadata> SaveCredential(ds::Runtime& runtime, ac::syncLibraryScopes& scopes,
                                                            const std::string& credential_id) {
  if (credential_id.empty()) return clients::profile::CredentialMetadata{};
  if (auto device = scopes.deviceAccess(Context::Background()); device) {
    if (const ac::DeviceLibraryRoles* roles = ac::DeviceRolesOf(device->access)) {
      if (auto found = roles->editor().CredentialMetadataForDevice(credential_id)) return *found;
    }
  }
  if (!runtime.Vault) return Fail(clients::vault::ErrLocked());
  clients::profile::CredentialMetadata metadata;
  Status read = runtime.Vault->Read(runtime.Vault->State().Epoch, [&](clients::vault::Store& store) -> Status {
    return clients::credentials::Use(&store, credential_id,
                                     [&](const clients::credentials::Material&, const clients::profile::CredentialMetadata& m) {
                                       metadata = m;
                                       return Ok();
                                     });
  });
  if (!read) return Fail(read.error());
  return metadata;
}

// The device library shows a profile's credential by the handle of its credential record; the
// page knows credentials by their device ids. The first present member with a credential gets
// the render's device id for the handle (an empty id when the render has none).
template <class Branch>
bool TranslateCredential(Branch* branch, const std::map<std::string, std::string>& device_ids) {
  if (!branch) return false;
  if constexpr (requires { branch->Credential; }) {
    if (branch->Credential.present() && !branch->Credential.is_null()) {
      auto found = device_ids.find(branch->Credential.value().CredentialID);
      branch->Credential = json::Field<clients::profile::CredentialRef>(
          clients::profile::CredentialRef{found == device_ids.end() ? std::string() : found->second});
    }
  }
  return true;
}

void TranslateCredentials(clients::profile::LibrarySnapshot& library,
                          const std::map<std::string, std::string>& device_ids) {
  for (clients::profile::ConnectionProfile& p : library.Profiles) {
    if (!clients::profile::ConnectionProfileMetadataOf(&p)) continue;
    TranslateCredential(p.RDP.get(), device_ids) || TranslateCredential(p.VNC.get(), device_ids) ||
        TranslateCredential(p.SSH.get(), device_ids) ||
        TranslateCredential(p.NativePredecessorStream.get(), device_ids) ||
        TranslateCredential(p.Proxmox.get(), device_ids) || TranslateCredential(p.AVD.get(), device_ids) ||
        TranslateCredential(p.Windows365.get(), device_ids);
  }
}

}  // namespace

cd::LibraryReader AccountLibraryReader(ds::Runtime& runtime, cd::LibraryReader fallback) {
  return [&runtime, fallback = std::move(fallback)](const std::shared_ptr<ds::Document>& document) -> cd::LibraryRead {
    std::shared_ptr<ac::syncLibraryScopes> scopes = AccountScopes(runtime);
    if (!scopes || !document) return fallback(document);
    cd::LibraryRead out;
    if (Status admitted = runtime.admit(document); !admitted) {
      out.Err = admitted.error();
      return out;
    }
    ac::LibraryChoice choice = scopes->LibraryAccess(document->Context());
    if (choice.err) {
      out.Err = choice.err;
      return out;
    }
    if (!choice.ok) return fallback(document);
    if (ac::DeviceRolesOf(choice.access) != nullptr) {
      // The device library: its projection for the document's principal.
      ac::LibraryProjection projected = scopes->projectLibrary(document->Context());
      if (projected.err) {
        out.Err = projected.err;
        return out;
      }
      out.Value = std::move(projected.render.value);
      TranslateCredentials(out.Value, projected.render.credentials);
      out.Revision = projected.render.generation;
      return out;
    }
    Result<clients::accountgraph::LibraryRead> read = ac::graphLibrary(choice.access);
    if (!read) {
      out.Err = read.error();
      return out;
    }
    out.Value = std::move(read->Library);
    out.Revision = read->Generation;
    return out;
  };
}

SaveSSHOperation AccountLibrarySaveSSH(ds::Runtime& runtime, SaveSSHOperation fallback) {
  return [&runtime, fallback = std::move(fallback)](const Context& ctx, const std::shared_ptr<ds::Document>& document,
                                                    const std::string& profile_id, std::int64_t expected_revision,
                                                    const clients::library::SSHProfileDraft& draft) {
    std::shared_ptr<ac::syncLibraryScopes> scopes = AccountScopes(runtime);
    if (!scopes) return fallback(ctx, document, profile_id, expected_revision, draft);
    clients::library::SaveResult out;
    if (Status admitted = runtime.admit(document); !admitted) {
      out.status = Fail(admitted.error());
      return out;
    }
    if (expected_revision < 0) {
      out.status = Fail(clients::library::ErrRevisionConflict());
      return out;
    }
    std::function<void()> release = ac::lockCredential(runtime, draft.CredentialID);
    struct Unlock {
      std::function<void()>& release;
      ~Unlock() { release(); }
    } unlock{release};
    Result<std::shared_ptr<ac::deviceLibraryWrite>> write = ac::PrepareDeviceLibraryWrite(runtime, document, 0);
    if (!write) {
      out.status = Fail(write.error());
      return out;
    }
    Result<clients::profile::CredentialMetadata> credential = SaveCredential(runtime, *scopes, draft.CredentialID);
    if (!credential) {
      out.status = Fail(credential.error());
      return out;
    }
    clients::library::GraphSaveResult saved;
    Status committed = (*write)->Commit([&]() -> Status {
      saved = ac::graphSaveSSH((*write)->access(), profile_id, static_cast<std::uint64_t>(expected_revision),
                               *credential, draft);
      return saved.status;
    });
    if (!committed) {
      out.status = Fail(committed.error());
      return out;
    }
    scopes->LocalWrite((*write)->access());
    if (runtime.devicePurge) runtime.devicePurge->kick();
    out.profile = std::move(saved.profile);
    out.revision = saved.generation;
    out.status = Ok();
    return out;
  };
}

}  // namespace kiv::cmd::desktop
