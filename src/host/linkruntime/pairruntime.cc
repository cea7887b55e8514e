#include "host/linkruntime/pairruntime.h"

#include <stop_token>

#include "host/machineservice/refusal.h"
#include "p2p/hostactivation/errors.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

Error Refused() { return hm::ErrAuthorityRefused(); }

const p2p::hostactivation::RuntimeDirectoryBackend* DirectoryOf(const p2p::hostactivation::Backend* b) {
  return dynamic_cast<const p2p::hostactivation::RuntimeDirectoryBackend*>(b);
}

}  // namespace

Result<std::optional<Bytes>> inertRuntimeDirectory::Load() { return Fail(Refused()); }
Result<p2p::hostactivation::ReleaseFunc> inertRuntimeDirectory::Lock() { return Fail(Refused()); }
Result<bool> inertRuntimeDirectory::Swap(ByteView, ByteView) { return Fail(Refused()); }

Result<std::unique_ptr<servingPairRuntime>> acquireServingPairRuntime(std::shared_ptr<p2p::hostactivation::Backend> backend,
                                                                      const std::string& dir) {
  if (!backend) backend = std::make_shared<inertRuntimeDirectory>(dir);
  const p2p::hostactivation::RuntimeDirectoryBackend* named = DirectoryOf(backend.get());
  if (!named) return Fail(Refused());
  Result<std::string> at = named->RuntimeStateDir();
  if (!at) return Fail(at.error());
  if (*at != dir) return Fail(Refused());
  Result<std::shared_ptr<p2p::hostactivation::RuntimeLease>> lease = p2p::hostactivation::AcquireRuntimeLock(backend);
  if (!lease) return Fail(lease.error());
  return std::unique_ptr<servingPairRuntime>(new servingPairRuntime(std::move(backend), dir, std::move(*lease)));
}

servingPairRuntime::servingPairRuntime(std::shared_ptr<p2p::hostactivation::Backend> backend, std::string dir,
                                       std::shared_ptr<p2p::hostactivation::RuntimeLease> lease)
    : ctx_(WithCancel(Context::Background())), backend_(std::move(backend)), lease_(std::move(lease)),
      dir_(std::move(dir)) {}

servingPairRuntime::~servingPairRuntime() { close(); }

Status servingPairRuntime::bind(ByteView pub, std::shared_ptr<const PairTargets> targets,
                                std::vector<std::shared_ptr<p2p::ruri::AccessDeviceManager>> managers) {
  std::lock_guard l(mu_);
  if (pub.size() != 32 || !targets || targets_ || ctx_.first.Done()) return Fail(Refused());
  if (managers.size() > 1) return Fail(Refused());
  pub_.assign(reinterpret_cast<const uint8_t*>(pub.data()), reinterpret_cast<const uint8_t*>(pub.data()) + pub.size());
  targets_ = std::move(targets);
  access_devices_ = managers.empty() ? nullptr : managers.front();
  return Ok();
}

Status servingPairRuntime::ValidateLocked() const {
  if (std::optional<Error> e = ctx_.first.Err()) return Fail(*e);
  const p2p::hostactivation::RuntimeDirectoryBackend* named = DirectoryOf(backend_.get());
  if (!named) return Fail(Refused());
  Result<std::string> at = named->RuntimeStateDir();
  if (!at || *at != dir_) return Fail(Refused());
  if (!targets_ || !targets_->valid()) return Fail(Refused());
  return Ok();
}

Status servingPairRuntime::validate() const {
  std::lock_guard l(mu_);
  return ValidateLocked();
}

Result<servingPairRuntime::Borrowed> servingPairRuntime::borrow(const Context& ctx, const std::string& dir) {
  {
    std::lock_guard l(mu_);
    if (closed_ || dir != dir_) return Fail(Refused());
    if (Status s = ValidateLocked(); !s) return Fail(s.error());
    ++borrowers_;
  }
  auto done = [this] {
    std::lock_guard l(mu_);
    --borrowers_;
    released_.notify_all();
  };
  Result<p2p::hostactivation::ReleaseFunc> entered = lease_->Enter();
  if (!entered) {
    done();
    return Fail(entered.error());
  }
  auto child = std::make_shared<std::pair<Context, Canceler>>(WithCancel(ctx));
  auto on_close = std::make_shared<std::stop_callback<std::function<void()>>>(
      ctx_.first.StopToken(), std::function<void()>([child] { child->second(); }));
  Borrowed out{child->first, nullptr};
  p2p::hostactivation::ReleaseFunc unlock = *entered;
  auto once = std::make_shared<std::once_flag>();
  out.release = [child, on_close, unlock, done, once]() mutable {
    std::call_once(*once, [&] {
      child->second();
      on_close.reset();
      unlock();
      done();
    });
  };
  return out;
}

void servingPairRuntime::cancel() { ctx_.second(); }

void servingPairRuntime::close() {
  cancel();
  std::unique_lock l(mu_);
  if (closed_) return;
  closed_ = true;
  released_.wait(l, [&] { return borrowers_ == 0; });
  if (lease_) lease_->Release();
}

std::shared_ptr<p2p::ruri::EnabledTargetSnapshotProvider> servingPairRuntime::TargetProvider() const {
  std::lock_guard l(mu_);
  return targets_ ? targets_->provider() : nullptr;
}

}  // namespace kiv::host::linkruntime
