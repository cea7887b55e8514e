#include "clients/vault/service/service.h"

namespace kiv::clients::vault {

using privatefile::ErrOpenOrRecovery;
using privatefile::ErrStorageFailure;

const Error& ErrNoPassphrase() {
  static const Error err = Error::New("vault has no user passphrase");
  return err;
}

Service::Service(std::string path, StoreOptions options) : path_(std::move(path)), options_(options) {}

Service::~Service() {
  std::unique_ptr<Store> store;
  {
    std::lock_guard<std::mutex> hold(mu_);
    store = std::move(store_);
    if (cancel_) (*cancel_)();
  }
  if (store) store->Close();
}

ServiceState Service::State() {
  std::lock_guard<std::mutex> hold(mu_);
  return ServiceState{epoch_, store_ != nullptr, opening_ || locking_};
}

bool Service::OpenAtLocked(std::uint64_t epoch) const { return store_ != nullptr && epoch_ == epoch && !locking_; }

void Service::InstallLocked(std::unique_ptr<Store> store) {
  store_ = std::move(store);
  // The open period's context does not derive from any caller's: it lives until the next lock.
  auto [lifetime, cancel] = WithCancel(Context::Background());
  lifetime_.emplace(std::move(lifetime));
  cancel_.emplace(std::move(cancel));
  lock_err_.reset();
}

Status Service::Unlock(const Context& ctx, bool create, ByteView passphrase) {
  if (Status s = ctx.Check(); !s) return s;
  std::uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (store_ || opening_ || locking_) return Fail(ErrOpenOrRecovery());
    if (epoch_ == kMaxEpoch) return Fail(ErrLocked());
    epoch = ++epoch_;
    ++auto_generation_;
    auto_suppressed_ = true;
    opening_ = true;
  }
  Secret copy(passphrase);
  // The slow part, with no service lock held.
  Result<std::unique_ptr<Store>> store = create ? Store::PrepareCreateWithMode(path_, copy.View(), false, options_)
                                                : Store::OpenWithMode(path_, copy.View(), false, options_);
  copy.Wipe();
  std::unique_lock<std::mutex> hold(mu_);
  opening_ = false;
  std::optional<Error> err;
  if (!store) {
    err = store.error();
  } else if (ctx.Done() || epoch_ != epoch || locking_) {
    err = ctx.Err().value_or(ErrLocked());
  } else if (create) {
    if (Status s = (*store)->Persist(Records{}); !s) err = s.error();
  }
  if (err) {
    hold.unlock();
    if (store) (*store)->Close();
    return Fail(*err);
  }
  InstallLocked(std::move(*store));
  return Ok();
}

Status Service::Lock() {
  (void)lifecycle_mu_.Lock(Context::Background());
  std::unique_lock<std::mutex> hold(mu_);
  auto_suppressed_ = true;
  ++auto_generation_;
  if (locking_) {
    std::shared_ptr<sync::Signal> done = lock_done_;
    hold.unlock();
    lifecycle_mu_.Unlock();
    (void)done->Wait(Context::Background());
    std::lock_guard<std::mutex> again(mu_);
    return lock_err_ ? Status(Fail(*lock_err_)) : Ok();
  }
  if (lock_err_) {
    Error err = *lock_err_;
    hold.unlock();
    lifecycle_mu_.Unlock();
    return Fail(err);
  }
  if (epoch_ != kMaxEpoch) ++epoch_;
  ++auto_generation_;
  if (cancel_) (*cancel_)();
  std::unique_ptr<Store> store = std::move(store_);
  lifetime_.reset();
  cancel_.reset();
  locking_ = true;
  lock_done_ = std::make_shared<sync::Signal>();
  lock_err_.reset();
  std::map<std::uint64_t, std::function<void()>> retirers = std::move(retirers_);
  retirers_.clear();
  hold.unlock();
  for (auto& [id, retirer] : retirers) retirer();
  lifecycle_mu_.Unlock();
  Status result = store ? store->Close() : Ok();
  hold.lock();
  locking_ = false;
  if (!result) lock_err_ = result.error();
  lock_done_->Fire();
  return result;
}

Result<Context> Service::Lifetime(std::uint64_t epoch) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!OpenAtLocked(epoch) || !lifetime_) return Fail(ErrLocked());
  return *lifetime_;
}

Status Service::Read(std::uint64_t epoch, const std::function<Status(Store&)>& fn) {
  if (!fn) return Fail(ErrStorageFailure());
  std::lock_guard<std::mutex> hold(mu_);
  if (!OpenAtLocked(epoch)) return Fail(ErrLocked());
  return fn(*store_);
}

Status Service::Update(std::uint64_t epoch, const std::function<Status(Tx&)>& fn) {
  if (!fn) return Fail(ErrStorageFailure());
  return Read(epoch, [&](Store& store) { return store.Update(fn); });
}

Status Service::CommitLifetime(std::uint64_t epoch, const Step& commit) {
  (void)lifecycle_mu_.LockShared(Context::Background());
  bool open = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    open = OpenAtLocked(epoch);
  }
  Status result = open && commit ? commit() : Status(Fail(ErrLocked()));
  lifecycle_mu_.UnlockShared();
  return result;
}

std::function<void()> Service::OnRetired(std::uint64_t epoch, std::function<void()> callback) {
  if (!callback) return [] {};
  (void)lifecycle_mu_.LockShared(Context::Background());
  std::unique_lock<std::mutex> hold(mu_);
  if (OpenAtLocked(epoch)) {
    std::uint64_t id = ++next_retirer_;
    retirers_.emplace(id, std::move(callback));
    hold.unlock();
    lifecycle_mu_.UnlockShared();
    return [this, id] {
      std::lock_guard<std::mutex> again(mu_);
      retirers_.erase(id);
    };
  }
  hold.unlock();
  lifecycle_mu_.UnlockShared();
  callback();
  return [] {};
}

}  // namespace kiv::clients::vault
