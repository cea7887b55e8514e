// Writes to the device library from the UI command path, and the graph saves and reads of the
// Runtime: the library write permit a command holds between preparing and committing, its pinned
// form for work inside a vault transaction, the device credential of a shown credential, the
// credential delete, and the SSH, RDP and VNC saves into a graph bounded to safe revisions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountcomposition/credential_guards.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountgraph/store.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/identity/permits.h"
#include "clients/library/library.h"
#include "clients/uiprocessor/journal.h"

namespace kiv::clients::accountcomposition {

// A library write prepared for a document: the device access and, when signed in, the library
// affiliation the write must still be under when it commits. A write prepared by the Runtime is
// also pinned to the library scope selector it was prepared under.
class deviceLibraryWrite final : public uiprocessor::LibraryWritePermit {
 public:
  // `scope` answers whether the selector the write was prepared under is still the installed one
  // (none: the write is not pinned to a selector).
  deviceLibraryWrite(std::uint64_t diagnostic_attempt, std::shared_ptr<desktopstate::Document> document,
                     std::optional<identity::LibraryAffiliationPermit> affiliation, accountgraph::Access access,
                     std::function<bool()> scope = nullptr)
      : diagnosticAttempt_(diagnostic_attempt),
        document_(std::move(document)),
        affiliation_(std::move(affiliation)),
        access_(std::move(access)),
        scope_(std::move(scope)) {}

  // "DOCUMENT_AUTHORITY_REVOKED" once the document is not current or another selector was
  // installed since the write was prepared; with an affiliation, fn runs only while the sign-in
  // is the one it was issued under ("not-signed-in/session-lapsed").
  Status Commit(const std::function<Status()>& fn) override;
  // Runs fn on a fresh Access over a copy of the write's editor without its currency check; for
  // callers inside a commit or vault transaction that already checked it.
  Status withPinnedAccess(const std::function<Status(const accountgraph::Access&)>& fn) const;
  std::optional<std::uint64_t> DiagnosticAttempt() const override { return diagnosticAttempt_; }
  const accountgraph::Access& access() const { return access_; }
  const std::shared_ptr<desktopstate::Document>& document() const { return document_; }
  const std::optional<identity::LibraryAffiliationPermit>& affiliation() const { return affiliation_; }

 private:
  const std::uint64_t diagnosticAttempt_;
  const std::shared_ptr<desktopstate::Document> document_;
  const std::optional<identity::LibraryAffiliationPermit> affiliation_;
  const accountgraph::Access access_;
  const std::function<bool()> scope_;
};

// The Runtime's library write preparation: the device access on the document's context made into
// a write pinned to the installed selector; "DOCUMENT_AUTHORITY_REVOKED" without a device-library
// selector.
Result<std::shared_ptr<deviceLibraryWrite>> PrepareDeviceLibraryWrite(desktopstate::Runtime& runtime,
                                                                      const std::shared_ptr<desktopstate::Document>& document,
                                                                      std::uint64_t diagnostic_attempt);

// The device credential id the principal's visible mapping of a credential references; the id
// unchanged without a device-library selector, empty when the device library is unavailable.
std::string deviceCredential(desktopstate::Runtime& runtime, const Context& ctx, const std::string& credential_id);

struct CredentialDeleted {
  std::string CredentialId;
  std::uint64_t DeviceEpoch = 0;
  std::uint64_t DeviceRevision = 0;
  std::string Outcome;  // "deleted"
};

// Deletes a password or SSH key credential of the vault at the epoch and credential revision the
// UI last saw, under the credential's lock, and retires its uses and leases.
Result<CredentialDeleted> DeleteCredential(desktopstate::Runtime& runtime, CredentialGuards& guards,
                                           const std::shared_ptr<desktopstate::Document>& document,
                                           const std::string& credential_id, std::uint64_t expected_device_epoch,
                                           std::uint64_t expected_device_revision);

// Profile saves into a graph; the revision is refused at 2^63 and above, and a result at 2^53
// and above is "LIBRARY_REVISION_CONFLICT" with no profile.
library::GraphSaveResult graphSaveSSH(const accountgraph::Access& access, const std::string& profile_id,
                                      std::uint64_t expected, const profile::CredentialMetadata& credential,
                                      const library::SSHProfileDraft& draft);
library::GraphSaveResult graphSaveRDP(const accountgraph::Access& access, const std::string& profile_id,
                                      std::uint64_t expected, const profile::CredentialMetadata& credential,
                                      const library::RDPProfileDraft& draft);
library::GraphSaveResult graphSaveVNC(const accountgraph::Access& access, const std::string& profile_id,
                                      std::uint64_t expected, const profile::CredentialMetadata& credential,
                                      const library::VNCProfileDraft& draft);

// A graph's library at a safe revision.
Result<accountgraph::LibraryRead> graphLibrary(const accountgraph::Access& access);

}  // namespace kiv::clients::accountcomposition
