// The profile delete of the device library and the local link forget it needs.
//
// A device delete takes the profile's and its credential's bindings, takes the credential's lock,
// reads the compartment's library and checks the expected revision and credential, then commits
// inside the document's commit (and, where library writes need it, the account write permit):
//
//   stage 12  a link profile's local forget is staged in link custody (a durable intent);
//   stage 18  the device purge intent of the profile's credential is written;
//   stage 19  the profile is deleted from the device library;
//   stage 20  the staged forget is finished right after the commit.
//
// A crash or failure between 12 and 20 leaves the forget intent in link custody; the device purge
// worker resumes every such intent (recoverDeviceRuriForgets): when the profile is still present
// and unchanged the delete is redone (with the purge intent), then the commit is checked and the
// forget finished. A purge intent written before a failed or interrupted delete is dropped by the
// worker once it finds the profile live.
//
// Lock order: the profile's deleting mark, then the credential lock, then the stores; the wait for
// the purge worker comes after both were released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountcomposition/device_purge.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/accountgraph/library.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/devicelibrary/editor.h"
#include "clients/devicelibrary/repository.h"
#include "clients/ruri/custody.h"
#include "clients/uiprocessor/journal.h"

namespace kiv::clients::accountcomposition {

// A library write permit that can also open the device library under the account's sign-in: the
// pinned editor is handed to the step, inside the permit's Commit.
class PinnedLibraryWrite {
 public:
  virtual ~PinnedLibraryWrite() = default;
  virtual Status withPinnedAccess(const std::function<Status(const devicelibrary::DeviceEditor&)>& step) = 0;
};

// The device library editor as a graph editor, for the library's profile delete.
class DeviceGraphEditor final : public accountgraph::GraphEditor {
 public:
  explicit DeviceGraphEditor(const devicelibrary::DeviceEditor& editor) : editor_(editor) {}
  accountgraph::LibraryEditResult EditLibrary(std::uint64_t expected, const accountgraph::LibraryEdit& edit) override;
  accountgraph::LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                             const std::vector<profile::CredentialMetadata>& credentials,
                                                             const accountgraph::LibraryEdit& edit) override;

 private:
  const devicelibrary::DeviceEditor& editor_;
};

// What the Runtime gives a device delete.
struct DeviceDeletePorts {
  desktopstate::Runtime* runtime = nullptr;  // marks, credential locks, sessions
  // The configured link custody captured at the local vault's current epoch: "ruri unavailable"
  // without a link configuration, or the capture's error. The epochs a capture used and saw after
  // it, and whether the vault is open, go to the custody row.
  struct Capture {
    std::shared_ptr<ruri::VaultCustody> custody;
    std::uint64_t captured_epoch = 0;
    std::uint64_t current_epoch = 0;
    bool vault_unlocked = false;
    Status status;
  };
  std::function<Capture()> capture_ruri_custody;
  // Whether library writes need the account write permit.
  bool requiresLoginWrite = false;
  std::function<void()> kick_purge;
  std::function<devicePurgeResult(const Context&, const std::string&)> wait_purge;
  std::function<void(const devicelibrary::DeviceEditor&)> local_write;
};

// The library write permit check of a delete: with write permits required, a permit that offers
// the pinned access must be present, and committing an empty step through it must succeed;
// "DOCUMENT_AUTHORITY_REVOKED" otherwise (joined with the commit's failure).
Status validateDeleteWrite(const DeviceDeletePorts& ports, const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit);

// The captured custody, with the stage-10 row when a trace is given.
DeviceDeletePorts::Capture deleteRuriCustody(const DeviceDeletePorts& ports, DeleteTrace* trace);

// Stages the local forget of a link profile being deleted from the device library: none with no
// error when there is nothing to forget.
Result<std::optional<ruri::LocalForgetIntent>> stageDeviceRuriForget(
    const DeviceDeletePorts& ports, DeleteTrace* trace, const devicelibrary::DeviceEditor& editor,
    const std::string& profile_id, std::uint64_t expected_revision, const profile::LibrarySnapshot& library,
    const devicelibrary::DeviceBinding& credential_binding);

// Resumes every pending forget: profile id to its outcome (no error: finished); the empty id
// stands for a custody that could not be captured or listed.
std::map<std::string, std::optional<Error>> recoverDeviceRuriForgets(const DeviceDeletePorts& ports,
                                                                     const Context& ctx,
                                                                     devicelibrary::DeviceRepository* repository);
Status recoverDeviceRuriForget(const DeviceDeletePorts& ports, const Context& ctx,
                               devicelibrary::DeviceRepository* repository, ruri::VaultCustody& custody,
                               const ruri::LocalForgetIntent& intent);

// The device library's delete of a profile whose deleting mark the caller holds (cleared here).
struct DeviceDeleteRequest {
  std::shared_ptr<desktopstate::Document> document;
  std::string profile_id;
  std::string expected_credential;
  std::uint64_t expected_revision = 0;
  devicelibrary::DeviceEditor editor;
  std::vector<std::shared_ptr<uiprocessor::LibraryWritePermit>> permits;
};
Status deleteDeviceProfileWithContext(const DeviceDeletePorts& ports, DeleteTrace* trace,
                                      const DeviceDeleteRequest& request, deleteRuntimeResult& result);

}  // namespace kiv::clients::accountcomposition
