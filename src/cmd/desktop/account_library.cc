#include "cmd/desktop/account_library.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/secret/secret.h"

#include "clients/desktop/session_runtime.h"
#include "clients/profile/metadata.h"
#include "clients/devicelibrary/editor.h"
#include "clients/identity/secrets.h"
#include "clients/vault/store/store.h"
// The sync client's headers last (see sync_owner_runtime.h).
#include "clients/accountcomposition/device_purge.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/managed_delete.h"
#include "clients/accountcomposition/profile_deletion.h"

namespace kiv::cmd::desktop {

namespace {

namespace ac = clients::accountcomposition;
namespace cd = clients::desktop;
namespace ds = clients::desktopstate;

std::shared_ptr<ac::syncLibraryScopes> AccountScopes(ds::Runtime& runtime) {
  runtime.mu.ReadLock();
  std::shared_ptr<ds::LibraryScopes> scopes = runtime.libraryScopes;
  runtime.mu.ReadUnlock();
  return std::dynamic_pointer_cast<ac::syncLibraryScopes>(scopes);
}

// The device library shows a profile's credential by the handle of its credential record; the
// page knows credentials by their device ids (an empty id when the render has none).
void TranslateCredentials(clients::profile::LibrarySnapshot& library,
                          const std::map<std::string, std::string>& device_ids) {
  for (clients::profile::ConnectionProfile& p : library.Profiles) {
    cd::ReplaceCredentialReference(p, [&](const std::string& handle) {
      auto found = device_ids.find(handle);
      return found == device_ids.end() ? std::string() : found->second;
    });
  }
}

// The selector as a managed delete and its audits see it; the audit sources are the account
// custody's (none without one: every audit is then incomplete).
class SelectorDeleteScopes final : public ac::ManagedDeleteScopes, public ac::ManagedAuditSources {
 public:
  explicit SelectorDeleteScopes(std::shared_ptr<ac::syncLibraryScopes> scopes) : scopes_(std::move(scopes)) {}
  Result<std::optional<clients::accountgraph::Access>> LibraryAccess(const Context& ctx) override {
    ac::LibraryChoice choice = scopes_->LibraryAccess(ctx);
    if (choice.err) return Fail(*choice.err);
    if (!choice.ok) return std::optional<clients::accountgraph::Access>();
    return std::optional<clients::accountgraph::Access>(std::move(choice.access));
  }
  bool IsDeviceAccess(const clients::accountgraph::Access& access) override { return ac::DeviceRolesOf(access); }
  void LocalWrite(const clients::accountgraph::Access& access) override { scopes_->LocalWrite(access); }
  ac::ManagedAuditSources* AuditSources() override { return scopes_->custody() ? this : nullptr; }
  std::vector<clients::accountgraph::Access> auditAccesses() override { return scopes_->auditAccesses(); }
  bool hasLocal() override { return scopes_->hasLocal(); }
  std::string CustodyRoot() override { return scopes_->custody()->root(); }
  Result<std::optional<Secret>> LoadExisting(const std::string& name) override {
    const std::shared_ptr<clients::identity::SyncSecretStore>& secrets = scopes_->custody()->secrets();
    if (!secrets) return std::optional<Secret>();
    const Context ctx = Context::Background();
    Result<clients::identity::SecretLookup> found = secrets->LoadExisting(&ctx, name, kNamedSecretSize);
    if (!found) return Fail(found.error());
    if (!found->found) return std::optional<Secret>();
    return std::optional<Secret>(std::move(found->secret));
  }
  clients::vault::StoreOptions OpenOptions() override { return scopes_->custody()->managed_options().vault; }

 private:
  static constexpr std::size_t kNamedSecretSize = 32;
  const std::shared_ptr<ac::syncLibraryScopes> scopes_;
};

}  // namespace

std::string AccountPinnedWrite::Principal() const {
  return write_->affiliation() ? write_->affiliation()->Principal() : std::string();
}

std::uint64_t AccountPinnedWrite::AffiliationEpoch() const {
  return write_->affiliation() ? write_->affiliation()->AccountEpoch() : 0;
}

Status AccountPinnedWrite::AffiliationCurrent(const Context& ctx) const {
  if (!write_->affiliation()) return Fail(ds::ErrDocumentAuthorityRevoked());
  return write_->affiliation()->Current(&ctx);
}

Status AccountPinnedWrite::withPinnedAccess(const std::function<Status(const clients::devicelibrary::DeviceEditor&)>& step) {
  return write_->withPinnedAccess([&](const clients::accountgraph::Access& access) -> Status {
    const ac::DeviceLibraryRoles* roles = ac::DeviceRolesOf(access);
    if (!roles) return Fail(ds::ErrDocumentAuthorityRevoked());
    return step(roles->editor());
  });
}

bool AccountPinnedWrite::AffiliatedDeviceEditor() const {
  const ac::DeviceLibraryRoles* roles = ac::DeviceRolesOf(write_->access());
  return roles && write_->affiliation() && roles->editor().Principal == write_->affiliation()->Principal();
}

Result<std::optional<clients::accountgraph::Access>> AccountWriteScopes::LibraryAccess(const Context& ctx) {
  ac::LibraryChoice choice = scopes_->LibraryAccess(ctx);
  if (choice.err) return Fail(*choice.err);
  if (!choice.ok) return std::optional<clients::accountgraph::Access>();
  return std::optional<clients::accountgraph::Access>(std::move(choice.access));
}

Result<std::optional<clients::profile::CredentialMetadata>> AccountWriteScopes::DeviceCredentialMetadata(
    const std::string& id) {
  Result<ac::DeviceAccess> device = scopes_->deviceAccess(Context::Background());
  if (!device) return std::optional<clients::profile::CredentialMetadata>();
  const ac::DeviceLibraryRoles* roles = ac::DeviceRolesOf(device->access);
  if (!roles) return std::optional<clients::profile::CredentialMetadata>();
  return roles->editor().CredentialMetadataForDevice(id);
}

bool AccountWriteScopes::EditsDeviceLibrary(const clients::accountgraph::Access& access) {
  return ac::DeviceRolesOf(access) != nullptr;
}

void AccountWriteScopes::ReportLocalWrite(const clients::accountgraph::Access& access) { scopes_->LocalWrite(access); }

void AccountWriteScopes::ForgetAccount() { scopes_->clearAccount(); }

Result<std::shared_ptr<cd::PinnedLibraryWrite>> AccountWriteScopes::PrepareWrite(
    const Context&, const std::shared_ptr<ds::Document>& document, std::uint64_t diagnostic_attempt) {
  // The write is prepared under the selector installed now; one installed since refuses it.
  if (AccountScopes(runtime_) != scopes_) return Fail(ds::ErrDocumentAuthorityRevoked());
  Result<std::shared_ptr<ac::deviceLibraryWrite>> write =
      ac::PrepareDeviceLibraryWrite(runtime_, document, diagnostic_attempt);
  if (!write) return Fail(write.error());
  return std::shared_ptr<cd::PinnedLibraryWrite>(std::make_shared<AccountPinnedWrite>(std::move(*write)));
}

bool AccountWriteScopes::LegacyUnlocked(const Context& ctx, std::uint64_t epoch,
                                        const clients::accountgraph::LegacyReader& reader) {
  return scopes_->LegacyUnlocked(ctx, epoch, reader);
}

Status AccountWriteScopes::RecoverPurgeIntents(const Context& ctx) {
  runtime_.mu.ReadLock();
  std::shared_ptr<ds::DevicePurgeWorker> worker = runtime_.devicePurge;
  runtime_.mu.ReadUnlock();
  ac::ManagedDeletePorts ports;
  ports.runtime = &runtime_;
  ports.scopes = std::make_shared<SelectorDeleteScopes>(scopes_);
  ports.kick_purge = [worker] {
    if (worker) worker->kick();
  };
  ports.wait_purge = [worker = std::dynamic_pointer_cast<ac::devicePurgeWorker>(worker)](const Context& ctx,
                                                                                        const std::string& profile) {
    return worker ? worker->wait(ctx, profile) : ac::PurgePendingResult();
  };
  return ac::recoverPurgeIntents(ports, ctx);
}

void InstallAccountWriteSide(ds::Runtime& runtime) {
  cd::SetLibraryWriteSide(runtime, [&runtime](const std::shared_ptr<ds::LibraryScopes>& selector)
                                       -> std::shared_ptr<cd::LibraryWriteScopes> {
    auto scopes = std::dynamic_pointer_cast<ac::syncLibraryScopes>(selector);
    if (!scopes) return nullptr;
    return std::make_shared<AccountWriteScopes>(runtime, std::move(scopes));
  });
}

cd::LibraryReader AccountLibraryReader(ds::Runtime& runtime, cd::LibraryReader fallback) {
  return [&runtime, fallback = std::move(fallback)](const std::shared_ptr<ds::Document>& document) -> cd::LibraryRead {
    std::shared_ptr<ac::syncLibraryScopes> scopes = AccountScopes(runtime);
    if (!scopes || !document) return fallback(document);
    cd::LibraryRead out;
    if (Status admitted = runtime.admit(document); !admitted) {
      out.Err = admitted.error();
      return out;
    }
    cd::legacyUnlocked(runtime, document->Context());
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

namespace {

// One save kind: with the account composition's selector installed, the Document admitted, the
// Document's device-library write prepared (library writes need the account's permit once the
// sign-in is composed, and the page's command carries none) and the save run by the session
// control with it; else the given operation.
template <class Draft, class Operation, class Save>
Operation PinnedSave(cd::SessionControl& control, Operation fallback, Save save) {
  return [&control, fallback = std::move(fallback), save](const Context& ctx, const std::shared_ptr<ds::Document>& document,
                                                          const std::string& profile_id, std::int64_t expected_revision,
                                                          const Draft& draft) -> clients::library::SaveResult {
    ds::Runtime& runtime = control.runtime();
    std::shared_ptr<cd::LibraryWriteScopes> scopes = cd::WriteScopes(runtime);
    if (!scopes || !AccountScopes(runtime)) return fallback(ctx, document, profile_id, expected_revision, draft);
    clients::library::SaveResult out;
    if (Status admitted = runtime.admit(document); !admitted) {
      out.status = Fail(admitted.error());
      return out;
    }
    if (expected_revision < 0) {
      out.status = Fail(clients::library::ErrRevisionConflict());
      return out;
    }
    // The permit the processor prepared with the command's intent, else one of its own.
    std::shared_ptr<clients::uiprocessor::LibraryWritePermit> permit = cd::CommandWritePermit(ctx);
    if (!permit) {
      Result<std::shared_ptr<cd::PinnedLibraryWrite>> write = scopes->PrepareWrite(document->Context(), document, 0);
      if (!write) {
        out.status = Fail(write.error());
        return out;
      }
      permit = std::move(*write);
    }
    return (control.*save)(document, profile_id, static_cast<std::uint64_t>(expected_revision), draft, permit);
  };
}

// The profile delete over the Document's device-library write, where library writes need the
// account's permit: the account composition's deletion with that write as the command's permit
// (it reads and edits the library through the write's pinned editor), the Runtime's purge worker
// and the selector's sync report.
Result<cd::CommandOperations::ProfileDeleted> DeleteWith(const Context& ctx, ds::Runtime& runtime,
                                                         cd::LibraryWriteScopes& scopes,
                                                         const std::shared_ptr<ds::Document>& document,
                                                         const std::shared_ptr<AccountPinnedWrite>& write,
                                                         const std::string& profile_id,
                                                         std::uint64_t expected_revision) {
  runtime.mu.ReadLock();
  std::shared_ptr<ds::DevicePurgeWorker> worker = runtime.devicePurge;
  runtime.mu.ReadUnlock();
  ac::ProfileDeletionPorts ports;
  ports.runtime = &runtime;
  ports.device.runtime = &runtime;
  ports.device.requiresLoginWrite = true;
  ports.device.kick_purge = [worker] {
    if (worker) worker->kick();
  };
  ports.device.wait_purge = [worker = std::dynamic_pointer_cast<ac::devicePurgeWorker>(worker)](
                                const Context& ctx, const std::string& profile) {
    return worker ? worker->wait(ctx, profile) : ac::PurgePendingResult();
  };
  ports.device.local_write = [&scopes, write](const clients::devicelibrary::DeviceEditor&) {
    scopes.ReportLocalWrite(write->access());
  };
  ac::DeleteTrace trace(ctx);
  ac::DeleteProfileOutcome done = ac::deleteProfile(ports, &trace, document, profile_id, expected_revision,
                                                    {std::shared_ptr<clients::uiprocessor::LibraryWritePermit>(write)});
  if (!done.status) return Fail(done.status.error());
  cd::CommandOperations::ProfileDeleted out;
  out.Revision = static_cast<std::int64_t>(done.result.DeleteProfileResult.Revision);
  out.Outcome = std::string(clients::library::DeleteOutcomeText(done.result.DeleteProfileResult.Outcome));
  out.CredentialDisposition = ac::DispositionText(done.result);
  out.DisconnectedSessions = done.result.DisconnectedSessions;
  return out;
}

}  // namespace

void AccountLibrarySaves(cd::SessionControl& control, cd::CommandOperations& operations) {
  operations.SaveSSH = PinnedSave<clients::library::SSHProfileDraft>(control, std::move(operations.SaveSSH),
                                                                     &cd::SessionControl::Save);
  operations.SaveVNC = PinnedSave<clients::library::VNCProfileDraft>(control, std::move(operations.SaveVNC),
                                                                     &cd::SessionControl::SaveVNC);
  operations.SaveRDP = PinnedSave<clients::library::RDPProfileDraft>(control, std::move(operations.SaveRDP),
                                                                     &cd::SessionControl::SaveRDP);
  operations.DeleteProfile = [&control, fallback = std::move(operations.DeleteProfile)](
                                 const Context& ctx, const std::shared_ptr<ds::Document>& document,
                                 const std::string& profile_id,
                                 std::int64_t expected_revision) -> Result<cd::CommandOperations::ProfileDeleted> {
    ds::Runtime& runtime = control.runtime();
    std::shared_ptr<cd::LibraryWriteScopes> scopes = cd::WriteScopes(runtime);
    if (!scopes || !AccountScopes(runtime) || !cd::requiresLoginWrite(runtime)) {
      return fallback(ctx, document, profile_id, expected_revision);
    }
    if (Status admitted = runtime.admit(document); !admitted) return Fail(admitted.error());
    if (expected_revision < 0) return Fail(clients::library::ErrRevisionConflict());
    std::shared_ptr<clients::uiprocessor::LibraryWritePermit> permit = cd::CommandWritePermit(ctx);
    if (!permit) {
      Result<std::shared_ptr<cd::PinnedLibraryWrite>> write = scopes->PrepareWrite(document->Context(), document, 0);
      if (!write) return Fail(write.error());
      permit = std::move(*write);
    }
    auto pinned = std::dynamic_pointer_cast<AccountPinnedWrite>(permit);
    if (!pinned) return Fail(ds::ErrDocumentAuthorityRevoked());
    return DeleteWith(ctx, runtime, *scopes, document, pinned, profile_id,
                      static_cast<std::uint64_t>(expected_revision));
  };
}

}  // namespace kiv::cmd::desktop
