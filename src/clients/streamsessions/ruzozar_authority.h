// The link authority: ties one link custody operation (a pairing, an access-device action, the
// capture of a link session) to the document that started it, the sign-in it runs under, one
// vault lifetime and its own context. Every custody write goes through Commit, which runs it only
// while all of them are current; retirement is one-way and keeps the first reason.
//
// The link vault lock fails every unfinished pairing with "vaultLocked", waits for those
// pairings to end, and only then locks the vault.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/identity/permits.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::streamsessions {

// Retirement reasons.
inline constexpr std::string_view kReasonVaultLocked = "vaultLocked";
inline constexpr std::string_view kReasonAccountChanged = "accountChanged";

class ruzOzarAuthority final : public std::enable_shared_from_this<ruzOzarAuthority> {
 public:
  using Mutation = std::function<Status()>;

  // A live, unbound authority of the document; born retired when the document has retired.
  static std::shared_ptr<ruzOzarAuthority> newRuzOzarAuthority(const std::shared_ptr<desktopstate::Document>& document);
  ~ruzOzarAuthority();
  ruzOzarAuthority(const ruzOzarAuthority&) = delete;
  ruzOzarAuthority& operator=(const ruzOzarAuthority&) = delete;

  // Binds the authority before its first commit: the sign-in (a write permit, or a read binding
  // for read-only work), the vault lifetime context of `epoch` and the vault service.
  void Bind(std::optional<identity::AccountWritePermit> permit, std::optional<identity::AccountReadBinding> read,
            Context vault_lifetime, vault::Service* vault_service, std::uint64_t epoch);
  // An extra currentness wrapper (the capture of one link session): it runs inside the document
  // layer and around the sign-in, vault and authority layers.
  void SetWithSession(std::function<Status(const Mutation&)> with_session);

  // Runs the mutation only while the document, the sign-in, the vault lifetime and the authority
  // are all current: the mutation's error, or the refusal of the first layer no longer current.
  Status Commit(const Context* ctx, const Mutation& mutation);
  // Runs the callback once when the authority retires (at once when it has); the detach function.
  std::function<void()> OnRetired(std::function<void()> callback);
  void Retire() { RetireWithReason(""); }
  void RetireWithReason(std::string_view reason);
  void Close();

  bool retired() const;
  std::string reason() const;
  const Context& context() const { return ctx_; }

 private:
  ruzOzarAuthority(std::shared_ptr<desktopstate::Document> document, std::pair<Context, Canceler> child);

  std::uint64_t vaultEpoch_ = 0;
  vault::Service* vaultService_ = nullptr;
  std::function<Status(const Mutation&)> withSession_;
  mutable std::mutex mu_;
  const std::shared_ptr<desktopstate::Document> document_;
  std::optional<identity::AccountWritePermit> permit_;       // guarded by mu_
  std::optional<identity::AccountReadBinding> readBinding_;  // guarded by mu_
  std::optional<Context> vault_;                             // guarded by mu_
  const Context ctx_;
  const Canceler cancel_;
  bool retired_ = false;                                      // guarded by mu_
  std::string reason_;                                        // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  std::uint64_t next_ = 0;                                    // guarded by mu_
  std::function<void()> detachDocument_;
};

// A pairing exposure as the link vault lock sees it.
class VaultLockExposure {
 public:
  virtual ~VaultLockExposure() = default;
  // Under the exposure's lock: retires the current pairing's authority with "vaultLocked" and, if
  // it had not finished, records it failed with that reason (or retires the exposure when its
  // watermark is exhausted). The current pairing's completion signal, or null without one.
  virtual std::shared_ptr<sync::Signal> FailPairingForVaultLock() = 0;
};

// The link vault lock for a caller that holds the Runtime's link vault mutex: stops automatic
// unlock, fails and waits out every pairing of `exposures`, then locks the vault.
Status lockRuzOzarVaultOwned(const std::function<void()>& stop_auto_unlock,
                             const std::vector<std::shared_ptr<VaultLockExposure>>& exposures,
                             vault::Service& vault_service);
// The same, taking `vault_mu` (the Runtime's ruzOzarVaultMu) around it.
Status lockRuzOzarVault(sync::RankedMutex& vault_mu, const std::function<void()>& stop_auto_unlock,
                        const std::function<std::vector<std::shared_ptr<VaultLockExposure>>()>& exposures,
                        vault::Service& vault_service);

// The Runtime's link vault lock, for a caller that holds its ruzOzarVaultMu: under the source lock
// stops automatic unlock and takes the live pairing exposures, then fails and waits out their
// pairings and locks the Runtime's vault (none: nothing to lock).
Status lockRuzOzarVaultOwned(desktopstate::Runtime& runtime);
// The same, taking the Runtime's ruzOzarVaultMu around it.
Status lockRuzOzarVault(desktopstate::Runtime& runtime);

}  // namespace kiv::clients::streamsessions
