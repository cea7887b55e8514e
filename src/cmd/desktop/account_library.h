// The page's library over the account library. While the Runtime's library scope selector is the
// account composition's, its write side (`AccountWriteScopes`) is what the Runtime's library
// reads, saves and connects go through: the library is the graph the selector gives the Document
// (the device library of the signed-in principal, else of "unassigned"). Once the sign-in is
// composed every library write needs the account's permit, and the page's commands carry none:
// each SSH, VNC and RDP save and each profile delete prepares one (`AccountPinnedWrite`, the
// device-library write of the Document, pinned to the selector and the sign-in it was prepared
// under) and its expected revision pins the library generation. The page's view of that library is the device library's projection, its
// credentials shown by their device ids; with any other selector, or none, the given reader
// answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clients/accountcomposition/device_delete.h"
#include "clients/accountcomposition/library_write.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/library_write.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktopstate/runtime.h"

namespace kiv::cmd::desktop {

// A device-library write as the Runtime's write authority and the profile delete hold it.
class AccountPinnedWrite final : public clients::desktop::PinnedLibraryWrite,
                                 public clients::accountcomposition::PinnedLibraryWrite {
 public:
  explicit AccountPinnedWrite(std::shared_ptr<clients::accountcomposition::deviceLibraryWrite> write)
      : write_(std::move(write)) {}
  Status Commit(const std::function<Status()>& fn) override { return write_->Commit(fn); }
  std::optional<std::uint64_t> DiagnosticAttempt() const override { return write_->DiagnosticAttempt(); }
  Status withPinnedAccess(const std::function<Status(const clients::accountgraph::Access&)>& fn) const override {
    return write_->withPinnedAccess(fn);
  }
  // The delete's form: the pinned access's device library editor ("DOCUMENT_AUTHORITY_REVOKED"
  // when the access edits no device library).
  Status withPinnedAccess(const std::function<Status(const clients::devicelibrary::DeviceEditor&)>& step) override;
  std::shared_ptr<clients::desktopstate::Document> WriteDocument() const override { return write_->document(); }
  bool Affiliated() const override { return write_->affiliation().has_value(); }
  std::string Principal() const override;
  std::uint64_t AffiliationEpoch() const override;
  Status AffiliationCurrent(const Context& ctx) const override;
  bool AffiliatedDeviceEditor() const override;
  const clients::accountgraph::Access& access() const override { return write_->access(); }

 private:
  const std::shared_ptr<clients::accountcomposition::deviceLibraryWrite> write_;
};

// The write side of the account composition's selector.
class AccountWriteScopes final : public clients::desktop::LibraryWriteScopes {
 public:
  AccountWriteScopes(clients::desktopstate::Runtime& runtime,
                     std::shared_ptr<clients::accountcomposition::syncLibraryScopes> scopes)
      : runtime_(runtime), scopes_(std::move(scopes)) {}
  // The selector's library choice: its error, none when it offers no library, else the access.
  Result<std::optional<clients::accountgraph::Access>> LibraryAccess(const Context& ctx) override;
  Result<std::optional<clients::profile::CredentialMetadata>> DeviceCredentialMetadata(const std::string& id) override;
  bool EditsDeviceLibrary(const clients::accountgraph::Access& access) override;
  void ReportLocalWrite(const clients::accountgraph::Access& access) override;
  // The selector's sign-in identity is the one it was made with (the sync owner installs a new
  // selector for each sign-in), so a login write identity changes nothing here.
  void SetIdentity(const std::shared_ptr<clients::desktop::LoginWriteIdentity>&) override {}
  void ForgetAccount() override;
  Result<std::shared_ptr<clients::desktop::PinnedLibraryWrite>> PrepareWrite(
      const Context& ctx, const std::shared_ptr<clients::desktopstate::Document>& document,
      std::uint64_t diagnostic_attempt) override;
  // The local metadata import of the newly opened vault.
  bool LegacyUnlocked(const Context& ctx, std::uint64_t epoch,
                      const clients::accountgraph::LegacyReader& reader) override;
  // With the account custody the device purge worker is woken (it recovers the device library);
  // the kept intents of a managed graph the selector gives the context are completed in key
  // order, up to the first failure.
  Status RecoverPurgeIntents(const Context& ctx) override;

 private:
  clients::desktopstate::Runtime& runtime_;
  const std::shared_ptr<clients::accountcomposition::syncLibraryScopes> scopes_;
};

// Gives the Runtime's account composition selectors their write side; run once, before the
// Runtime's library is first used.
void InstallAccountWriteSide(clients::desktopstate::Runtime& runtime);

clients::desktop::LibraryReader AccountLibraryReader(clients::desktopstate::Runtime& runtime,
                                                     clients::desktop::LibraryReader fallback);

// The SSH, VNC and RDP saves and the profile delete of the operations: with the account
// composition's selector installed (for the delete: and library writes needing the account's
// permit), each one prepares the Document's device-library write and runs with it as the
// command's permit; a save goes through the session control, the delete through the account
// composition's profile deletion over the device library, waiting for the purge worker to settle
// the deleted profile's credential.
void AccountLibrarySaves(clients::desktop::SessionControl& control, clients::desktop::CommandOperations& operations);

}  // namespace kiv::cmd::desktop
