// The device-library authority: the one open device repository of a data directory
// (store-v3/device-library/state.json below it). Every reader and writer of the device library in
// the desktop client goes through `with`, which opens the repository lazily under the right
// wrapping key, refreshes it from disk and runs the caller's function, all under the authority's
// lock, so that device-library work through one authority is strictly sequential.
//
// The wrapping key is made each time the repository asks for it and never stored: HMAC-SHA-256,
// keyed with the 32-byte named secret "install-scope" of the sync secret store, over
// "KIV-DEVICE-LIBRARY-WRAP-V1" and one zero byte. Without a store (or with one whose backend is
// absent) a missing or unwrapped library is kept unwrapped; once the file is wrapped, only the
// existing secret opens it.
//
// Lock order: the authority's lock (kDeviceAuthorityLockRank) is taken after the sync-account
// custody's lock and before the device repository's own lock. `onOpened` runs under the lock and
// must only signal (the purge worker's kick); `onRetentionChanged` runs after it is released.
// `peek` never waits for the lock.
//
// Errors: "managed account graph unavailable" for a relative data directory and for a key that
// cannot be made for a wrapped or unreadable file; "invalid device library state" once retired.
// Failures of the repository and of the caller's function pass unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/ranked_mutex.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/devicelibrary/repository.h"
#include "clients/identity/secrets.h"

namespace kiv::clients::accountcomposition {

// "sync secret custody absent": what a key source reports when it has no secret store to give.
const Error& ErrSyncSecretCustodyAbsent();

// Ranks of the account composition's locks, outermost first.
inline constexpr int kCustodyLockRank = 2100;
inline constexpr int kDeviceAuthorityLockRank = 2400;
// An account's lock and its request credential's come after the authority's: a push stages its
// edits under the authority's lock and checks there that the account's actor is still the one it
// was granted. Neither is held across a device-library call.
inline constexpr int kSyncAccountLockRank = 2410;
inline constexpr int kRequestCredentialLockRank = 2420;
inline constexpr int kCustodyStatusLockRank = 2600;

inline constexpr std::string_view kInstallScopeSecret = "install-scope";
inline constexpr std::size_t kNamedSecretSize = 32;
// The label the wrapping key is derived over: 26 characters and one zero byte.
inline constexpr std::string_view kDeviceWrapLabel{"KIV-DEVICE-LIBRARY-WRAP-V1\0", 27};

using DeviceKeySource = std::function<std::shared_ptr<identity::SyncSecretStore>()>;
using DeviceRepositoryFn = std::function<Status(const std::shared_ptr<devicelibrary::DeviceRepository>&)>;

// The wrapping key of the library under data_dir, made from the store's "install-scope" secret:
// an existing secret for a wrapped file ("managed account graph unavailable" without one), one
// loaded or made for an absent or unwrapped file (the store's failure unchanged).
Result<Secret> DeviceWrappingKeyFor(const Context& ctx, const std::string& data_dir,
                                    identity::SyncSecretStore& store);

class deviceAuthority final : public desktopstate::DeviceAuthority {
 public:
  deviceAuthority(std::string data_dir, DeviceKeySource key_source);

  // Opens the repository when needed, refreshes it and runs fn on it, all under the lock.
  Status with(const Context& ctx, const DeviceRepositoryFn& fn);
  // Closes the open repository; the next `with` opens it again under the given store.
  Status rekey(std::shared_ptr<identity::SyncSecretStore> store);
  void retire() override;
  void retireUnlessAdopted();
  void adopt(std::function<void()> on_opened, std::function<void()> on_retention_changed);

  struct Peek {
    std::shared_ptr<devicelibrary::DeviceRepository> repo;
    bool ok = false;  // false: the lock was held by someone else
  };
  Peek peek();
  void notifyRetentionChanged();

  const std::string& dataDir() const { return dataDir_; }

 private:
  Result<std::shared_ptr<devicelibrary::DeviceRepository>> OpenLocked(const Context& ctx);
  void CloseLocked();

  const std::string dataDir_;
  sync::RankedMutex mu_{kDeviceAuthorityLockRank, "accountcomposition.device-authority"};
  DeviceKeySource keySource_;                                 // guarded by mu_
  std::shared_ptr<devicelibrary::DeviceRepository> repo_;     // guarded by mu_
  bool retired_ = false;                                      // guarded by mu_
  bool adopted_ = false;                                      // guarded by mu_
  std::function<void()> onOpened_;                            // guarded by mu_
  std::function<void()> onRetentionChanged_;                  // guarded by mu_
};

// A data directory that is not absolute: "managed account graph unavailable". Nothing is opened.
Result<std::shared_ptr<deviceAuthority>> newDeviceAuthority(const std::string& data_dir, DeviceKeySource key_source);

}  // namespace kiv::clients::accountcomposition
