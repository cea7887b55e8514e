// The library scope selector of the desktop client: which library the UI's library commands read
// and write, and what follows a committed write or a legacy vault unlock. The answer comes from
// the device library through the sync-account custody: the signed-in principal's (or the
// signed-out "unassigned") view, handed out as an account-graph Access whose Store, LibraryView
// and GraphEditor roles hold one device editor, so that code written for managed graphs works on
// it unchanged. When the principal's import failed and left nothing usable, the answer is the
// custody's read-only fallback instead.
//
// Lock order: `prepareMu` (LegacyUnlocked, held across its import), then the custody's lock, then
// the device authority's lock, then the selector's `mu` (the account fields, the callbacks and
// the recovery mark). Callbacks always run after `mu` is released. The sign-in's session lock
// comes before all of them: a signed-in deviceAccess records its adoption inside the permit's
// commit, and projectLibrary asks its permit only once the authority's lock is released. It
// also comes before the device repository's lock: an edit through a handed-out Access asks the
// permit before and after its transaction, never inside it.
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
#include "base/sync/ranked_mutex.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/accountgraph/legacy.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/store.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/devicelibrary/editor.h"
#include "clients/identity/owner.h"
#include "clients/identity/permits.h"

namespace kiv::clients::accountcomposition {

inline constexpr int kScopesPrepareLockRank = 2000;
inline constexpr int kScopesLockRank = 2500;

// The scope key a new compartment of the principal receives under this data directory:
// lower-case hex SHA-256 of "KIV-DEVICE-NAMESPACE-V1", a zero byte, the directory, a zero byte
// and the principal.
std::string DeviceNamespace(const std::string& data_dir, const std::string& principal);

// The device editor in the roles of an account graph store. The repository is kept alive by the
// roles and never closed by them; once the authority closes it, every call fails with "invalid
// device library state".
class DeviceLibraryRoles final : public accountgraph::Store,
                                 public accountgraph::LibraryView,
                                 public accountgraph::GraphEditor {
 public:
  DeviceLibraryRoles(devicelibrary::DeviceEditor editor, std::shared_ptr<devicelibrary::DeviceRepository> repo)
      : editor_(std::move(editor)), repo_(std::move(repo)) {}
  Status Close() override { return Ok(); }
  Result<accountgraph::DeletionFound> Deletion() override { return accountgraph::DeletionFound{}; }
  Result<accountgraph::GraphV2> Graph() override;
  Result<accountgraph::LibraryRead> Library() override;
  accountgraph::LibraryEditResult EditLibrary(std::uint64_t expected, const accountgraph::LibraryEdit& edit) override;
  accountgraph::LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                             const std::vector<profile::CredentialMetadata>& credentials,
                                                             const accountgraph::LibraryEdit& edit) override;
  const devicelibrary::DeviceEditor& editor() const { return editor_; }
  const std::shared_ptr<devicelibrary::DeviceRepository>& repository() const { return repo_; }

 private:
  devicelibrary::DeviceEditor editor_;
  std::shared_ptr<devicelibrary::DeviceRepository> repo_;
};

// The device editor of an Access, when its graph editor is one.
const DeviceLibraryRoles* DeviceRolesOf(const accountgraph::Access& access);

struct DeviceAccess {
  accountgraph::Access access;
  std::optional<identity::LibraryAffiliationPermit> permit;
};

// The device library as the desktop projection shows it.
struct libraryRender {
  profile::LibrarySnapshot value;
  std::uint64_t generation = 0;
  std::optional<identity::LibraryAffiliationPermit> visibility;
  std::map<std::string, std::string> credentials;  // shown credential id -> device credential id
  std::map<std::string, bool> migration;           // shown id -> review pending
  std::map<std::string, bool> stream_resave;       // profile id -> must be saved again
  bool recovering = false;
};
// The render is filled as far as the projection got, also with an error.
struct LibraryProjection {
  libraryRender render;
  std::optional<Error> err;
};

struct LibraryChoice {
  accountgraph::Access access;
  bool ok = false;
  std::optional<Error> err;
};

class syncLibraryScopes final : public desktopstate::LibraryScopes {
 public:
  // identity may be null (signed out: the principal is "unassigned").
  syncLibraryScopes(std::shared_ptr<syncAccountCustody> custody,
                    std::shared_ptr<identity::LibraryAffiliationSource> identity);

  LibraryChoice LibraryAccess(const Context& ctx);
  void LocalWrite(const accountgraph::Access& written);
  bool LegacyUnlocked(const Context& ctx, std::uint64_t prepared_epoch, const accountgraph::LegacyReader& reader);

  void setSelectionCallback(std::function<void()> callback);
  void setAccountForLogin(std::string principal, std::uint64_t epoch, std::function<void()> on_account,
                          accountgraph::Access access);
  void clearAccount();
  std::vector<accountgraph::Access> auditAccesses() const;
  bool hasLocal() const;

  Result<DeviceAccess> deviceAccess(const Context& ctx);
  LibraryProjection projectLibrary(const Context& ctx);
  const std::shared_ptr<syncAccountCustody>& custody() const { return custody_; }

 private:
  Result<std::optional<identity::LibraryAffiliationPermit>> Permit(const Context& ctx) const;
  // The principal's editor over the repository's snapshot; the recovery mark is started when the
  // editor is recovering.
  devicelibrary::DeviceEditor EditorFor(const Context& ctx, devicelibrary::DeviceRepository* repo,
                                        const std::string& principal, const devicelibrary::DeviceSnapshot& snapshot,
                                        std::function<Status(const Context&)> current, bool recovering);

  const std::shared_ptr<syncAccountCustody> custody_;
  const std::shared_ptr<identity::LibraryAffiliationSource> identity_;

  kiv::sync::RankedMutex prepareMu_{kScopesPrepareLockRank, "accountcomposition.scopes-prepare"};
  std::uint64_t preparedEpoch_ = 0;     // guarded by prepareMu_
  bool attemptedPreparation_ = false;   // guarded by prepareMu_

  mutable kiv::sync::RankedMutex mu_{kScopesLockRank, "accountcomposition.scopes"};
  std::optional<accountgraph::Access> account_;  // guarded by mu_
  std::string accountPrincipal_;                 // guarded by mu_
  std::uint64_t accountEpoch_ = 0;               // guarded by mu_
  std::function<void()> onAccount_;              // guarded by mu_
  std::function<void()> onSelected_;             // guarded by mu_
  bool recoveryStarted_ = false;                 // guarded by mu_
  std::uint64_t recoveryThrough_ = 0;            // guarded by mu_
};

// A clone operation id: 16 random bytes as unpadded base64url (22 characters).
Result<std::string> newCloneOperationID();

}  // namespace kiv::clients::accountcomposition
