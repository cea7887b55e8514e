#include "clients/accountcomposition/profile_deletion.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "clients/profile/metadata.h"
#include "clients/signin/errors.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountcomposition {

namespace {

ManagedDeletePorts ManagedPorts(const ProfileDeletionPorts& ports) {
  ManagedDeletePorts m;
  m.runtime = ports.runtime;
  m.scopes = ports.scopes;
  m.kick_purge = ports.device.kick_purge;
  m.wait_purge = ports.device.wait_purge;
  return m;
}

// Whether the profile with this id has a link target, looking at the common fields of its branch
// (a current stream profile is not matched here).
bool LinkProfile(const profile::LibrarySnapshot& library, const std::string& profile_id) {
  for (const profile::ConnectionProfile& p : library.Profiles) {
    const profile::ConnectionProfileFields* fields = library::FieldsOf(p);
    if (fields && fields->ID == profile_id && fields->Target.Ruri) return true;
  }
  return false;
}

}  // namespace

Result<DeleteLibrarySelection> deleteLibrarySelection(const ProfileDeletionPorts& ports,
                                                      const std::shared_ptr<desktopstate::Document>& document,
                                                      const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit) {
  DeleteLibrarySelection out;
  if (ports.device.requiresLoginWrite) {
    auto* pinned = dynamic_cast<PinnedLibraryWrite*>(permit.get());
    if (!pinned) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    Status s = permit->Commit([&] {
      return pinned->withPinnedAccess([&](const devicelibrary::DeviceEditor& editor) -> Status {
        Result<devicelibrary::DeviceLibraryView> view = editor.Library();
        if (!view) return Fail(view.error());
        out.revision = view->Generation;
        out.library = std::move(view->Library);
        out.device = editor;
        return Ok();
      });
    });
    if (!s) {
      if (Is(s.error(), signin::ErrSessionLapsed())) {
        return Fail(Error::Join({desktopstate::ErrDocumentAuthorityRevoked(), s.error()}));
      }
      return Fail(s.error());
    }
    return out;
  }
  if (!ports.library) return Fail(library::ErrInvalidLibrary());
  Result<library::VersionedLibrary> read = ports.library(document);
  if (!read) return Fail(read.error());
  out.revision = read->Revision;
  out.library = std::move(read->Library);
  if (!ports.scopes || !ports.device_scope) return out;
  Result<std::optional<devicelibrary::DeviceEditor>> device = ports.device_scope(document);
  if (!device) return Fail(device.error());
  out.device = *device;
  return out;
}

library::DeleteResult deleteLegacyProfile(const ProfileDeletionPorts& ports, const std::string& profile_id,
                                          std::uint64_t expected_revision, const std::string& credential_id) {
  library::DeleteResult out;
  vault::Service* vault = ports.runtime ? ports.runtime->Vault.get() : nullptr;
  if (!vault) {
    out.status = Fail(vault::ErrLocked());
    return out;
  }
  Result<bool> present = credentialPresent(vault, credential_id);
  if (!present) {
    out.status = Fail(present.error());
    return out;
  }
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::path(ports.runtime->vaultPath).parent_path() / "store-v2";
  // "exclusive" only while the folder is known to be absent; "incomplete" otherwise.
  const bool exclusive = !std::filesystem::exists(std::filesystem::symlink_status(folder, ec)) &&
                         (!ec || ec == std::errc::no_such_file_or_directory);
  Status read = vault->Read(vault->State().Epoch, [&](vault::Store& store) {
    library::VaultEditor editor(&store);
    out = library::DeleteProfileWith(&editor, profile_id, expected_revision, *present && exclusive);
    return out.status;
  });
  if (!read) {
    out.status = read;
    return out;
  }
  if (*present && !exclusive) out.result.CredentialDisposition = library::CredentialDisposition::kRetainedShared;
  return out;
}

DeleteProfileOutcome deleteProfile(const ProfileDeletionPorts& ports, DeleteTrace* trace,
                                   const std::shared_ptr<desktopstate::Document>& document,
                                   const std::string& profile_id, std::uint64_t expected_revision,
                                   const std::vector<std::shared_ptr<uiprocessor::LibraryWritePermit>>& permits) {
  DeleteProfileOutcome out;
  out.result = NewDeleteResult(profile_id, expected_revision);
  std::uint8_t stage = kStageRequest;
  std::uint64_t current = 0;
  bool marked = false;
  desktopstate::Runtime* runtime = ports.runtime;
  auto done = [&](Status s) -> DeleteProfileOutcome {
    if (marked && runtime) endProfileDelete(*runtime, profile_id);
    const std::optional<Error> err = s ? std::nullopt : std::optional<Error>(s.error());
    deleteDiagnostic(trace, stage, err, expected_revision, current, !err,
                     !err && out.result.DeleteProfileResult.Outcome == library::DeleteOutcome::kDeleted);
    out.status = err ? Status(Fail(RefuseProfileDelete(stage, *err))) : Status(Ok());
    return out;
  };

  const std::shared_ptr<uiprocessor::LibraryWritePermit> permit = permits.size() == 1 ? permits.front() : nullptr;
  if (profile_id.empty() || expected_revision > kMaxSafeInteger) return done(Fail(ErrInvalidProfileDelete()));
  if (!runtime) return done(Fail(desktopstate::ErrDocumentAuthorityRevoked()));
  if (Status s = runtime->admit(document); !s) return done(s);

  stage = kStagePermit;
  if (Status s = validateDeleteWrite(ports.device, permit); !s) return done(s);
  deleteDiagnostic(trace, kStagePermit, std::nullopt, expected_revision, 0, true, false);

  stage = kStageLibrary;
  Result<DeleteLibrarySelection> selection = deleteLibrarySelection(ports, document, permit);
  if (!selection) return done(Fail(selection.error()));
  current = selection->revision;
  if (current != expected_revision) return done(Fail(library::ErrRevisionConflict()));
  ProfileCredentialLookup lookup = profileCredential(profile_id, selection->library);

  if (!lookup.found) {
    if (selection->device) {
      devicePurgeResult r =
          ports.device.wait_purge ? ports.device.wait_purge(document->Context(), profile_id) : PurgePendingResult();
      out.result.device_disposition = r.disposition;
      return done(r.err ? Status(Fail(*r.err)) : Status(Ok()));
    }
    if (ports.scopes) {
      PurgeRecovery r = recoverPurgeForProfile(ManagedPorts(ports), document->Context(), profile_id);
      if (!r.status) return done(r.status);
      if (!r.disposition.empty()) out.result.device_disposition = r.disposition;
    }
    return done(Ok());
  }

  stage = kStageCommit;
  Result<std::vector<std::shared_ptr<desktopstate::sessionMeta>>> sessions = beginProfileDelete(*runtime, profile_id);
  if (!sessions) return done(Fail(sessions.error()));
  marked = true;
  SessionCloseResult closed = closeProfileSessions(*runtime, *sessions);
  if (!closed.status) return done(closed.status);
  out.result.DisconnectedSessions = closed.closed;

  if (selection->device) {
    DeviceDeleteRequest request;
    request.document = document;
    request.profile_id = profile_id;
    request.expected_credential = lookup.credential_id;
    request.expected_revision = expected_revision;
    request.editor = *selection->device;
    request.permits = permits;
    marked = false;  // the device path clears the mark itself
    Status s = deleteDeviceProfileWithContext(ports.device, trace, request, out.result);
    out.result.DisconnectedSessions = closed.closed;
    out.status = s;
    return out;
  }

  if (LinkProfile(selection->library, profile_id)) return done(Fail(desktopstate::ErrDocumentAuthorityRevoked()));
  if (ports.device.requiresLoginWrite) return done(Fail(desktopstate::ErrDocumentAuthorityRevoked()));
  std::function<void()> unlock = lockCredential(*runtime, lookup.credential_id);
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};

  Result<library::VersionedLibrary> again = ports.library(document);
  if (!again) return done(Fail(again.error()));
  ProfileCredentialLookup second = profileCredential(profile_id, again->Library);
  if (again->Revision != expected_revision || !second.found) return done(Fail(library::ErrRevisionConflict()));

  library::DeleteResult deleted;
  Status committed = document->Commit([&]() -> Status {
    deleted = ports.scopes ? deleteManagedProfile(ManagedPorts(ports), document->Context(), profile_id,
                                                  expected_revision, second.credential_id)
                           : deleteLegacyProfile(ports, profile_id, expected_revision, second.credential_id);
    return deleted.status;
  });
  out.result.DeleteProfileResult = deleted.result;
  if (out.result.DeleteProfileResult.ProfileID.empty()) out.result.DeleteProfileResult.ProfileID = profile_id;
  out.result.DisconnectedSessions = closed.closed;
  return done(committed);
}

}  // namespace kiv::clients::accountcomposition
