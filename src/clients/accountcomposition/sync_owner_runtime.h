// The desktop client's sync owner: the routing of sync_owner.h over the data folder's sync-account
// custody, sharing the Runtime's device-library authority and installing its library scopes as the
// Runtime's scope selector. Built once by the composition; closed when the composition closes.
//
// With a Runtime, `NewSyncOwner` holds the Runtime's device install lock until it returns and takes
// the source lock only briefly (to read and to install the authority and the scopes). The
// authority is reused when its data folder is the (cleaned) data folder, and re-keyed with the
// given secret store; otherwise a new one replaces the Runtime's, which is retired. On any failure
// nothing stays open: an authority made for the call is retired and the owner closed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The Runtime's and the custody's headers before any header of the sync client (see
// sync_custody_ports.h).
#include "clients/desktopstate/runtime.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/sync_custody_ports.h"
#include "clients/accountcomposition/sync_owner.h"

namespace kiv::clients::accountcomposition {

const Error& ErrRuntimeClosed();  // "runtime closed"

struct SyncOwnerOptions {
  SyncCustodyOptions custody = DefaultSyncCustodyOptions();
  // Empty: the sync service's production API base URL.
  std::string baseURL;
  // None: the transport makes its own.
  std::optional<sync::SyncHttpClient> client;
  Clock* clock = nullptr;
};

class syncOwner {
 public:
  ~syncOwner();
  // The UI's sync operations, `WithTaskLocal`, `Foreground` and `Background`.
  syncOwnerRouter& router() { return *router_; }
  const std::shared_ptr<syncAccountCustody>& custody() const { return ports_->custody(); }
  const std::shared_ptr<syncLibraryScopes>& scopes() const { return scopes_; }
  const std::shared_ptr<deviceAuthority>& device() const { return custody()->device(); }
  // Closes the routing (the open account and its scheduler), then the custody's metadata worker.
  // A second call does nothing.
  Status Close();

 private:
  friend Result<std::unique_ptr<syncOwner>> NewSyncOwner(identity::LoginIdentity*, const std::string&,
                                                         std::shared_ptr<identity::SyncSecretStore>,
                                                         desktopstate::Runtime*, SyncOwnerOptions);
  syncOwner() = default;

  std::unique_ptr<CustodySyncPorts> ports_;
  std::shared_ptr<syncLibraryScopes> scopes_;
  std::unique_ptr<syncOwnerRouter> router_;
  std::function<void()> releaseLibrarySelection_;  // the sign-in's selection observer, when it offers one
  std::atomic<bool> closed_{false};
};

// identity must also be a SyncSessionDispatcher and secrets present, else "sync landing runtime
// unavailable"; a closed Runtime is "runtime closed". The Runtime may be null.
Result<std::unique_ptr<syncOwner>> NewSyncOwner(identity::LoginIdentity* identity, const std::string& data_folder,
                                                std::shared_ptr<identity::SyncSecretStore> secrets,
                                                desktopstate::Runtime* runtime, SyncOwnerOptions options = {});

}  // namespace kiv::clients::accountcomposition
