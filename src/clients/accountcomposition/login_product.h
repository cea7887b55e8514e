// The sign-in product the UI's sign-in commands act on: the sign-in identity with at most one
// sign-in attempt at a time (cancelled by a sign-out or a close), the sign-out that first retires
// the AI task runtime and waits for it, and a strict projection of the sign-in status.
//
// Locks: `mu_` guards the attempt's bookkeeping and is held only for short reads and writes;
// `signInMu_` is held by an attempt across its identity call, and sign-out and close take it
// briefly to wait for that attempt. `mu_` is never taken while waiting for `signInMu_`.
// `signInMu_` is taken with nothing held and the sign-in's whole road runs under it, so it ranks
// first of the client's locks (kLoginAttemptLockRank); `mu_` is a leaf (kLoginProductLockRank),
// taken under it when an attempt ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/identity/owner.h"
#include "clients/ingress/login_ingress.h"

namespace kiv::clients::accountcomposition {

inline constexpr int kLoginAttemptLockRank = 5;
inline constexpr int kLoginProductLockRank = 2990;

const Error& ErrLoginProductUnavailable();  // "login product unavailable"

// What the product needs of the AI task runtime.
class LoginTasks {
 public:
  virtual ~LoginTasks() = default;
  // Runs of the current account epoch stop being admitted; the running task is cancelled.
  virtual void Retire() = 0;
  // Waits for the running task to end.
  virtual void Join() = 0;
  virtual void Close() = 0;
};

// Any task runtime with Retire, Join and Close.
template <class Runtime>
std::shared_ptr<LoginTasks> LoginTasksOf(std::shared_ptr<Runtime> runtime) {
  class Adapted final : public LoginTasks {
   public:
    explicit Adapted(std::shared_ptr<Runtime> r) : r_(std::move(r)) {}
    void Retire() override { r_->Retire(); }
    void Join() override { r_->Join(); }
    void Close() override { r_->Close(); }

   private:
    std::shared_ptr<Runtime> r_;
  };
  if (!runtime) return nullptr;
  return std::make_shared<Adapted>(std::move(runtime));
}

// The projection of a sign-in status: "login product unavailable" unless the state is
// "signedOut", "signedIn" or "refreshRequired", the epoch at most 2^53 - 1, the label at most 256
// code points of valid UTF-8, "signedIn" has a label, "signedOut" has none and is not authorized,
// and "refreshRequired" is not authorized.
Result<ingress::LoginProjection> loginProjection(const identity::LoginStatus& status);

class LoginProduct final : public ingress::LoginIntentOwner {
 public:
  explicit LoginProduct(std::shared_ptr<identity::LoginIdentity> identity);
  ~LoginProduct() override;

  Result<ingress::LoginProjection> AccountSignIn(const Context& ctx, ingress::LoginCallContext call) override;
  Result<ingress::LoginProjection> AccountSignOut(const Context& ctx, ingress::LoginCallContext call) override;
  Result<ingress::LoginProjection> AccountStatus(const Context& ctx, ingress::LoginCallContext call) override;
  // Final: cancels and waits for a running attempt, closes the task runtime, then the identity.
  Status Close(const Context& ctx);
  // The client updater's idle check: false while closed, during an attempt or a sign-out.
  bool UpdateIdle();
  void SetTaskRuntime(std::shared_ptr<LoginTasks> tasks);

 private:
  struct attempt {
    Context ctx;
    std::uint64_t sequence = 0;
    std::shared_ptr<Canceler> cancel;
  };
  Status available();
  Result<attempt> beginSignIn(const Context& ctx);
  void finishSignIn(const attempt& running);
  Result<ingress::LoginProjection> project();

  const std::shared_ptr<identity::LoginIdentity> identity_;
  kiv::sync::RankedMutex mu_{kLoginProductLockRank, "accountcomposition.login-product"};
  std::shared_ptr<LoginTasks> tasks_;       // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  std::uint64_t nextSignIn_ = 0;            // guarded by mu_
  std::shared_ptr<Canceler> signInCancel_;  // guarded by mu_; none while no attempt runs
  bool signOutPending_ = false;             // guarded by mu_
  kiv::sync::RankedMutex signInMu_{kLoginAttemptLockRank, "accountcomposition.login-attempt"};
};

// True for no product.
bool UpdateIdle(LoginProduct* product);

}  // namespace kiv::clients::accountcomposition
