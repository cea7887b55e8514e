// The one gate of every change to the connection library: a write runs under the authority of
// the UI document that asked for it and, once the account sign-in is composed, only under that
// account's write permit, which the page's command prepared (`PrepareLibraryWrite`) and holds
// until it commits (`commitLibraryWrite`).
//
// The library scope selector of the account composition offers the write side as
// `LibraryWriteScopes`; a selector that does not keeps the library outside an account graph, so
// that reads stay on the legacy vault library and writes are refused ("legacy library migration
// refused"). The permit a command holds offers the device library's pinned access as
// `PinnedLibraryWrite`.
//
// Locks: the Runtime's source lock guards the login-write fields and is never held while a write
// runs; a write nests the Document's commit, the permit's commit, the pinned access, then the
// write itself. The purge worker is kicked after all of them are released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/accountgraph/legacy.h"
#include "clients/accountgraph/store.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/identity/permits.h"
#include "clients/library/library.h"
#include "clients/profile/profile.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/journal.h"

namespace kiv::clients::desktop {

class DomainHost;


// The sign-in identity as library writes see it.
class LoginWriteIdentity {
 public:
  virtual ~LoginWriteIdentity() = default;
  // The identity whose account owns the library.
  virtual std::string LibraryIdentity() const = 0;
  // Whether the identity also offers the account write operations.
  virtual bool OffersAccountWrites() const = 0;
  // Calls fn when account writes retire (a sign-out); answers the subscription's cancel, or an
  // empty function when none was made.
  virtual std::function<void()> OnAccountWriteRetired(std::function<void()> fn) = 0;
  // A write permit of the signed-in account for the context; none, with the refusal, while the
  // account may not write.
  virtual identity::PreparedAccountWrite PrepareAccountWrite(const Context* ctx) = 0;
};

// A library write permit that holds the device library's access for one command.
class PinnedLibraryWrite : public uiprocessor::LibraryWritePermit {
 public:
  // Runs fn with a fresh device-library editor pinned to the permit's captured access, without
  // its currency check (for callers inside a commit that already checked it).
  virtual Status withPinnedAccess(const std::function<Status(const accountgraph::Access&)>& fn) const = 0;
  // The Document that prepared it.
  virtual std::shared_ptr<desktopstate::Document> WriteDocument() const = 0;
  // Whether it holds an account affiliation permit, and that permit's principal.
  virtual bool Affiliated() const = 0;
  virtual std::string Principal() const = 0;
  // The account epoch that affiliation was issued under (0 without one), and whether its sign-in
  // is still the current one (an error once it is not, or without an affiliation).
  virtual std::uint64_t AffiliationEpoch() const = 0;
  virtual Status AffiliationCurrent(const Context& ctx) const = 0;
  // Whether its access edits through the device library editor of the affiliation's principal.
  virtual bool AffiliatedDeviceEditor() const = 0;
  virtual const accountgraph::Access& access() const = 0;
};

// The write side of the library scope selector.
class LibraryWriteScopes : public desktopstate::LibraryScopes {
 public:
  // The Document's library access for its cancellation context: none while the library is not
  // held in an account graph.
  virtual Result<std::optional<accountgraph::Access>> LibraryAccess(const Context& ctx) = 0;
  // The credential's metadata as the device library holds it; none when it holds none.
  virtual Result<std::optional<profile::CredentialMetadata>> DeviceCredentialMetadata(const std::string& id) = 0;
  // Whether the access edits through the device library editor.
  virtual bool EditsDeviceLibrary(const accountgraph::Access& access) = 0;
  // A committed write of the access: schedules its sync push.
  virtual void ReportLocalWrite(const accountgraph::Access& access) = 0;
  // The identity the account library scopes select by, and the account they forget on a sign-out.
  virtual void SetIdentity(const std::shared_ptr<LoginWriteIdentity>& identity) = 0;
  virtual void ForgetAccount() = 0;
  // The write permit of a Document: its affiliation permit and device library access.
  virtual Result<std::shared_ptr<PinnedLibraryWrite>> PrepareWrite(const Context& ctx,
                                                                   const std::shared_ptr<desktopstate::Document>& document,
                                                                   std::uint64_t diagnostic_attempt) = 0;
  // The selector's work once the legacy vault is open at `epoch`, over the vault's reader at that
  // epoch; true when it reports a newly unlocked vault.
  virtual bool LegacyUnlocked(const Context& ctx, std::uint64_t epoch, const accountgraph::LegacyReader& reader) = 0;
  // Completes the credential purges that failed or interrupted profile deletes left behind.
  virtual Status RecoverPurgeIntents(const Context& ctx) = 0;
};

// The installed selector's write side, read under the source lock: the selector itself when it
// offers one, else the one the composition's write side gives it; none without either.
std::shared_ptr<LibraryWriteScopes> WriteScopes(desktopstate::Runtime& runtime);

// Run before each library read of a Document: with a write-side selector, a live context and an
// open vault, the selector's `LegacyUnlocked` at the vault's epoch; then, on the first read after
// each unlock of the vault, the completion of the kept purge intents (its failure stops it until
// the next unlock or a delete of the same profile, and is not reported).
void legacyUnlocked(desktopstate::Runtime& runtime, const Context& ctx);

// Installs the write side of the selectors that do not offer one themselves (the account
// composition's), before the Runtime's library is first used.
using LibraryWriteSide =
    std::function<std::shared_ptr<LibraryWriteScopes>(const std::shared_ptr<desktopstate::LibraryScopes>&)>;
void SetLibraryWriteSide(desktopstate::Runtime& runtime, LibraryWriteSide side);

// Switches the Runtime into the mode where every library write needs the account's permit (for
// good), keeps the identity and, when it offers account writes, forgets the signed-in account of
// the selector on each retirement of them.
void SetLoginWriteAuthority(desktopstate::Runtime& runtime, const std::shared_ptr<LoginWriteIdentity>& identity);
bool requiresLoginWrite(desktopstate::Runtime& runtime);

// The write permit the processor handed the command through its cancellation context; none.
std::shared_ptr<uiprocessor::LibraryWritePermit> CommandWritePermit(const Context& ctx);

// The credential metadata a graph save attaches: empty for an empty id, the device library's own
// when it holds one, else the vault credential's ("vault locked" while it is not open).
Result<profile::CredentialMetadata> graphSaveCredential(desktopstate::Runtime& runtime, const std::string& credential_id);

using LibraryWriteFunction = std::function<Status(const accountgraph::Access&, const profile::CredentialMetadata&)>;

// Runs one library write: "DOCUMENT_AUTHORITY_REVOKED" before anything when a permit is required
// and missing or not a device-library permit; otherwise, under the Document's commit, the
// credential's metadata, then the write on the permit's pinned access (permit required) or the
// selector's access of the Document ("legacy library migration refused" outside an account
// graph). A committed write is reported for sync; a write aimed at the device library kicks the
// purge worker whatever its outcome.
Status commitLibraryWrite(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::Document>& document,
                          const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                          const std::string& credential_id, const LibraryWriteFunction& write);

// The per-command permit of the page's library-writing commands: the Document of the UI document,
// then the selector's permit ("DOCUMENT_AUTHORITY_REVOKED" without a write-side selector). With a
// diagnostic attempt on the context, the outcome is one deletion-path row (stage 3).
Result<std::shared_ptr<uiprocessor::LibraryWritePermit>> PrepareLibraryWrite(
    DomainHost& host, const Context& ctx, const std::shared_ptr<uiprocessor::NativeDocument>& native);

}  // namespace kiv::clients::desktop
