#include "clients/streamsessions/ruzozar_authority.h"

#include "clients/ruri/errors.h"

namespace kiv::clients::streamsessions {
namespace {

Error Retired() { return ruri::ErrAuthorityRetired(); }

}  // namespace

std::shared_ptr<ruzOzarAuthority> ruzOzarAuthority::newRuzOzarAuthority(
    const std::shared_ptr<desktopstate::Document>& document) {
  const Context parent = document ? document->Context() : Context::Background();
  std::shared_ptr<ruzOzarAuthority> a(new ruzOzarAuthority(document, WithCancel(parent)));
  if (!document) {
    a->Retire();
    return a;
  }
  std::weak_ptr<ruzOzarAuthority> weak = a;
  a->detachDocument_ = document->OnRetired([weak] {
    if (std::shared_ptr<ruzOzarAuthority> live = weak.lock()) live->Retire();
  });
  return a;
}

ruzOzarAuthority::ruzOzarAuthority(std::shared_ptr<desktopstate::Document> document, std::pair<Context, Canceler> child)
    : document_(std::move(document)), ctx_(std::move(child.first)), cancel_(std::move(child.second)) {}

ruzOzarAuthority::~ruzOzarAuthority() { cancel_(); }

void ruzOzarAuthority::Bind(std::optional<identity::AccountWritePermit> permit,
                            std::optional<identity::AccountReadBinding> read, Context vault_lifetime,
                            vault::Service* vault_service, std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  permit_ = std::move(permit);
  readBinding_ = std::move(read);
  vault_ = std::move(vault_lifetime);
  vaultService_ = vault_service;
  vaultEpoch_ = epoch;
}

void ruzOzarAuthority::SetWithSession(std::function<Status(const Mutation&)> with_session) {
  std::lock_guard lock(mu_);
  withSession_ = std::move(with_session);
}

Status ruzOzarAuthority::Commit(const Context* ctx, const Mutation& mutation) {
  if (ctx == nullptr || ctx->Done() || !mutation) return Fail(Retired());
  std::optional<identity::AccountWritePermit> permit;
  std::optional<identity::AccountReadBinding> read;
  vault::Service* service = nullptr;
  std::uint64_t epoch = 0;
  std::function<Status(const Mutation&)> with_session;
  {
    std::lock_guard lock(mu_);
    permit = permit_;
    read = readBinding_;
    service = vaultService_;
    epoch = vaultEpoch_;
    with_session = withSession_;
  }
  if (service == nullptr || (!permit && !read)) return Fail(Retired());

  const Mutation innermost = [&]() -> Status {
    std::lock_guard lock(mu_);
    if (retired_ || ctx_.Done() || !vault_ || vault_->Done()) return Fail(Retired());
    return mutation();
  };
  const Mutation vault_layer = [&]() -> Status { return service->CommitLifetime(epoch, innermost); };
  // The sign-in is checked and its lock released before the inner layers run: the link's own
  // locks (its host fences) rank before the sign-in's lock and are taken inside the mutation. A
  // sign-out after the check retires the authority through the account-write hook its user
  // registers, and the innermost layer refuses a retired authority; a sign-out that comes while
  // the mutation runs waits for it on the authority's lock.
  const Mutation signin_layer = [&]() -> Status {
    const Mutation current = [] { return Status(Ok()); };
    Status signed_in = permit ? permit->Commit(ctx, current) : read->Commit(ctx, current);
    if (!signed_in) return signed_in;
    return vault_layer();
  };
  // The session's generation is held outside the sign-in: the session manager's effect lock
  // ranks before the sign-in's lock.
  const Mutation session_layer = [&]() -> Status { return with_session ? with_session(signin_layer) : signin_layer(); };
  if (!document_) return Fail(Retired());
  return document_->Commit(session_layer);
}

std::function<void()> ruzOzarAuthority::OnRetired(std::function<void()> callback) {
  if (!callback) return [] {};
  std::unique_lock lock(mu_);
  if (retired_ || ctx_.Done()) {
    lock.unlock();
    callback();
    return [] {};
  }
  const std::uint64_t key = ++next_;
  callbacks_.emplace(key, std::move(callback));
  std::weak_ptr<ruzOzarAuthority> weak = weak_from_this();
  return [weak, key] {
    if (std::shared_ptr<ruzOzarAuthority> live = weak.lock()) {
      std::lock_guard relock(live->mu_);
      live->callbacks_.erase(key);
    }
  };
}

void ruzOzarAuthority::RetireWithReason(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (retired_) return;
    retired_ = true;
    reason_ = std::string(reason);
    while (!callbacks_.empty()) {
      auto it = callbacks_.begin();
      std::function<void()> fn = std::move(it->second);
      callbacks_.erase(it);
      fn();
    }
  }
  // The context ends once the lock is released: what runs at its end (the undoing of a session
  // capture) may close this authority. Every commit is refused from `retired_` on already.
  cancel_();
}

void ruzOzarAuthority::Close() {
  RetireWithReason("");
  std::function<void()> detach;
  {
    std::lock_guard lock(mu_);
    detach = std::move(detachDocument_);
    detachDocument_ = nullptr;
  }
  if (detach) detach();
}

bool ruzOzarAuthority::retired() const {
  std::lock_guard lock(mu_);
  return retired_;
}

std::string ruzOzarAuthority::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

Status lockRuzOzarVaultOwned(const std::function<void()>& stop_auto_unlock,
                             const std::vector<std::shared_ptr<VaultLockExposure>>& exposures,
                             vault::Service& vault_service) {
  if (stop_auto_unlock) stop_auto_unlock();
  for (const std::shared_ptr<VaultLockExposure>& exposure : exposures) {
    if (!exposure) continue;
    if (std::shared_ptr<sync::Signal> finished = exposure->FailPairingForVaultLock()) {
      (void)finished->Wait(Context::Background());
    }
  }
  return vault_service.Lock();
}

Status lockRuzOzarVault(sync::RankedMutex& vault_mu, const std::function<void()>& stop_auto_unlock,
                        const std::function<std::vector<std::shared_ptr<VaultLockExposure>>()>& exposures,
                        vault::Service& vault_service) {
  std::lock_guard lock(vault_mu);
  return lockRuzOzarVaultOwned(stop_auto_unlock, exposures ? exposures() : std::vector<std::shared_ptr<VaultLockExposure>>{},
                               vault_service);
}

Status lockRuzOzarVaultOwned(desktopstate::Runtime& runtime) {
  std::vector<std::shared_ptr<VaultLockExposure>> exposures;
  runtime.mu.Lock();
  (void)runtime.retireVaultAutoLocked();
  for (const auto& exposure : runtime.ruzOzarExposures) {
    if (auto visited = std::dynamic_pointer_cast<VaultLockExposure>(exposure)) exposures.push_back(std::move(visited));
  }
  runtime.mu.Unlock();
  for (const std::shared_ptr<VaultLockExposure>& exposure : exposures) {
    if (std::shared_ptr<sync::Signal> finished = exposure->FailPairingForVaultLock()) {
      (void)finished->Wait(Context::Background());
    }
  }
  if (!runtime.Vault) return Ok();
  return runtime.Vault->Lock();
}

Status lockRuzOzarVault(desktopstate::Runtime& runtime) {
  std::lock_guard lock(runtime.ruzOzarVaultMu);
  return lockRuzOzarVaultOwned(runtime);
}

}  // namespace kiv::clients::streamsessions
