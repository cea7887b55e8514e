// The "library.profile.delete" command of a UI document: checks the request, admits the document
// and proves the account write permit, reads the library the document sees and checks its
// revision, marks the profile as being deleted and closes its sessions, then deletes the profile in
// the store that holds that library: the legacy vault library here (one vault transaction), a
// managed account graph (managed_delete.h) or the device library (device_delete.h), which takes the
// deleting mark over. Every failure is a refusal carrying the stage of the step that failed, and a
// row is recorded on every return.
//
// Sessions are closed before any store is touched; when the delete is then refused they stay
// closed. Lock order: the deleting mark, then session closing, then the credential lock, then the
// store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountcomposition/device_delete.h"
#include "clients/accountcomposition/managed_delete.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/desktopstate/document.h"
#include "clients/library/library.h"
#include "clients/uiprocessor/journal.h"

namespace kiv::clients::accountcomposition {

// What a delete reads through the Runtime.
struct ProfileDeletionPorts {
  // The Runtime: its admission, marks, locks, sessions, local vault and vault path.
  desktopstate::Runtime* runtime = nullptr;
  // The device path's services; its requiresLoginWrite says whether library writes need the
  // account write permit.
  DeviceDeletePorts device;
  // The library-scope selector; null when the Runtime has none.
  std::shared_ptr<ManagedDeleteScopes> scopes;
  // The library the document sees, with its revision.
  std::function<Result<library::VersionedLibrary>(const std::shared_ptr<desktopstate::Document>&)> library;
  // The document's graph scope when it is the device library: its editor; none for another scope.
  std::function<Result<std::optional<devicelibrary::DeviceEditor>>(const std::shared_ptr<desktopstate::Document>&)>
      device_scope;
};

// The library a delete works on: its revision and snapshot, and the device library's editor when
// the library is the device library.
struct DeleteLibrarySelection {
  std::uint64_t revision = 0;
  profile::LibrarySnapshot library;
  std::optional<devicelibrary::DeviceEditor> device;
};
Result<DeleteLibrarySelection> deleteLibrarySelection(const ProfileDeletionPorts& ports,
                                                      const std::shared_ptr<desktopstate::Document>& document,
                                                      const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit);

// The legacy library's delete, in one vault transaction; the credential goes with the profile only
// while no account store folder ("store-v2" beside the vault) exists and nothing else references it.
library::DeleteResult deleteLegacyProfile(const ProfileDeletionPorts& ports, const std::string& profile_id,
                                          std::uint64_t expected_revision, const std::string& credential_id);

struct DeleteProfileOutcome {
  deleteRuntimeResult result;
  Status status;
};
DeleteProfileOutcome deleteProfile(const ProfileDeletionPorts& ports, DeleteTrace* trace,
                                   const std::shared_ptr<desktopstate::Document>& document,
                                   const std::string& profile_id, std::uint64_t expected_revision,
                                   const std::vector<std::shared_ptr<uiprocessor::LibraryWritePermit>>& permits);

}  // namespace kiv::clients::accountcomposition
